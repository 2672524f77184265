"""Paths and the working directory through a real session: client paths
resolved inside the home (SIZE shows which file a path names), CWD with its
fallbacks and refusals, CDUP and PWD."""

import ftplib
import os
import unittest

from kvbrowse import browse_site, login


class PathResolution(unittest.TestCase):
    def setUp(self):
        self.site = browse_site()
        self.addCleanup(self.site.close)
        self.ftp = login(self.site)
        self.ftp.sendcmd("TYPE I")

    def size(self, path):
        try:
            return int(self.ftp.sendcmd("SIZE " + path).split()[1])
        except ftplib.error_perm as e:
            return str(e)[:3]

    def test_paths_name_files_inside_the_home(self):
        # /b.txt of the root holds 7 bytes, the home's b.txt 100
        cases = [
            ("/b.txt", 100), ("b.txt", 100), ("///b.txt", 100),
            ("/../b.txt", 100), ("../../../b.txt", 100), ("/./incoming/../b.txt", 100),
            ("incoming/./../../b.txt", 100),
            ("/today/f.bin", 33),            # absolute link, read inside the root
            ("/incoming/cur/f.bin", 33),     # relative link
            ("/loopa", "550"),               # link loop fails like a missing file
        ]
        for path, want in cases:
            self.assertEqual(self.size(path), want, path)
        self.ftp.cwd("incoming")
        self.assertEqual(self.size("../../b.txt"), 100)
        self.assertEqual(self.size("cur/f.bin"), 33)
        # longer than a path may be once joined: refused, never cut to another name
        self.assertEqual(self.size("x" * 1010), "550")

    def test_home_at_the_root(self):
        self.site.add_user("rooted", uid=2100, home="/")
        f = login(self.site, "rooted")
        f.sendcmd("TYPE I")
        self.assertEqual(f.sendcmd("SIZE /b.txt").split()[1], "7")
        self.assertEqual(f.sendcmd("SIZE /../../b.txt").split()[1], "7")
        self.assertEqual(f.sendcmd("SIZE site/b.txt").split()[1], "100")
        self.assertEqual(f.pwd(), "/")
        f.cwd("site/incoming")
        self.assertEqual(f.pwd(), "/site/incoming")


class WorkingDirectory(unittest.TestCase):
    def setUp(self):
        self.site = browse_site(
            "alias arc archive/0101\nalias out ../other\n"
            "cdpath archive\ncdpath ..\nshow_diz file_id.diz\n")
        self.addCleanup(self.site.close)
        self.ftp = login(self.site)

    def cwd(self, arg):
        self.ftp.cwd("/")
        try:
            reply = self.ftp.sendcmd("CWD " + arg)
        except ftplib.error_perm as e:
            reply = str(e)
        return reply, self.ftp.pwd()

    def test_cwd_table(self):
        cases = [
            # argument, reply code, directory afterwards, text in the reply
            ("incoming", "250", "/incoming", "CWD command successful."),
            ("/incoming/", "250", "/incoming", ""),
            ("..", "250", "/", ""),                         # CDUP at the home stays there
            ("arc", "250", "/archive/0101", ""),            # alias
            ("ARC", "250", "/archive/0101", ""),            # alias names ignore case
            ("arc/x", "550", "/", "arc/x: no such directory."),  # an alias is the whole argument
            ("out", "550", "/", "out: no such directory."),      # alias leading out of the home
            ("0101", "250", "/archive/0101", ""),           # cdpath archive
            ("other", "550", "/", "other: no such directory."),  # cdpath .. would leave the home
            ("../../other", "550", "/", ""),
            ("INCOMING", "250", "/incoming", "Entered incoming."),  # case-insensitive match
            ("incom*", "250", "/incoming", "Entered incoming."),
            ("missing", "550", "/", "missing: no such directory."),
            ("private", "550", "/", "private: no such directory."),        # privpath
            ("private/inner", "550", "/", "private/inner: no such directory."),
            ("priv", "550", "/", ""),                       # no loose spelling into a private path
            ("today", "250", "/archive/0101", ""),          # link followed
            ("escape", "550", "/", "escape: no such directory."),  # link out of the home
            ("b.txt", "550", "/", "b.txt: Not a directory."),
            ("we!rd", "250", "/we!rd", ""),
        ]
        for arg, code, where, text in cases:
            reply, pwd = self.cwd(arg)
            self.assertEqual(reply[:3], code, (arg, reply))
            self.assertEqual(pwd, where, arg)
            self.assertIn(text, reply, arg)

    def test_description_file_on_entry(self):
        self.site.write("site/incoming/Release.One/file_id.diz", "\rRelease One\r\n[ 01/10 ]\n")
        reply = self.ftp.sendcmd("CWD incoming/Release.One")
        self.assertEqual(reply.split("\n"), ["250-  Release One", "250- [ 01/10 ]", "250 CWD command successful."])

    def test_over_long_path_is_refused(self):
        self.ftp.cwd("/incoming")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 a+: File name"):  # the reply line is cut
            self.ftp.cwd("a" * 1010)
        self.assertEqual(self.ftp.pwd(), "/incoming")

    def test_cdup_and_pwd(self):
        self.ftp.cwd("incoming/Release.One")
        self.assertEqual(self.ftp.pwd(), "/incoming/Release.One")
        self.assertTrue(self.ftp.sendcmd("CDUP").startswith("250"))
        self.assertEqual(self.ftp.pwd(), "/incoming")
        self.ftp.cwd("/we!rd")
        # raw: the "!" is no colour code, the quoting is the message's
        self.assertEqual(self.ftp.sendcmd("PWD"), '257 "/we!rd" is the current directory.')
        self.ftp.sendcmd("CDUP")
        self.assertEqual(self.ftp.sendcmd("PWD"), '257 "/" is the current directory.')


if __name__ == "__main__":
    unittest.main()
