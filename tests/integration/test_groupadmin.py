"""Group administration through a real client (SITE GRPADD, GRPDEL, GRPREN,
GRPNFO and GRPCHANGE) and from the shell (kvsite). The group file, the
groupfiles and the members' userfiles stay consistent; a refusal or a failed
write changes no file and says so; no lock or temporary file is left."""

import os
import re
import subprocess
import unittest

from kvharness import KVSITE, Site

RIGHTS = ["grpadd", "grpdel", "grpren", "grpnfo", "grpchange"]
STAFF = "GROUP staff\nSLOTS 3 1 1 5000\nGROUPNFO the staff\nSIMULT 2\n"
OTHER = "GROUP other\nSLOTS -1 0 0 0\nGROUPNFO \nSIMULT 0\n"
TEMPLATE = "GROUP Template for new groups\nSLOTS -1 0 0 0\nGROUPNFO \nSIMULT 0\n"


def response(f, cmd):
    f.putcmd(cmd)
    try:
        return f.getmultiline()
    except EOFError:
        raise AssertionError("session ended after %r" % cmd)


class GroupCase(unittest.TestCase):
    def setUp(self):
        rights = "".join("-%s -tester -boss\n" % r for r in RIGHTS)
        self.site = Site(rights + "privgroup vip Private group\n")
        self.addCleanup(self.site.close)
        s = self.site
        s.add_user("tester", flags="1", group="testers", gid=300)
        s.add_user("boss", flags="2", group="staff", gid=500, lines="GROUP other 1\n")
        # primary member, and one who has staff as second group with its admin mark
        s.add_user("member1", group="staff", gid=500)
        s.add_user("member2", group="other", gid=600, lines="GROUP staff 1\n")
        s.write("ftp-data/users/default.user", "USER template\nGROUP staff 0\n")
        s.write("ftp-data/groups/staff", STAFF)
        s.write("ftp-data/groups/other", OTHER)
        s.write("ftp-data/groups/default.group", TEMPLATE)

    def login(self, user="tester"):
        f = self.site.ftp()
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def files(self):
        """Every file of etc/, users/ and groups/ with its bytes."""
        out = {}
        for d in ("etc", "ftp-data/users", "ftp-data/groups"):
            base = os.path.join(self.site.root, d)
            for name in os.listdir(base):
                if name.endswith("-"):
                    continue   # the write-back's backup copy
                with open(os.path.join(base, name), "rb") as f:
                    out[d + "/" + name] = f.read()
        return out

    def assert_clean(self):
        for name in self.files():
            self.assertNotRegex(name, r"(\.lock|\+|\.\d+)$", "left behind")

    def group_lines(self):
        with open(os.path.join(self.site.root, "etc/group")) as f:
            return f.read().splitlines()

    def groupfile(self, name):
        with open(os.path.join(self.site.data, "groups", name)) as f:
            return f.read()

    def has_groupfile(self, name):
        return os.path.exists(os.path.join(self.site.data, "groups", name))

    def groups_of(self, user):
        return re.findall(r"^GROUP (\S+) (\d+)$", self.site.userfile(user), re.M)


