"""The start-up connection check keeps its answers while it answers from its
index of masks and its cache of recent answers: a userfile replaced through
a rename, a new account, an account edited in place that no longer admits,
and the log line of every lock file passed, at every connection."""

import os
import time
import unittest

from kvharness import Site


def settle():
    # the index is only kept for a users directory that did not change
    # within the current clock tick
    time.sleep(0.05)


class ConnectionCheck(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 10 0\n", open_gate=False)
        self.users = os.path.join(self.site.data, "users")

    def tearDown(self):
        self.site.close()

    def greeting(self):
        """The first bytes the server sends; empty when it hangs up at once."""
        sock, proc = self.site.spawn()
        sock.settimeout(20)
        data = b""
        try:
            while b"\n" not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        finally:
            sock.close()
            proc.wait(timeout=20)
        return data.decode("latin-1")

    def admitted(self):
        return self.greeting().startswith("220")

    def replace_userfile(self, name, mask):
        tmp = os.path.join(self.users, name + ".new")
        with open(tmp, "w") as f:
            f.write("USER test account\nFLAGS 3\nGROUP testers 0\nIP %s\n" % mask)
        os.rename(tmp, os.path.join(self.users, name))
        settle()

    def test_answers_follow_the_userfiles(self):
        self.site.add_user("alice", masks=("*@10.1.1.1",))
        self.site.add_user("bob", masks=("*@10.1.1.2",))
        settle()
        steps = [
            # (what changes before the connection, admitted)
            ("nothing admits", None, False),
            ("the same, answered from the index", None, False),
            ("alice replaced with an admitting mask", lambda: self.replace_userfile("alice", "*@127.0.0.1"), True),
            ("the same, answered from the cache", None, True),
            ("alice edited in place: no longer admits",
             lambda: self.site.write("ftp-data/users/alice", "USER x\nFLAGS 3\nIP *@10.1.1.1\n"), False),
            ("a new account that admits", lambda: (self.site.add_user("carol"), settle()), True),
            ("carol removed", lambda: (os.unlink(os.path.join(self.users, "carol")), settle()), False),
            ("bob replaced with a wildcard mask",
             lambda: self.replace_userfile("bob", "*@127.0.0.*"), True),
        ]
        for label, change, want in steps:
            with self.subTest(label):
                if change:
                    change()
                self.assertEqual(self.admitted(), want, label)
        self.assertTrue(os.path.exists(os.path.join(self.site.data, "logs", "usermasks.idx")))

    def test_lock_file_line_at_every_connection(self):
        self.site.add_user("alice", masks=("*@10.1.1.1",))
        self.site.write("ftp-data/users/alice.lock", "1\n")
        settle()
        for _ in range(3):
            self.assertFalse(self.admitted())
        line = "Matched: alice.lock, Crop: .lock, .lock"
        self.assertEqual(self.site.log("korvud.log").count(line), 3, self.site.log("korvud.log"))

    def test_lock_files_before_a_recorded_admission(self):
        # the account found before still admits; the lock files that come
        # before it in the directory's order are logged, as a walk logs them
        self.site.add_user("alice")
        settle()
        self.assertTrue(self.admitted())
        locks = ["l%d.lock" % i for i in range(8)]
        for l in locks:
            self.site.write("ftp-data/users/" + l, "1\n")
        settle()
        order = os.listdir(self.users)
        before = [l for l in locks if order.index(l) < order.index("alice")]
        self.assertTrue(self.admitted())
        self.assertTrue(self.admitted())
        log = self.site.log("korvud.log")
        for l in locks:
            self.assertEqual(log.count("Matched: %s, Crop: .lock, .lock" % l), 2 if l in before else 0, l)

    def test_mask_file_is_read_at_every_connection(self):
        # the first mask names a file of allow and ban lines, read each time
        self.site.write("ftp-data/misc/masks", "!*@127.0.0.1\n")
        self.site.add_user("alice", masks=("!/ftp-data/misc/masks", "*@127.0.0.1"))
        settle()
        self.assertFalse(self.admitted())
        self.assertFalse(self.admitted())
        self.site.write("ftp-data/misc/masks", "# no ban\n")
        self.assertTrue(self.admitted())


if __name__ == "__main__":
    unittest.main()
