"""Account administration through a real client: SITE ADDUSER, GADDUSER,
DELUSER, READD, RENUSER, PURGE, ADDIP, DELIP and CHANGE by a siteop, a group
administrator and a plain operator. After every command no lock or temporary
file is left, and refusals leave every file as it was."""

import ftplib
import os
import re
import stat
import subprocess
import unittest

from kvharness import KVSITE, Site, wait_exit

RIGHTS = ["show", "adduser", "gadduser", "deluser", "readd", "renuser", "purge", "addip", "delip", "change",
          "changeflags", "changeratio", "changesratio", "changehomedir", "changeallot"]

STAFF_GID = 500


def response(f, cmd):
    f.putcmd(cmd)
    try:
        return f.getmultiline()
    except EOFError:
        raise AssertionError("session ended after %r" % cmd)


class AdminCase(unittest.TestCase):
    conf = ""

    def setUp(self):
        # tester: siteop; boss: group administrator of staff; clerk: "-change" only
        rights = "".join("-%s -tester -boss\n" % r for r in RIGHTS).replace("-change -tester", "-change -clerk -tester")
        self.site = Site("min_homedir /site\nmax_users 40\n" + rights + self.conf)
        self.addCleanup(self.site.close)
        s = self.site
        s.add_user("tester", flags="1", lines="LOGINS 0 0\n")
        s.add_user("boss", flags="2", group="staff", gid=STAFF_GID, lines="LOGINS 0 0\n")
        self.set_line("boss", "GROUP staff 0", "GROUP staff 1")
        s.add_user("clerk", lines="LOGINS 0 0\n")
        s.add_user("member", group="staff", gid=STAFF_GID, lines="LOGINS 0 0\nTAGLINE kept tag\n")
        s.add_user("op2", flags="1", group="staff", gid=STAFF_GID)
        s.add_user("editor", flags="7", group="staff", gid=STAFF_GID)
        s.add_user("outsider", group="other", gid=600)
        s.write("ftp-data/groups/staff", "GROUP staff\nSLOTS 1 1 1 5000\nGROUPNFO staff\nSIMULT 0\n")
        s.write("ftp-data/users/default.user", "USER template\nHOMEDIR /site\nLOGINS 0 0\nTAGLINE from template\n")

    # --- helpers ------------------------------------------------------------

    def set_line(self, user, old, new):
        path = os.path.join(self.site.data, "users", user)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(old, new))

    def login(self, user="tester", password="secret"):
        f = self.site.ftp()
        f.login(user, password)
        self.addCleanup(f.close)
        return f

    def can_login(self, user, password):
        f = self.site.ftp()
        self.addCleanup(f.close)
        try:
            f.login(user, password)
            return True
        except ftplib.error_perm:
            return False

    def files(self):
        """Every file of etc/, users/ and groups/ with its bytes."""
        out = {}
        for d in ("etc", "ftp-data/users", "ftp-data/groups"):
            base = os.path.join(self.site.root, d)
            for name in os.listdir(base):
                with open(os.path.join(base, name), "rb") as f:
                    out[d + "/" + name] = f.read()
        return out

    def assert_clean(self):
        for name in self.files():
            self.assertNotRegex(name, r"(\.lock|\+|\.\d+)$", "left behind")

    def passwd(self):
        with open(os.path.join(self.site.root, "etc/passwd"), "rb") as f:
            return {l.split(b":")[0].decode(): l for l in f.read().splitlines()}

    def assert_other_lines_same(self, before, touched):
        after = self.passwd()
        for name, line in before.items():
            if name not in touched:
                self.assertEqual(after.get(name), line, name)

    def userfile(self, name):
        return self.site.userfile(name)

    def groupfile(self):
        with open(os.path.join(self.site.data, "groups/staff")) as f:
            return f.read()

    def sysop(self):
        return self.site.log("sysop.log")


