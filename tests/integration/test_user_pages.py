"""The account and group pages through a real client: SITE USER, FLAGS,
SEEN, USERS and GRP, the deleted accounts of SITE READD, and the totals
report on entering a directory. Pages of another account show that account
and leave the session's own record (and userfile) alone."""

import os
import re
import unittest

from kvharness import Site, wait_exit


def response(f, cmd):
    f.putcmd(cmd)
    return f.getmultiline()


RIGHTS = "".join("%s *\n" % r for r in ("-user", "-users", "-flags", "-seen", "-grp", "-readd", "-stats"))


class PageCase(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 40\n" + RIGHTS + "-userothers -alice\n-usercomment -alice\n"
                         "hideuser -ghost\n-showhiddenusers -alice\n")
        self.addCleanup(self.site.close)
        s = self.site
        s.add_user("alice", flags="1", lines="LOGINS 0 0\nCREDITS 2048\nTIME 7 1000000000 0 0\n")
        s.add_user("bob", flags="3", group="crew", gid=400,
                   lines="LOGINS 0 0\nCREDITS 5120\nALLUP 2 3072 10\nTIME 3 1500000000 0 0\n")
        s.add_user("boss", flags="2", group="crew", gid=400, lines="LOGINS 0 0\n")
        path = os.path.join(s.data, "users", "boss")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("GROUP crew 0", "GROUP crew 1"))
        s.add_user("ghost", lines="LOGINS 0 0\n")
        s.add_user("gone", flags="6", group="crew", gid=400)
        s.add_user("gone2", flags="6")
        s.write("ftp-data/groups/crew", "GROUP crew\nGROUPNFO the crew\nSLOTS 3 1 0 0\nSIMULT 0\n")
        s.write("ftp-data/text/user.txt", "PAGE %[%s]Iu %[%s]IZ %[%d]Ic %[%s]Id\n")
        s.write("ftp-data/text/user.stats", "STATS %[%s]Iu %[%d]IG\n")
        s.write("ftp-data/text/user.comment", "COMMENT\n")
        s.write("ftp-data/text/flags.txt", "FLAGS %[%s]Iu [%[%s]f3] [%[%s]f1]\n")
        s.write("ftp-data/text/group.txt", "GROUPPAGE %[%s]Cg %[%s]Ci %[%s]CS\n")

    def login(self, user="alice"):
        f = self.site.ftp()
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f