class AddRenameDelete(GroupCase):
    def test_add_rename_delete_with_members(self):
        f = self.login()
        got = response(f, "SITE GRPADD new:grp A new group: of ours")
        # the colons go through the argument filter
        self.assertEqual(got, "200 Group newgrp added.")
        self.assertEqual(self.group_lines()[-1], "newgrp:A new group of ours:700:")
        self.assertEqual(self.groupfile("newgrp"),
                         "GROUP Added by tester\nSLOTS -1 0 0 0\nGROUPNFO A new group of ours\nSIMULT 0\n")
        self.assertIn("'tester' added group (newgrp)", self.site.log("sysop.log"))
        self.assert_clean()

        before = self.group_lines()
        got = response(f, "SITE GRPREN staff crew")
        self.assertTrue(got.endswith("200 Group staff renamed to crew."), got)
        self.assertIn("WARNING : The file 'default.user' won't be changed since its a template file!", got)
        after = self.group_lines()
        # the line keeps its place, id and description
        self.assertEqual(after, [l.replace("staff:", "crew:") for l in before])
        self.assertEqual(self.groupfile("crew"), STAFF)
        self.assertFalse(self.has_groupfile("staff"))
        self.assertEqual(self.groups_of("member1"), [("crew", "0")])
        self.assertEqual(self.groups_of("member2"), [("other", "0"), ("crew", "1")])
        self.assertEqual(self.groups_of("boss"), [("crew", "0"), ("other", "1")])
        self.assertEqual(self.groups_of("tester"), [("testers", "0")])
        self.assertEqual(self.groups_of("default.user"), [("staff", "0")])
        self.assertIn("'tester' changed group name of (staff) to (crew)", self.site.log("sysop.log"))
        self.assert_clean()

        # another capitalisation of its own name is allowed
        got = response(f, "SITE GRPREN crew Crew")
        self.assertEqual(got.splitlines()[-1], "200 Group crew renamed to Crew.")
        self.assertEqual(self.groups_of("member1"), [("Crew", "0")])
        self.assertEqual(self.groupfile("Crew"), STAFF)
        self.assertFalse(self.has_groupfile("crew"))

        # still the primary group of member1 and boss: refused, nothing changes
        before = self.files()
        self.assertEqual(response(f, "SITE GRPDEL crew"), "200 Group Crew is still the primary group of some accounts.")
        self.assertEqual(self.files(), before)

        got = response(f, "SITE GRPDEL NEWGRP")
        self.assertEqual(got, "200 Group newgrp deleted.")
        self.assertFalse(any(l.startswith("newgrp:") for l in self.group_lines()))
        self.assertFalse(self.has_groupfile("newgrp"))
        self.assertIn("'tester' deleted group (newgrp)", self.site.log("sysop.log"))
        self.assert_clean()

    def test_rename_onto_a_stale_entry_keeps_one_entry(self):
        # member1 still lists "crew" (left behind by a deleted group)
        path = os.path.join(self.site.data, "users/member1")
        with open(path, "a") as f:
            f.write("GROUP crew 1\n")
        f = self.login()
        self.assertTrue(response(f, "SITE GRPREN staff crew").endswith("renamed to crew."))
        self.assertEqual(self.groups_of("member1"), [("crew", "1")])

    def test_rename_reports_a_userfile_it_cannot_change(self):
        # a lock that can never be taken: a directory in the lock file's place
        lock = os.path.join(self.site.data, "users/member1.lock")
        os.mkdir(lock)
        f = self.login()
        got = response(f, "SITE GRPREN staff crew")
        os.rmdir(lock)
        self.assertIn("550- Unable to change the userfile member1.", got)
        self.assertTrue(got.endswith("550- Group staff renamed to crew.\n550 1 userfile(s) still name the group staff."),
                        got)
        self.assertEqual(self.groups_of("member1"), [("staff", "0")])
        self.assertEqual(self.groups_of("member2"), [("other", "0"), ("crew", "1")])
        self.assert_clean()

    def test_new_ids_step_by_hundred_and_fill_gaps_at_the_top(self):
        s = self.site
        with open(os.path.join(s.root, "etc/group"), "a") as g:
            g.write("top:the top:60000:\n")
        f = self.login()
        self.assertEqual(response(f, "SITE GRPADD gap"), "200 Group gap added.")
        # 100 and 200 are free (the fixture uses 300, 500, 600 and 60000)
        self.assertEqual(self.group_lines()[-1], "gap:gap:100:")
        self.assertEqual(response(f, "SITE GRPADD gap2"), "200 Group gap2 added.")
        self.assertEqual(self.group_lines()[-1], "gap2:gap2:200:")

    def test_failed_groupfile_write_is_a_failure_and_adds_no_line(self):
        f = self.login()
        pid = f.proc.pid
        groups = os.path.join(self.site.data, "groups")
        # a directory where the writer's temporary file has to go
        for cmd, blocked in (("SITE GRPADD newgrp", "newgrp"), ("SITE GRPREN staff crew", "crew"),
                             ("SITE GRPNFO staff new words", "staff"), ("SITE GRPCHANGE staff slots 9", "staff")):
            with self.subTest(cmd=cmd):
                os.mkdir(os.path.join(groups, "%s.%d" % (blocked, pid)))
                lines = self.group_lines()
                got = response(f, cmd)
                os.rmdir(os.path.join(groups, "%s.%d" % (blocked, pid)))
                self.assertEqual(got, "550 Unable to write the groupfile for %s." % blocked)
                if not cmd.startswith("SITE GRPNFO"):
                    # GRPNFO has written the group line before the groupfile
                    self.assertEqual(self.group_lines(), lines)
                self.assertEqual(self.groupfile("staff"), STAFF)
                self.assertFalse(self.has_groupfile("newgrp") or self.has_groupfile("crew"))
                self.assertEqual(self.groups_of("member1"), [("staff", "0")])
                self.assert_clean()
        # the change is logged before the write, as before
        self.assertIn("changed group slots for 'staff' from '3' to '9'", self.site.log("sysop.log"))


