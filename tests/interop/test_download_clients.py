"""curl and lftp download files in passive and active mode, whole and
resumed; the bytes that arrive are the file's (sha256)."""

import hashlib
import os
import subprocess
import tempfile
import unittest

import kvharness
from kvharness import Site, serve_one, sha_file

MIB = 1024 * 1024


class Downloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site("download * *\n-stat *\nmax_users 10 0\n")
        cls.site.add_user("bob", password="s3cret!", lines="LOGINS 0 0\nCREDITS 1000000 \n")
        cls.data = os.urandom(3 * MIB + 17)
        cls.site.write("site/pack.bin", cls.data)
        cls.want = hashlib.sha256(cls.data).hexdigest()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="kvdl-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.out])

    def test_curl(self):
        cases = [
            ("passive", []),
            ("passive-pasv", ["--disable-epsv"]),
            ("active", ["--ftp-port", "127.0.0.1"]),
        ]
        for mode, extra in cases:
            with self.subTest(mode=mode):
                target = os.path.join(self.out, "curl-" + mode)
                res, _ = serve_one(self.site, lambda p: [
                    "curl", "-sS", "--max-time", "60", "--user", "bob:s3cret!", "-o", target] + extra +
                    ["ftp://127.0.0.1:%d/pack.bin" % p])
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(sha_file(target), self.want)

    def test_curl_resumes(self):
        target = os.path.join(self.out, "curl-resumed")
        with open(target, "wb") as f:
            f.write(self.data[:MIB + 5])
        res, _ = serve_one(self.site, lambda p: [
            "curl", "-sS", "--max-time", "60", "--user", "bob:s3cret!", "--disable-epsv", "-C", "-", "-o", target,
            "ftp://127.0.0.1:%d/pack.bin" % p])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(sha_file(target), self.want)

    def test_lftp(self):
        for mode, passive, asks in (("passive", "yes", ("---> PASV", "---> EPSV")),
                                    ("active", "no", ("---> PORT", "---> EPRT"))):
            with self.subTest(mode=mode):
                target = os.path.join(self.out, "lftp-" + mode)
                script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; "
                          "set ftp:passive-mode %s; set ftp:port-ipv4 127.0.0.1; "
                          "get pack.bin -o %s; quit" % (passive, target))
                res, _ = serve_one(self.site, lambda p: [
                    "lftp", "-d", "-u", "bob,s3cret!", "-e", script, "ftp://127.0.0.1:%d" % p])
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertTrue(any(a in res.stderr for a in asks), res.stderr[-2000:])
                self.assertEqual(sha_file(target), self.want)

    def test_lftp_continues_a_partial_file(self):
        target = os.path.join(self.out, "lftp-continued")
        with open(target, "wb") as f:
            f.write(self.data[:2 * MIB])
        script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; "
                  "get -c pack.bin -o %s; quit" % target)
        res, _ = serve_one(self.site, lambda p: [
            "lftp", "-u", "bob,s3cret!", "-e", script, "ftp://127.0.0.1:%d" % p])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(sha_file(target), self.want)


if __name__ == "__main__":
    unittest.main()