class Pages(PageCase):
    def test_user_page_shows_the_target(self):
        f = self.login()
        before = self.site.userfile("bob")
        got = response(f, "SITE USER bob")
        self.assertEqual(got.splitlines(), [
            "200- COMMENT", "200- PAGE bob 3 5120 N", "200- STATS bob 3072", "200 Command successful."])
        # the session's own record is still in place
        self.assertIn("200- PAGE alice 1 2048", response(f, "SITE USER alice"))
        f.close()
        wait_exit(f.proc)
        self.assertEqual(self.site.userfile("bob"), before)
        self.assertRegex(self.site.userfile("alice"), r"\nFLAGS 1\n")
        self.assertRegex(self.site.userfile("alice"), r"\nCREDITS 2048 ")

    def test_user_page_rights(self):
        f = self.login("bob")
        self.assertEqual(response(f, "SITE USER alice").splitlines(), ["200- PAGE alice 1 2048 N",
                                                                       "200 Command successful."])
        self.assertIn("200- STATS bob 3072", response(f, "SITE USER bob"))
        self.assertEqual(response(f, "SITE USER nobody"), "200 No such user.")

    def test_user_list_leaves_out_hidden_accounts(self):
        lists = {}
        for viewer in ("alice", "bob"):
            got = response(self.login(viewer), "SITE USER")
            self.assertTrue(got.endswith("200 End of user list."), got)
            rule = "200- " + "-" * 72
            lines = got.splitlines()
            self.assertEqual(lines[1], rule)
            names = lines[2:lines.index(rule, 2)]
            lists[viewer] = " ".join(names).replace("200-", " ").split()
        self.assertEqual(lists["alice"], ["alice", "anyclient", "bob", "boss", "ghost", "gone", "gone2"])
        self.assertEqual(lists["bob"], ["alice", "anyclient", "bob", "boss", "gone", "gone2"])

    def test_flags(self):
        cases = [
            ("alice", "SITE FLAGS", ["200- FLAGS alice [ ] [*]"]),
            ("alice", "SITE FLAGS bob", ["200- FLAGS bob [*] [ ]"]),
            ("boss", "SITE FLAGS bob", ["200- FLAGS bob [*] [ ]"]),
            ("boss", "SITE FLAGS alice", ["200 You may view users of your groups only: crew"]),
            ("alice", "SITE FLAGS nobody", ["200 Cannot load the userfile of nobody."]),
            ("alice", "SITE FLAGS ../etc", ["200 Please give a user name."]),
        ]
        for viewer, cmd, lines in cases:
            with self.subTest(viewer=viewer, cmd=cmd):
                got = response(self.login(viewer), cmd).splitlines()
                self.assertEqual(got[:len(lines)], lines)

    def test_stats_of_oneself_and_of_another(self):
        f = self.login("bob")
        self.assertEqual(response(f, "SITE STATS").splitlines(), ["200- STATS bob 3072", "200 Command successful."])
        self.assertEqual(response(f, "SITE STATS alice").splitlines(),
                         ["200- STATS alice 0", "200 Command successful."])
        self.assertEqual(response(f, "SITE STATS nobody"), "200 No such user.")
        self.assertEqual(response(f, "SITE STATS ../bob"), "200 No such user.")

    def test_seen(self):
        import time
        f = self.login()
        want = time.strftime("%a %b %e %H:%M:%S %Y", time.localtime(1500000000))
        self.assertEqual(response(f, "SITE SEEN bob"), "200 bob was last seen on %s." % want)
        self.assertEqual(response(f, "SITE SEEN nobody"), "200 No such user.")
        self.assertEqual(response(f, "SITE SEEN"), "200 Please give a user name.")

    def test_users_filters(self):
        f = self.login()
        cases = [
            ("SITE USERS", {"alice", "bob", "boss", "ghost", "gone", "gone2", "anyclient"}),
            ("SITE USERS siteop", {"alice"}),
            ("SITE USERS 3", {"bob"}),
            ("SITE USERS deleted", {"gone", "gone2"}),
            ("SITE USERS =crew", {"bob", "boss", "gone"}),
            ("SITE USERS g*", {"ghost", "gone", "gone2"}),
        ]
        for cmd, names in cases:
            with self.subTest(cmd=cmd):
                got = response(f, cmd).splitlines()
                self.assertEqual(got[0], "200- Users:")
                rows = [l for l in got if "UL:" in l and not l.startswith("200- Total")]
                self.assertEqual({r.split()[1] for r in rows}, names)
                self.assertEqual(got[-1], "200 %d users listed." % len(names))
        got = response(f, "SITE USERS bob")
        self.assertIn("200- bob             crew       UL:    3MB      DL:    0MB      Credit:     5MB", got)
        self.assertIn("200- Total:          UL:       3MB  DL:       0MB  Credit:       5MB", got)
        self.assertEqual(response(f, "SITE USERS =nogroup"), "200 Group nogroup does not exist.")
        self.assertEqual(response(f, "SITE USERS idler").splitlines()[-1], "200 No idlers found.")

    def test_grp(self):
        f = self.login()
        self.assertEqual(response(f, "SITE GRP crew").splitlines(),
                         ["200- GROUPPAGE crew the crew 3", "200 Command successful."])
        self.assertEqual(response(f, "SITE GRP nogroup"), "200 Group nogroup does not exist.")

    def test_readd_lists_deleted_accounts(self):
        cases = [("alice", ["gone", "gone2"]), ("boss", ["gone"])]
        for viewer, names in cases:
            with self.subTest(viewer=viewer):
                got = response(self.login(viewer), "SITE READD").splitlines()
                self.assertEqual(got[-1], "200 Use SITE READD <name> to re-add an account.")
                listed = [l for l in got if l.startswith("200-  ")]
                self.assertEqual(len(listed), 1, got)
                self.assertEqual(listed[0].split(), ["200-"] + names)


class Totals(unittest.TestCase):
    def test_totals_on_entering_a_directory(self):
        site = Site("max_users 40\nshow_totals 5 /site/rel/*\nignore_type *.nfo\n")
        self.addCleanup(site.close)
        a = site.add_user("alice", group="crew", gid=400)
        b = site.add_user("bob", group="crew", gid=401)
        for name, size, uid in (("one", 300, a), ("two", 100, b), ("three", 200, b), ("skip.nfo", 999, a),
                                ("stranger", 50, 4242)):
            p = site.write("site/rel/" + name, "x" * size)
            os.chown(p, uid, 401)
        site.write("ftp-data/text/show_totals.head", "HEAD %[%s]ZB %[%s]ZF\n")
        site.write("ftp-data/text/show_totals.body", "BODY %[%d]c %[%s]Zu %[%s]Zg %[%s]Zb %[%s]Zf %[%.1f]Zp\n")
        site.write("ftp-data/text/show_totals.foot", "FOOT %[%.1f]ZP\n")
        f = site.ftp()
        f.login("alice", "secret")
        self.addCleanup(f.close)
        got = response(f, "CWD rel").splitlines()
        # equal bytes: more files first; the .nfo is not counted, the file of
        # no account only in the total
        self.assertEqual(got[:4], ["250- HEAD 650 4", "250- BODY 1 bob crew 300 2 46.2",
                                   "250- BODY 2 alice crew 300 1 46.2", "250- FOOT 92.3"])


if __name__ == "__main__":
    unittest.main()
