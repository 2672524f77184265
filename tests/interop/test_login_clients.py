"""The clients users have, curl and lftp, log in and quit."""

import unittest

import kvharness
from kvharness import Site


def serve_one(site, argv_for_port, args=("-l",)):
    """Sessions here log their events (LOGIN and LOGOUT lines)."""
    return kvharness.serve_one(site, argv_for_port, args)


class Clients(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 10 0\n")
        self.site.add_user("bob", password="s3cret!", lines="LOGINS 0 0\n")

    def tearDown(self):
        self.site.close()

    def test_curl_logs_in_and_quits(self):
        # --head asks for nothing that needs a data connection
        res, status = serve_one(self.site, lambda p: [
            "curl", "-sv", "--max-time", "20", "--head", "--user", "bob:s3cret!",
            "ftp://127.0.0.1:%d/" % p])
        self.assertIn("< 331 Password required for bob.", res.stderr)
        self.assertIn("< 230 User bob logged in.", res.stderr)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(status, 0)   # curl hangs up after the request; that ends the session
        log = self.site.log("login.log")
        self.assertIn('NONE "bob" "testers"', log)
        self.assertIn('LOGOUT: *@localhost (127.0.0.1) "bob" "testers"', log)

    def test_curl_wrong_password(self):
        res, _ = serve_one(self.site, lambda p: [
            "curl", "-sv", "--max-time", "20", "--head", "--user", "bob:nope", "ftp://127.0.0.1:%d/" % p])
        self.assertEqual(res.returncode, 67)   # curl: login denied
        self.assertIn("< 530 Login incorrect.", res.stderr)

    def test_lftp_logs_in_and_quits(self):
        script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; "
                  "quote NOOP; quit")
        res, status = serve_one(self.site, lambda p: [
            "lftp", "-d", "-u", "bob,s3cret!", "-e", script, "ftp://127.0.0.1:%d" % p])
        self.assertIn("<--- 230 User bob logged in.", res.stderr)
        self.assertIn("<--- 200", res.stderr)
        self.assertIn("---> QUIT", res.stderr)
        self.assertEqual(status, 0)
        self.assertIn('LOGOUT: *@localhost (127.0.0.1) "bob" "testers"', self.site.log("login.log"))


if __name__ == "__main__":
    unittest.main()
