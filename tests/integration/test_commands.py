"""Commands answered by the grammar once a user is logged in: HELP, STAT,
syntax errors quoting the line, SIZE, MDTM, QUIT and the rename rules."""

import ftplib
import os
import time
import unittest

from kvharness import Site, wait_exit


class LoggedIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site("-help *\n")
        cls.site.add_user("tester", "secret")
        cls.site.write("site/three.txt", "line one\nline two\nline three!\n")   # 30 bytes, 3 lines
        cls.site.write("site/dos.txt", "a\r\nb\nc\r\n")                       # 8 bytes, one bare LF
        for name, year in (("old.txt", 1999), ("new.txt", 2011)):
            p = cls.site.write("site/" + name, "x")
            t = time.mktime((year, 6, 1, 12, 0, 0, 0, 0, -1))
            os.utime(p, (t, t))
        os.mkdir(os.path.join(cls.site.root, "site", "adir"))

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.raw = self.site.raw()
        self.raw.reply()
        self.assertEqual(self.raw.cmd("USER tester")[0], 331)
        self.assertEqual(self.raw.cmd("PASS secret")[0], 230)

    def tearDown(self):
        self.raw.close()
        # the site admits one session at a time: the next test's session is
        # refused while this one is still on its way out
        wait_exit(self.raw.proc)

    def test_syntax_errors_quote_the_line(self):
        cases = [
            ("XYZZY now", 500, "XYZZY now"),
            ("USER", 500, "USER"),
            ("TYPE X", 500, "TYPE X"),
            ("CWD ", 500, "CWD "),
            ("PASS", 500, "PASS"),
            ("SITE NOSUCH", 500, "SITE NOSUCH"),
            ("SITE CHMOD x file", 500, "SITE CHMOD x file"),
            ("SIZE", 500, "SIZE"),
        ]
        for line, code, quoted in cases:
            with self.subTest(line=line):
                got, lines = self.raw.cmd(line)
                self.assertEqual(got, code)
                self.assertIn(quoted, lines[-1])

    def test_help(self):
        code, lines = self.raw.cmd("HELP")
        self.assertEqual(code, 214)
        rows = [l for l in lines if l.startswith("   ")]
        self.assertEqual(len(rows), 7)
        self.assertTrue(rows[0].startswith("   USER    PORT    RETR    MSAM*"))
        code, lines = self.raw.cmd("HELP SITE")
        self.assertEqual(code, 214)
        rows = [l for l in lines if l.startswith("   ")]
        self.assertEqual(len(rows), 21)
        self.assertTrue(rows[0].startswith("   CHMOD           "))
        self.assertEqual(self.raw.cmd("HELP retr"), (214, ["214 Syntax: RETR <sp> file-name"]))
        code, lines = self.raw.cmd("HELP SITE who")
        self.assertEqual(code, 214)
        self.assertIn("SITE WHO", lines[-1])
        self.assertEqual(self.raw.cmd("HELP nosuch")[0], 502)

    def test_stat(self):
        code, lines = self.raw.cmd("STAT")
        self.assertEqual(code, 211)
        text = "\n".join(lines)
        self.assertIn("Logged in as tester", text)
        self.assertIn("127.0.0.1", text)
        self.assertIn("Image", text)
        self.assertIn("No data connection", text)
        self.raw.cmd("TYPE A")
        self.assertIn("ASCII", "\n".join(self.raw.cmd("STAT")[1]))

    def test_size_and_mdtm(self):
        self.assertEqual(self.raw.cmd("TYPE A")[0], 200)
        self.assertEqual(self.raw.cmd("SIZE three.txt"), (213, ["213 33"]))
        self.assertEqual(self.raw.cmd("SIZE dos.txt"), (213, ["213 9"]))   # what RETR in ASCII sends
        self.assertEqual(self.raw.cmd("TYPE I")[0], 200)
        self.assertEqual(self.raw.cmd("SIZE three.txt"), (213, ["213 30"]))
        self.assertEqual(self.raw.cmd("SIZE adir")[0], 550)
        self.assertEqual(self.raw.cmd("SIZE missing")[0], 550)
        code, lines = self.raw.cmd("MDTM old.txt")
        self.assertEqual(code, 213)
        self.assertRegex(lines[0], r"^213 1999060\d{7}$")
        code, lines = self.raw.cmd("MDTM /new.txt")     # under the home directory
        self.assertRegex(lines[0], r"^213 2011060\d{7}$")
        self.assertEqual(self.raw.cmd("MDTM adir")[0], 550)

    def test_rename_source_is_cleared(self):
        self.assertEqual(self.raw.cmd("RNTO b")[0], 503)
        self.raw.cmd("RNFR three.txt")
        self.raw.cmd("NOOP")
        self.assertEqual(self.raw.cmd("RNTO b")[0], 503)

    def test_stou_and_sscn(self):
        self.assertEqual(self.raw.cmd("STOU x"), (504, ["504 STOU is not a supported command"]))
        self.assertEqual(self.raw.cmd("SSCN"), (200, ["200 SSCN:SERVER METHOD"]))
        self.assertEqual(self.raw.cmd("SSCN on"), (200, ["200 SSCN:CLIENT METHOD"]))
        self.assertEqual(self.raw.cmd("SSCN"), (200, ["200 SSCN:CLIENT METHOD"]))
        self.assertEqual(self.raw.cmd("SSCN OFF"), (200, ["200 SSCN:SERVER METHOD"]))
        self.assertEqual(self.raw.cmd("SSCN maybe")[0], 504)

    def test_quit_without_goodbye_closes_silently(self):
        self.raw.send("QUIT\r\n")
        self.assertEqual(self.raw.read_all(10), b"")
        self.assertEqual(wait_exit(self.raw.proc), 0)


class SessionTimeLimit(unittest.TestCase):
    def test_limit_in_minutes_ends_the_session(self):
        site = Site()
        try:
            site.add_user("brief", "secret", lines="TIME 0 0 1 0\n")   # one minute a session
            raw = site.raw()
            raw.reply()
            raw.cmd("USER brief")
            self.assertEqual(raw.cmd("PASS secret")[0], 230)
            self.assertEqual(raw.cmd("NOOP")[0], 200)
            time.sleep(61)
            # the limit is tested when the reader starts on the next command,
            # so the command that arrives late still runs, then the session ends
            self.assertEqual(raw.cmd("NOOP")[0], 200)
            code, lines = raw.reply()
            self.assertEqual(code, 421)
            self.assertIn("1", lines[0])
            self.assertEqual(wait_exit(raw.proc), 1)
        finally:
            site.close()


class Quit(unittest.TestCase):
    def test_goodbye_message_ends_with_empty_221(self):
        site = Site("goodbye_msg /ftp-data/text/goodbye.txt *\n")
        try:
            site.add_user("tester", "secret")
            site.write("ftp-data/text/goodbye.txt", "bye now\n")
            f = site.ftp()
            f.login("tester", "secret")
            resp = f.sendcmd("QUIT")
            self.assertTrue(resp.endswith("221 "), resp)
            self.assertEqual(wait_exit(f.proc), 0)
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()