class AddUser(AdminCase):
    def test_adduser_then_login_of_the_new_account(self):
        f = self.login()
        before = self.passwd()
        got = response(f, "SITE ADDUSER newbie pw123 *@127.0.0.1")
        self.assertTrue(got.endswith("200 User newbie added."), got)
        self.assertIn("200- Mask *@127.0.0.1 added to newbie.", got)
        line = self.passwd()["newbie"].decode().split(":")
        self.assertEqual((line[3], line[5], line[6]), ("100", "/site", "/bin/false"))
        text = self.userfile("newbie")
        self.assertIn("USER Added by tester\n", text)
        self.assertIn("TAGLINE from template\n", text)
        self.assertRegex(text, r"\nADDED [1-9]\d* tester\n")
        mode = stat.S_IMODE(os.stat(os.path.join(self.site.data, "users/newbie")).st_mode)
        self.assertEqual(mode, 0o644)
        self.assertIn("'tester' added user 'newbie'.", self.sysop())
        self.assertTrue(self.can_login("newbie", "pw123"))
        self.assert_other_lines_same(before, {"newbie"})
        self.assert_clean()

    def test_password_file_failure_leaves_no_account(self):
        # the password file's lock held by a live process (this one)
        self.site.write("etc/passwd.lock", str(os.getpid()))
        f = self.login()
        before = self.files()
        got = response(f, "SITE ADDUSER halfway pw123 *@127.0.0.1")
        self.assertIn("Cannot lock the password file", got)
        self.assertNotIn("added", got.splitlines()[-1])
        self.assertEqual(self.files(), before)
        self.assertNotIn("added user", self.sysop())

    def test_long_password_is_cut_to_twenty(self):
        f = self.login()
        got = response(f, "SITE ADDUSER longpw abcdefghijklmnopqrstuvwxy *@127.0.0.1")
        self.assertIn("200- Password longer than 20 characters, cut.", got)
        self.assertTrue(self.can_login("longpw", "abcdefghijklmnopqrst"))

    def test_refused_names_leave_nothing_behind(self):
        f = self.login()
        rows = [
            ("a/b", "Names may not contain"), ("a\\b", "Names may not contain"),
            ("a:b", "Names may not contain"), (".hidden", "Names may not contain"),
            ("x.lock", "Names may not contain"), ("X.LOCK", "Names may not contain"),
            ("default.staff", "Names may not contain"), ("member", "User member already exists."),
            ("n" * 24, "User name too long (24 characters"), ("rooty", "That name is banned."),
        ]
        for name, text in rows:
            with self.subTest(name=name):
                before = self.files()
                got = response(f, "SITE ADDUSER %s pw123" % name)
                self.assertIn(text, got)
                self.assertEqual(self.files(), before)
        before = self.files()
        self.assertIn("Please give a password.", response(f, "SITE ADDUSER fresh"))
        self.assertEqual(self.files(), before)

    conf = "banned_users rooty\n"

    def test_total_users_and_secure_pass(self):
        rights = "".join("-%s -tester -boss\n" % r for r in RIGHTS)
        self.site.set_conf("min_homedir /site\ntotal_users 8\nsecure_pass Aa1..... *\n" + rights)
        f = self.login()
        before = self.files()
        got = response(f, "SITE ADDUSER weak abc")
        self.assertIn("200- 1 capital letter, 1 lowercase letter, 1 digit, 0 others, 8 length.", got)
        self.assertTrue(got.endswith("200 User not added."), got)
        self.assertEqual(self.files(), before)
        got = response(f, "SITE ADDUSER strong Abcdefg1")
        self.assertTrue(got.endswith("200 User strong added."), got)
        # eight password lines now: the site is full
        self.assertIn("The site is full", response(f, "SITE ADDUSER more Abcdefg1"))
        self.assertNotIn("more", self.passwd())


