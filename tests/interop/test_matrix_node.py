"""Interop matrix, the Node client basic-ftp (from npm, installed by
scripts/deps.sh when Node is present): IPv4 and IPv6, clear, explicit and
implicit FTPS, passive mode (it has no active mode); list (MLSD, times to
the second), downloadTo, resumed downloadTo, uploadFrom, appendFrom (resumed
upload), downloadToDir and uploadFromDir."""

import json
import os
import shutil
import unittest

from matrix import PASSWORD, USER, MatrixCase, combos, run

MODULE = os.path.join(os.environ.get("KV_BUILD_DIR", ""), "npm", "node_modules", "basic-ftp")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "basic_ftp_row.js")


@unittest.skipUnless(shutil.which("node") and os.path.isdir(MODULE),
                     "Node or basic-ftp (scripts/deps.sh installs it into build/npm) is missing")
class BasicFtp(MatrixCase):
    def test_every_combination(self):
        for fam, sec, mode in combos(modes=("passive",)):
            with self.subTest(family=fam, security=sec):
                row = self.m.row("node", fam, sec, mode)
                args = {"module": MODULE, "host": row.host, "port": row.port, "user": USER, "password": PASSWORD,
                        "security": sec, "cert": row.m.site.cert, "local": row.local, "part": row.part_file,
                        "src": row.src_file, "remote": row.remote, "down": row.down, "flat": row.path("flat")}
                r = run(["node", SCRIPT, json.dumps(args)])
                self.m.settle()
                self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-3000:])
                self.assertIn("PACK 1048593 2023-11-14T22:13:27.000Z", r.stdout)
                self.assertIn("> MLSD", r.stdout + r.stderr)
                self.assertIn("> EPSV", r.stdout + r.stderr)
                if sec != "clear":
                    self.assertIn("> PROT P", r.stdout + r.stderr)
                row.check_download(self, row.path("get.bin"))
                row.check_resumed_download(self)
                row.check_upload(self)
                row.check_resumed_upload(self)
                row.check_mirror_down(self)
                row.check_mirror_up(self)


if __name__ == "__main__":
    unittest.main()