class Refusals(GroupCase):
    def test_refused_rows_leave_every_file_as_it_was(self):
        rows = [
            ("SITE GRPADD ../users/x", "200 Invalid group name ../users/x."),
            ("SITE GRPADD a/b", "200 Invalid group name a/b."),
            ("SITE GRPADD .hidden", "200 Invalid group name .hidden."),
            ("SITE GRPADD x.lock", "200 Invalid group name x.lock."),
            ("SITE GRPADD default.foo", "200 Invalid group name default.foo."),
            ("SITE GRPADD abcdefghijklmnop", "200 Group names have 1 to 15 characters."),
            ("SITE GRPADD :::", "200 Group names have 1 to 15 characters."),
            ("SITE GRPADD STAFF", "200 Group STAFF already exists."),
            ("SITE GRPADD Vip", "200 Group Vip already exists."),
            ("SITE GRPDEL ../users/tester", "200 Invalid group name ../users/tester."),
            ("SITE GRPDEL nosuch", "200 Group nosuch does not exist."),
            ("SITE GRPDEL staff", "200 Group staff is still the primary group of some accounts."),
            ("SITE GRPREN staff", "200 Please give the new name."),
            ("SITE GRPREN staff ../users/x", "200 Invalid group name ../users/x."),
            ("SITE GRPREN nosuch fresh", "200 Group nosuch does not exist."),
            ("SITE GRPREN staff Testers", "200 Group Testers already exists."),
            ("SITE GRPREN staff vip", "200 Group vip already exists."),
            ("SITE GRPREN staff staff", "200 Group staff already exists."),
            ("SITE GRPNFO staff", "200 Please give a description."),
            ("SITE GRPNFO nosuch words", "200 Group nosuch does not exist."),
            ("SITE GRPNFO ../users/x words", "200 Invalid group name ../users/x."),
            ("SITE GRPCHANGE nosuch slots 1", "200 Group nosuch does not exist."),
            ("SITE GRPCHANGE ../users/tester slots 1", "200 Group ../users/tester does not exist."),
            ("SITE GRPCHANGE staff slots 12abc", "200 Invalid number."),
            ("SITE GRPCHANGE staff slots 08", "200 Invalid number."),
            # 16-bit fields: refused, not cut to another number
            ("SITE GRPCHANGE staff slots 70000", "200 Invalid number."),
            ("SITE GRPCHANGE staff max_logins -32769", "200 Invalid number."),
            ("SITE GRPCHANGE staff max_allot_size -1", "200 Invalid number."),
            ("SITE GRPCHANGE staff max_allot_size 99999999999999999999", "200 Invalid number."),
            ("SITE GRPCHANGE staff slots", "200 slots: [Num] Group's max slots"),
            ("SITE GRPCHANGE staff SLOTS 5", "200 "),
            ("SITE GRPCHANGE { staff other slots 5", "530 Usage: SITE GRPCHANGE { <group> ... } <setting> <value>"),
            ("SITE GRPCHANGE { %s } slots 5" % " ".join("g%d" % i for i in range(31)),
             "530 Usage: SITE GRPCHANGE { <group> ... } <setting> <value>"),
            ("SITE GRPCHANGE { } slots 5", "200 Done."),
        ]
        f = self.login()
        for cmd, last in rows:
            with self.subTest(cmd=cmd):
                before = self.files()
                got = response(f, cmd)
                self.assertEqual(got.splitlines()[-1], last)
                self.assertEqual(self.files(), before)
                self.assert_clean()
        self.assertEqual(self.site.log("sysop.log"), "")

    def test_unknown_setting_lists_the_settings(self):
        got = response(self.login(), "SITE GRPCHANGE staff SLOTS 5")
        self.assertTrue(got.startswith("200- Unknown setting.\n200- Fields:\n200- \n"), got)
        self.assertEqual(len(re.findall(r"^200-   \w+ +\[", got, re.M)), 6)

    def test_gadmin_describes_only_his_primary_group(self):
        f = self.login("boss")
        before = self.files()
        self.assertEqual(response(f, "SITE GRPNFO other words"),
                         "200 You may change the description of your own group only.")
        self.assertEqual(self.files(), before)
        self.assertEqual(response(f, "SITE GRPNFO staff Our: own crew"), "200 Description of staff changed.")
        self.assertIn("staff:Our own crew:500:", self.group_lines())
        self.assertEqual(self.groupfile("staff"), STAFF.replace("the staff", "Our own crew"))
        self.assertIn("'boss' changed groupnfo of (staff) to (Our own crew)", self.site.log("sysop.log"))
        self.assert_clean()


