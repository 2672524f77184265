"""Connections that never log in and password guessing from one address:
the per-address share of slots not logged in, the time a connection has to
log in, the reserved slots of exempt accounts, and the block of an address
after a burst of failed logins, shared by all sessions of the site."""

import os
import unittest

from kvharness import Site, online_slots, wait_exit

IDLE = "Too many connections from your address that have not logged in, try again later."
BLOCKED = "Too many failed logins from your address, try again later."


class StrangerSite(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.raws = []

    def tearDown(self):
        for r in self.raws:
            r.close()
        self.site.close()

    def connect(self, client="127.0.0.1"):
        raw = self.site.raw(["-l"], client=client)
        self.raws.append(raw)
        return raw

    def greeted(self, client="127.0.0.1"):
        raw = self.connect(client)
        code, lines = raw.reply()
        self.assertEqual(code, 220, lines)
        return raw

    def error_log(self):
        path = os.path.join(self.site.data, "logs", "error.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="latin-1") as f:
            return f.read()


class IdleStrangers(StrangerSite):
    def setUp(self):
        super().setUp()
        # three ordinary slots and two that only exempt accounts keep
        self.site.set_conf("max_users 3 2\nmax_prelogin_per_ip 3\nlogin_timeout 3\n")
        self.site.add_user("op", flags="14", masks=("*@127.0.0.2",))
        self.site.add_user("joe", masks=("*@127.0.0.2",))

    def test_idle_flood_leaves_room_for_the_siteop(self):
        held, refused = [], 0
        for _ in range(25):
            raw = self.connect("127.0.0.1")
            code, lines = raw.reply()
            if code == 220:
                held.append(raw)
            else:
                self.assertEqual((code, lines), (421, ["421 " + IDLE]))
                self.assertEqual(raw.read_all(10), b"")
                refused += 1
        self.assertEqual((len(held), refused), (3, 22))
        self.assertIn("3 connections from there have not logged in yet", self.error_log())
        self.assertEqual(sum(1 for s in online_slots(self.site.ipc_key) if s["username"] == "-NEW-"), 3)

        # another address is not counted with the strangers: an ordinary
        # account finds the ordinary slots taken, the siteop an extra one
        joe = self.greeted("127.0.0.2")
        self.assertEqual(joe.cmd("USER joe")[0], 331)
        self.assertEqual(joe.cmd("PASS secret"), (530, ["530 "]))
        self.assertIsNotNone(wait_exit(joe.proc, 10))
        op = self.greeted("127.0.0.2")
        self.assertEqual(op.cmd("USER op")[0], 331)
        code, lines = op.cmd("PASS secret")
        self.assertEqual(code, 230, lines)

        # a stranger that keeps talking still has only the login time
        stranger = held[0]
        self.assertEqual(stranger.cmd("NOOP")[0], 200)
        data = stranger.read_all(20)
        self.assertTrue(data.startswith(b"421 "), data)
        self.assertIsNotNone(wait_exit(stranger.proc, 10))
        # the logged-in siteop is not timed out with them
        self.assertEqual(op.cmd("NOOP")[0], 200)

    def test_slot_of_a_closed_stranger_is_free_again(self):
        held = [self.greeted() for _ in range(3)]
        self.assertEqual(self.connect().reply()[0], 421)
        held[0].cmd("QUIT")
        self.assertIsNotNone(wait_exit(held[0].proc, 10))
        self.greeted()


class PasswordBurst(StrangerSite):
    def setUp(self):
        super().setUp()
        self.site.set_conf("max_users 20 0\nlogin_failure_limit 5 600 600\n")
        self.site.add_user("alice", masks=("*@127.0.0.*",))

    def attempt(self, password, client="127.0.0.1"):
        raw = self.greeted(client)
        self.assertEqual(raw.cmd("USER alice")[0], 331)
        code, lines = raw.cmd("PASS " + password)
        raw.close()
        return code, lines

    def test_burst_blocks_the_address_only(self):
        # one guess per connection, as a guesser in parallel would do
        for i in range(5):
            self.assertEqual(self.attempt("wrong%d" % i)[0], 530)
        # from now on even the right password is not looked at
        self.assertEqual(self.attempt("secret"), (421, ["421 " + BLOCKED]))
        self.assertEqual(self.attempt("wrong")[0], 421)
        # another address logs in with its first attempt
        self.assertEqual(self.attempt("secret", "127.0.0.2")[0], 230)
        self.assertEqual(self.attempt("secret")[0], 421)
        log = self.error_log()
        self.assertIn("5 failed logins from 127.0.0.1 within 600 seconds", log)
        self.assertNotIn("127.0.0.2 within", log)
        # login.log keeps one failure line per wrong password, nothing else
        with open(os.path.join(self.site.data, "logs", "login.log"), encoding="latin-1") as f:
            login_log = f.read()
        self.assertNotIn("Too many", login_log)

    def test_failures_below_the_burst_and_a_success_start_again(self):
        for i in range(4):
            self.assertEqual(self.attempt("wrong%d" % i)[0], 530)
        self.assertEqual(self.attempt("secret")[0], 230)
        for i in range(4):
            self.assertEqual(self.attempt("wrong%d" % i)[0], 530)
        self.assertEqual(self.attempt("secret")[0], 230)

    def test_zero_turns_the_count_off(self):
        self.site.set_conf("max_users 20 0\nlogin_failure_limit 0\n")
        for i in range(8):
            self.assertEqual(self.attempt("wrong%d" % i)[0], 530)
        self.assertEqual(self.attempt("secret")[0], 230)


if __name__ == "__main__":
    unittest.main()