class GroupAdd(AdminCase):
    def test_gadduser_within_slots_and_beyond(self):
        f = self.login("boss")
        got = response(f, "SITE GADDUSER staff kid pw123 *@127.0.0.1")
        self.assertTrue(got.endswith("200 User kid added to group staff."), got)
        self.assertEqual(self.passwd()["kid"].split(b":")[3], b"%d" % STAFF_GID)
        text = self.userfile("kid")
        self.assertIn("GROUP staff 0\n", text)
        self.assertRegex(text, r"FLAGS [^\n]*3")
        self.assertIn("SLOTS 0 ", self.groupfile())
        self.assertIn("'boss' added user 'kid' to group 'staff'.", self.sysop())
        before = self.files()
        self.assertIn("The group has no free slots.", response(f, "SITE GADDUSER staff kid2 pw123"))
        self.assertIn("The group has no free slots.", response(f, "SITE ADDUSER kid3 pw123"))
        self.assertIn("You are not group admin of other.", response(f, "SITE GADDUSER other kid4 pw123"))
        self.assertEqual(self.files(), before)
        self.assert_clean()

    def test_siteop_group_add_takes_a_slot_too(self):
        f = self.login()
        self.assertIn("added to group staff", response(f, "SITE GADDUSER staff s1 pw123"))
        self.assertIn("SLOTS 0 ", self.groupfile())
        self.assertIn("added to group other", response(f, "SITE GADDUSER other s2 pw123"))
        self.assertEqual(self.passwd()["s2"].split(b":")[3], b"600")

    def test_unlimited_slots_stay_unlimited(self):
        self.site.write("ftp-data/groups/staff", "GROUP staff\nSLOTS -1 0 0 0\nGROUPNFO staff\nSIMULT 0\n")
        f = self.login("boss")
        for name in ("k1", "k2"):
            self.assertIn("added to group staff", response(f, "SITE GADDUSER staff %s pw123" % name))
        self.assertIn("SLOTS -1 ", self.groupfile())

    def test_group_names_are_checked(self):
        f = self.login()
        before = self.files()
        for group in ("../users/x", "nosuch"):
            with self.subTest(group=group):
                self.assertIn("Group %s does not exist." % group, response(f, "SITE GADDUSER %s kid pw123" % group))
        self.assertEqual(self.files(), before)


