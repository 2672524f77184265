"""Confinement: whatever ".." or "." stands around a link the site operator
made in a home, no command reads, sizes, dates, lists or enters what lies
outside the home, and no download count changes outside it; links that stay
inside keep working.

The home /site/u holds:
  top.txt, sub/inside.txt, sub/l_back -> .. (back to the home),
  l_in -> sub (inside), and links out of the home:
  l_root -> /, l_dotdot -> .., l_up2 -> ../.., l_sibling -> /site/other
  (another user's home), l_data -> /ftp-data, l_secret -> /secret.bin.
Outside it every directory holds a *_MARK file, so that a listing that
escaped shows one."""

import ftplib
import io
import os
import time
import unittest

from kvharness import Site, wait_exit

OUTSIDE_GID = 500
Y1999 = time.mktime((1999, 6, 1, 12, 0, 0, 0, 0, -1))
SECRET = b"S" * 4242

# Paths that name a file outside the home: RETR, SIZE and MDTM refuse them.
FILES = [
    # the link itself, with "." and ".." around it
    "l_secret", "../l_secret", "/./l_secret", "sub/../../l_secret", "l_in/../l_secret",
    # through the root
    "l_root/secret.bin", "../l_root/ROOT_MARK", "/../l_root/ftp-data/DATA_MARK",
    # through ".." and "../.." links, once and twice
    "l_dotdot/SITE_MARK", "../l_dotdot/SITE_MARK", "l_dotdot/../ROOT_MARK", "l_up2/ROOT_MARK",
    "l_in/../l_dotdot/SITE_MARK", "l_dotdot/l_dotdot/SITE_MARK", "sub/l_back/l_dotdot/SITE_MARK",
    # another home, the data directory
    "l_sibling/SIBLING_MARK", "/../l_sibling/SIBLING_MARK", "l_dotdot/other/SIBLING_MARK",
    "l_data/DATA_MARK", "l_data/users/alice",
]

# Directories outside the home: CWD refuses them, LIST, NLST and STAT show
# the home in their place (as for any path outside the home).
DIRS = [
    "l_root", "../l_root", "l_root/ftp-data", "l_root/site/other", "sub/../l_root",
    "l_dotdot", "../l_dotdot", "l_dotdot/l_dotdot", "l_dotdot/other", "l_up2", "l_up2/",
    "l_sibling", "/../l_sibling", "l_data", "l_data/users", "l_in/../l_up2", "sub/l_back/l_dotdot",
]

# Patterns whose expansion would walk out of the home through a link.
GLOBS = [
    "*/*", "../*/*", "/../*/*", "l_*/*", "*/*/*", "l_root/*", "../l_*/*", "l_dotdot/*/*",
    "{l_root,l_data}/*", "l_*/../*", "sub/l_back/l_*/*", "l_root/ftp-data/*",
]

# Option words that recurse or follow links, over the home and over links.
OPTIONS = ["-laRL", "-RL", "-laL", "-laRL .", "-laRL ..", "-laRL l_root", "-laL l_*", "-RL sub/l_back"]


