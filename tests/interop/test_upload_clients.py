"""curl, lftp and rclone upload files in passive and active mode, whole and
resumed; what lands on the site is the bytes sent (sha256), finished (mode
0644) and the account's."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from kvharness import Site, serve_one, sha_file

MIB = 1024 * 1024


class Uploads(unittest.TestCase):
    def setUp(self):
        self.site = Site("upload * *\nresume * *\noverwrite * *\ndownload * *\n-stat *\nmax_users 10 0\n")
        self.addCleanup(self.site.close)
        self.uid = self.site.add_user("bob", password="s3cret!", lines="LOGINS 0 0\n")
        os.chown(os.path.join(self.site.root, "site"), self.uid, 300)
        self.out = tempfile.mkdtemp(prefix="kvul-")
        self.addCleanup(shutil.rmtree, self.out, True)
        self.data = os.urandom(3 * MIB + 17)
        self.source = os.path.join(self.out, "pack.bin")
        with open(self.source, "wb") as f:
            f.write(self.data)
        self.want = hashlib.sha256(self.data).hexdigest()

    def landed(self, name):
        path = os.path.join(self.site.root, "site", name)
        st = os.stat(path)
        self.assertEqual(st.st_mode & 0o777, 0o644)
        self.assertEqual(st.st_uid, self.uid)
        return sha_file(path)

    def test_curl(self):
        cases = [
            ("passive", []),
            ("passive-pasv", ["--disable-epsv"]),
            ("active", ["--ftp-port", "127.0.0.1"]),
        ]
        for mode, extra in cases:
            with self.subTest(mode=mode):
                res, _ = serve_one(self.site, lambda p: [
                    "curl", "-sS", "--max-time", "60", "--user", "bob:s3cret!", "-T", self.source] + extra +
                    ["ftp://127.0.0.1:%d/curl-%s.bin" % (p, mode)])
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(self.landed("curl-%s.bin" % mode), self.want)

    def test_curl_resumes_an_upload(self):
        part = os.path.join(self.site.root, "site", "resumed.bin")
        with open(part, "wb") as f:
            f.write(self.data[:MIB + 5])
        os.chown(part, self.uid, 300)
        os.chmod(part, 0o644)
        res, _ = serve_one(self.site, lambda p: [
            "curl", "-sS", "--max-time", "60", "--user", "bob:s3cret!", "-C", "-", "-T", self.source,
            "ftp://127.0.0.1:%d/resumed.bin" % p])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.landed("resumed.bin"), self.want)

    def test_lftp(self):
        for mode, passive, asks in (("passive", "yes", ("---> PASV", "---> EPSV")),
                                    ("active", "no", ("---> PORT", "---> EPRT"))):
            with self.subTest(mode=mode):
                script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; "
                          "set ftp:passive-mode %s; set ftp:port-ipv4 127.0.0.1; "
                          "put %s -o lftp-%s.bin; quit" % (passive, self.source, mode))
                res, _ = serve_one(self.site, lambda p: [
                    "lftp", "-d", "-u", "bob,s3cret!", "-e", script, "ftp://127.0.0.1:%d" % p])
                self.assertEqual(res.returncode, 0, res.stderr[-2000:])
                self.assertTrue(any(a in res.stderr for a in asks), res.stderr[-2000:])
                self.assertEqual(self.landed("lftp-%s.bin" % mode), self.want)

    def test_lftp_mput_of_a_release_into_its_directory(self):
        # mirror -R makes its target with MKD, which the site does not offer yet
        os.makedirs(os.path.join(self.site.root, "site", "rel"))
        os.chown(os.path.join(self.site.root, "site", "rel"), self.uid, 300)
        local = os.path.join(self.out, "rel")
        os.makedirs(local)
        files = {"a.r00": os.urandom(200000), "a.rar": os.urandom(123457), "a.sfv": b"a.rar 00000000\r\n"}
        for name, body in files.items():
            with open(os.path.join(local, name), "wb") as f:
                f.write(body)
        script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; "
                  "lcd %s; cd rel; mput *; quit" % local)
        res, _ = serve_one(self.site, lambda p: [
            "lftp", "-u", "bob,s3cret!", "-e", script, "ftp://127.0.0.1:%d" % p])
        self.assertEqual(res.returncode, 0, res.stderr[-2000:])
        for name, body in files.items():
            self.assertEqual(self.landed("rel/" + name), hashlib.sha256(body).hexdigest(), name)

    @unittest.skipUnless(shutil.which("rclone"), "rclone is not installed")
    def test_rclone(self):
        obscured = subprocess.run(["rclone", "obscure", "s3cret!"], capture_output=True, text=True).stdout.strip()
        for mode, extra in (("passive", []), ("passive-no-epsv", ["--ftp-disable-epsv"])):
            with self.subTest(mode=mode):
                res, _ = serve_one(self.site, lambda p: [
                    "rclone", "copyto", "--config", "/dev/null", "--low-level-retries", "1", "--retries", "1",
                    "--ftp-host", "127.0.0.1", "--ftp-port", str(p), "--ftp-user", "bob", "--ftp-pass", obscured,
                    "--ftp-concurrency", "1"] + extra + [self.source, ":ftp:rclone-%s.bin" % mode])
                self.assertEqual(res.returncode, 0, res.stderr[-2000:])
                self.assertEqual(self.landed("rclone-%s.bin" % mode), self.want)


if __name__ == "__main__":
    unittest.main()