class DeleteReaddPurge(AdminCase):
    def test_deluser_of_a_logged_in_account_drops_its_session(self):
        victim = self.login("member")
        f = self.login()
        got = response(f, "SITE DELUSER member")
        self.assertIn("User (", got)
        self.assertIn("member", got)
        self.assertRegex(self.userfile("member"), r"FLAGS [^\n]*6")
        self.assertIn("'tester' deleted user 'member'.", self.sysop())
        self.assertIsNotNone(wait_exit(victim.proc))
        self.assertFalse(self.can_login("member", "secret"))
        self.assertIn("already deleted", response(f, "SITE DELUSER member"))
        self.assert_clean()

    def test_readd_and_purge(self):
        f = self.login()
        os.makedirs(os.path.join(self.site.data, "byefiles"), exist_ok=True)
        self.site.write("ftp-data/byefiles/member.bye", "bye\n")
        self.site.write("ftp-data/msgs/member", "hello\n")
        self.assertIn("is not deleted", response(f, "SITE READD member"))
        self.assertIn("That user is not deleted.", response(f, "SITE PURGE member"))
        response(f, "SITE DELUSER member")
        self.assertIn("User member re-added.", response(f, "SITE READD member"))
        self.assertNotRegex(self.userfile("member"), r"FLAGS [^\n]*6")
        self.assertFalse(os.path.exists(os.path.join(self.site.data, "byefiles/member.bye")))
        self.assertIn("'tester' readded 'member'.", self.sysop())
        self.assertTrue(self.can_login("member", "secret"))
        response(f, "SITE DELUSER member")
        before = self.passwd()
        self.assertIn("member purged.", response(f, "SITE PURGE member"))
        self.assertNotIn("member", self.passwd())
        self.assert_other_lines_same(before, {"member"})
        for rel in ("users/member", "msgs/member"):
            self.assertFalse(os.path.exists(os.path.join(self.site.data, rel)), rel)
        self.assertIn("'tester' purged 'member'", self.sysop())
        self.assertIn("No such user.", response(f, "SITE PURGE member"))
        self.assert_clean()

    def test_purge_star_takes_every_deleted_account(self):
        f = self.login()
        for name in ("member", "outsider"):
            response(f, "SITE DELUSER " + name)
        got = response(f, "SITE PURGE *")
        self.assertTrue(got.endswith("200 2 accounts purged."), got)
        self.assertEqual(set(self.passwd()) & {"member", "outsider"}, set())
        self.assertIn("editor", self.passwd())

    def test_renuser_keeps_everything_but_the_name(self):
        f = self.login()
        # written once by the server, so that the text is in its own form
        response(f, "SITE CHANGE member tagline kept tag")
        old_text = self.userfile("member")
        old_line = self.passwd()["member"]
        before = self.passwd()
        self.assertIn("User member renamed.", response(f, "SITE RENUSER member fresh"))
        self.assertEqual(self.userfile("fresh"), old_text)
        self.assertFalse(os.path.exists(os.path.join(self.site.data, "users/member")))
        self.assertEqual(self.passwd()["fresh"], b"fresh" + old_line[len("member"):])
        self.assert_other_lines_same(before, {"member", "fresh"})
        self.assertIn("'tester' renamed user 'member' to 'fresh'.", self.sysop())
        files = self.files()
        for cmd, text in [("SITE RENUSER fresh a:b", "Names may not contain"),
                          ("SITE RENUSER fresh default.x", "Names may not contain"),
                          ("SITE RENUSER fresh editor", "User editor already exists."),
                          ("SITE RENUSER nosuch other2", "No such user.")]:
            with self.subTest(cmd=cmd):
                self.assertIn(text, response(f, cmd))
                self.assertEqual(self.files(), files)
        self.assert_clean()
        self.assertTrue(self.can_login("fresh", "secret"))
        self.assertIn("fresh is online, not renamed.", response(f, "SITE RENUSER fresh later"))

    def test_deleting_oneself_ends_the_session(self):
        self.site.set_conf("max_users 40\n-deluser -member\n")
        f = self.login("member")
        f.putcmd("SITE DELUSER member")
        self.assertIn("You deleted yourself.", f.getmultiline())
        self.assertIsNotNone(wait_exit(f.proc))


# (field, value, text expected in the userfile, sysop.log text)
CHANGES = [
    ("ratio", "5", "RATIO 5 ", "changed ratio for 'member' from '3' to '5'"),
    ("max_dlspeed", "10", "GENERAL 0,0 -1 10240 0\n", "changed max_dlspeed for 'member' from '0' to '10240'"),
    ("max_ulspeed", "2", "GENERAL 0,0 -1 0 2048\n", "changed max_ulspeed for 'member' from '0' to '2048'"),
    ("max_sim_down", "3", "LOGINS 0 0 3 -1\n", "changed max_sim_down for 'member' from '-1' to '3'"),
    ("max_sim_up", "4", "LOGINS 0 0 -1 4\n", "changed max_sim_up for 'member' from '-1' to '4'"),
    ("wkly_allotment", "0,700", "GENERAL 0,700 ", "changed wkly_allotment for 'member' from '0,0' to '0,700'"),
    ("idle_time", "600", "GENERAL 0,0 600 ", "changed idle_time for 'member' from '-1' to '600'"),
    ("tagline", "a new tag", "TAGLINE a new tag\n", "changed tagline for 'member' from 'kept tag' to 'a new tag'"),
    ("comment", "good one", "USER good one\n", "changed comment for 'member' from 'test account' to 'good one'"),
    ("num_logins", "3 2", "LOGINS 3 2 ", "changed num_logins for 'member' from '0 0' to '3 2'"),
    ("num_logins", "4", "LOGINS 4 0 ", "changed num_logins for 'member' from '0 0' to '4 0'"),
    ("time_limit", "90", "TIME 0 0 90 ", "changed time_limit for 'member' from '0' to '90'"),
    ("timeframe", "22 6", "TIMEFRAME 22 6\n", "changed timeframe for member from '0 0' to '22 6'"),
    ("credits", "1234", "CREDITS 1234 ", "changed credits for 'member' from '0' to '1234'"),
    ("flags", "+ab", "FLAGS AB\n", "changed flags for 'member' from '' to 'AB'"),
    ("startup_dir", "/pub", "DIR /pub\n", "changed startup_dir for 'member' from '/' to '/pub'"),
    ("expires", "never", "EXPIRES 0\n", "changed expiry date for 'member' from '0' to '0'"),
]