class Confinement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        site = cls.site = Site("download * *\n-stat *\nfile_dl_count 1\n")
        uid = site.add_user("alice", lines="CREDITS 10000000 \n", home="/site/u")
        site.add_user("bob", uid=uid + 1, home="/site/other")
        home = os.path.join(site.root, "site/u")
        os.makedirs(os.path.join(home, "sub"))
        for rel, text in (("site/u/top.txt", "top\n"), ("site/u/sub/inside.txt", "inside\n")):
            os.chown(site.write(rel, text), uid, OUTSIDE_GID)
        links = {"l_root": "/", "l_dotdot": "..", "l_up2": "../..", "l_sibling": "/site/other",
                 "l_data": "/ftp-data", "l_secret": "/secret.bin", "l_in": "sub", "sub/l_back": ".."}
        for name, target in links.items():
            os.symlink(target, os.path.join(home, name))
        cls.outside = []
        for rel, data in (("secret.bin", SECRET), ("ROOT_MARK", b"root\n"), ("site/SITE_MARK", b"site\n"),
                          ("site/other/SIBLING_MARK", b"bob\n"), ("ftp-data/DATA_MARK", b"data\n")):
            path = site.write(rel, data)
            os.chmod(path, 0o644)
            os.chown(path, 0, OUTSIDE_GID)
            os.utime(path, (Y1999, Y1999))
            cls.outside.append(path)
        cls.before = {p: os.stat(p) for p in cls.outside}

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.ftp = self.site.ftp()
        self.ftp.login("alice", "secret")
        self.addCleanup(self.end, self.ftp)

    def end(self, f):
        # the site admits one session at a time: the next test's session is
        # refused while this one is still on its way out
        f.close()
        wait_exit(f.proc)

    def reply(self, cmd):
        try:
            return self.ftp.sendcmd(cmd)
        except ftplib.Error as e:
            return str(e)

    def retr(self, path):
        buf = io.BytesIO()
        try:
            self.ftp.retrbinary("RETR " + path, buf.write)
            return buf.getvalue()
        except ftplib.Error as e:
            return str(e)

    def listing(self, cmd):
        lines = []
        try:
            self.ftp.retrlines(cmd, lines.append)
        except ftplib.Error as e:
            return str(e)
        return "\n".join(lines)

    def assert_unseen(self, text, what):
        self.assertNotIn("_MARK", text, what)
        self.assertNotIn("4242", text, what)

    def test_outside_files_are_never_read_sized_or_dated(self):
        for type_cmd in ("TYPE I", "TYPE A"):
            self.ftp.voidcmd(type_cmd)
            for path in FILES:
                with self.subTest(type=type_cmd, path=path):
                    self.assertTrue(self.reply("SIZE " + path).startswith("553 "), path)
                    mdtm = self.reply("MDTM " + path)
                    self.assertTrue(mdtm.startswith("553 "), mdtm)
                    self.assertEqual(self.retr(path), "553 %s: permission denied." % path)
        # nothing outside was changed by the refused downloads
        for p in self.outside:
            st = os.stat(p)
            self.assertEqual((st.st_gid, st.st_uid, st.st_mode, st.st_size),
                             (self.before[p].st_gid, self.before[p].st_uid, self.before[p].st_mode,
                              self.before[p].st_size), p)

    def test_outside_directories_are_never_entered_or_listed(self):
        for path in DIRS:
            with self.subTest(path=path):
                self.ftp.cwd("/")
                self.assertTrue(self.reply("CWD " + path).startswith("550 "), path)
                self.assertEqual(self.ftp.pwd(), "/")
                for cmd in ("LIST ", "NLST ", "LIST -la ", "NLST -R "):
                    self.assert_unseen(self.listing(cmd + path), cmd + path)
                self.assert_unseen(self.reply("STAT " + path), "STAT " + path)
        # CDUP from a directory reached through the inside link stays in the home
        self.ftp.cwd("/l_in")
        for _ in range(3):
            self.ftp.sendcmd("CDUP")
        self.assertEqual(self.ftp.pwd(), "/")

    def test_globs_and_recursive_listings_stay_in_the_home(self):
        for pattern in GLOBS:
            with self.subTest(pattern=pattern):
                for cmd in ("NLST ", "LIST "):
                    self.assert_unseen(self.listing(cmd + pattern), cmd + pattern)
                self.assert_unseen(self.reply("STAT " + pattern), "STAT " + pattern)
        for words in OPTIONS:
            with self.subTest(options=words):
                self.assert_unseen(self.listing("LIST " + words), "LIST " + words)
                self.assert_unseen(self.reply("STAT " + words), "STAT " + words)

    def test_links_inside_the_home_keep_working(self):
        self.ftp.voidcmd("TYPE I")
        for path in ("l_in/inside.txt", "/l_in/../sub/inside.txt", "sub/l_back/sub/inside.txt",
                     "sub/l_back/l_in/inside.txt", "../../sub/inside.txt"):
            with self.subTest(path=path):
                self.assertEqual(self.retr(path), b"inside\n")
                self.assertEqual(self.reply("SIZE " + path), "213 7")
                self.assertTrue(self.reply("MDTM " + path).startswith("213 20"), path)
        self.assertEqual(self.reply("SIZE sub/l_back/top.txt"), "213 4")
        # -L shows the inside link as the directory it leads to, the links
        # out of the home as links
        long = {line.split()[-1] if " -> " not in line else line.split()[-3]: line
                for line in self.listing("LIST -laL").splitlines() if line[:1] in "dl-"}
        self.assertTrue(long["l_in"].startswith("d"), long["l_in"])
        for name in ("l_root", "l_dotdot", "l_up2", "l_sibling", "l_data", "l_secret"):
            self.assertTrue(long[name].startswith("l"), long[name])
        # a matched directory shows its files: l_back leads back to the home
        self.assertEqual(self.listing("NLST l_in/*").splitlines(), ["l_in/inside.txt", "l_in/l_back/top.txt"])
        self.assertIn("inside.txt", self.listing("LIST -laRL"))
        self.ftp.cwd("l_in")
        self.assertEqual(self.ftp.pwd(), "/sub")
        self.ftp.cwd("l_back")
        self.assertEqual(self.ftp.pwd(), "/")


if __name__ == "__main__":
    unittest.main()
