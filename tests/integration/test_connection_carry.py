"""A session admitted through a recorded answer carries that answer over its
own changes of the users directory (the userfile written back at the login
and the logout, its lock file made and removed), so that the next connection
does not read the directory up to the account. The lock-file lines of every
connection stay those of a walk of the directory as it is then: lock files
that appear between sessions or during one, before or after the account in
the directory's order, and lock files that come and go within a session."""

import ftplib
import os
import subprocess
import time
import unittest

from kvharness import Site

MATCHED = "Matched: %s, Crop: %s, .lock"


class ConnectionCarry(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 10 0\n", open_gate=False)
        self.users = os.path.join(self.site.data, "users")
        for i in range(300):
            self.site.add_user("f%03d" % i, masks=("*@10.9.9.9",))
        # the account that admits is the last one in the directory's order:
        # lock files are most likely before it
        order = os.listdir(self.users)
        self.account = order[-1]
        with open(os.path.join(self.users, self.account), "w") as f:
            f.write("USER test account\nFLAGS 3\nGROUP testers 0\nIP *@127.0.0.1\n")
        time.sleep(0.05)

        self.ending = []

    def tearDown(self):
        for p in self.ending:
            p.wait(timeout=20)
        self.site.close()

    def lock_lines(self):
        log = self.site.log("korvud.log")
        return [l for l in log.splitlines() if "Matched: " in l]

    def expected(self):
        """The lock files a walk of the directory passes before the account."""
        order = os.listdir(self.users)
        return sorted(MATCHED % (n, n[-5:]) for n in order[:order.index(self.account)]
                      if n.lower().endswith(".lock") and len(n) > 5
                      and os.path.isfile(os.path.join(self.users, n)))

    def lock_name(self, before, pattern="x%d.lock"):
        """A lock file name that lands before (or after) the account."""
        for i in range(1000):
            name = pattern % i
            path = os.path.join(self.users, name)
            with open(path, "w") as f:
                f.write("1\n")
            order = os.listdir(self.users)
            if (order.index(name) < order.index(self.account)) == before:
                os.unlink(path)
                return name
            os.unlink(path)
        self.fail("no lock name lands %s the account" % ("before" if before else "after"))

    def settle(self):
        """Past the clock tick of the last change of the directory: answers
        are recorded only for a stamp that no later change can keep."""
        time.sleep(0.03)

    def put(self, name):
        with open(os.path.join(self.users, name), "w") as f:
            f.write("1\n")

    def drop(self, name):
        os.unlink(os.path.join(self.users, name))

    def session(self, during=None, wait_end=True):
        """One connection, login and logout; returns the lock lines it logged.
        Without wait_end the next connection may come while this session is
        still carrying its answer."""
        seen = len(self.lock_lines())
        want = self.expected()
        f = self.site.ftp()
        f.login(self.account, "secret")
        if during:
            during()
        try:
            f.quit()
        except EOFError:
            pass
        f.close()
        if wait_end:
            f.proc.wait(timeout=20)
        else:
            self.ending.append(f.proc)
        got = sorted(self.lock_lines()[seen:])
        self.assertEqual([l[l.index("Matched: "):] for l in got], want)
        return got

    def carried(self):
        """Whether the recorded answer is for the directory as it is now."""
        st = os.stat(self.users)
        stamp = "\t".join(str(v) for v in (st.st_dev, st.st_ino, 0, st.st_mtime_ns // 10**9,
                                          st.st_mtime_ns % 10**9, st.st_ctime_ns // 10**9,
                                          st.st_ctime_ns % 10**9))
        with open(os.path.join(self.site.data, "logs", "usermasks.hit")) as f:
            # "fine": recorded on a file system whose stamps change after a look
            return any(l.split("\t")[3] == self.account and
                       (l.endswith("\t" + stamp + "\n") or l.endswith("\t" + stamp + "\tfine\n")) for l in f
                       if l.count("\t") > 4)

    def recorded_stamp(self):
        with open(os.path.join(self.site.data, "logs", "usermasks.hit")) as f:
            for l in f:
                p = l.rstrip("\n").split("\t")
                if len(p) > 4 and p[3] == self.account:
                    return "\t".join(p[5:])
        return None

    def test_lock_lines_stay_exact_across_carried_sessions(self):
        early, late, upper = self.lock_name(True), self.lock_name(False), self.lock_name(True, "Y%d.LoCK")
        self.settle()
        self.session()                     # a walk finds the account
        self.settle()
        self.session()                     # read up to the account once
        self.session()
        self.assertTrue(self.carried(), "the session ended with the answer recorded for the directory")
        steps = [
            ("nothing changed", None, None, True),
            ("a lock file before the account, made between sessions", lambda: self.put(early), None, False),
            ("the same lock file still there", None, None, False),
            ("removed", lambda: self.drop(early), None, True),
            ("a lock file after the account", lambda: self.put(late), None, True),
            ("made during a session and left there", None, lambda: self.put(early), False),
            ("the next connection logs it; removed during that session", None, lambda: self.drop(early), False),
            ("made and removed within a session", None, lambda: (self.put(early), self.drop(early)), True),
            ("the session after carries again", None, None, True),
            ("a lock file in mixed case", lambda: self.put(upper), None, False),
            ("gone again", lambda: self.drop(upper), None, True),
        ]
        for label, between, during, carried in steps:
            with self.subTest(label):
                if between:
                    between()
                self.session(during)
                # a lock file still before the account ends the carry (the
                # next connection reads the directory up to the account)
                self.assertEqual(self.carried(), carried, label)
                if label.startswith("made during a session and left"):
                    # the session announced its carry before the goodbye and
                    # withdrew it when the lock file made it fail
                    self.assertEqual(self.recorded_stamp(), "-")


    def test_back_to_back_connections_of_a_large_directory(self):
        # a directory that once held many entries stays large: the next
        # connection then waits for the carry instead of reading it
        for i in range(8000):
            open(os.path.join(self.users, "z%05d" % i), "w").close()
        for i in range(8000):
            os.unlink(os.path.join(self.users, "z%05d" % i))
        self.assertGreaterEqual(os.stat(self.users).st_size, 128 * 1024)
        early = self.lock_name(True)
        for _ in range(2):
            self.settle()
            self.session()
        for _ in range(3):
            self.session(wait_end=False)
        steps = [
            ("nothing changed", None, None),
            ("a lock file before the account while the last session ends", lambda: self.put(early), None),
            ("still there", None, None),
            ("removed while the last session ends", lambda: self.drop(early), None),
            ("made during a session and left there", None, lambda: self.put(early)),
            ("removed during the next", None, lambda: self.drop(early)),
            ("made and removed within a session", None, lambda: (self.put(early), self.drop(early))),
            ("nothing changed again", None, None),
        ]
        for label, between, during in steps:
            with self.subTest(label):
                if between:
                    between()
                self.session(during, wait_end=False)
        for p in self.ending:
            p.wait(timeout=20)
        self.assertTrue(self.carried(), "the last session recorded its answer")

    def test_announcements_that_lead_nowhere(self):
        """A session that announced a carry and then died, or a damaged
        announcement: the next connection reads the directory as without."""
        for i in range(8000):
            open(os.path.join(self.users, "z%05d" % i), "w").close()
        for i in range(8000):
            os.unlink(os.path.join(self.users, "z%05d" % i))
        early = self.lock_name(True)
        for _ in range(2):
            self.settle()
            self.session()
        hits = os.path.join(self.site.data, "logs", "usermasks.hit")
        dead = subprocess.Popen(["true"])
        dead.wait()
        for label, marker in (("a process that is gone", "carrying %d" % dead.pid),
                              ("no number", "carrying x"), ("the session's own id", None)):
            with self.subTest(label):
                with open(hits) as f:
                    lines = f.read().splitlines()
                out = [lines[0]]
                for l in lines[1:]:
                    p = l.split("\t")
                    if len(p) > 4 and p[3] == self.account:
                        l = "\t".join(p[:5] + [marker if marker else "carrying 1"])
                    out.append(l)
                with open(hits, "w") as f:
                    f.write("\n".join(out) + "\n")
                self.put(early)
                self.session()
                self.drop(early)
                self.session()


if __name__ == "__main__":
    unittest.main()