class GroupChange(GroupCase):
    def slots_line(self, group):
        return re.search(r"^SLOTS .*$", self.groupfile(group), re.M).group(0)

    def test_one_group_each_setting_stored(self):
        rows = [
            ("slots 0x10", "SLOTS 16 1 1 5000"),
            ("slots -010", "SLOTS -8 1 1 5000"),
            ("leech_slots 32767", "SLOTS 3 32767 1 5000"),
            ("allot_slots -32768", "SLOTS 3 1 -32768 5000"),
            ("max_allot_size 5000000000", "SLOTS 3 1 1 5000000000"),
            ("max_logins 7", "SIMULT 7"),
            ("comment  a   spaced   comment ", "GROUP a spaced comment"),
        ]
        f = self.login()
        for change, want in rows:
            with self.subTest(change=change):
                self.site.write("ftp-data/groups/staff", STAFF)
                self.assertEqual(response(f, "SITE GRPCHANGE STAFF " + change), "200 Command successful.")
                self.assertIn(want + "\n", self.groupfile("staff"))
                self.assert_clean()
        log = self.site.log("sysop.log")
        self.assertIn("'tester' changed group slots for 'staff' from '3' to '16'", log)
        self.assertIn("'tester' changed group max_allot_size for 'staff' from '5000' to '5000000000'", log)
        self.assertIn("'tester' changed group max simult. logins for 'staff' from '2' to '7'", log)
        self.assertIn("'tester' changed comment for 'staff' from 'staff' to 'a spaced comment'", log)

    def test_help_lists_the_settings_in_order(self):
        got = response(self.login(), "SITE GRPCHANGE hElP")
        names = re.findall(r"^200-   (\w+) ", got, re.M)
        self.assertEqual(names, ["slots", "leech_slots", "allot_slots", "max_allot_size", "max_logins", "comment"])
        self.assertTrue(got.endswith("200 Command successful."))

    def test_list_changes_from_last_to_first(self):
        f = self.login()
        got = response(f, "SITE GRPCHANGE { staff nosuch other } slots 5")
        self.assertEqual(got, "200- other: changed.\n200- nosuch: not changed.\n200- staff: changed.\n200 Done.")
        self.assertEqual(self.slots_line("staff"), "SLOTS 5 1 1 5000")
        self.assertEqual(self.slots_line("other"), "SLOTS 5 0 0 0")
        self.assert_clean()

    def test_every_group(self):
        # a groupfile without a group line is not changed
        self.site.write("ftp-data/groups/ghost", OTHER)
        f = self.login()
        self.assertEqual(response(f, "SITE GRPCHANGE * max_logins 3"), "200 2 groups changed.")
        self.assertIn("SIMULT 3\n", self.groupfile("staff"))
        self.assertIn("SIMULT 3\n", self.groupfile("other"))
        self.assertEqual(self.groupfile("ghost"), OTHER)
        self.assertEqual(self.groupfile("default.group"), TEMPLATE)
        self.assertEqual(response(f, "SITE GRPCHANGE * max_logins 99999"), "200 0 groups changed.")
        self.assertIn("SIMULT 3\n", self.groupfile("staff"))
        self.assert_clean()


class Kvsite(GroupCase):
    def kvsite(self, *args):
        return subprocess.run([KVSITE, "-r", self.site.conf_path] + list(args), capture_output=True, text=True,
                              timeout=60)

    def test_shell_group_administration(self):
        before = self.files()
        r = self.kvsite("grpadd", "../users/x")
        self.assertEqual((r.returncode, r.stdout.strip()), (1, "200 Invalid group name ../users/x."))
        self.assertEqual(self.files(), before)

        r = self.kvsite("grpadd", "shellgrp", "Made", "at", "the", "shell")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "200 Group shellgrp added."), r.stderr)
        self.assertIn("shellgrp:Made at the shell:700:", self.group_lines())
        self.assertIn("GROUP Added by kvsite\n", self.groupfile("shellgrp"))

        r = self.kvsite("grpchange", "{", "shellgrp", "staff", "}", "slots", "4")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("SLOTS 4 0 0 0\n", self.groupfile("shellgrp"))
        self.assertIn("SLOTS 4 1 1 5000\n", self.groupfile("staff"))

        r = self.kvsite("grpren", "staff", "crew")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.groups_of("member2"), [("other", "0"), ("crew", "1")])

        r = self.kvsite("grpdel", "crew")
        self.assertEqual((r.returncode, r.stdout.strip()), (1, "200 Group crew is still the primary group of some accounts."))
        r = self.kvsite("grpdel", "shellgrp")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "200 Group shellgrp deleted."))
        self.assertFalse(self.has_groupfile("shellgrp"))
        self.assertIn("'kvsite' deleted group (shellgrp)", self.site.log("sysop.log"))
        self.assert_clean()


if __name__ == "__main__":
    unittest.main()
