"""Hostile clients: over-long lines, NUL bytes, Telnet sequences cut in half,
invalid UTF-8, malformed EPRT, odd REST values, huge SITE arguments, a data
connection nobody reads and a flood of connections. Each gets its reply or
a clean refusal, the session lives on where it should, nothing is written
outside the site, and a second session logged in beside it is undisturbed."""

import os
import socket
import time
import unittest

from kvharness import Site, online_slots, read_to_close, wait_exit, wait_for

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251


class HostileSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site("max_users 400 5\ndownload * *\nupload * *\nmakedir * *\ndelete * *\n")
        cls.site.add_user("mallory", flags="3", lines="CREDITS 999999999\n")
        cls.site.add_user("bob", flags="3")
        cls.home = os.path.join(cls.site.root, "site")
        os.chmod(cls.home, 0o777)
        cls.site.write("site/small.bin", b"0123456789")
        cls.site.write("site/big.bin", os.urandom(1 << 16) * 256)     # 16 MiB
        cls.outside_before = sorted(os.listdir(cls.site.dir))
        cls.bystander = cls.logged_in("bob")

    @classmethod
    def tearDownClass(cls):
        cls.bystander.close()
        cls.site.close()

    @classmethod
    def logged_in(cls, name):
        raw = cls.site.raw()
        assert raw.reply()[0] == 220
        assert raw.cmd("USER " + name)[0] == 331
        code, lines = raw.cmd("PASS secret")
        assert code == 230, lines
        return raw

    def setUp(self):
        self.raw = self.logged_in("mallory")

    def tearDown(self):
        self.raw.close()
        wait_exit(self.raw.proc)
        # the session beside it never noticed
        self.assertEqual(self.bystander.cmd("NOOP")[0], 200)
        self.assertEqual(self.bystander.cmd("PWD")[1], ['257 "/" is the current directory.'])
        # nothing appeared beside the site root (configuration, root only)
        self.assertEqual(sorted(os.listdir(self.site.dir)), self.outside_before)

    def alive(self):
        self.assertEqual(self.raw.cmd("NOOP")[0], 200)

    def replies_until_noop(self, limit=1000):
        """Replies up to and including the 200 of a NOOP sent after them."""
        self.raw.send("NOOP\r\n")
        codes = []
        while len(codes) < limit:
            code, lines = self.raw.reply()
            codes.append(code)
            if code == 200 and lines[-1].startswith("200 NOOP"):
                return codes[:-1]
        self.fail("no NOOP answer after %d replies" % limit)

    def test_long_lines(self):
        # 1023 bytes with the line end: one line, its unwanted argument refused
        code, lines = self.raw.cmd("NOOP " + "x" * 1016)
        self.assertEqual(code, 500)
        # the reply line is cut to the length of an output line
        self.assertEqual(lines, [("500 'NOOP " + "x" * 1016 + "': command not understood.")[:len(lines[0])]])
        self.assertGreater(len(lines[0]), 1000)
        # 100,000 bytes: read as lines of 1023, each refused, nothing else
        self.raw.send("NOOP " + "x" * 99993 + "\r\n")
        codes = self.replies_until_noop()
        self.assertEqual(set(codes), {500})
        self.assertEqual(len(codes), -(-100000 // 1023))
        # a long path argument is refused without touching anything
        code, _ = self.raw.cmd("MKD " + "d" * 1017)
        self.assertIn(code, (550, 553))
        self.assertEqual(sorted(os.listdir(self.home)), ["big.bin", "small.bin"])
        self.alive()

    def test_nul_bytes(self):
        cases = [
            (b"NO\x00OP\r\n", 500),                     # the command word ends at the NUL
            (b"\x00\r\n", 500),
            (b"MKD a\x00b\r\n", 500),                   # the argument loses its line end
            (b"RETR small.bin\x00../../etc/passwd\r\n", 500),
            (b"SITE HELP\x00x\r\n", 500),
        ]
        for data, code in cases:
            with self.subTest(data=data):
                self.raw.send(data)
                self.assertEqual(self.raw.reply()[0], code)
        self.assertEqual(sorted(os.listdir(self.home)), ["big.bin", "small.bin"])
        self.alive()

    def test_telnet_sequences_cut_in_half(self):
        cases = [
            # bytes sent in pieces, the answer bytes expected before the reply
            ([b"NO" + bytes([IAC]), bytes([WILL, 1]) + b"OP\r\n"], bytes([IAC, DONT, 1])),
            ([b"NOOP" + bytes([IAC, DO]), bytes([3]) + b"\r\n"], bytes([IAC, WONT, 3])),
            ([bytes([IAC]), bytes([244]) + b"NOOP\r\n"], b""),      # interrupt process: dropped
            ([b"NOOP" + bytes([IAC]), b"\r\n"], b""),                # IAC eats the CR, the LF ends the line
        ]
        for pieces, answer in cases:
            with self.subTest(pieces=pieces):
                for p in pieces:
                    self.raw.send(p)
                    time.sleep(0.05)
                data = b""
                while b"\r\n" not in data:
                    data += self.raw.sock.recv(100)
                self.assertTrue(data.startswith(answer + b"200 "), data)
        # IAC IAC is one data byte 255 in an argument
        self.raw.send(b"CWD x" + bytes([IAC, IAC]) + b"y\r\n")
        code, lines = self.raw.reply()
        self.assertEqual(code, 550)
        self.assertIn("x\xffy", lines[0])
        self.alive()

    def test_invalid_utf8(self):
        bad = b"\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x28\x8c\xbc\xfe\xc0\xaf"
        self.raw.send(b"CWD " + bad + b"\r\n")
        self.assertEqual(self.raw.reply()[0], 550)
        self.raw.send(b"MKD " + bad + b"\r\n")
        self.assertEqual(self.raw.reply()[0], 257)
        self.assertIn(bad.decode("latin-1"), [n.encode("utf-8", "surrogateescape").decode("latin-1")
                                              for n in os.listdir(self.home)])
        self.raw.send(b"RMD " + bad + b"\r\n")
        self.assertEqual(self.raw.reply()[0], 250)
        self.raw.send(b"SITE TAGLINE " + bad + b"\r\n")
        self.assertEqual(self.raw.reply()[0], 200)
        self.alive()

    def test_malformed_eprt(self):
        cases = [
            ("|1|127.0.0.1|", 500, "Command not understood: Malformed input"),
            ("|1|127.0.0.1", 500, "Command not understood: Malformed input"),
            ("||||", 500, "Command not understood: Malformed input"),
            ("|1||2121|", 500, "Command not understood: Malformed input"),
            ("\x7f1\x7f127.0.0.1\x7f2121\x7f", 500, "Command not understood: Malformed input"),
            ("|12|127.0.0.1|2121|", 500, "Command not understood: Malformed proto"),
            ("|x|127.0.0.1|2121|", 500, "Command not understood: Malformed proto"),
            ("|1|999.0.0.1|2121|", 500, "Command not understood: Malformed address"),
            ("|1|::1|2121|", 500, "Command not understood: Malformed address"),
            ("|1|127.0.0.1|65536|", 500, "Command not understood: Malformed input"),
            ("|1|127.0.0.1|-1|", 500, "Command not understood: Malformed input"),
            ("|1|127.0.0.1|21x|", 500, "Command not understood: Malformed input"),
            ("|2|::1|2121|", 522, "Network protocol 2 not supported, use (1)"),
            ("|3|127.0.0.1|2121|", 522, "Network protocol 3 not supported, use (1)"),
            ("a1a127.0.0.1a2121a", 200, "Extended PORT command successful."),
        ]
        for arg, code, text in cases:
            with self.subTest(arg=arg):
                self.assertEqual(self.raw.cmd("EPRT " + arg), (code, ["%d %s" % (code, text)]))
        self.alive()

    def test_rest_past_the_end_and_negative(self):
        for arg in ("-1", "-0", "18446744073709551616", "1e9", " 5"):
            with self.subTest(arg=arg):
                self.assertEqual(self.raw.cmd("REST " + arg), (350, ["350 REST %s ignored: not a number." % arg]))
        # past the end of a file: refused before anything is sent, in both types
        for type_ in ("I", "A"):
            with self.subTest(type=type_):
                self.assertEqual(self.raw.cmd("TYPE " + type_)[0], 200)
                data = self.passive()
                self.assertEqual(self.raw.cmd("REST 1000000")[0], 350)
                self.assertEqual(self.raw.cmd("RETR small.bin")[0], 550)
                data.settimeout(5)
                with self.assertRaises(OSError):
                    data.recv(1)       # never accepted: nothing arrives
                data.close()
        # the offset went with the refused command: the next download is whole
        self.assertEqual(self.raw.cmd("TYPE I")[0], 200)
        data = self.passive()
        self.raw.send("RETR small.bin\r\n")
        self.assertEqual(self.raw.reply()[0], 150)
        got = read_to_close(data)
        self.assertEqual(got, b"0123456789")
        self.assertEqual(self.raw.reply()[0], 226)
        self.alive()

    def passive(self):
        code, lines = self.raw.cmd("PASV")
        self.assertEqual(code, 227, lines)
        nums = lines[0][lines[0].index("(") + 1:lines[0].index(")")].split(",")
        s = socket.create_connection(("127.0.0.1", int(nums[4]) * 256 + int(nums[5])), timeout=20)
        return s

    def test_site_commands_with_huge_or_odd_arguments(self):
        huge = "A" * 1000
        cases = [
            "SITE HELP " + huge,
            "SITE IDLE 99999999999999999999",
            "SITE IDLE -5",
            "SITE CHMOD 99999999999999999999 small.bin",
            "SITE CHMOD 777 " + huge,
            "SITE TAGLINE " + huge,
            "SITE NEW 99999999999",
            "SITE NEW -1 . . .",
            "SITE SEARCH " + " ".join(["*"] * 400),
            "SITE DUPE -max 99999999999999999999 x",
            "SITE DUPE -from 999999 -to 000000 " + "?" * 300,
            "SITE WHO " + huge,
            "SITE GINFO " + "%s%n%d" * 60,
            "SITE USER " + "../" * 300,
            "SITE " + "Z" * 1010,
            "SITE  ",
            "SITE",
        ]
        for line in cases:
            with self.subTest(line=line[:40]):
                code, lines = self.raw.cmd(line)
                self.assertTrue(200 <= code < 600, lines)
                self.assertNotIn("%n", "".join(lines).replace("%s%n%d", ""))
        self.assertEqual(sorted(os.listdir(self.home)), ["big.bin", "small.bin"])
        self.alive()

    def test_data_connection_nobody_reads(self):
        self.assertEqual(self.raw.cmd("TYPE I")[0], 200)
        data = self.passive()
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.raw.send("RETR big.bin\r\n")
        self.assertEqual(self.raw.reply()[0], 150)
        # the server now waits on a full connection; the control channel
        # still answers, and ABOR ends the download
        time.sleep(0.5)
        self.raw.send("ABOR\r\n")
        self.assertEqual(self.raw.reply()[0], 426)
        self.assertEqual(self.raw.reply()[0], 226)
        data.close()
        self.alive()

    def test_connection_flood(self):
        procs = []
        for _ in range(200):
            client, proc = self.site.spawn()
            client.close()                 # gone before the greeting
            procs.append(proc)
        for p in procs:
            self.assertIsNotNone(wait_exit(p), "a session of the flood never ended")
            self.assertGreaterEqual(p.returncode, 0, "a session of the flood died of a signal")
        pids = {p.pid for p in procs}
        left = wait_for(lambda: [s for s in online_slots(self.site.ipc_key) or () if s["procid"] in pids],
                        lambda v: not v)
        self.assertEqual(left, [])
        self.alive()


if __name__ == "__main__":
    unittest.main()
