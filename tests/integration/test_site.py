"""The SITE sub-commands through a real client: every sub-command of the
table tests its permission list before it does anything, none of them
crashes on a missing, long or odd argument, and the ones the command layer
answers itself (CHMOD, PASSWD, CHPASS, TAGLINE, IDLE, COLOR, TIME, VERS,
STAT, WELCOME, EMULATE, ALIAS, CDPATH, HELP) do what they say."""

import ftplib
import os
import re
import stat
import unittest

from kvharness import SOURCE, Site

# Every sub-command: (command line as sent, the permission list that guards
# it, the first reply code for a user holding every right). A list of None
# is tested by the command itself (STAT quietly, with its own reply) or not
# at all. Sub-commands whose work belongs to later parts of the server answer
# 502 once the right has passed.
TABLE = [
    ("SITE CHMOD 644 file.txt", "chmod", 200),
    ("SITE TIME", "misc", 200),
    ("SITE NEW", "dirs", 200),
    ("SITE NUKES", "dirs", 200),
    ("SITE UNNUKES", "dirs", 200),
    ("SITE WHO", "who", 200),
    ("SITE SWHO", "swho", 200),
    ("SITE STAT", None, 226),
    ("SITE STATS", "stats", 200),
    ("SITE TRAFFIC", "traffic", 200),
    ("SITE NUKETOP", "stats", 200),
    ("SITE SYSLOG", "syslog", 200),
    ("SITE ERRLOG", "errlog", 200),
    ("SITE REQLOG", "reqlog", 200),
    ("SITE LOGINS", "logins", 200),
    ("SITE WKUP", "stats", 200),
    ("SITE WKDN", "stats", 200),
    ("SITE ALUP", "stats", 200),
    ("SITE ALDN", "stats", 200),
    ("SITE WELCOME", "info", 200),
    ("SITE VERS", "misc", 200),
    ("SITE HELP", "help", 214),
    ("SITE TAGLINE", "user", 200),
    ("SITE MSG", "msg", 200),
    ("SITE KILL", "kill", 200),
    ("SITE KICK", "kick", 200),
    ("SITE EMULATE guest", "emulate", 200),
    ("SITE RENUSER", "renuser", 200),
    ("SITE ADDUSER", "adduser", 200),
    ("SITE GADDUSER", "gadduser", 200),
    ("SITE DELUSER", "deluser", 200),
    ("SITE READD", "readd", 200),
    ("SITE GRPADD", "grpadd", 200),
    ("SITE GRPDEL", "grpdel", 200),
    ("SITE CHGRP", "chgrp", 200),
    ("SITE GIVE", "give", 200),
    ("SITE TAKE", "take", 200),
    ("SITE NUKE", "nuke", 200),
    ("SITE UNNUKE", "unnuke", 200),
    ("SITE SEARCH", "dirs", 200),
    ("SITE ADDIP", "addip", 200),
    ("SITE DELIP", "delip", 200),
    ("SITE CHANGE", "change", 200),
    ("SITE FLAGS", "flags", 200),
    ("SITE DUPE", "dirs", 200),
    ("SITE UNDUPE", "undupe", 200),
    ("SITE PREDUPE", "predupe", 200),
    ("SITE FDUPE", "dirs", 200),
    ("SITE USER", "users", 200),
    ("SITE USER guest", "user", 200),
    ("SITE USERS", "users", 200),
    ("SITE GROUP", "group", 200),
    ("SITE GROUPS", "groups", 200),
    ("SITE GRPNFO", "grpnfo", 200),
    ("SITE GRPREN", "grpren", 200),
    ("SITE COLOR", "misc", 200),
    ("SITE GINFO", "ginfo", 200),
    ("SITE ONEL", "onel", 200),
    ("SITE ONEL hello", "oneladd", 200),
    ("SITE REQFILLED", "request", 200),
    ("SITE SEEN", "seen", 200),
    ("SITE LASTON", "laston", 200),
    ("SITE REQUEST", "request", 200),
    ("SITE REQUEST a film", "requestadd", 200),
    ("SITE GPAL", "stats", 200),
    ("SITE GPWK", "stats", 200),
    ("SITE GPWD", "stats", 200),
    ("SITE GPAD", "stats", 200),
    ("SITE PURGE", "purge", 200),
    ("SITE WIPE", "wipe", 200),
    ("SITE CHPASS", "chpass", 200),
    ("SITE PASSWD", "passwd", 200),
    ("SITE MONTHUP", "stats", 200),
    ("SITE MONTHDN", "stats", 200),
    ("SITE GPMONTHUP", "stats", 200),
    ("SITE GPMONTHDN", "stats", 200),
    ("SITE DAYUP", "stats", 200),
    ("SITE DAYDN", "stats", 200),
    ("SITE IDLE", "misc", 200),
    ("SITE SHOW", "show", 200),
    ("SITE ALIAS", "dirs", 214),
    ("SITE CDPATH", "dirs", 214),
    ("SITE XDUPE", None, 200),
    ("SITE GRPCHANGE", "grpchange", 200),
    ("SITE GRP", "grp", 200),
    ("SITE CHGADMIN", "chgadmin", 200),
    ("SITE CHANGE guest ratio 0", None, 200),
]

