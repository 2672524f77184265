"""Group memberships through a real client: SITE CHGRP and CHGADMIN keep
the userfile's group entries and admin marks, the groupfile's slots and the
password line's group id in step; SITE GROUP, GROUPS and GINFO; bad group
names, group administrators outside their groups and failed writes change
nothing. After every case no lock or temporary file is left and the lines
of the other accounts are untouched."""

import ftplib
import os
import re
import subprocess
import unittest

from kvharness import KVSITE, SOURCE, Site, online_slot, wait_for

RIGHTS = ("-chgrp -op -boss -gad -alice\n-chgadmin -op -boss -gad\n-chgrp-priv -op\n"
          "-group *\n-groups *\n-ginfo *\n")
CONF = "max_users 40\nmaster op\nprivgroup vip Very important people\n" + RIGHTS

# name: (gid, slots or None for no groupfile)
GROUPS = {"staff": (300, 3), "free": (310, -1), "full": (320, 0), "other": (330, 2), "admins": (400, -1)}

# name: (flags, userfile group lines)
USERS = {
    "op": ("1", "GROUP admins 0\n"),
    "boss": ("1", "GROUP admins 0\n"),
    "gad": ("2", "GROUP staff 1\n"),
    "alice": ("3", "GROUP staff 0\n"),
    "carol": ("", "GROUP staff 0\nGROUP free 1\n"),
    "bob": ("", "GROUP other 0\n"),
    "editor": ("7", "GROUP staff 0\n"),
    "rootop": ("1", "GROUP staff 0\n"),
    "lonely": ("", ""),
}


def groupfile(slots):
    return "GROUP g\nSLOTS %d 0 0 0\nGROUPNFO d\nSIMULT 0\n" % slots


