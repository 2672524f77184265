"""Interop matrix, tnftp (the BSD ftp client): clear FTP (it has no FTPS),
IPv4 and IPv6, passive and active mode; ls (LIST), mlsd (MLSD), get, reget
(resumed download), put, restart and put (resumed upload), mput of a
directory's files. It has no recursive mode."""

import glob
import shutil
import unittest

from matrix import PASSWORD, USER, MatrixCase, combos, run

HAVE = shutil.which("tnftp")


@unittest.skipUnless(HAVE, "tnftp is not installed")
class Tnftp(MatrixCase):
    def test_every_combination(self):
        for fam, sec, mode in combos(securities=("clear",)):
            with self.subTest(family=fam, mode=mode):
                row = self.m.row("tnftp", fam, sec, mode)
                script = "\n".join([
                    "open %s %d" % (row.host, row.port), "user %s %s" % (USER, PASSWORD), "binary",
                    "passive %s" % ("on" if mode == "passive" else "off"), "epsv4 on",
                    "ls /pub", "mlsd /pub",
                    "get /pub/pack.bin %s" % row.path("get.bin"),
                    "reget /pub/pack.bin %s" % row.part_file,
                    "cd %s" % row.remote, "put %s src.bin" % row.src_file,
                    "restart 200000", "put %s part.bin" % row.src_file,
                    "lcd %s" % row.path("flat"), "cd flat", "prompt off", "mput *", "quit", ""])
                r = run(["tnftp", "-n", "-d", "-v"], input=script)
                self.m.settle()
                self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-3000:])
                out = r.stdout
                self.assertRegex(out, r"(?m) pack\.bin\r?$")
                self.assertIn("---> MLSD", out)
                self.assertRegex(out, r"(?m)^type=file;size=1048593;modify=20231114221327;.* pack\.bin\r?$")
                self.assertIn("---> EPSV" if mode == "passive" else "---> EPRT", out)
                self.assertIn("---> REST 300000", out)
                self.assertIn("---> REST 200000", out)
                self.assertRegex(out, r"(?m)^226 ")               # replies are shown (-v) ...
                self.assertNotRegex(out, r"(?m)^[45]\d\d ")     # ... and none refuses
                row.check_download(self, row.path("get.bin"))
                row.check_resumed_download(self)
                row.check_upload(self)
                row.check_resumed_upload(self)
                row.check_mirror_up(self)


if __name__ == "__main__":
    unittest.main()