RIGHTS = sorted({r for _, r, _ in TABLE if r} | {"stat", "delownip"})
# Refusals shown from an advert file rather than record 22.
ADVERTS = {"kill": "Only siteops kill.", "chmod": "Ask for chmod.", "stats": "Stats are for members."}

NOOP_REPLY = "200 NOOP command successful."


def site_words():
    """The SITE table's names as the source declares them."""
    with open(os.path.join(SOURCE, "src", "command", "tables.h")) as f:
        text = f.read()
    block = text[text.index("#define KV_SITE_COMMANDS"):]
    block = block[:block.index("\n\n")]
    return re.findall(r"X\((\w+),", block)


def lines_of(reply):
    return reply.splitlines()


def response(f, cmd):
    """The whole reply to cmd, whatever its code."""
    f.putcmd(cmd)
    try:
        return f.getmultiline()
    except EOFError:
        raise AssertionError("session ended after %r" % cmd)


class SiteCase(unittest.TestCase):
    conf = ""

    def setUp(self):
        rights = "".join("-%s -tester\n" % r for r in RIGHTS)
        self.site = Site("upload * *\ndownload * *\nmax_users 40\n" + rights + self.conf)
        self.addCleanup(self.site.close)
        self.uid = self.site.add_user("tester", "secret", lines="LOGINS 0 0\nTAGLINE first tag\n")
        self.guest_uid = self.site.add_user("guest", "secret", lines="LOGINS 0 0\n")
        os.chown(self.path("site"), self.uid, 300)
        self.site.write("site/file.txt", "data\n", 0o600)
        os.chown(self.path("site/file.txt"), self.uid, 300)

    def path(self, rel):
        return os.path.join(self.site.root, rel)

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

    def mode(self, rel):
        return stat.S_IMODE(os.lstat(self.path(rel)).st_mode)


