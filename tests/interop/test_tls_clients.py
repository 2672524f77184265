"""curl and lftp over FTPS: explicit TLS with protected data in passive and
active mode, implicit TLS; the bytes that arrive are the file's (sha256) and
the listing names it. The clients verify the site's certificate."""

import hashlib
import os
import subprocess
import tempfile
import unittest

import kvharness
from kvharness import Site, serve_one, sha_file


class Clients(unittest.TestCase):
    conf = ""

    @classmethod
    def setUpClass(cls):
        cls.site = Site("download * *\n-stat *\nmax_users 10 0\n" + cls.conf)
        cls.site.add_user("bob", password="s3cret!", lines="LOGINS 0 0\nCREDITS 1000000 \n")
        cls.data = os.urandom(2 * 1024 * 1024 + 29)
        cls.site.write("site/pack.bin", cls.data)
        cls.want = hashlib.sha256(cls.data).hexdigest()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="kvtlsdl-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.out])

    def curl(self, url_scheme, extra, target=None):
        """curl against localhost (the certificate's name) on a fresh port."""
        def argv(p):
            return (["curl", "-sS", "-v", "--max-time", "60", "--user", "bob:s3cret!", "--cacert", self.site.cert,
                     "--resolve", "localhost:%d:127.0.0.1" % p] + extra + (["-o", target] if target else []) +
                    ["%s://localhost:%d/%s" % (url_scheme, p, "pack.bin" if target else "")])
        return serve_one(self.site, argv)


class Explicit(Clients):
    def test_curl_ssl_reqd(self):
        # Passive only: curl 7.88 cannot start TLS on an active-mode data
        # connection at all (its own fault); lftp covers active mode below.
        cases = [("passive", ["--disable-epsv"])]
        for mode, extra in cases:
            with self.subTest(mode=mode):
                target = os.path.join(self.out, "curl-" + mode)
                res, _ = self.curl("ftp", ["--ssl-reqd"] + extra, target)
                self.assertEqual(res.returncode, 0, res.stderr[-3000:])
                self.assertIn("> PROT P", res.stderr)
                self.assertEqual(sha_file(target), self.want)
                res, _ = self.curl("ftp", ["--ssl-reqd"] + extra)
                self.assertEqual(res.returncode, 0, res.stderr[-3000:])
                self.assertRegex(res.stdout, r"(?m) pack\.bin\r?$")

    def test_lftp_ssl_force(self):
        for mode, passive in (("passive", "yes"), ("active", "no")):
            with self.subTest(mode=mode):
                target = os.path.join(self.out, "lftp-" + mode)
                script = ("set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ftp:ssl-protect-list yes; "
                          "set ssl:ca-file %s; set ssl:check-hostname no; set net:max-retries 1; "
                          "set net:timeout 20; set ftp:passive-mode %s; set ftp:port-ipv4 127.0.0.1; "
                          "cls -1; get pack.bin -o %s; quit" % (self.site.cert, passive, target))
                res, _ = serve_one(self.site, lambda p: [
                    "lftp", "-d", "-u", "bob,s3cret!", "-e", script, "ftp://127.0.0.1:%d" % p])
                self.assertEqual(res.returncode, 0, res.stderr[-3000:])
                self.assertIn("---> AUTH TLS", res.stderr)
                self.assertIn("---> PROT P", res.stderr)
                self.assertIn("pack.bin", res.stdout.split())
                self.assertEqual(sha_file(target), self.want)


class Implicit(Clients):
    conf = "TLS_FTPS 1\n"

    def test_curl_ftps(self):
        target = os.path.join(self.out, "curl-implicit")
        res, _ = self.curl("ftps", ["--disable-epsv"], target)
        self.assertEqual(res.returncode, 0, res.stderr[-3000:])
        self.assertEqual(sha_file(target), self.want)


if __name__ == "__main__":
    unittest.main()