# (field, bad value, reply text)
BAD_VALUES = [
    ("ratio", "10", "The ratio must be 0 to 9."), ("ratio", "x", "The ratio must be 0 to 9."),
    ("flags", "3", "Flags must start with + or -."), ("flags", "+6", "Flag 6 is set"),
    ("flags", "+2", "SITE CHGADMIN"), ("flags", "+18", "cannot give both anonymous and admin flags"),
    ("flags", "-Z", "No flags changed."),
    ("num_logins", "30001", "Invalid number."), ("num_logins", "1 99999", "Invalid number."),
    ("timeframe", "24 1", "Hours must be 0 to 23."), ("time_limit", "-5", "Invalid number."),
    ("max_sim_up", "70000", "Invalid number."), ("max_dlspeed", "9999999999999", "Invalid number."),
    ("expires", "2026-13-45", "Invalid number."), ("tagline", "x" * 65, "Invalid number."),
    ("homedir", "relative/dir", "must lie under the min_homedir"), ("homedir", "/site/a:b", "must lie under"),
    ("homedir", "/elsewhere", "must lie under the min_homedir"), ("homedir", "/site/../etc", "must lie under"),
    ("sratio", "NOSUCH 3", "No such section."),
]


class Change(AdminCase):
    def test_every_field_is_stored_and_logged(self):
        f = self.login()
        for field, value, stored, log in CHANGES:
            with self.subTest(field=field, value=value):
                self.site.add_user("member", group="staff", gid=STAFF_GID, lines="LOGINS 0 0\nTAGLINE kept tag\n")
                before = self.passwd()
                got = response(f, "SITE CHANGE member %s %s" % (field, value))
                self.assertTrue(got.split("\n")[-1].startswith("200 "), got)
                self.assertIn(stored, self.userfile("member"))
                self.assertIn("'tester' " + log if not log.startswith("changed timeframe") else "tester " + log,
                              self.sysop())
                self.assert_other_lines_same(before, set())
                self.assert_clean()

    def test_homedir_goes_into_the_password_file(self):
        f = self.login()
        before = self.passwd()
        got = response(f, "SITE CHANGE member homedir /site/member")
        self.assertIn("Home directory of member set to /site/member.", got)
        self.assertEqual(self.passwd()["member"].split(b":")[5], b"/site/member")
        self.assertIn("'tester' changed homedir for 'member' to /site/member", self.sysop())
        self.assert_other_lines_same(before, {"member"})
        self.assert_clean()

    def test_bad_values_are_refused_with_files_unchanged(self):
        f = self.login()
        for field, value, text in BAD_VALUES:
            with self.subTest(field=field, value=value):
                before = self.files()
                self.assertIn(text, response(f, "SITE CHANGE member %s %s" % (field, value)))
                self.assertEqual(self.files(), before)
        self.assertIn("Template accounts cannot be changed.", response(f, "SITE CHANGE default.user ratio 1"))
        self.assertIn("No such user.", response(f, "SITE CHANGE nosuch ratio 1"))
        self.assertIn("No such user.", response(f, "SITE CHANGE ../etc ratio 1"))

    def test_each_field_needs_its_own_right(self):
        f = self.login("clerk")
        for field, value in [("flags", "+A"), ("ratio", "1"), ("sratio", "DEFAULT 1"), ("homedir", "/site/x"),
                             ("wkly_allotment", "100")]:
            with self.subTest(field=field):
                before = self.files()
                self.assertEqual(response(f, "SITE CHANGE member %s %s" % (field, value)), "200 Permission denied.")
                self.assertEqual(self.files(), before)
        self.assertTrue(response(f, "SITE CHANGE member tagline fine").endswith("Command successful."))

    def test_help_lists_the_fields(self):
        f = self.login()
        got = response(f, "SITE CHANGE help")
        for field, *_ in CHANGES:
            self.assertIn(field, got)


