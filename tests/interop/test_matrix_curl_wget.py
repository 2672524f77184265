"""Interop matrix, curl and wget: IPv4 and IPv6, clear, explicit and
implicit FTPS, passive and active mode. curl lists (LIST), downloads,
resumes a download, uploads and resumes an upload; it has no recursive
mode. wget lists, downloads, resumes and mirrors a tree down (LIST); it
does not upload.

curl 7.87 and 7.88 cannot do FTPS in active mode (a client fault: it never
starts TLS on the data connection it accepted); those rows are run and, on
those versions, reported as skipped with that reason."""

import os
import re
import shutil
import subprocess
import unittest

from matrix import PASSWORD, USER, MatrixCase, combos, run


def curl_version():
    try:
        out = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout
        m = re.match(r"curl (\d+)\.(\d+)", out)
        return (int(m.group(1)), int(m.group(2))) if m else None
    except OSError:
        return None


CURL = curl_version()
CURL_ACTIVE_TLS_BROKEN = CURL in ((7, 87), (7, 88))


def curl(row, path, extra):
    cert = row.m.site.cert
    argv = ["curl", "-sS", "-v", "--max-time", "60", "--user", "%s:%s" % (USER, PASSWORD)]
    if row.mode == "active":
        argv += ["--ftp-port", "-"]          # the control connection's own address
    if row.security == "clear":
        url = "ftp://%s:%d%s" % (row.url_host, row.port, path)
    else:
        # the certificate names localhost: curl is pointed there and verifies it
        argv += ["--cacert", cert, "--resolve", "localhost:%d:%s" % (row.port, row.host)]
        if row.security == "explicit":
            argv.append("--ssl-reqd")
        url = "%s://localhost:%d%s" % ("ftps" if row.security == "implicit" else "ftp", row.port, path)
    r = run(argv + extra + [url])
    row.m.settle()
    return r


@unittest.skipUnless(CURL, "curl is not installed")
class Curl(MatrixCase):
    def test_every_combination(self):
        for fam, sec, mode in combos():
            with self.subTest(family=fam, security=sec, mode=mode):
                known_bug = sec != "clear" and mode == "active" and CURL_ACTIVE_TLS_BROKEN
                if known_bug and (fam, sec) != ("4", "explicit"):
                    # shown once below; each run waits out the server's 30 s handshake limit
                    self.skipTest("curl %d.%d cannot do FTPS in active mode (client bug)" % CURL)
                row = self.m.row("curl", fam, sec, mode)
                r = curl(row, "/pub/", [])
                if known_bug:
                    # curl accepts the data connection and never starts TLS on it
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn("< 435 Failed TLS negotiation on data channel (using SSL_accept()), disconnected: "
                                  "Connection timed out.", r.stderr)
                    self.skipTest("curl %d.%d cannot do FTPS in active mode (client bug)" % CURL)
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                self.assertRegex(r.stdout, r"(?m) pack\.bin\r?$")
                self.assertIn("> LIST", r.stderr)
                self.assertIn("> EPRT" if mode == "active" else "> EPSV", r.stderr)
                if sec != "clear":
                    self.assertIn("> PROT P", r.stderr)
                steps = [("/pub/pack.bin", ["-o", row.path("get.bin")]),
                         ("/pub/pack.bin", ["-C", "-", "-o", row.part_file]),
                         (row.remote + "/src.bin", ["-T", row.src_file]),
                         (row.remote + "/part.bin", ["-C", "-", "-T", row.src_file])]
                for path, extra in steps:
                    r = curl(row, path, extra)
                    self.assertEqual(r.returncode, 0, (path, extra, r.stderr[-3000:]))
                row.check_download(self, row.path("get.bin"))
                row.check_resumed_download(self)
                row.check_upload(self)
                row.check_resumed_upload(self)


@unittest.skipUnless(CURL, "curl is not installed")
class FileOperationsCurl(MatrixCase):
    def test_quoted_commands_and_directories_made_for_an_upload(self):
        for fam, sec, mode in combos(modes=("passive",)):
            with self.subTest(family=fam, security=sec):
                row = self.m.row("curl", fam, sec, mode)
                quotes = []
                # curl sends -Q commands before it changes directory: full paths
                for cmd in ("MKD %s/made", "MKD %s/gone", "RMD %s/gone", "RNFR %s/part.bin",
                            "RNTO %s/made/moved.bin", "DELE %s/made/moved.bin"):
                    quotes += ["-Q", cmd % row.remote]
                r = curl(row, row.remote + "/", quotes)
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                r = curl(row, row.remote + "/new/deeper/src.bin", ["--ftp-create-dirs", "-T", row.src_file])
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                self.assertTrue(os.path.isdir(os.path.join(row.disk, "made")))
                self.assertFalse(os.path.exists(os.path.join(row.disk, "gone")))
                self.assertFalse(os.path.exists(row.partial_up))
                self.assertFalse(os.path.exists(os.path.join(row.disk, "made/moved.bin")))
                row.check_upload(self, "new/deeper/src.bin")


def wget(row, url_path, extra):
    argv = ["wget", "-nv", "--tries", "1", "--timeout", "30", "--user", USER, "--password", PASSWORD]
    if row.mode == "active":
        argv.append("--no-passive-ftp")
    scheme = "ftp"
    host = row.url_host
    if row.security != "clear":
        scheme = "ftps"
        if row.security == "implicit":
            argv.append("--ftps-implicit")
        if row.family == "4":
            argv += ["--ca-certificate", row.m.site.cert]
            host = "localhost"
        else:
            argv.append("--no-check-certificate")   # the certificate names localhost, which is IPv4 only here
    argv.append("-4" if row.family == "4" else "-6")
    r = run(argv + extra + ["%s://%s:%d%s" % (scheme, host, row.port, url_path)], cwd=row.local)
    row.m.settle()
    return r


@unittest.skipUnless(shutil.which("wget"), "wget is not installed")
class Wget(MatrixCase):
    def test_every_combination(self):
        for fam, sec, mode in combos():
            with self.subTest(family=fam, security=sec, mode=mode):
                row = self.m.row("wget", fam, sec, mode)
                r = wget(row, "/pub/", ["--no-remove-listing", "-O", row.path("index.html")])
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                with open(row.path(".listing")) as f:
                    self.assertRegex(f.read(), r"(?m) pack\.bin\r?$")
                for path, extra in (("/pub/pack.bin", ["-O", row.path("get.bin")]),
                                    ("/pub/pack.bin", ["-c", "-O", row.part_file]),
                                    ("/pub/tree/", ["-r", "-nH", "--cut-dirs=2", "-P", row.down,
                                                    "--reject", ".listing"])):
                    r = wget(row, path, extra)
                    self.assertEqual(r.returncode, 0, (path, r.stderr[-3000:]))
                row.check_download(self, row.path("get.bin"))
                row.check_resumed_download(self)
                for d, _, names in os.walk(row.down):      # wget leaves its listings behind
                    for n in names:
                        if n == ".listing":
                            os.unlink(os.path.join(d, n))
                row.check_mirror_down(self)


if __name__ == "__main__":
    unittest.main()
