"""Interop matrix, lftp: every combination of IPv4 and IPv6, clear, explicit
and implicit FTPS, passive and active mode; ls (LIST), cls (MLSD), get, get
-c, put, put -c, mirror down through MLSD and mirror -R up."""

import shutil
import unittest

from matrix import PASSWORD, USER, MatrixCase, combos, run


def lftp_row(row, commands):
    sec = row.m.site.cert
    settings = ["set net:max-retries 1", "set net:timeout 15", "set net:reconnect-interval-base 1",
                "set ftp:use-mlsd yes", "set ftp:passive-mode %s" % ("yes" if row.mode == "passive" else "no"),
                "set xfer:clobber yes"]
    if row.family == "4":
        settings.append("set ftp:port-ipv4 127.0.0.1")
    if row.security == "clear":
        settings.append("set ftp:ssl-allow no")
    else:
        settings += ["set ftp:ssl-force yes", "set ftp:ssl-protect-data yes", "set ftp:ssl-protect-list yes",
                     "set ssl:ca-file %s" % sec, "set ssl:check-hostname no"]
    scheme = "ftps" if row.security == "implicit" else "ftp"
    script = "; ".join(settings + ["open -u %s,%s %s://%s:%d" % (USER, PASSWORD, scheme, row.url_host, row.port)]
                       + commands + ["quit"])
    r = run(["lftp", "-d", "-c", script])
    row.m.settle()
    return r


@unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
class Transfers(MatrixCase):
    def test_every_combination(self):
        for fam, sec, mode in combos():
            if fam == "6" and mode == "active":
                continue   # test_active_ipv6_on_loopback
            with self.subTest(family=fam, security=sec, mode=mode):
                row = self.m.row("lftp", fam, sec, mode)
                r = lftp_row(row, [
                    "ls /pub", "cls -1 /pub/tree",
                    "get /pub/pack.bin -o %s" % row.path("get.bin"),
                    "get -c /pub/pack.bin -o %s" % row.part_file,
                    "cd %s" % row.remote,
                    "put %s -o src.bin" % row.src_file,
                    "put -c %s -o part.bin" % row.src_file,
                    "mirror /pub/tree %s" % row.down,
                    "mirror -R %s flat" % row.path("flat")])
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                self.assertIn("pack.bin", r.stdout)
                self.assertIn("---> LIST", r.stderr)
                self.assertIn("---> MLSD", r.stderr)
                self.assertIn("---> PASV" if fam == "4" and mode == "passive" else
                              "---> EPSV" if mode == "passive" else
                              "---> PORT" if fam == "4" else "---> EPRT", r.stderr)
                if sec != "clear":
                    self.assertIn("---> PROT P", r.stderr)
                row.check_download(self, row.path("get.bin"))
                row.check_resumed_download(self)
                row.check_upload(self)
                row.check_resumed_upload(self)
                row.check_mirror_down(self)
                row.check_mirror_up(self)

    def test_active_ipv6_on_loopback(self):
        # A known client limitation: on the loopback interface lftp 4.9 does
        # not bind its data socket to the control connection's address and
        # names the unspecified address in EPRT, which the site refuses as
        # a foreign host (on other interfaces it names its own address).
        row = self.m.row("lftp", "6", "clear", "active")
        r = lftp_row(row, ["cls /pub"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("---> EPRT |2|::|", r.stderr)
        self.assertIn("<--- 500 Data connections to other hosts are not allowed.", r.stderr)


@unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
class FileOperations(MatrixCase):
    def test_mkdir_rm_rmdir_mv_and_a_mirror_that_makes_directories(self):
        import os
        for fam, sec, mode in combos(modes=("passive",)):
            with self.subTest(family=fam, security=sec):
                row = self.m.row("lftp", fam, sec, mode)
                r = lftp_row(row, [
                    "cd %s" % row.remote, "mkdir made", "mkdir gone", "rmdir gone",
                    "put %s -o made/x.bin" % row.src_file, "mv made/x.bin made/y.bin", "rm part.bin",
                    "mirror -R %s tree" % row.path("flat"), "mirror -R %s deep/er" % row.path("flat")])
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                for cmd in ("---> MKD", "---> RMD", "---> DELE", "---> RNFR", "---> RNTO"):
                    self.assertIn(cmd, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(row.disk, "gone")))
                self.assertFalse(os.path.exists(row.partial_up))
                self.assertFalse(os.path.exists(os.path.join(row.disk, "made/x.bin")))
                row.check_upload(self, "made/y.bin")
                row.check_mirror_up(self, "tree")
                row.check_mirror_up(self, "deep/er")


if __name__ == "__main__":
    unittest.main()