# The group administrator boss of staff against accounts he may not touch.
AUTHORITY = [
    ("SITE CHANGE op2 tagline x", "Group admins cannot change this account."),
    ("SITE CHANGE editor tagline x", "Group admins cannot change this account."),
    ("SITE CHANGE outsider tagline x", "You may not administer outsider."),
    ("SITE CHANGE member flags +1", "Group admins cannot change this account."),
    ("SITE DELUSER op2", "Only a master may delete a siteop."),
    ("SITE DELUSER editor", "That account is protected."),
    ("SITE DELUSER outsider", "Users primary group is not your gadmin group."),
    ("SITE RENUSER op2 op3", "Only a master may delete a siteop."),
    ("SITE RENUSER editor ed2", "That account is protected."),
    ("SITE RENUSER outsider out2", "Users primary group is not your gadmin group."),
    ("SITE PURGE outsider", "You may not administer outsider."),
    ("SITE ADDIP outsider joe@10.1.1.1", "You may manage users of your groups only: staff"),
    ("SITE ADDIP editor joe@10.1.1.1", "That account is protected."),
    ("SITE DELIP op2 0", "Only a master may delete a siteop."),
    ("SITE READD outsider", "Users primary group is not your gadmin group."),
]


class Authority(AdminCase):
    def test_gadmin_is_refused_outside_his_reach(self):
        f = self.login("boss")
        for cmd, text in AUTHORITY:
            with self.subTest(cmd=cmd):
                before = self.files()
                self.assertIn(text, response(f, cmd))
                self.assertEqual(self.files(), before)
                self.assert_clean()

    def test_master_protects_siteops_from_other_siteops(self):
        f = self.login()
        before = self.files()
        self.assertIn("Only a master may delete a siteop.", response(f, "SITE DELUSER op2"))
        self.assertIn("Only a master may change the flags", response(f, "SITE CHANGE op2 flags +A"))
        self.assertEqual(self.files(), before)
        rights = "".join("-%s -tester -boss\n" % r for r in RIGHTS)
        self.site.set_conf("min_homedir /site\nmax_users 40\nmaster tester\n" + rights)
        f = self.login()
        self.assertIn("deleted", response(f, "SITE DELUSER op2"))

    def passwd_line(self, user):
        with open(os.path.join(self.site.root, "etc", "passwd")) as f:
            return next(l for l in f if l.split(":")[0] == user)

    def test_chpass_keeps_to_the_same_authority(self):
        rights = "".join("-%s -tester -boss\n" % r for r in RIGHTS + ["chpass"])
        self.site.set_conf("min_homedir /site\nmax_users 40\n" + rights)
        boss = self.login("boss")
        for target in ("op2", "editor"):
            with self.subTest(target=target):
                before = self.files()
                self.assertIn("That account is protected.", response(boss, "SITE CHPASS %s Newpass1" % target))
                self.assertEqual(self.files(), before)
        self.assertTrue(response(boss, "SITE CHPASS member Newpass1").startswith("200"))
        self.assertTrue(self.can_login("member", "Newpass1"))
        # a siteop who is no master cannot set another siteop's password
        tester = self.login()
        before = self.passwd_line("op2")
        response(tester, "SITE CHPASS op2 Newpass2")
        self.assertEqual(self.passwd_line("op2"), before)
        self.site.set_conf("min_homedir /site\nmax_users 40\nmaster tester\n" + rights)
        tester = self.login()
        self.assertTrue(response(tester, "SITE CHPASS op2 Newpass2").startswith("200"))
        self.assertNotEqual(self.passwd_line("op2"), before)
        self.assert_clean()

    def test_gadmin_changes_his_member(self):
        f = self.login("boss")
        self.assertTrue(response(f, "SITE CHANGE member tagline ok").endswith("Command successful."))
        self.assertIn("deleted", response(f, "SITE DELUSER member"))
        self.assertIn("SLOTS 2 ", self.groupfile())


