"""Outside edits of the password file and of userfiles between two logins are
seen at the next connection, whatever the server keeps in logs/ to make
lookups cheap: passwords changed (in place, same size, even with the old
modification time put back), accounts added, removed and renamed, a second
line for a name put before the first one, userfiles replaced and edited in
place. Each step logs in with a real client."""

import ftplib
import os
import time
import unittest

from kvharness import Site, password_hash


def settle():
    # files changed within the current clock tick are never indexed
    time.sleep(0.05)


class AccountEdits(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 10 0\n", open_gate=False)
        self.pw = os.path.join(self.site.root, "etc/passwd")
        self.users = os.path.join(self.site.data, "users")

    def tearDown(self):
        self.site.close()

    def attempt(self, user, password):
        """"ok", "530" (refused at PASS or USER) or "hangup" (no account's
        masks admit the client)."""
        try:
            f = self.site.ftp()
        except (EOFError, ConnectionError):
            return "hangup"
        try:
            f.login(user, password)
        except ftplib.error_perm as e:
            f.close()
            return str(e)[:3]
        try:
            f.quit()
        except EOFError:  # the goodbye text may be empty
            pass
        f.close()
        return "ok"

    def passwd(self):
        with open(self.pw) as f:
            return f.read()

    def write_in_place(self, text, keep_mtime=False):
        st = os.stat(self.pw)
        with open(self.pw, "r+") as f:
            f.seek(0)
            f.write(text)
            f.truncate()
        if keep_mtime:
            os.utime(self.pw, ns=(st.st_atime_ns, st.st_mtime_ns))

    def replace(self, text):
        tmp = self.pw + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.rename(tmp, self.pw)

    def set_password(self, name, password, keep_mtime=False):
        lines = self.passwd().splitlines(True)
        for i, line in enumerate(lines):
            if line.split(":")[0] == name:
                parts = line.split(":")
                parts[1] = password_hash(password, salt=b"\x09\x08\x07\x06")
                lines[i] = ":".join(parts)
                break
        self.write_in_place("".join(lines), keep_mtime)

    def userfile(self, name, mask, rename=True):
        text = "USER test account\nFLAGS 3\nGROUP testers 0\nIP %s\n" % mask
        path = os.path.join(self.users, name)
        if rename:
            with open(path + ".new", "w") as f:
                f.write(text)
            os.rename(path + ".new", path)
        else:
            with open(path, "r+") as f:
                f.write(text)
                f.truncate()

    def test_edits_between_logins(self):
        site = self.site
        for i in range(200):  # the accounts are not at the start of a short file
            site.add_user("filler%03d" % i, masks=("*@10.9.9.9",))
        site.add_user("alice", password="apple")
        site.add_user("bob", password="banana")
        settle()

        def rename_bob():
            self.replace(self.passwd().replace("bob:", "robert:"))
            os.rename(os.path.join(self.users, "bob"), os.path.join(self.users, "robert"))

        def duplicate_alice_first():
            line = "alice:%s:4242:300:test:/site:/bin/false\n" % password_hash("cherry")
            self.replace(line + self.passwd())

        def add_dave():
            site.add_user("dave", password="date")

        steps = [
            # (what changes before the connection, user, password, outcome)
            ("nothing changed", None, "alice", "apple", "ok"),
            ("the same again, from the index", None, "alice", "apple", "ok"),
            ("a wrong password", None, "alice", "pear", "530"),
            ("alice's password changed in place, same size",
             lambda: self.set_password("alice", "apricot"), "alice", "apple", "530"),
            ("the new password", None, "alice", "apricot", "ok"),
            ("changed again, the old modification time put back",
             lambda: self.set_password("alice", "avocado", keep_mtime=True), "alice", "avocado", "ok"),
            ("a new account at the end", add_dave, "dave", "date", "ok"),
            ("bob renamed to robert", rename_bob, "robert", "banana", "ok"),
            ("the old name", None, "bob", "banana", "530"),
            ("a second alice line put first: the first line wins",
             duplicate_alice_first, "alice", "cherry", "ok"),
            ("the later line no longer counts", None, "alice", "avocado", "530"),
            ("alice's lines removed",
             lambda: self.replace("".join(l for l in self.passwd().splitlines(True)
                                          if not l.startswith("alice:"))), "alice", "cherry", "530"),
            ("a line that is no password line stops the reader before dave",
             lambda: self.replace(self.passwd().replace("dave:", "broken\ndave:")), "dave", "date", "530"),
            ("mended", lambda: self.replace(self.passwd().replace("broken\n", "")), "dave", "date", "ok"),
        ]
        for label, change, user, password, want in steps:
            with self.subTest(label):
                if change:
                    change()
                self.assertEqual(self.attempt(user, password), want, label)
            if label == "the same again, from the index":
                self.assertTrue(os.path.exists(os.path.join(site.data, "logs", "passwd.idx")))

    def test_userfile_edits_between_connections(self):
        site = self.site
        for i in range(50):
            site.add_user("filler%03d" % i, masks=("*@10.9.9.9",))
        site.add_user("alice", password="apple", masks=("*@10.1.1.1",))
        settle()
        steps = [
            ("no account admits", None, "hangup"),
            ("alice's userfile replaced with an admitting mask",
             lambda: self.userfile("alice", "*@127.0.0.1"), "ok"),
            ("the same again", None, "ok"),
            ("edited in place to a mask that does not admit",
             lambda: self.userfile("alice", "*@10.1.1.1", rename=False), "hangup"),
            ("replaced again, admitting", lambda: self.userfile("alice", "*@127.0.0.*"), "ok"),
            ("a filler account now admits, alice does not",
             lambda: (self.userfile("alice", "*@10.1.1.1"), self.userfile("filler007", "*@127.0.0.1")), "530"),
            ("the userfile removed", lambda: os.unlink(os.path.join(self.users, "filler007")), "hangup"),
        ]
        for label, change, want in steps:
            with self.subTest(label):
                if change:
                    change()
                # filler007 has no password the client knows: admitted, then refused at PASS
                self.assertEqual(self.attempt("alice", "apple"), want, label)


if __name__ == "__main__":
    unittest.main()
