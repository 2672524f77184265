"""Interop matrix, NcFTP (ncftpls, ncftpget, ncftpput): clear FTP over IPv4
only (it has neither FTPS nor IPv6), passive and active mode; ncftpls -l
(LIST) and -m (MLSD), ncftpget with resume and -R for a tree down, ncftpput
and ncftpput -R for a directory up. Its resumed upload is a client fault:
after REST it sends the whole file (through sendfile)."""

import os
import shutil
import unittest

from matrix import PASSWORD, USER, MatrixCase, combos, run

HAVE = shutil.which("ncftpget") and shutil.which("ncftpput") and shutil.which("ncftpls")


def ncftp(row, tool, args, tag):
    """Runs tool with its debug log in the row's folder (r.log)."""
    log = row.path("%s.log" % tag)
    argv = [tool, "-u", USER, "-p", PASSWORD, "-P", str(row.port), "-t", "30", "-d", log,
            "-F" if row.mode == "passive" else "-E"]
    r = run(argv + args)
    row.m.settle()
    with open(log, errors="replace") as f:
        r.log = f.read()
    return r


@unittest.skipUnless(HAVE, "ncftp is not installed")
class Ncftp(MatrixCase):
    def test_every_combination(self):
        for fam, sec, mode in combos(securities=("clear",), families=("4",)):
            with self.subTest(mode=mode):
                row = self.m.row("ncftp", fam, sec, mode)
                host = row.host
                r = ncftp(row, "ncftpls", ["-l", "ftp://%s/pub/" % host], "list")
                self.assertEqual(r.returncode, 0, r.stderr + r.log[-3000:])
                self.assertRegex(r.stdout, r"(?m) pack\.bin\r?$")
                self.assertIn("Cmd: LIST", r.log)
                r = ncftp(row, "ncftpls", ["-m", "ftp://%s/pub/" % host], "mlsd")
                self.assertEqual(r.returncode, 0, r.stderr + r.log[-3000:])
                self.assertIn("Cmd: MLSD", r.log)
                self.assertRegex(r.stdout, r"(?m)^type=file;size=1048593;modify=20231114221327;.* pack\.bin\r?$")
                self.assertIn("Cmd: PASV" if mode == "passive" else "Cmd: PORT", r.log)
                os.rename(row.part_file, row.path("pack.bin"))      # ncftpget resumes what is there
                r = ncftp(row, "ncftpget", [host, row.local, "/pub/pack.bin"], "get")
                self.assertEqual(r.returncode, 0, r.stderr + r.log[-3000:])
                self.assertIn("Cmd: REST 300000", r.log)
                for tool, args in (("ncftpget", ["-R", "-T", host, row.local, "/pub/tree"]),
                                   ("ncftpput", [host, row.remote, row.src_file]),
                                   ("ncftpput", ["-R", host, row.remote, row.path("flat")])):
                    r = ncftp(row, tool, args, "step")
                    self.assertEqual(r.returncode, 0, (tool, args, r.stderr, r.log[-3000:]))
                row.check_download(self, row.path("pack.bin"))
                row.check_upload(self)
                row.check_mirror_down(self, row.path("tree"))
                row.check_mirror_up(self)

    def test_resumed_upload_is_the_clients_fault(self):
        row = self.m.row("ncftp", "4", "clear", "passive")
        local = row.path("up", "part.bin")
        os.makedirs(os.path.dirname(local))
        shutil.copy(row.src_file, local)
        r = ncftp(row, "ncftpput", ["-z", row.host, row.remote, local], "resume")
        self.assertEqual(r.returncode, 0, r.stderr + r.log[-3000:])
        # the site restarts at the size it announced and writes what comes
        self.assertIn("350: Restarting at 200000.", r.log)
        self.assertIn("Using sendfile for %d bytes." % len(row.src), r.log)
        self.assertEqual(os.path.getsize(row.partial_up), 200000 + len(row.src))


if __name__ == "__main__":
    unittest.main()