class Masks(AdminCase):
    conf = "secure_ip 2 0 1 -boss\n"

    def test_addip_cover_rules_both_ways(self):
        f = self.login()
        self.set_line("member", "IP *@127.0.0.1", "IP *@10.0.0.1")
        got = response(f, "SITE ADDIP member *@10.0.0.*")
        self.assertIn("An older mask covered by the new one was removed.", got)
        self.assertIn("Mask *@10.0.0.* added to member.", got)
        text = self.userfile("member")
        self.assertIn("IP *@10.0.0.*\n", text)
        self.assertNotIn("IP *@10.0.0.1\n", text)
        self.assertIn("'tester' auto-removed ip '*@10.0.0.1' from 'member'", self.sysop())
        self.assertIn("'tester' added ip '*@10.0.0.*' to 'member'", self.sysop())
        before = self.files()
        self.assertIn("An existing mask already covers it", response(f, "SITE ADDIP member *@10.0.0.1"))
        self.assertEqual(self.files(), before)
        self.assertIn("Please give a mask.", response(f, "SITE ADDIP member"))
        self.assert_clean()

    def test_secure_ip_rules(self):
        f = self.login("boss")
        for mask, text in [("noat", "A mask needs an @."), ("joe@", "A mask needs an address after the @."),
                           ("*@10.0.0.1", "The ident part of the mask is too open."),
                           ("joe@host.example", "Host names are not allowed in masks."),
                           ("joe@10.*", "The mask has too few address parts."),
                           ("joe@10.1.*", "Mask joe@10.1.* added to member.")]:
            with self.subTest(mask=mask):
                self.assertIn(text, response(f, "SITE ADDIP member " + mask))
        self.assertIn("IP joe@10.1.*\n", self.userfile("member"))
        self.assertNotIn("host.example", self.userfile("member"))

    def test_delownip_covers_only_ones_own_masks(self):
        self.site.set_conf("max_users 40\n-delownip -member\n")
        f = self.login("member")
        before = self.files()
        self.assertEqual(response(f, "SITE DELIP outsider 0"), "200 Permission denied.")
        self.assertEqual(self.files(), before)
        self.assertIn("Mask *@127.0.0.1 removed from member.", response(f, "SITE DELIP member 0"))

    def test_delip_by_text_and_by_index(self):
        self.set_line("member", "IP *@127.0.0.1", "IP *@127.0.0.1\nIP *@10.0.0.1\nIP *@10.0.0.2")
        f = self.login()
        got = response(f, "SITE DELIP member 1 *@10.0.0.2 7 *@9.9.9.9")
        self.assertIn("Mask *@10.0.0.1 removed from member.", got)
        self.assertIn("Mask *@10.0.0.2 removed from member.", got)
        self.assertIn("No mask number 7.", got)
        self.assertIn("*@9.9.9.9: no such mask.", got)
        self.assertTrue(got.endswith("200 Done."), got)
        text = self.userfile("member")
        self.assertIn("IP *@127.0.0.1\n", text)
        self.assertNotIn("10.0.0", text)
        self.assertIn("'tester' removed ip '*@10.0.0.1' from 'member'", self.sysop())
        self.assert_clean()


class Show(AdminCase):
    def test_show_prints_the_userfile_as_it_stands(self):
        f = self.login()
        got = response(f, "SITE SHOW member")
        lines = [l[5:] for l in got.splitlines() if l.startswith("200- ")]
        self.assertEqual(lines, self.userfile("member").rstrip("\n").split("\n"))
        self.assertTrue(got.endswith("200 Command successful."), got)
        for bad in ("ghost", "../member", ""):
            with self.subTest(name=bad):
                self.assertTrue(response(f, ("SITE SHOW " + bad).strip()).startswith("200"))
                self.assertNotIn("FLAGS", response(f, "SITE SHOW " + bad))
        self.assertNotIn("FLAGS", response(self.login("member"), "SITE SHOW tester"))