class Membership(unittest.TestCase):
    def setUp(self):
        self.site = Site(CONF)
        self.addCleanup(self.site.close)
        group_lines = "".join("%s:the %s group:%d:\n" % (g, g, gid) for g, (gid, _) in GROUPS.items())
        # a group line as an outside tool might leave it: its groupfile path
        # would reach into users/
        self.site.write("etc/group", group_lines + "../users/x:odd:600:\n")
        for g, (_, slots) in GROUPS.items():
            self.site.write("ftp-data/groups/" + g, groupfile(slots))
        for name, (flags, groups) in USERS.items():
            first = re.match(r"GROUP (\S+)", groups)
            gid = GROUPS[first.group(1)][0] if first else 100
            self.site.add_user(name, "secret", flags=flags, gid=gid, group=first.group(1) if first else "staff",
                               lines="LOGINS 0 0\n")
            text = self.site.userfile(name)
            text = re.sub(r"GROUP \S+ 0\n", "", text) + groups
            self.site.write("ftp-data/users/" + name, text)

    # --- helpers ---------------------------------------------------------

    def login(self, user="op"):
        f = self.site.ftp()
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def send(self, f, cmd):
        f.putcmd(cmd)
        try:
            return f.getmultiline()
        except ftplib.Error as e:
            return str(e)

    def files(self):
        """Every file of the users and groups folders and etc/, by path."""
        out = {}
        for top in ("ftp-data/users", "ftp-data/groups", "etc"):
            base = os.path.join(self.site.root, top)
            for name in os.listdir(base):
                path = os.path.join(base, name)
                if os.path.isfile(path):
                    with open(path, "rb") as fh:
                        out[top + "/" + name] = fh.read()
        return out

    def passwd_lines(self):
        with open(os.path.join(self.site.root, "etc/passwd")) as fh:
            return {l.split(":")[0]: l for l in fh.read().splitlines()}

    def gid(self, name):
        return int(self.passwd_lines()[name].split(":")[3])

    def group_lines(self, name):
        return re.findall(r"^(?:GROUP|PRIVATE) .*$", self.site.userfile(name), re.M)

    def flags(self, name):
        return re.search(r"^FLAGS ?(.*)$", self.site.userfile(name), re.M).group(1)

    def slots(self, group):
        with open(os.path.join(self.site.data, "groups", group)) as fh:
            return int(re.search(r"^SLOTS (-?\d+)", fh.read(), re.M).group(1))

    def assert_clean(self, before, target, groups_changed=()):
        """No lock or temporary file; every file but the target's userfile,
        the changed groupfiles and the target's password line as before."""
        after = self.files()
        left = [p for p in after if p.endswith(".lock") or re.search(r"\.\d+$", p) or p.endswith("+")]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(self.site.data, "users", "x")))
        for path, data in before.items():
            if path in ("ftp-data/users/" + target, "etc/passwd", "etc/passwd-") or \
                    path in ["ftp-data/groups/" + g for g in groups_changed]:
                continue
            self.assertEqual(after.get(path), data, path)
        old = {n: l for n, l in (l.split(":", 1) for l in before["etc/passwd"].decode().splitlines())}
        new = {n: l for n, l in (l.split(":", 1) for l in after["etc/passwd"].decode().splitlines())}
        self.assertEqual(sorted(old), sorted(new))
        for n in old:
            if n != target:
                self.assertEqual(old[n], new[n], n)

    # --- CHGRP -----------------------------------------------------------

    def test_chgrp_adds_and_removes(self):
        # (command, target, reply text wanted, group lines after, gid after,
        #  {group: slots after})
        cases = [
            ("SITE CHGRP bob staff", "bob", "bob added to group staff.",
             ["GROUP other 0", "GROUP staff 0"], 330, {"staff": 2}),
            ("SITE CHGRP bob FREE", "bob", "bob added to group free.",
             ["GROUP other 0", "GROUP free 0"], 330, {"free": -1}),
            ("SITE CHGRP bob vip", "bob", "bob added to group vip.",
             ["GROUP other 0", "PRIVATE vip"], 330, {}),
            ("SITE CHGRP bob other", "bob", "bob removed from group other.", [], 100, {"other": 3}),
            ("SITE CHGRP carol staff", "carol", "carol removed from group staff.",
             ["GROUP free 1"], 310, {"staff": 4}),
            ("SITE CHGRP bob staff free other", "bob", "bob removed from group other.",
             ["GROUP staff 0", "GROUP free 0"], 300, {"staff": 2, "free": -1, "other": 3}),
        ]
        for cmd, target, want, lines, gid, slots in cases:
            with self.subTest(cmd=cmd):
                self.setUp()
                f = self.login()
                before = self.files()
                reply = self.send(f, cmd)
                self.assertIn(want, reply)
                self.assertTrue(reply.endswith("200 Command successful."), reply)
                self.assertEqual(self.group_lines(target), lines)
                self.assertEqual(self.gid(target), gid)
                for g, n in slots.items():
                    self.assertEqual(self.slots(g), n, g)
                self.assert_clean(before, target, slots)
        self.assertIn("'bob': successfully removed from 'other' by op", self.site.log("sysop.log"))

    def test_chgrp_refusals_write_nothing(self):
        # (actor, command, text of the reply)
        cases = [
            ("op", "SITE CHGRP bob ../users/x", "Invalid group name ../users/x."),
            ("op", "SITE CHGRP bob nosuch", "Group nosuch does not exist."),
            ("op", "SITE CHGRP bob full", "The group has no free slots."),
            ("op", "SITE CHGRP nobody staff", "User nobody does not exist."),
            ("op", "SITE CHGRP ../etc/passwd staff", "does not exist."),
            # a siteop who is not a master cannot touch another siteop
            ("boss", "SITE CHGRP rootop free", "You may not administer rootop."),
            # a group administrator: siteops and useredit accounts are
            # protected, others must be members of his groups, and he hands
            # out only the groups he administers
            ("gad", "SITE CHGRP rootop staff", "That account is protected."),
            ("gad", "SITE CHGRP editor staff", "That account is protected."),
            ("gad", "SITE CHGRP bob staff", "You may not administer bob."),
            ("gad", "SITE CHGRP alice admins", "You are not group admin of admins."),
            # private groups are out of reach without their right
            ("gad", "SITE CHGRP alice vip", "Group vip does not exist."),
            ("gad", "SITE CHGADMIN rootop staff", "That account is protected."),
            ("gad", "SITE CHGADMIN bob other", "You are not group admin of other."),
            ("boss", "SITE CHGADMIN rootop staff", "You may not administer rootop."),
            # a plain member with the right still cannot move a siteop
            ("alice", "SITE CHGRP op staff", "You may not administer op."),
        ]
        for actor, cmd, want in cases:
            with self.subTest(actor=actor, cmd=cmd):
                self.setUp()
                f = self.login(actor)
                before = self.files()
                reply = self.send(f, cmd)
                self.assertIn(want, reply)
                self.assertNotIn("added to group", reply)
                self.assertNotIn("removed from group", reply)
                self.assertEqual(self.files(), before)
                self.assertEqual(self.site.log("sysop.log"), "")

    def test_gadmin_within_his_group(self):
        f = self.login("gad")
        before = self.files()
        reply = self.send(f, "SITE CHGRP alice staff")
        self.assertIn("alice removed from group staff.", reply)
        self.assertEqual(self.group_lines("alice"), [])
        self.assertEqual(self.slots("staff"), 4)
        self.assert_clean(before, "alice", ["staff"])

    def test_failed_writes_are_failures_and_undone(self):
        # a directory where the writer's temporary file has to go
        for blocked, want in (("users/bob", "Cannot write the userfile of bob."),
                              ("groups/staff", "Cannot load the groupfile.")):
            with self.subTest(blocked=blocked):
                self.setUp()
                f = self.login()
                before = self.files()
                os.mkdir(os.path.join(self.site.data, "%s.%d" % (blocked, f.proc.pid)))
                reply = self.send(f, "SITE CHGRP bob staff")
                self.assertIn(want, reply)
                self.assertNotIn("Command successful", reply)
                os.rmdir(os.path.join(self.site.data, "%s.%d" % (blocked, f.proc.pid)))
                self.assertEqual(self.slots("staff"), 3)
                self.assertEqual(self.group_lines("bob"), ["GROUP other 0"])
                self.assertEqual(self.gid("bob"), 330)
                self.assert_clean(before, "bob")

    def test_chgrp_without_groups_shows_them(self):
        reply = self.send(self.login(), "SITE CHGRP carol")
        self.assertIn("Groups of carol:", reply)
        self.assertIn(" staff            @free ", reply)
        self.assertTrue(reply.endswith("200 Use SITE CHGRP <name> <group> [<group> ...] to change."), reply)

    # --- CHGADMIN --------------------------------------------------------

    def test_chgadmin_sets_and_clears_the_mark(self):
        f = self.login()
        before = self.files()
        reply = self.send(f, "SITE CHGADMIN alice staff")
        self.assertIn("alice is now group admin of staff.", reply)
        self.assertEqual(self.group_lines("alice"), ["GROUP staff 1"])
        self.assertEqual(self.flags("alice"), "23")
        reply = self.send(f, "SITE CHGADMIN alice staff")
        self.assertIn("alice is no longer group admin of staff.", reply)
        self.assertEqual(self.group_lines("alice"), ["GROUP staff 0"])
        self.assertEqual(self.flags("alice"), "3")
        self.assert_clean(before, "alice")
        self.assertIn("That user is not a member of this group.", self.send(f, "SITE CHGADMIN bob staff"))
        self.assertIn("Group nosuch does not exist.", self.send(f, "SITE CHGADMIN bob nosuch"))
        log = self.site.log("sysop.log")
        self.assertIn("'op' added gadmin rights to alice for group staff", log)
        self.assertIn("'op' removed gadmin rights of alice for group staff", log)

    # --- GROUP -----------------------------------------------------------

    def test_group_join_and_leave(self):
        f = self.login("lonely")
        before = self.files()
        self.assertEqual(self.send(f, "SITE GROUP Staff"), "200 You joined group staff.")
        self.assertEqual(self.group_lines("lonely"), ["GROUP staff 0"])
        self.assertEqual(self.gid("lonely"), 300)
        slot = wait_for(lambda: online_slot(self.site.ipc_key, f.proc.pid), lambda s: s and s["groupid"] == 300)
        self.assertEqual(slot["groupid"], 300)
        self.assertEqual(self.send(f, "SITE GROUP other"), "200 You are in staff, you cannot join other.")
        self.assertEqual(self.send(f, "SITE GROUP nosuch"), "200 Group nosuch does not exist.")
        self.assertEqual(self.send(f, "SITE GROUP staff"), "200 You left group staff.")
        self.assertEqual(self.group_lines("lonely"), [])
        self.assertEqual(self.gid("lonely"), 100)
        self.assert_clean(before, "lonely")
        self.assertIn("'lonely': has joined group staff.", self.site.log("sysop.log"))
        # the session goes on working with its new group
        self.assertTrue(self.send(f, "NOOP").startswith("200"))

    # --- GROUPS and GINFO ------------------------------------------------

    def test_groups_listing(self):
        self.site.write("ftp-data/users/gone", self.site.userfile("bob").replace("FLAGS ", "FLAGS 6"))
        # parked accounts: owner 99 alone still counts here, 99:99 does not
        for name, owner in (("parked", (99, 0)), ("parked2", (99, 99))):
            os.chown(self.site.write("ftp-data/users/" + name, self.site.userfile("alice")), *owner)
        reply = self.send(self.login(), "SITE GROUPS").splitlines()
        members = {"staff": 6, "free": 1, "full": 0, "other": 1, "admins": 2}
        for g, n in members.items():
            self.assertIn("200- %4d  %-15s the %s group" % (n, g, g), reply)
        self.assertIn("200-    *  vip             Very", reply)
        self.assertEqual(reply[-1], "200 6 groups, 1 private groups.")
        reply = self.send(self.login("bob"), "SITE GROUPS").splitlines()
        self.assertEqual(reply[-1], "200 6 groups.")
        self.assertFalse([l for l in reply if "vip" in l])

    def test_ginfo_report(self):
        self.site.write("ftp-data/text/ginfo.head", "HEAD\n")
        self.site.write("ftp-data/text/ginfo.body", "[%[%s]gu|%[%s]ga|%[%s]gt]\n")
        self.site.write("ftp-data/text/ginfo.foot", "FOOT %[%s]Gg members %[%s]GN leeches %[%s]Gp slots\n")
        text = self.site.userfile("alice") + "RATIO 0 \nTAGLINE alice's tag\n"
        self.site.write("ftp-data/users/alice", text)
        self.site.write("ftp-data/users/editor", self.site.userfile("editor").replace("FLAGS 7", "FLAGS 67"))
        # the member report passes over a file owned by 99
        os.chown(self.site.write("ftp-data/users/parked", self.site.userfile("alice")), 99, 0)
        reply = self.send(self.login("bob"), "SITE GINFO STAFF").splitlines()
        body = sorted(l for l in reply if l.startswith("200- ["))
        self.assertIn("200- [ carol| 1:3 |No TagLine Set]", body)
        self.assertIn("200- [ alice|leech|alice's tag]", body)
        self.assertIn("200- [+gad| 1:3 |No TagLine Set]", body)
        self.assertIn("200- [*rootop| 1:3 |No TagLine Set]", body)
        self.assertIn("200- [ editor| 1:3 |   ***DELETED***]", body)
        self.assertEqual(len(body), 5)
        self.assertEqual(reply[0], "200- HEAD")
        self.assertIn("200- FOOT 5 members 1 leeches 3 slots", reply)
        self.assertEqual(reply[-1], "200 Command successful.")
        self.assertEqual(self.send(self.login("bob"), "SITE GINFO nosuch"), "200 Group nosuch does not exist.")

    def test_ginfo_with_the_installed_templates(self):
        for name in ("ginfo.head", "ginfo.body", "ginfo.foot"):
            with open(os.path.join(SOURCE, "site", "ftp-data", "text", name)) as fh:
                self.site.write("ftp-data/text/" + name, fh.read())
        self.site.write("ftp-data/users/carol", self.site.userfile("carol") +
                        "WKUP 4 2048 10 \nWKDN 1 1024 5 \n")
        reply = self.send(self.login("bob"), "SITE GINFO free").splitlines()
        self.assertEqual(reply[1].split(), ["200-", "+carol", "4", "2.0", "1", "1.0", "1:3", "No", "TagLine", "Set"])
        self.assertIn("1 members, 0 leeches; up 4 files 2.0 MiB, down 1 files 1.0 MiB", reply[2])
        self.assertIn("Free slots: -1, leech slots 0, allotment slots 0", reply[3])

    # --- kvsite ----------------------------------------------------------

    def test_kvsite_changes_memberships_through_the_same_rules(self):
        def kvsite(*args):
            return subprocess.run([KVSITE, "-r", self.site.conf_path] + list(args), capture_output=True,
                                  text=True, timeout=60)
        before = self.files()
        r = kvsite("chgrp", "rootop", "free", "vip")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("rootop added to group free.", r.stdout)
        self.assertIn("rootop added to group vip.", r.stdout)
        self.assertEqual(self.group_lines("rootop"), ["GROUP staff 0", "GROUP free 0", "PRIVATE vip"])
        self.assertIn("'rootop': successfully added to 'free' by kvsite", self.site.log("sysop.log"))
        r = kvsite("chgadmin", "rootop", "staff")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.group_lines("rootop")[0], "GROUP staff 1")
        self.assertEqual(self.flags("rootop"), "12")
        self.assert_clean(before, "rootop")
        changed = self.files()
        for args, want in ((("chgrp", "bob", "../users/x"), "Invalid group name ../users/x."),
                           (("chgrp", "bob", "full"), "The group has no free slots."),
                           (("chgadmin", "bob", "staff"), "That user is not a member of this group.")):
            with self.subTest(args=args):
                r = kvsite(*args)
                self.assertIn(want, r.stdout)
                self.assertEqual(self.files(), changed)
        self.assertNotEqual(kvsite("chgrp", "bob", "full").returncode, 0)
        r = kvsite("chgrp", "carol")
        self.assertEqual(r.returncode, 0)
        self.assertIn(" staff            @free ", r.stdout)


if __name__ == "__main__":
    unittest.main()
