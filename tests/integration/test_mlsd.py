"""Machine-readable listings: MLSD and MLST facts (type, size, modify in UTC
to the second, perm, unique, UNIX.mode, UNIX.owner/group with the site's
names), the visibility rules they share with LIST, OPTS MLST, FEAT and
OPTS UTF8; LIST, NLST and STAT unchanged beside them."""

import ftplib
import os
import time
import unittest

from kvbrowse import DAY, browse_site, listing, login

FACTS = "type*;size*;modify*;perm*;unique*;UNIX.mode*;UNIX.owner*;UNIX.group*;"


def utc(path):
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(os.lstat(path).st_mtime))


class MlsdFileRights(unittest.TestCase):
    """perm tells what the file commands would allow: d, f and m."""

    def test_delete_rename_and_makedir_rights(self):
        site = browse_site("download * *\nupload /site/incoming/* *\ndelete /site/incoming/Release.One/* *\n"
                           "rename /site/incoming/* *\nmakedir /site/incoming/* *\n")
        self.addCleanup(site.close)
        f = login(site)
        self.addCleanup(f.close)
        got = dict(f.mlsd("incoming"))
        # a file's rules test its directory, as DELE and RNFR do
        self.assertEqual(got["a.zip"]["perm"], "rf")
        self.assertEqual(got["Release.One"]["perm"], "elcmdf")
        self.assertEqual(dict(f.mlsd())["archive"]["perm"], "el")