class Shell(AdminCase):
    """kvsite runs the same routines from the shell, as an operator with
    every right."""

    def kvsite(self, *args):
        return subprocess.run([KVSITE, "-r", self.site.conf_path] + list(args), capture_output=True, text=True,
                              timeout=60)

    def test_kvsite_changes_deletes_readds_renames_and_purges(self):
        rows = [
            (("change", "member", "tagline", "from the shell"), 0, "Command successful.",
             lambda: self.assertIn("TAGLINE from the shell\n", self.userfile("member"))),
            (("change", "member", "ratio", "12"), 1, "The ratio must be 0 to 9.", None),
            (("addip", "member", "joe@10.2.3.4"), 0, "Mask joe@10.2.3.4 added to member.",
             lambda: self.assertIn("IP joe@10.2.3.4\n", self.userfile("member"))),
            (("delip", "member", "joe@10.2.3.4"), 0, "Mask joe@10.2.3.4 removed from member.",
             lambda: self.assertNotIn("joe@", self.userfile("member"))),
            (("deluser", "op2"), 0, "deleted", lambda: self.assertRegex(self.userfile("op2"), r"FLAGS [^\n]*6")),
            (("readd", "op2"), 0, "User op2 re-added.", None),
            (("renuser", "member", "a/b"), 1, "Names may not contain", None),
            (("renuser", "member", "renamed"), 0, "User member renamed.",
             lambda: self.assertIn("renamed", self.passwd())),
            (("deluser", "renamed"), 0, "deleted", None),
            (("purge", "renamed"), 0, "renamed purged.", lambda: self.assertNotIn("renamed", self.passwd())),
        ]
        for args, rc, text, check in rows:
            with self.subTest(args=args):
                before = self.passwd()
                r = self.kvsite(*args)
                self.assertEqual(r.returncode, rc, r.stdout + r.stderr)
                self.assertIn(text, r.stdout)
                if check:
                    check()
                self.assert_other_lines_same(before, {"member", "renamed"})
                self.assert_clean()
        self.assertIn("'kvsite' renamed user 'member' to 'renamed'.", self.sysop())

    def test_kvsite_deluser_ends_the_sessions_of_the_account(self):
        victim = self.login("member")
        r = self.kvsite("deluser", "member")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNotNone(wait_exit(victim.proc))
        self.assertFalse(self.can_login("member", "secret"))
        self.assertIn("'kvsite' deleted user 'member'.", self.sysop())
        self.assert_clean()

    def test_kvsite_adduser_is_site_adduser(self):
        before = self.passwd()
        # The server's own rules apply: a banned name, a bad mask, an existing name.
        for args in (("adduser", "member", "Secret12"), ("adduser", "x:y", "Secret12"),
                     ("adduser", "carl", "Secret12", "-m", "nohost"), ("adduser", "carl", "Sec ret12"),
                     ("adduser", "carl", "Secret12", "-f", "2")):
            with self.subTest(args=args):
                r = self.kvsite(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(self.passwd(), before)
                self.assertFalse(os.path.exists(os.path.join(self.site.data, "users", "carl")))
        r = self.kvsite("adduser", "carl", "Secret12", "-f", "a", "-m", "*@127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("User carl added.", r.stderr)
        self.assertIn("'kvsite' added user 'carl'.", self.sysop())
        self.assertIn("Added by kvsite", self.userfile("carl"))
        self.assertRegex(self.userfile("carl"), r"FLAGS [^\n]*A")
        self.assert_other_lines_same(before, {"carl"})
        self.assertTrue(self.can_login("carl", "Secret12"))
        self.assert_clean()


if __name__ == "__main__":
    unittest.main()
