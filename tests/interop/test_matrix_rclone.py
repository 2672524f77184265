"""Interop matrix, rclone: IPv4 and IPv6, clear, explicit and implicit FTPS,
passive mode (rclone has no active mode), with EPSV and with PASV; lsl
(MLSD, times to the second), copyto down and up, copy of a tree down and a
flat directory up. The account's login limit is the default 2, so rclone
runs with --ftp-concurrency 2; it does not resume transfers. rclone has no
option for a CA file: the FTPS rows skip the certificate check."""

import os
import shutil
import subprocess
import unittest

from matrix import PASSWORD, USER, MatrixCase, combos, run

HAVE = shutil.which("rclone")
OBSCURED = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True).stdout.strip() if HAVE else ""


def rclone(row, args, epsv=True):
    argv = ["rclone", "--config", "/dev/null", "--low-level-retries", "1", "--retries", "1", "--contimeout", "15s",
            "--timeout", "30s", "--ftp-host", row.url_host, "--ftp-port", str(row.port), "--ftp-user", USER,
            "--ftp-pass", OBSCURED, "--ftp-concurrency", "2"]
    if row.security == "explicit":
        argv += ["--ftp-explicit-tls", "--ftp-no-check-certificate"]
    elif row.security == "implicit":
        argv += ["--ftp-tls", "--ftp-no-check-certificate"]
    if not epsv:
        argv.append("--ftp-disable-epsv")
    r = run(argv + args)
    row.m.settle()
    return r


@unittest.skipUnless(HAVE, "rclone is not installed")
class Rclone(MatrixCase):
    def test_every_combination(self):
        for fam, sec, mode in combos(modes=("passive", "passive-pasv")):
            if fam == "6" and mode == "passive-pasv":
                continue   # PASV is refused on IPv6 connections
            with self.subTest(family=fam, security=sec, mode=mode):
                row = self.m.row("rclone", fam, sec, mode)
                epsv = mode == "passive"
                r = rclone(row, ["lsl", ":ftp:/pub"], epsv)
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                # the exact time comes from MLSD; LIST would show the day alone
                self.assertRegex(r.stdout, r"(?m)^ *1048593 2023-11-14 22:13:27\.0+ pack\.bin$")
                self.assertRegex(r.stdout, r"(?m) tree/sub/deeper/c\.dat$")
                steps = [["copyto", ":ftp:/pub/pack.bin", row.path("get.bin")],
                         ["copyto", row.src_file, ":ftp:%s/src.bin" % row.remote],
                         ["copy", ":ftp:/pub/tree", row.down],
                         ["copy", row.path("flat"), ":ftp:%s/flat" % row.remote]]
                for args in steps:
                    r = rclone(row, args, epsv)
                    self.assertEqual(r.returncode, 0, (args, r.stderr[-3000:]))
                row.check_download(self, row.path("get.bin"))
                row.check_upload(self)
                row.check_mirror_down(self)
                row.check_mirror_up(self)

    def test_missing_directory_is_not_found(self):
        # MLSD of a missing directory answers 550, which rclone reads as "not found"
        row = self.m.row("rclone", "4", "clear", "passive")
        r = rclone(row, ["lsf", ":ftp:/pub/nosuch"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("directory not found", r.stderr)


@unittest.skipUnless(HAVE, "rclone is not installed")
class FileOperations(MatrixCase):
    def test_mkdir_rmdir_delete_move_and_a_tree_up(self):
        for fam, sec, mode in combos(modes=("passive",)):
            with self.subTest(family=fam, security=sec):
                row = self.m.row("rclone", fam, sec, mode)
                for args in (["mkdir", ":ftp:%s/made" % row.remote], ["mkdir", ":ftp:%s/gone" % row.remote],
                             ["rmdir", ":ftp:%s/gone" % row.remote],
                             ["copyto", row.src_file, ":ftp:%s/made/x.bin" % row.remote],
                             ["moveto", ":ftp:%s/made/x.bin" % row.remote, ":ftp:%s/made/y.bin" % row.remote],
                             ["deletefile", ":ftp:%s/part.bin" % row.remote],
                             ["copy", row.path("flat"), ":ftp:%s/tree/deeper" % row.remote]):
                    r = rclone(row, args)
                    self.assertEqual(r.returncode, 0, (args, r.stderr[-3000:]))
                self.assertFalse(os.path.exists(os.path.join(row.disk, "gone")))
                self.assertFalse(os.path.exists(row.partial_up))
                self.assertFalse(os.path.exists(os.path.join(row.disk, "made/x.bin")))
                row.check_upload(self, "made/y.bin")
                row.check_mirror_up(self, "tree/deeper")


if __name__ == "__main__":
    unittest.main()
