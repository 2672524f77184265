"""Limits on downloads: simultaneous downloads per user and per site, and a
section speed limit shared by the downloads in it (measured loosely: only
an upper bound, which a slow machine cannot break)."""

import ftplib
import io
import threading
import time
import unittest

from kvharness import Site, online_slot, wait_for

MIB = 1024 * 1024
LIMIT = 256 * 1024        # bytes per second for the whole section


class Limits(unittest.TestCase):
    def setUp(self):
        self.site = Site("download * *\n-stat *\nmax_users 10\nsim_xfers 2 -1\n"
                         "speed_limit /site/slow/* %d 0 *\n" % LIMIT)
        self.addCleanup(self.site.close)
        self.site.add_user("tester", "secret", lines="CREDITS 1000000 \nLOGINS 5 0 1 -1\n")
        for name in ("a", "b", "c"):
            self.site.add_user(name, "secret", flags="", lines="CREDITS 1000000 \nLOGINS 5 0 -1 -1\n")
        self.site.add_user("exempt", "secret", flags="4", lines="CREDITS 1000000 \n")
        self.site.write("site/big.bin", b"b" * (20 * MIB))
        self.site.write("site/slow/one.bin", b"1" * (MIB // 2))
        self.site.write("site/slow/two.bin", b"2" * (MIB // 2))

    def session(self, user):
        f = self.site.ftp()
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def start_download(self, f, name="big.bin"):
        """A download that stays open (the client reads a little and waits),
        once the other sessions can see it running in the online table."""
        conn = f.transfercmd("RETR " + name)
        self.assertGreater(len(conn.recv(65536)), 0)
        self.addCleanup(conn.close)
        slot = wait_for(lambda: online_slot(self.site.ipc_key, f.proc.pid), lambda s: s and s["bytes_xfer"] > 0)
        self.assertTrue(slot and slot["bytes_xfer"] > 0, slot)
        return conn

    def refused(self, f, code):
        with self.assertRaises(ftplib.error_perm) as e:
            f.retrbinary("RETR big.bin", lambda b: None)
        self.assertTrue(str(e.exception).startswith(str(code)), str(e.exception))

    def test_simultaneous_downloads(self):
        first = self.session("tester")
        self.start_download(first)
        # The user's own limit of one download.
        self.refused(self.session("tester"), 553)
        # The site allows two: a second user still gets one, a third does not,
        # an exempt user always does.
        other = self.session("a")
        self.start_download(other)
        self.refused(self.session("b"), 553)
        f = self.session("exempt")
        buf = io.BytesIO()
        self.assertTrue(f.retrbinary("RETR slow/one.bin", buf.write).startswith("226"))

    def test_section_speed_limit_is_shared(self):
        results = {}

        def fetch(user, name):
            f = self.session(user)
            buf = io.BytesIO()
            f.retrbinary("RETR slow/" + name, buf.write)
            results[name] = len(buf.getvalue())

        start = time.monotonic()
        threads = [threading.Thread(target=fetch, args=(u, n)) for u, n in (("a", "one.bin"), ("b", "two.bin"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        self.assertEqual(results, {"one.bin": MIB // 2, "two.bin": MIB // 2})
        rate = MIB / elapsed
        print("\n  two downloads under a section limit of %d B/s: together %.0f B/s" % (LIMIT, rate))
        # Generous: the limiter lets the first second through unchecked.
        self.assertLess(rate, LIMIT * 1.8)


if __name__ == "__main__":
    unittest.main()
