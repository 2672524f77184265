"""SITE WIPE through a real client: a file, a link, a directory with and
without -r, the dirlog records it keeps in step, the event line, and a tree
holding a link whose target lies outside it."""

import os
import struct
import time
import unittest

from kvharness import Site

RECORD = struct.Struct("=HHiHHHHQ255s9s")  # the dirlog record, 288 bytes
assert RECORD.size == 288


def response(f, cmd):
    f.putcmd(cmd)
    return f.getmultiline()


def record(dirname, files=0, size=0, status=0):
    return RECORD.pack(status, 0, int(time.time()), 2000, 300, files, 0, size, dirname.encode(), b"")


class WipeCase(unittest.TestCase):
    def setUp(self):
        self.site = Site("-wipe -op\ndelete /site/* *\ndirlog /site/* *\n")
        self.addCleanup(self.site.close)
        s = self.site
        self.uid = s.add_user("op", flags="1")
        s.add_user("plain")
        self.site_dir = os.path.join(s.root, "site")
        for rel, text in (("rel/a.nfo", "x" * 100), ("rel/sub/b.bin", "y" * 50), ("rel/sub/deep/c.bin", "z" * 7),
                          ("keep/target.txt", "stays")):
            s.write("site/" + rel, text)
        os.symlink("/site/keep/target.txt", os.path.join(self.site_dir, "rel/sub/link"))
        os.symlink("../keep", os.path.join(self.site_dir, "rel/dirlink"))
        for dirpath, dirnames, filenames in os.walk(self.site_dir):
            os.lchown(dirpath, self.uid, 300)
            for n in dirnames + filenames:
                os.lchown(os.path.join(dirpath, n), self.uid, 300)
        with open(os.path.join(s.data, "logs", "dirlog"), "wb") as f:
            for d, files, size in (("/site/rel", 2, 150), ("/site/rel/sub", 2, 57), ("/site/rel/sub/deep", 1, 7),
                                   ("/site/keep", 1, 5)):
                f.write(record(d, files, size))

    def login(self, user="op"):
        f = self.site.ftp(["-l"])
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def dirlog(self):
        with open(os.path.join(self.site.data, "logs", "dirlog"), "rb") as f:
            raw = f.read()
        out = {}
        for i in range(0, len(raw), RECORD.size):
            v = RECORD.unpack(raw[i:i + RECORD.size])
            out[v[8].split(b"\0")[0].decode()] = (v[0], v[5], v[7])  # status, files, bytes
        return out

    def exists(self, rel):
        return os.path.lexists(os.path.join(self.site_dir, rel))


class Wipe(WipeCase):
    def test_recursive_wipe_keeps_the_link_targets(self):
        f = self.login()
        got = response(f, "SITE WIPE -r rel")
        self.assertTrue(got.endswith("200 Directory wiped."), got)
        self.assertEqual(got.count("200- Subdirectory wiped."), 2, got)
        self.assertFalse(self.exists("rel"))
        with open(os.path.join(self.site_dir, "keep/target.txt")) as t:
            self.assertEqual(t.read(), "stays")
        log = self.dirlog()
        for d in ("/site/rel", "/site/rel/sub", "/site/rel/sub/deep"):
            self.assertEqual(log[d][0], 3, d)
        self.assertEqual(log["/site/keep"], (0, 1, 5))
        self.assertRegex(self.site.log("korvud.log"), r'WIPE-r: "/site/rel" "op" "testers" "[^"]*"\n')

    def test_single_entries(self):
        f = self.login()
        cases = [
            # command, reply, what is gone, what stays
            ("SITE WIPE rel/a.nfo", "200 rel/a.nfo wiped.", ["rel/a.nfo"], ["rel/sub"]),
            ("SITE WIPE rel/dirlink", "200 rel/dirlink wiped.", ["rel/dirlink"], ["keep/target.txt"]),
            ("SITE WIPE rel", "200 It holds subdirectories, use SITE WIPE -r.", [], ["rel/sub/b.bin"]),
            ("SITE WIPE rel/sub/deep", "200 Directory wiped.", ["rel/sub/deep"], ["rel/sub/b.bin"]),
            ("SITE WIPE rel/missing", "200 No such file or directory.", [], []),
            ("SITE WIPE -r ", "200 No such file or directory.", [], ["rel"]),
        ]
        for cmd, last, gone, stays in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(response(f, cmd), last)
                for rel in gone:
                    self.assertFalse(self.exists(rel), rel)
                for rel in stays:
                    self.assertTrue(self.exists(rel), rel)
        log = self.dirlog()
        # the removed file left the records of its directory and every parent
        self.assertEqual(log["/site/rel"], (0, 0, 43))
        self.assertEqual(log["/site/rel/sub"], (0, 1, 50))
        self.assertEqual(log["/site/rel/sub/deep"][0], 3)

    def test_refused(self):
        self.site.set_conf("max_users 40\n-wipe -op -plain\ndelete /site/keep/* !-plain *\n")
        f = self.login("plain")
        self.assertEqual(response(f, "SITE WIPE ../keep/target.txt"), "200 Permission denied.")
        self.assertEqual(response(f, "SITE WIPE rel/a.nfo"), "200 Permission denied.")
        self.assertTrue(self.exists("keep/target.txt"))
        self.assertTrue(self.exists("rel/a.nfo"))
        self.assertEqual(response(self.login("op"), "SITE WIPE /"), "200 Permission denied.")

    def test_the_root_stays(self):
        self.site.add_user("rootop", flags="1", home="/")
        self.site.set_conf("-wipe -rootop\ndelete /* *\n")
        self.assertEqual(response(self.login("rootop"), "SITE WIPE -r /"), "200 The root cannot be wiped.")
        self.assertTrue(self.exists("rel/a.nfo"))


if __name__ == "__main__":
    unittest.main()
