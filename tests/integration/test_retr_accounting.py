"""What a download costs: credits by size, multiplier, free files and leech
accounts; statistics in the userfile; the xferlog line; the userfile changed
under its lock from a fresh load, never from the session's older copy."""

import ftplib
import io
import os
import re
import socket
import time
import unittest

import kvharness
from kvharness import Site

KIB = 1024
MIB = 1024 * 1024

CONF = """download * *
max_users 10
-stat *
creditloss 3 yes /site/triple/* *
creditloss 0 yes /site/gratis/* *
creditloss 1 no /site/noleech/* *
freefile *.nfo *
"""


def credits(text):
    return int(re.search(r"^CREDITS (-?\d+)", text, re.M).group(1))


def triple(text, kind):
    return tuple(int(x) for x in re.search(r"^%s (\d+) (\d+) (\d+)" % kind, text, re.M).groups())


class Accounting(unittest.TestCase):
    def setUp(self):
        self.site = Site(CONF)
        self.addCleanup(self.site.close)
        self.site.add_user("tester", "secret", lines="CREDITS 100000 \n")
        self.site.add_user("leech", "secret", lines="CREDITS 0 \nRATIO 0 \n")
        self.site.add_user("broke", "secret", lines="CREDITS 0 \n")
        self.site.add_user("poor", "secret", lines="CREDITS 1 \n")
        for rel, size in (("site/f49", 49), ("site/f50", 50), ("site/f1023", 1023), ("site/three.bin", 3 * MIB),
                          ("site/triple/three.bin", 3 * MIB), ("site/gratis/three.bin", 3 * MIB),
                          ("site/noleech/f.bin", 2 * KIB), ("site/info.nfo", 3 * MIB),
                          ("site/with blank.bin", 2000)):
            self.site.write(rel, b"k" * size)

    def session(self, user, args=()):
        f = self.site.ftp(args=args, timeout=20)
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def fetch(self, f, name, rest=None):
        buf = io.BytesIO()
        resp = f.retrbinary("RETR " + name, buf.write, rest=rest)
        return buf.getvalue(), resp

    def test_credit_charges(self):
        cases = [
            # file, credits taken (KiB)
            ("three.bin", 3072),
            ("triple/three.bin", 3 * 3072),
            ("gratis/three.bin", 0),
            ("info.nfo", 0),
            ("f1023", 0),
        ]
        f = self.session("tester")
        for name, taken in cases:
            with self.subTest(name=name):
                before = credits(self.site.userfile("tester"))
                got, resp = self.fetch(f, name)
                self.assertTrue(resp.startswith("226"), resp)
                self.assertEqual(before - credits(self.site.userfile("tester")), taken)

    def test_statistics_of_whole_and_resumed_downloads(self):
        f = self.session("tester")
        self.fetch(f, "three.bin")
        text = self.site.userfile("tester")
        for kind in ("ALLDN", "WKDN", "DAYDN", "MONTHDN"):
            files, kib, secs = triple(text, kind)
            self.assertEqual((files, kib), (1, 3072), kind)
            self.assertGreaterEqual(secs, 1)
        # Resumed: KiB and seconds, no file.
        self.fetch(f, "three.bin", rest=MIB)
        files, kib, _ = triple(self.site.userfile("tester"), "ALLDN")
        self.assertEqual((files, kib), (1, 3072 + 2048))
        # Below 1 KiB: neither statistics nor credits.
        before = self.site.userfile("tester")
        self.fetch(f, "f1023")
        self.assertEqual(triple(self.site.userfile("tester"), "ALLDN"), triple(before, "ALLDN"))

    def test_small_files_and_credit_check(self):
        f = self.session("broke")
        got, resp = self.fetch(f, "f49")
        self.assertEqual(len(got), 49)
        with self.assertRaises(ftplib.error_perm) as e:
            self.fetch(f, "f50")
        self.assertTrue(str(e.exception).startswith("550"), str(e.exception))
        # A free file needs no credits whatever its size.
        got, _ = self.fetch(f, "info.nfo")
        self.assertEqual(len(got), 3 * MIB)
        # One KiB of credits: the whole file is refused, its last KiB is not.
        f = self.session("poor")
        with self.assertRaises(ftplib.error_perm):
            self.fetch(f, "three.bin")
        got, _ = self.fetch(f, "three.bin", rest=3 * MIB - KIB)
        self.assertEqual(len(got), KIB)

    def test_leech_accounts(self):
        f = self.session("leech")
        got, resp = self.fetch(f, "three.bin")
        self.assertEqual(len(got), 3 * MIB)
        text = self.site.userfile("leech")
        self.assertEqual(credits(text), 0)
        self.assertEqual(triple(text, "ALLDN")[:2], (1, 3072))
        with self.assertRaises(ftplib.error_perm) as e:
            self.fetch(f, "noleech/f.bin")
        self.assertTrue(str(e.exception).startswith("553"), str(e.exception))

    def test_change_made_on_a_fresh_load(self):
        f = self.session("tester")
        # Another session spends credits after this one logged in.
        path = os.path.join(self.site.data, "users", "tester")
        text = self.site.userfile("tester")
        with open(path, "w") as out:
            out.write(re.sub(r"^CREDITS .*$", "CREDITS 5000 ", text, flags=re.M))
        self.fetch(f, "three.bin")
        self.assertEqual(credits(self.site.userfile("tester")), 5000 - 3072)

    def test_userfile_that_cannot_be_locked_is_not_written_from_memory(self):
        f = self.session("tester")
        # The account's file is taken away while the session runs (an
        # administrator moves it aside): no lock can be had, and the session's
        # copy must not be written back in its place.
        path = os.path.join(self.site.data, "users", "tester")
        os.rename(path, path + ".aside")
        got, resp = self.fetch(f, "three.bin")
        self.assertEqual(len(got), 3 * MIB)
        # The failed re-read is told inside the closing reply, never as a
        # final reply of its own ahead of the 150.
        lines = resp.splitlines()
        self.assertEqual(lines[0], "226- Cannot read your userfile.")
        self.assertTrue(lines[-1].startswith("226 "), resp)
        self.assertFalse(os.path.exists(path))
        with open(path + ".aside") as moved:
            self.assertEqual(credits(moved.read()), 100000)
        self.assertIn("Could not lock the userfile of tester", self.site.log("error.log"))

    def test_xferlog_line(self):
        f = self.session("tester", args=("-o",))
        self.fetch(f, "with blank.bin")
        f.voidcmd("TYPE A")
        conn = f.transfercmd("RETR f49")
        conn.recv(100)
        conn.close()
        f.voidresp()
        lines = self.site.log("xferlog").splitlines()
        self.assertEqual(len(lines), 2, lines)
        fields = lines[0].split(" ")
        # ctime text (5 words), seconds, host, bytes, name, type, action, direction, access,
        # user, group, ident flag, ident
        self.assertEqual(len(fields), 5 + 12, fields)
        time.strptime(" ".join(fields[:5]), "%a %b %d %H:%M:%S %Y")
        expected = {5: None, 6: "127.0.0.1", 7: "2000", 8: "/site/with?blank.bin", 9: "b", 10: "_", 11: "o",
                    12: "r", 13: "tester", 14: "testers", 15: "0", 16: "*"}
        for i, want in expected.items():
            with self.subTest(field=i):
                if want is None:
                    self.assertRegex(fields[i], r"^\d+$")
                elif i == 6:
                    self.assertIn(fields[i], ("127.0.0.1", "localhost"))
                else:
                    self.assertEqual(fields[i], want)
        second = lines[1].split(" ")
        self.assertEqual((second[7], second[8], second[9]), ("49", "/site/f49", "a"))

    def test_download_cut_off_by_hang_up_is_logged_and_charged(self):
        self.site.write("site/huge.bin", b"h" * (40 * MIB))
        f = self.site.ftp(args=("-o",))
        f.login("tester", "secret")
        conn = f.transfercmd("RETR huge.bin")
        got = 0
        while got < 2 * MIB:
            got += len(conn.recv(1 << 16))
        # The control connection goes away mid-transfer; the data connection
        # stays open, unread, until the session has ended.
        f.sock.shutdown(socket.SHUT_RDWR)
        self.assertIsNotNone(kvharness.wait_exit(f.proc))
        conn.close()
        f.close()
        fields = self.site.log("xferlog").split()
        sent = int(fields[7])
        self.assertGreaterEqual(sent, got)
        self.assertLess(sent, 40 * MIB)
        self.assertEqual(credits(self.site.userfile("tester")), 100000 - sent // KIB)

    def test_xferlog_with_identity_hidden(self):
        f = self.session("tester", args=("-o", "-x"))
        self.fetch(f, "f49")
        fields = self.site.log("xferlog").split()
        self.assertEqual((fields[6], fields[-1]), ("disabled", "disabled"))


if __name__ == "__main__":
    unittest.main()
