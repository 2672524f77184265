"""SITE GIVE and TAKE through a real client: amounts with their suffixes,
refusals that leave both userfiles untouched, the log lines, and many gifts
from one balance at once never making credits."""

import os
import re
import threading
import unittest

from kvharness import Site, wait_exit


def response(f, cmd):
    f.putcmd(cmd)
    return f.getmultiline()


class CreditCase(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 40\n-give !-nogift *\n-take -op\n")
        self.addCleanup(self.site.close)
        s = self.site
        s.add_user("op", flags="1", lines="LOGINS 0 0\nCREDITS 100\n")
        s.add_user("giver", lines="LOGINS 0 0\nCREDITS 4096\n")
        s.add_user("bob", lines="LOGINS 0 0\nCREDITS 10\n")
        s.add_user("nogift", lines="LOGINS 0 0\nCREDITS 4096\n")
        s.add_user("poor", lines="LOGINS 0 0\nCREDITS 0\n")
        for n in range(6):
            s.add_user("t%d" % n, lines="LOGINS 0 0\n")

    def login(self, user):
        f = self.site.ftp()
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def logout(self, f):
        f.close()
        wait_exit(f.proc)

    def credits(self, name):
        m = re.search(r"^CREDITS (-?\d+)", self.site.userfile(name), re.M)
        return int(m.group(1)) if m else 0

    def set_credits(self, name, value):
        path = os.path.join(self.site.data, "users", name)
        text = re.sub(r"^CREDITS .*$", "CREDITS %d" % value, self.site.userfile(name), flags=re.M)
        with open(path, "w") as f:
            f.write(text)


class Give(CreditCase):
    def test_amounts(self):
        # amount, moved KiB or the reply of a refusal
        cases = [
            ("5", 5, None),
            ("2M", 2048, None),
            ("2m", 2048, None),
            ("1G", 1048576, None),
            ("1g", 1048576, None),
            ("2K", None, "The amount must be a number, optionally with M or G."),
            ("2x", None, "The amount must be a number, optionally with M or G."),
            ("-5", None, "The amount must be a number, optionally with M or G."),
            ("M", None, "The amount must be a number, optionally with M or G."),
            ("1.5M", None, "The amount must be a number, optionally with M or G."),
            ("99999999999999999999", None, "That amount is too large."),
            ("9007199254740993G", None, "That amount is too large."),
        ]
        for amount, moved, refusal in cases:
            with self.subTest(amount=amount):
                start = 2 * 1048576
                self.set_credits("giver", start)
                self.set_credits("bob", 10)
                f = self.login("giver")
                got = response(f, "SITE GIVE bob %s" % amount)
                self.logout(f)
                if refusal:
                    self.assertEqual(got, "200 " + refusal)
                    self.assertEqual((self.credits("giver"), self.credits("bob")), (start, 10))
                else:
                    self.assertEqual(got, "200 Gave %dK of credits to bob." % moved)
                    self.assertEqual((self.credits("giver"), self.credits("bob")), (start - moved, 10 + moved))
                    self.assertIn("'giver' (non-siteop) transferred %dK to bob" % moved, self.site.log("sysop.log"))

    def test_refusals_change_nothing(self):
        cases = [
            ("giver", "SITE GIVE nobody 5", "200 No such user."),
            ("giver", "SITE GIVE bob", "200 Please give an amount in KiB."),
            ("giver", "SITE GIVE giver 5", "200 You cannot give credits to yourself."),
            ("giver", "SITE GIVE bob 4097", "200 You do not have that many credits."),
            ("poor", "SITE GIVE bob 1", "200 You do not have that many credits."),
            ("nogift", "SITE GIVE bob 1", "200 Permission denied."),
            ("giver", "SITE TAKE bob 1", "200 Permission denied."),
        ]
        before = {n: self.credits(n) for n in ("giver", "bob", "poor", "nogift")}
        for user, cmd, last in cases:
            with self.subTest(cmd=cmd, user=user):
                f = self.login(user)
                self.assertEqual(response(f, cmd), last)
                self.logout(f)
                self.assertEqual({n: self.credits(n) for n in before}, before)
        self.assertFalse(os.listdir(os.path.join(self.site.data, "msgs")))

    def test_overflowing_target(self):
        self.set_credits("bob", 2 ** 63 - 10)
        f = self.login("giver")
        self.assertEqual(response(f, "SITE GIVE bob 11"), "200 That would overflow the credits of that user.")
        self.assertEqual((self.credits("giver"), self.credits("bob")), (4096, 2 ** 63 - 10))

    def test_siteop_gives_without_losing(self):
        f = self.login("op")
        self.assertEqual(response(f, "SITE GIVE bob 1M"), "200 Gave 1024K of credits to bob.")
        self.assertEqual((self.credits("op"), self.credits("bob")), (100, 1034))
        self.assertIn("'op' (siteop) transferred 1024K to bob", self.site.log("sysop.log"))

    def test_concurrent_gifts_from_one_balance(self):
        # six sessions of one giver with 4096K each give 1000K at once: at
        # most four can be paid, and the site's total never grows
        names = ["giver", "bob"] + ["t%d" % n for n in range(6)]
        total = sum(self.credits(n) for n in names)
        sessions = [self.login("giver") for _ in range(6)]
        barrier = threading.Barrier(len(sessions))
        replies = [None] * len(sessions)

        def give(i, f):
            barrier.wait()
            replies[i] = response(f, "SITE GIVE t%d 1000" % i)

        threads = [threading.Thread(target=give, args=(i, f)) for i, f in enumerate(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        paid = [i for i, r in enumerate(replies) if r == "200 Gave 1000K of credits to t%d." % i]
        for i, r in enumerate(replies):
            if i not in paid:
                self.assertEqual(r, "200 You do not have that many credits.")
        self.assertEqual(len(paid), 4)
        self.assertEqual(sum(self.credits(n) for n in names), total)
        self.assertEqual(self.credits("giver"), 96)
        for i in range(6):
            self.assertEqual(self.credits("t%d" % i), 1000 if i in paid else 0)


class Take(CreditCase):
    def test_take(self):
        f = self.login("op")
        cases = [
            ("SITE TAKE bob 4", "200 Took 4K of credits from bob.", 6),
            ("SITE TAKE bob 1M with reason", "200 Took 1024K of credits from bob.", 6 - 1024),
            ("SITE TAKE bob 2y", "200 The amount must be a number, optionally with M or G.", 6 - 1024),
            ("SITE TAKE nobody 1", "200 No such user.", 6 - 1024),
        ]
        for cmd, last, left in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(response(f, cmd), last)
                self.assertEqual(self.credits("bob"), left)
        self.assertIn("'op' (sysop) took 1024K from bob", self.site.log("sysop.log"))
        with open(os.path.join(self.site.data, "msgs", "bob")) as m:
            text = m.read()
        self.assertIn("!Hop took 4K of credits away from you.!0\n", text)
        self.assertIn("!Hop took 1024K of credits away from you saying: with reason.!0\n", text)

    def test_take_below_the_smallest_credit(self):
        self.set_credits("bob", -(2 ** 63) + 5)
        f = self.login("op")
        self.assertEqual(response(f, "SITE TAKE bob 6"), "200 That would overflow the credits of that user.")
        self.assertEqual(self.credits("bob"), -(2 ** 63) + 5)


if __name__ == "__main__":
    unittest.main()