class Dispatch(SiteCase):
    def test_table_covers_every_sub_command(self):
        listed = {cmd.split()[1] for cmd, _, _ in TABLE}
        self.assertEqual(sorted(listed), sorted(site_words()))

    def test_rights_are_tested_first(self):
        for name, text in ADVERTS.items():
            self.site.write("ftp-data/misc/ad/" + name, text + "\n")
        tester = self.login()
        guest = self.login("guest")
        for cmd, right, code in TABLE:
            with self.subTest(cmd=cmd):
                got = lines_of(response(guest, cmd))
                if right is None:
                    # no list at this level: the guest gets the same answer
                    self.assertEqual(int(got[0][:3]), code, got)
                elif right in ADVERTS:
                    self.assertEqual(got, ["200- " + ADVERTS[right], "200  "])
                else:
                    self.assertEqual(got, ["200 Permission denied."])
                got = lines_of(response(tester, cmd))
                self.assertEqual(int(got[0][:3]), code, got)
                if cmd == "SITE EMULATE guest":
                    tester.close()
                    tester = self.login()
        self.assertEqual(response(guest, "NOOP"), NOOP_REPLY)

    def test_no_argument_forms(self):
        for name in ("kill", "msg", "change"):  # site.msg is not shown: SITE MSG reads
            self.site.write("ftp-data/help/site." + name, "help of site %s\n" % name)
        f = self.login()
        cases = [
            ("SITE KILL", ["200- help of site kill", "200 Command successful."]),
            ("SITE MSG", ["200 You have no messages."]),  # without argument: the messages are read
            ("SITE CHANGE", ["200- help of site change", "200 Command successful."]),
            ("SITE PASSWD", ["200 Usage: SITE PASSWD <new password>"]),
            ("SITE CHPASS", ["200 Usage: SITE CHPASS <name> <password>"]),
            ("SITE RENUSER", ["200 Usage: SITE RENUSER <old name> <new name>"]),
            ("SITE SEEN", ["200 Please give a user name."]),
            ("SITE TAGLINE", ["200 Your tagline: first tag"]),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(lines_of(response(f, cmd)), want)

    def test_delip_takes_either_list(self):
        self.site.set_conf("max_users 40\n-delownip -guest\n")
        guest = self.login("guest")
        tester = self.login()
        self.assertEqual(response(guest, "SITE DELIP"), "200 Command successful.")
        self.assertEqual(response(tester, "SITE DELIP"), "200 Permission denied.")

    def test_no_sub_command_crashes(self):
        odd = "\x01\x7f\xe9%s%n%d!!\x1b[0m\x00tail"
        f = self.login()
        for word in site_words():
            for arg in ("", " " + "A" * 2000, " " + odd, " 9" * 40):
                with self.subTest(word=word, arg=arg[:12]):
                    f.sock.sendall(("SITE %s%s\r\nNOOP\r\n" % (word, arg)).encode("latin-1"))
                    # read replies up to the NOOP's; the session must still be there
                    for _ in range(200):
                        line = f.getline()
                        if line == NOOP_REPLY:
                            break
                    else:
                        self.fail("no NOOP reply after SITE %s" % word)
                    self.assertIsNone(f.proc.poll())
        self.assertNotIn("uid=0 mode", self.site.log("error.log"))


class Chmod(SiteCase):
    def setUp(self):
        super().setUp()
        # a file outside the home that the account even owns: only the home
        # rule keeps it out of reach
        self.site.write("outside/secret.txt", "secret\n", 0o600)
        os.chown(self.path("outside/secret.txt"), self.uid, 300)
        os.symlink("/outside/secret.txt", self.path("site/out-link"))
        os.symlink("/outside", self.path("site/out-dir"))
        os.symlink("file.txt", self.path("site/in-link"))
        self.site.write("site/root-owned.txt", "x\n", 0o600)
        os.makedirs(self.path("site/sub"))
        os.chown(self.path("site/sub"), self.uid, 300)
        os.chmod(self.path("site/sub"), 0o700)
        os.chmod(self.path("site"), 0o755)

    def test_mode_is_set_on_a_file_and_a_directory(self):
        f = self.login()
        self.assertEqual(response(f, "SITE CHMOD 755 file.txt"), "200 CHMOD command successful.")
        self.assertEqual(self.mode("site/file.txt"), 0o755)
        self.assertEqual(response(f, "SITE CHMOD 0750 /sub"), "200 CHMOD command successful.")
        self.assertEqual(self.mode("site/sub"), 0o750)
        self.assertEqual(response(f, "SITE CHMOD 0 file.txt"), "200 CHMOD command successful.")
        self.assertEqual(self.mode("site/file.txt"), 0)
        # a file without read permission for anyone can still be changed back
        self.assertEqual(response(f, "SITE CHMOD 640 file.txt"), "200 CHMOD command successful.")
        self.assertEqual(self.mode("site/file.txt"), 0o640)

    def test_nothing_outside_the_reach_changes(self):
        f = self.login()
        before = {rel: self.mode(rel) for rel in
                  ("site", "site/file.txt", "outside/secret.txt", "site/root-owned.txt", "site/out-link")}
        cases = [
            ("SITE CHMOD 789 file.txt", "501 Invalid mode, use octal 000 to 777."),
            ("SITE CHMOD 1777 file.txt", "501 Invalid mode, use octal 000 to 777."),
            ("SITE CHMOD 777 ..", "501 Path must lie inside your home directory."),
            ("SITE CHMOD 777 /", "501 Path must lie inside your home directory."),
            ("SITE CHMOD 777 ../../outside/secret.txt", None),
            ("SITE CHMOD 777 out-dir/secret.txt", "501 Path must lie inside your home directory."),
            ("SITE CHMOD 777 out-link", None),
            ("SITE CHMOD 777 in-link", None),
            ("SITE CHMOD 777 root-owned.txt", None),
            ("SITE CHMOD 777 nosuch", None),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                got = response(f, cmd)
                if want:
                    self.assertEqual(got, want)
                else:
                    self.assertRegex(got, r"^(550|501) ")
                after = {rel: self.mode(rel) for rel in before}
                self.assertEqual(after, before)


class Passwords(SiteCase):
    def test_passwd_changes_the_own_password(self):
        f = self.login()
        self.assertEqual(response(f, "SITE PASSWD n3wSecret"), "200 Password changed.")
        self.assertTrue(self.can_login("tester", "n3wSecret"))
        self.assertFalse(self.can_login("tester", "secret"))
        self.assertEqual(response(f, "SITE PASSWD " + "x" * 21), "200 Passwords have at most 20 characters.")
        self.assertTrue(self.can_login("tester", "n3wSecret"))

    def test_chpass_changes_another_password(self):
        f = self.login()
        self.assertEqual(response(f, "SITE CHPASS guest guestPass2"), "200 Password changed.")
        self.assertTrue(self.can_login("guest", "guestPass2"))
        self.assertFalse(self.can_login("guest", "secret"))
        self.assertTrue(response(f, "SITE CHPASS nosuch pw").startswith("200 Cannot load the userfile"))
        self.assertTrue(self.can_login("tester", "secret"))


class Replies(SiteCase):
    conf = ("welcome_msg /ftp-data/text/w1 *\nwelcome_msg /ftp-data/text/w2 -guest\n"
            "welcome_msg /ftp-data/text/w4 -tester\nwelcome_msg /ftp-data/text/nowhere *\n"
            "welcome_msg /ftp-data/text/w3\n"
            "alias inc /incoming\nalias Mp3 /music/mp3\ncdpath /site/a\ncdpath /site/b\n")

    def test_tagline(self):
        f = self.login()
        for bad in ("has %s in it", 'a "quote"', "bang!", "tab\there"):
            with self.subTest(tagline=bad):
                self.assertEqual(response(f, "SITE TAGLINE " + bad),
                                 "200 Tagline refused: no control characters, !, \" or %.")
                self.assertIn("TAGLINE first tag\n", self.site.userfile("tester"))
        self.assertEqual(response(f, "SITE TAGLINE Hello there"), "200 Tagline set to: Hello there")
        self.assertIn("TAGLINE Hello there\n", self.site.userfile("tester"))
        self.assertEqual(response(f, "SITE TAGLINE"), "200 Your tagline: Hello there")
        self.assertRegex(self.site.log("korvud.log"), r'TAGLINE: "tester" "testers" "Hello there"\n')
        long = "T" * 70
        self.assertEqual(response(f, "SITE TAGLINE " + long), "200 Tagline set to: " + "T" * 63)

    def test_idle(self):
        f = self.login()
        m = re.fullmatch(r"200 Idle time-out is (\d+) seconds \(maximum (\d+)\)\.", response(f, "SITE IDLE"))
        self.assertIsNotNone(m)
        top = int(m.group(2))
        cases = [
            ("SITE IDLE 0", "501 Idle time-out must be 1 to %d seconds." % top),
            ("SITE IDLE %d" % (top + 1), "501 Idle time-out must be 1 to %d seconds." % top),
            ("SITE IDLE 99999999999999999999999", "501 Idle time-out must be 1 to %d seconds." % top),
            ("SITE IDLE 60", "200 Idle time-out set to 60 seconds."),
            ("SITE IDLE", "200 Idle time-out is 60 seconds (maximum %d)." % top),
            ("SITE IDLE %d" % top, "200 Idle time-out set to %d seconds." % top),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(response(f, cmd), want)

    def test_color(self):
        f = self.login()
        cases = [
            ("SITE COLOR", "200 Colour mode on.", True),
            ("SITE COLOR", "200 Colour mode off.", False),
            ("SITE COLOR on", "200 Colour mode on.", True),
            ("SITE COLOR show", "200 Colour mode on.", True),
            ("SITE COLOR ON", "200 Colour mode on.", True),
            ("SITE COLOR off", "200 Colour mode off.", False),
            ("SITE COLOR off", "200 Colour mode off.", False),
        ]
        for cmd, want, flag in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(response(f, cmd), want)
                flags = re.search(r"^FLAGS ?(.*)$", self.site.userfile("tester"), re.M).group(1)
                self.assertEqual("5" in flags, flag)

    def test_time_vers_stat(self):
        f = self.login()
        lines = lines_of(response(f, "SITE TIME"))
        self.assertEqual(len(lines), 7)
        self.assertEqual(lines[0], lines[5])
        self.assertTrue(lines[1].startswith("200- Site time:"))
        self.assertNotIn("  ", lines[1][len("200- Site time:"):].strip())
        self.assertRegex(lines[3], r"^200- Time online: .* \(\d+ seconds\)$")
        self.assertTrue(lines[4].startswith("200- Week ends in:"))
        self.assertEqual(lines[6], "200 Command successful.")
        banner = re.search(r"\((.*)\) ready\.", f.welcome).group(1)
        self.assertEqual(response(f, "SITE VERS"), "200 " + banner)
        self.assertRegex(response(f, "SITE STAT"), r"^226 ")
        self.site.set_conf("max_users 40\n-stat !*\n")
        self.assertEqual(response(self.login(), "SITE STAT"), "226 Transfer complete.")

    def test_welcome_shows_every_matching_file(self):
        self.site.write("ftp-data/text/w1", "first welcome\n")
        self.site.write("ftp-data/text/w2", "second welcome\n")
        self.site.write("ftp-data/text/w3", "never shown\n")
        self.site.write("ftp-data/text/w4", "fourth welcome\n")
        f = self.login()
        self.assertEqual(lines_of(response(f, "SITE WELCOME")),
                         ["200- first welcome", "200- fourth welcome", "200- Welcome message not found.",
                          "200 Command successful."])

    def test_alias_and_cdpath(self):
        f = self.login()
        self.assertEqual(lines_of(response(f, "SITE ALIAS")),
                         ["214- Aliases:", "   inc      /incoming", "   Mp3      /music/mp3", "214 "])
        self.assertEqual(response(f, "SITE ALIAS Mp3"), "214 Mp3 is an alias for /music/mp3.")
        self.assertEqual(response(f, "SITE ALIAS mp3"), "502 No alias mp3.")
        self.assertEqual(lines_of(response(f, "SITE CDPATH")),
                         ["214- Directories searched by CWD:", "  /site/a", "  /site/b", "214 "])

    def test_help(self):
        f = self.login()
        table = lines_of(response(f, "SITE HELP"))
        self.assertTrue(table[0].startswith("214-"))
        names = re.findall(r"[A-Z]+", " ".join(table[1:-2]))
        self.assertEqual(sorted(names), sorted(site_words()))
        self.assertEqual(response(f, "SITE HELP tagline"),
                         "214 Syntax: SITE TAGLINE [ <sp> tagline ]: View/set tagline")
        self.site.write("ftp-data/help/site.help", "the site's own help\n")
        self.assertEqual(lines_of(response(f, "SITE HELP")), ["200- the site's own help", "200 End of help."])


class Emulate(SiteCase):
    def test_emulation_takes_the_other_rights(self):
        self.site.write("ftp-data/users/x.lock", "1\n")
        f = self.login()
        for name in ("../users/guest", "x.lock", "nosuch", ".", ".."):
            with self.subTest(name=name):
                self.assertEqual(response(f, "SITE EMULATE " + name), "200 Cannot load the userfile of %s." % name)
        self.assertEqual(self.site.log("sysop.log"), "")
        self.assertTrue(response(f, "SITE VERS").startswith("200 "))
        self.assertEqual(response(f, "SITE EMULATE guest"), "200 You are now guest.")
        self.assertIn("User 'tester' is now emulating 'guest'", self.site.log("sysop.log"))
        self.assertEqual(response(f, "SITE VERS"), "200 Permission denied.")

    def test_refused_without_the_right(self):
        self.site.write("ftp-data/misc/ad/emulate", "an advert\n")
        g = self.login("guest")
        self.assertEqual(response(g, "SITE EMULATE tester"), "200 Permission denied.")
        self.assertEqual(response(g, "SITE VERS"), "200 Permission denied.")
        self.assertEqual(self.site.log("sysop.log"), "")


if __name__ == "__main__":
    unittest.main()
