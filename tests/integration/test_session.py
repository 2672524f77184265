"""The session before login: start-up checks, greeting forms, the command
reader (lexer and Telnet), and the commands answered without an account."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import kvharness
from kvharness import Site, send_signal_taken, wait_exit

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251


class StartFromShell(unittest.TestCase):
    def test_banner_and_inetd_message(self):
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([kvharness.KORVUD], stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, cwd=d, timeout=10)
            self.assertEqual(r.returncode, 1)
            lines = r.stdout.split("\n")
            self.assertRegex(lines[0], r"^korvud \S+ \(built \d{4}-\d\d-\d\d, .+\)$")
            self.assertEqual(lines[1], "")
            self.assertEqual(lines[2], "This application cannot be executed from commandline, "
                                       "you have to use inetd.")
            self.assertEqual(os.listdir(d), [])


class Greeting(unittest.TestCase):
    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.site.close()

    def test_forms(self):
        cases = [
            ("", r"^220 FTP \(korvud .+\) ready\.$"),
            ("sitename_long My[:space:]Site\n", r"^220 My Site \(korvud .+\) ready\.$"),
            ("sitename_long X\nlogin_prompt Hello[:space:]there\n", r"^220 Hello there$"),
        ]
        for conf, pattern in cases:
            with self.subTest(conf=conf):
                self.site.set_conf(conf)
                f = self.site.ftp()
                self.assertRegex(f.welcome, pattern)
                f.quit()

    def test_banner_file_before_greeting(self):
        self.site.write("ftp-data/text/banner.txt", "Welcome to the test site\n")
        self.site.set_conf("banner /ftp-data/text/banner.txt\n")
        raw = self.site.raw()
        code, lines = raw.reply()
        self.assertEqual(code, 220)
        self.assertTrue(lines[-1].startswith("220 FTP ("))
        raw.close()

    def test_curl_sees_greeting(self):
        res, _ = kvharness.serve_one(self.site, lambda port: [
            "curl", "-sv", "--max-time", "10", "ftp://127.0.0.1:%d/" % port])
        self.assertRegex(res.stderr, r"< 220 FTP \(korvud .+\) ready\.")


class StartupRefusals(unittest.TestCase):
    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.site.close()

    def first_reply(self, args=()):
        raw = self.site.raw(args)
        data = raw.read_all(10).decode("latin-1")
        code = wait_exit(raw.proc)
        raw.close()
        return data, code

    def greeting(self):
        """The first line of a session that is expected to stay open."""
        raw = self.site.raw()
        line = raw.line()
        raw.close()
        wait_exit(raw.proc)
        return line

    def test_stat_section_limit(self):
        self.site.set_conf("stat_section a /a/*\n" * 11)
        data, _ = self.first_reply()
        self.assertEqual(data, "530 too many stat_sections in config file!!!\r\n")
        # a stat_section with one argument ends the counting
        self.site.set_conf("stat_section a /a/*\nstat_section b\n" + "stat_section c /c/*\n" * 10)
        line = self.greeting()
        self.assertTrue(line.startswith("220 "), line)

    def test_unreadable_config(self):
        os.unlink(self.site.conf_path)
        data, code = self.first_reply()
        self.assertEqual(data, "530 Error reading config file\r\n")
        self.assertEqual(code, 0)

    def test_missing_datapath(self):
        self.site.set_conf("rootpath %s\n" % self.site.root, base=False)
        data, _ = self.first_reply()
        self.assertEqual(data, "530 Invalid DATAPATH\r\n")

    def test_bad_rootpath(self):
        self.site.set_conf("rootpath /nonexistent/korvud\ndatapath /ftp-data\n", base=False)
        data, _ = self.first_reply()
        self.assertEqual(data, "530 Couldn't load strings file /nonexistent/korvud/bin/kvstrings.bin\r\n")
        # with -s the strings load, then the change of root fails
        s = os.path.join(self.site.root, "bin", "kvstrings.bin")
        data, code = self.first_reply(["-s", s])
        self.assertEqual(data, "530 Chroot failed. Bad rootpath in korvud.conf?\r\n")
        self.assertEqual(code, 255)

    def test_valid_ip(self):
        self.site.set_conf("valid_ip 10.9.9.9\n")
        data, _ = self.first_reply()
        self.assertEqual(data, "")
        self.assertIn("Invalid site IP (valid_ip set to another interface)", self.site.log("error.log"))
        self.site.set_conf("valid_ip 10.9.9.9 127.0.0.1\n")
        line = self.greeting()
        self.assertTrue(line.startswith("220 "), line)

    def test_strings_file_failures(self):
        bad = os.path.join(self.site.dir, "bad.bin")
        cases = [
            ([(0, ["x"])], "kvstrings record #0 corrupted"),
            ([(5, ["x"] * 51)], "kvstrings record #5 corrupted"),
            ([(7, ["a", "", "b"])], None),
        ]
        for recs, logline in cases:
            with self.subTest(recs=recs[0][0]):
                if recs[0][0] == 7:
                    import struct
                    text = b"a\n\nb"
                    with open(bad, "wb") as f:
                        f.write(struct.pack("=iii", 7, len(text), 3) + text)
                    logline = "kvstrings missing text: corrupted record #7"
                else:
                    kvharness.build_strings(recs, bad)
                data, _ = self.first_reply(["-s", bad])
                self.assertEqual(data, "530 Couldn't load strings file %s\r\n" % bad)
                log = self.site.log("error.log")
                self.assertIn(logline, log)
                self.assertIn("Couldn't load strings file %s" % bad, log)

    def test_empty_strings_file(self):
        empty = os.path.join(self.site.dir, "empty.bin")
        open(empty, "wb").close()
        raw = self.site.raw(["-s", empty])
        self.assertTrue(raw.line().startswith("220 FTP ("))
        self.assertEqual(raw.cmd("NOOP"), (200, ["200 No such string (number 9) found!"]))
        raw.close()

    def test_unknown_options_logged(self):
        raw = self.site.raw(["-u", "foo", "-z"])
        raw.reply()
        raw.cmd("QUIT")
        wait_exit(raw.proc)
        log = self.site.log("error.log")
        self.assertRegex(log, r"\[\d+ *\] unknown option -u ignored\n")
        self.assertIn("unknown option -z ignored", log)


class Lexer(unittest.TestCase):
    """Lines before login: what the reader accepts, refuses and answers."""

    @classmethod
    def setUpClass(cls):
        cls.site = Site()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.raw = self.site.raw()
        self.assertEqual(self.raw.reply()[0], 220)

    def tearDown(self):
        self.raw.close()
        # the site admits one session at a time: the next test's session is
        # refused while this one is still on its way out
        wait_exit(self.raw.proc)

    def test_table(self):
        cases = [
            ("noop", 200),
            ("NOOP", 200),
            ("USER", 530),          # no blank: syntax error
            ("TYPE i", 200),
            ("TYPE X", 530),        # lexer refuses the letter
            ("TYPE A N", 200),
            ("TYPE A T", 504),
            ("TYPE E", 504),
            ("TYPE L 8", 200),
            ("TYPE L8", 200),
            ("TYPE L 7", 504),
            ("TYPE I", 200),
            ("STRU F", 200),
            ("STRU R", 504),
            ("MODE S", 200),
            ("MODE B", 502),
            ("ALLO 100", 202),
            ("ALLO 100 R 5", 202),
            ("ALLO x", 530),
            ("SYST", 215),
            ("ABOR", 225),
            ("PBSZ 0", 503),        # PBSZ and PROT only after AUTH
            ("PBSZ 1", 503),
            ("PROT P", 503),
            ("PROT X", 503),
            ("AUTH BOGUS", 504),
            ("PWD", 530),           # needs a login
            ("CWD", 530),
            ("STOU x", 530),
            ("ACCT x", 502),
            ("XYZZY", 530),
            ("REST 100", 350),
        ]
        for line, code in cases:
            with self.subTest(line=line):
                self.assertEqual(self.raw.cmd(line)[0], code)

    def test_unimplemented_names_the_command(self):
        code, lines = self.raw.cmd("SMNT x")
        self.assertEqual(code, 502)
        self.assertIn("SMNT", lines[0])

    def test_rest_rules(self):
        code, lines = self.raw.cmd("REST 12345")
        self.assertEqual(code, 350)
        self.assertIn("12345", lines[0])
        code, lines2 = self.raw.cmd("REST 12a")
        self.assertEqual(code, 350)
        self.assertIn("12a", lines2[0])
        self.assertNotEqual(lines[0].replace("12345", ""), lines2[0].replace("12a", ""))

    def test_long_line_is_split(self):
        self.raw.send("NOOP " + "x" * 1018)   # exactly 1023 bytes, no line end
        self.raw.send("NOOP\r\n")
        self.assertEqual(self.raw.reply()[0], 530)
        self.assertEqual(self.raw.reply()[0], 200)

    def test_telnet_negotiation(self):
        self.raw.send(bytes([IAC, WILL, 1]) + b"NO" + bytes([IAC, DO, 3]) + b"OP\r\n")
        data = b""
        while b"\r\n" not in data:
            data += self.raw.sock.recv(100)
        self.assertTrue(data.startswith(bytes([IAC, DONT, 1, IAC, WONT, 3])), data)
        self.assertTrue(data[6:].startswith(b"200 "), data)

    def test_feat(self):
        code, lines = self.raw.cmd("FEAT")
        self.assertEqual(code, 211)
        self.assertEqual(lines, ["211- Extensions supported:", " AUTH TLS", " AUTH SSL", " EPSV", " EPRT",
                                 " PBSZ", " PROT", " CPSV", " SSCN", " MDTM", " SIZE", " REST STREAM",
                                 " SYST", " MLST type*;size*;modify*;perm*;unique*;UNIX.mode*;UNIX.owner*;UNIX.group*;",
                                 " UTF8", "211 END"])
        self.assertNotIn(" MFMT", lines)   # offered only where it works

    def test_idnt_reissue_is_logged_without_reply(self):
        self.raw.send("IDNT bad@1.2.3.4:host\r\n")
        self.assertEqual(self.raw.cmd("NOOP")[0], 200)
        self.assertIn("SECURITY : attempt to reissue IDNT command : bad@1.2.3.4:host",
                      self.site.log("error.log"))

    def test_quit_before_login(self):
        code, _ = self.raw.cmd("QUIT")
        self.assertEqual(code, 221)
        self.assertEqual(wait_exit(self.raw.proc), 0)


class Signals(unittest.TestCase):
    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.site.close()

    # A signal the session has taken is acted on before the reader takes the
    # next byte, so the NOOP after it is answered after the reload.

    def test_hup_without_reload_config_is_ignored(self):
        raw = self.site.raw()
        raw.reply()
        self.assertTrue(send_signal_taken(raw.proc, signal.SIGHUP))
        self.assertEqual(raw.cmd("NOOP")[0], 200)
        raw.close()

    def test_hup_rereads_and_an_unreadable_file_ends_the_session(self):
        # read after the change of root: the path is inside the site
        self.site.write("etc/reload.conf", self.site.base_conf() + "reload_config /etc/reload.conf\n")
        self.site.set_conf("reload_config /etc/reload.conf\n")
        raw = self.site.raw()
        raw.reply()
        self.assertTrue(send_signal_taken(raw.proc, signal.SIGHUP))
        self.assertEqual(raw.cmd("NOOP")[0], 200)
        # the file now read names a reload file that is gone
        self.site.write("etc/reload.conf", self.site.base_conf() + "reload_config /etc/missing.conf\n")
        self.assertTrue(send_signal_taken(raw.proc, signal.SIGHUP))
        self.assertEqual(raw.cmd("NOOP")[0], 200)
        raw.proc.send_signal(signal.SIGHUP)
        self.assertEqual(raw.reply(), (530, ["530 Error reading config file"]))
        self.assertEqual(wait_exit(raw.proc), 0)
        raw.close()

    def test_term_before_login_skips_logout(self):
        raw = self.site.raw()
        raw.reply()
        raw.proc.send_signal(signal.SIGTERM)
        self.assertEqual(wait_exit(raw.proc), 33)
        log = self.site.log("error.log")
        self.assertIn("WARNING : korvud was terminated from outside by other process", log)
        self.assertIn("skipping logout procedures", log)
        raw.close()


class IdleTimeout(unittest.TestCase):
    def test_thirty_seconds_to_log_in_by_default(self):
        site = Site()
        try:
            raw = site.raw(["-t", "600", "-l"])
            raw.reply()
            start = time.time()
            raw.sock.settimeout(90)
            code, lines = raw.reply()
            elapsed = time.time() - start
            self.assertEqual(code, 421)
            self.assertIn("30", lines[0])
            self.assertGreater(elapsed, 25)
            self.assertEqual(wait_exit(raw.proc), 1)
            login = site.log("login.log")
            self.assertIn("TIMEOUT: unknown (*@127.0.0.1) timed out after being idle 30 seconds.", login)
            self.assertNotIn("LOGOUT", login)
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()
