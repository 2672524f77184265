"""SITE WHO, KICK and KILL through real sessions: the listing names every
logged-in account, a kick ends every session of the account, and KILL takes
nothing but the process id of a session of this site."""

import os
import time
import unittest

from kvharness import SOURCE, Site, online_slot, online_slots, wait_exit


def response(f, cmd):
    f.putcmd(cmd)
    return f.getmultiline()


class WhoKickKill(unittest.TestCase):
    def setUp(self):
        rights = "".join("-%s -boss\n" % r for r in ("who", "swho", "kick", "kill"))
        self.site = Site("max_users 20\n" + rights)
        self.addCleanup(self.site.close)
        self.site.add_user("boss", "secret", lines="LOGINS 0 0\n")
        self.site.add_user("carl", "secret", lines="LOGINS 0 0\n")
        self.site.add_user("root1", "secret", flags="1", lines="LOGINS 0 0\n")
        for name in ("who.head", "who.body", "who.foot"):   # the templates kvsite installs
            with open(os.path.join(SOURCE, "site", "ftp-data", "text", name)) as f:
                self.site.write("ftp-data/text/" + name, f.read())

    def login(self, name):
        f = self.site.ftp()
        f.login(name, "secret")
        self.addCleanup(f.close)
        return f

    def wait_slots(self, name, count):
        deadline = time.time() + 10
        while time.time() < deadline:
            mine = [s for s in online_slots(self.site.ipc_key) or () if s["username"] == name]
            if len(mine) == count:
                return mine
            time.sleep(0.05)
        self.fail("%s never had %d sessions online" % (name, count))

    def test_who_lists_every_session_and_kick_ends_all_of_one_account(self):
        carls = [self.login("carl") for _ in range(3)]
        boss = self.login("boss")
        self.wait_slots("carl", 3)
        listing = response(boss, "SITE WHO")
        self.assertTrue(listing.startswith("200"), listing)
        self.assertIn("carl", listing)
        self.assertIn("boss", listing)

        reply = response(boss, "SITE KICK carl")
        self.assertTrue(reply.startswith("200"), reply)
        for c in carls:
            self.assertIsNotNone(wait_exit(c.proc, 10), "a kicked session went on")
        self.wait_slots("carl", 0)
        self.assertEqual(self.site.log("sysop.log").count("'boss' killed PID"), 3)
        self.assertIsNone(boss.proc.poll())

    def test_kick_of_a_siteop_by_a_plain_operator_is_refused(self):
        siteop = self.login("root1")
        boss = self.login("boss")
        self.wait_slots("root1", 1)
        reply = response(boss, "SITE KICK root1")
        self.assertTrue(reply.startswith("200"), reply)
        time.sleep(0.3)
        self.assertIsNone(siteop.proc.poll(), "a siteop was kicked by a plain operator")
        self.assertNotIn("killed PID", self.site.log("sysop.log"))

    def test_kill_takes_only_the_pid_of_a_session(self):
        carl = self.login("carl")
        boss = self.login("boss")
        self.wait_slots("carl", 1)
        for arg in ("0", "-1", "text", "12x", str(os.getpid()), str(2 ** 31 - 2)):
            with self.subTest(arg=arg):
                reply = response(boss, "SITE KILL " + arg)
                self.assertTrue(reply.startswith("200"), reply)
                self.assertIsNone(carl.proc.poll())
        self.assertNotIn("killed PID", self.site.log("sysop.log"))
        reply = response(boss, "SITE KILL %d" % carl.proc.pid)
        self.assertTrue(reply.startswith("200"), reply)
        self.assertIsNotNone(wait_exit(carl.proc, 10))
        self.assertIsNone(online_slot(self.site.ipc_key, carl.proc.pid))


if __name__ == "__main__":
    unittest.main()