class Mlsd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = browse_site("hidden_files /site/incoming *.nfo\ndownload * *\nupload /site/incoming/* *\n"
                               "resume /site/incoming/* *\nnoretrieve c.rar\n")
        cls.site.write("site/incoming/.message", "hi")
        cls.site.write("site/incoming/semi;colon name", "x")

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.f = login(self.site)
        self.addCleanup(self.f.close)

    def test_entries_and_their_facts(self):
        got = dict(self.f.mlsd("incoming"))
        # hidden_files hides notes.nfo; dot files are not hidden by any rule; no "." or ".."
        self.assertEqual(sorted(got), [".hidden", ".message", "Release.One", "a.zip", "b.zip", "c.rar", "cur",
                                       "semi;colon name"])
        home = self.site.home
        st = os.stat(os.path.join(home, "incoming/a.zip"))
        self.assertEqual(got["a.zip"], {
            "type": "file", "size": "10", "modify": utc(os.path.join(home, "incoming/a.zip")), "perm": "ra",
            "unique": "%xg%x" % (st.st_dev, st.st_ino), "unix.mode": "0644", "unix.owner": "alice",
            "unix.group": "testers"})
        self.assertEqual(got["c.rar"]["perm"], "a")            # noretrieve: no r
        self.assertEqual(got["Release.One"]["type"], "dir")
        self.assertEqual(got["Release.One"]["perm"], "elc")    # uploads allowed inside
        self.assertNotIn("size", got["Release.One"])
        self.assertEqual(got["cur"]["type"], "dir")            # a link inside the home: what it leads to
        target = os.stat(os.path.join(home, "archive/0101"))
        self.assertEqual(got["cur"]["unique"], "%xg%x" % (target.st_dev, target.st_ino))

    def test_home_listing_keeps_the_rules(self):
        got = dict(self.f.mlsd())
        self.assertNotIn("private", got)                       # privpath for siteops only
        self.assertEqual(got["escape"]["type"], "OS.unix=slink")   # leads outside the home
        self.assertEqual(got["loopa"]["type"], "OS.unix=slink")
        self.assertEqual(got["today"]["type"], "dir")
        self.assertEqual(got["archive"]["perm"], "el")
        self.assertEqual(got["old.txt"]["modify"], utc(os.path.join(self.site.home, "old.txt")))
        self.assertEqual(got["bob.dat"]["unix.owner"], "bob")
        self.assertEqual(got["bob.dat"]["unix.group"], "crew")
        self.assertEqual(dict(self.f.mlsd("/archive/0101")), dict(self.f.mlsd("today")))

    def test_refusals(self):
        cases = [("MLSD nosuch", "550 nosuch: No such file or directory."),
                 ("MLSD private", "550 private: No such file or directory."),
                 ("MLSD incoming/notes.nfo", "550 incoming/notes.nfo: No such file or directory."),
                 ("MLSD escape", "550 escape: No such file or directory."),
                 ("MLSD b.txt", "501 b.txt: Not a directory."),
                 ("MLST nosuch", "550 nosuch: No such file or directory."),
                 ("MLST private/inner", "550 private/inner: No such file or directory.")]
        for cmd, reply in cases:
            with self.subTest(cmd=cmd):
                with self.assertRaises(ftplib.error_perm) as e:
                    self.f.sendcmd(cmd)
                self.assertEqual(str(e.exception), reply)
        self.assertEqual(self.f.sendcmd("NOOP")[:3], "200")

    def test_mlst_and_opts_mlst(self):
        self.f.putcmd("MLST b.txt")
        lines = [self.f.getline() for _ in range(3)]
        st = os.stat(os.path.join(self.site.home, "b.txt"))
        self.assertEqual(lines, ["250-Listing b.txt",
                                 " type=file;size=100;modify=%s;perm=r;unique=%xg%x;UNIX.mode=0644;UNIX.owner=alice;"
                                 "UNIX.group=testers; /b.txt" % (utc(os.path.join(self.site.home, "b.txt")),
                                                                st.st_dev, st.st_ino),
                                 "250 End"])
        self.assertEqual(self.f.sendcmd("OPTS MLST Type;size;nonsense;"), "200 MLST OPTS type;size;")
        self.assertIn(" MLST type*;size*;modify;perm;unique;UNIX.mode;UNIX.owner;UNIX.group;",
                      self.f.sendcmd("FEAT").split("\n"))
        self.assertEqual(dict(self.f.mlsd("incoming"))["a.zip"], {"type": "file", "size": "10"})
        self.f.putcmd("MLST")
        self.assertEqual([self.f.getline() for _ in range(3)], ["250-Listing /", " type=dir; /", "250 End"])
        self.assertEqual(self.f.sendcmd("OPTS MLST"), "200 MLST OPTS ")
        self.assertEqual(self.f.sendcmd("OPTS MLST " + FACTS.replace("*", "")), "200 MLST OPTS " + FACTS.replace("*", ""))

    def test_opts(self):
        self.assertEqual(self.f.sendcmd("OPTS UTF8 ON"), "200 UTF8 set to on")
        for cmd, reply in [("OPTS UTF8 OFF", "504 UTF8 cannot be turned off: names are sent as they are stored."),
                           ("OPTS MODE Z", "501 OPTS MODE not understood.")]:
            with self.subTest(cmd=cmd):
                with self.assertRaises(ftplib.error_perm) as e:
                    self.f.sendcmd(cmd)
                self.assertEqual(str(e.exception), reply)

    def test_list_nlst_stat_unchanged(self):
        # the other listings keep their own forms beside MLSD
        names = listing(self.f, "NLST incoming")
        self.assertEqual(sorted(names), ["incoming/.hidden", "incoming/.message", "incoming/Release.One", "incoming/a.zip",
                                         "incoming/b.zip", "incoming/c.rar", "incoming/cur", "incoming/semi;colon name"])
        # in the directory's own order
        order = [n for n in os.listdir(os.path.join(self.site.root, "site", "incoming")) if not n.endswith(".nfo")]
        self.assertEqual(names, ["incoming/" + n for n in order])
        long = listing(self.f, "LIST incoming")
        self.assertTrue(long[0].startswith("total "), long)
        self.assertFalse(any(".message" in l for l in long))
        stat = self.f.sendcmd("STAT incoming")
        self.assertTrue(stat.startswith("213- status of incoming:"), stat)
        self.assertIn(" a.zip", stat)
        self.assertNotIn("type=", stat)

    def test_needs_a_login(self):
        f = self.site.ftp()
        self.addCleanup(f.close)
        for cmd in ("MLSD", "MLST b.txt"):
            with self.assertRaises(ftplib.error_perm) as e:
                f.sendcmd(cmd)
            self.assertTrue(str(e.exception).startswith("530"), cmd)
        self.assertEqual(f.sendcmd("OPTS UTF8 ON")[:3], "200")   # OPTS before login


if __name__ == "__main__":
    unittest.main()
