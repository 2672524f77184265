"""Nukes through a real client: SITE NUKE and UNNUKE of a release with two
uploaders (new name, marker, modes, credits, upload and nuke statistics,
the nukelog decoded here with struct, the dirlog status and the korvud.log
line), an empty nuke, a second release of the same name, the refusals, and
the SITE NUKES / UNNUKES listings."""

import datetime
import ftplib
import os
import re
import stat
import struct
import subprocess
import time
import unittest

from kvharness import SOURCE, Site

# The nukelog record as the header lays it out (native byte order).
NUKELOG_SIZE = 376
NUKELOG_FIELDS = (
    ("status", 0, "H"),
    ("reserved1", 2, "H"),
    ("time", 4, "i"),
    ("nuker", 8, "12s"),
    ("unnuker", 20, "12s"),
    ("nukee", 32, "12s"),
    ("multiplier", 44, "H"),
    ("reserved2", 46, "H"),
    ("size", 48, "f"),
    ("reason", 52, "60s"),
    ("directory", 112, "255s"),
    ("reserved3", 367, "9s"),
)
NUKELOG_FORMAT = "=" + "".join(f for _, _, f in NUKELOG_FIELDS)

DIRLOG_FORMAT = "=HHiHHHHQ255s9s"   # status, -, uptime, uploader, group, files, -, bytes, dirname, -

CTIME = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ \d]\d \d\d:\d\d:\d\d \d{4} "

KIB = 1024
LONG = "d" * 200 + "/" + "e" * 100
MIB = 1024 * 1024


def check_nukelog_layout():
    at = 0
    for name, offset, fmt in NUKELOG_FIELDS:
        assert offset == at, "%s at %d, expected %d" % (name, offset, at)
        at += struct.calcsize("=" + fmt)
    assert at == NUKELOG_SIZE == struct.calcsize(NUKELOG_FORMAT)
    with open(os.path.join(SOURCE, "src", "sitedb", "nukelog.h")) as f:
        text = f.read()
    assert re.search(r"NUKELOG_RECORD_SIZE\s*=\s*%d\b" % NUKELOG_SIZE, text)
    placed = {n: int(o) for n, o in re.findall(r"offsetof\(nukelog_record,\s*(\w+)\)\s*==\s*(\d+)", text)}
    assert placed == {n: o for n, o, _ in NUKELOG_FIELDS}, placed


def text_of(field):
    return field.split(b"\0", 1)[0].decode("latin-1")


def userfile_values(text):
    """{keyword: [numbers]} of the numeric lines of a userfile."""
    out = {}
    for line in text.splitlines():
        words = line.split()
        if words and words[0] in ("CREDITS", "ALLUP", "DAYUP", "WKUP", "MONTHUP", "NUKE"):
            out[words[0]] = [int(w) for w in words[1:]]
    return out


class Nuke(unittest.TestCase):
    STYLE = "nukedir_style NUKED-%N 2 50000\n"
    CONF = ("-nuke -admin\n-unnuke -admin\n-dirs *\nnuke /site/Keep* !*\nnuke /site/* *\nempty_nuke 500\n"
            "multiplier_max 10\nsite_cmd RECENT TEXT /ftp-data/text/recent.txt\ncustom-recent *\n")
    # 10 files, 5000 KiB, 1000 s (100 s a file) all time; 3 files, 900 KiB, 300 s today,
    # this week and this month
    STATS = "ALLUP 10 5000 1000\nDAYUP 3 900 300\nWKUP 3 900 300\nMONTHUP 3 900 300\n"

    @classmethod
    def setUpClass(cls):
        check_nukelog_layout()

    def setUp(self):
        self.site = Site(self.CONF + self.STYLE)
        self.addCleanup(self.site.close)
        self.site.add_user("admin", flags="1", lines="LOGINS 0 0\n")
        self.alice = self.site.add_user("alice", lines="LOGINS 0 0\nCREDITS 100000\nRATIO 3\n" + self.STATS)
        self.bob = self.site.add_user("bob", lines="LOGINS 0 0\nCREDITS 100000\nRATIO 2\n" + self.STATS)
        for name in ("nukes", "unnukes"):
            self.site.write("ftp-data/text/%s.head" % name, "%s HEAD\n" % name.upper())
            self.site.write("ftp-data/text/%s.body" % name, "[%[%s]Kd|%[%s]KD|%[%s]Ks|%[%s]Kn|%[%s]Kr|%[%s]KN]\n")
            self.site.write("ftp-data/text/%s.foot" % name, "%s FOOT\n" % name.upper())

    def path(self, rel):
        return os.path.join(self.site.root, rel.lstrip("/"))

    def put(self, rel, size, uid, age_days=0):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(b"x" * size)
        os.chown(p, uid, 300)
        if age_days:
            t = time.time() - age_days * 86400
            os.utime(p, (t, t))

    def release(self, rel="site/Rel"):
        """alice: 300 KiB uploaded 40 days ago and 1500 bytes now (301 KiB
        together); bob: 2 MiB and 10 bytes now in a subdirectory. A link to
        a file outside and a link loop must count for nobody."""
        os.makedirs(self.path(rel))
        os.chown(self.path(rel), self.alice, 300)
        self.put(rel + "/a1.rar", 300 * KIB, self.alice, age_days=40)
        self.put(rel + "/a2.nfo", 1500, self.alice)
        self.put(rel + "/CD1/b1.rar", 2 * MIB + 10, self.bob)
        self.put("site/outside.bin", 5 * MIB, self.bob)
        os.symlink("/site/outside.bin", self.path(rel + "/link.bin"))
        os.symlink(".", self.path(rel + "/CD1/loop"))

    def login(self, user="admin", args=("-l",)):
        f = self.site.ftp(args)
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def values(self, name):
        return userfile_values(self.site.userfile(name))

    def nukelog(self):
        try:
            with open(os.path.join(self.site.data, "logs", "nukelog"), "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return []
        self.assertEqual(len(raw) % NUKELOG_SIZE, 0)
        out = []
        for i in range(0, len(raw), NUKELOG_SIZE):
            v = dict(zip((n for n, _, _ in NUKELOG_FIELDS), struct.unpack(NUKELOG_FORMAT, raw[i:i + NUKELOG_SIZE])))
            self.assertEqual(v["reserved3"], b"\0" * 9)
            self.assertEqual((v["reserved1"], v["reserved2"]), (0, 0))
            out.append(v)
        return out

    def korvud_lines(self):
        return [l for l in self.site.log("korvud.log").splitlines() if "NUKE" in l]

    def put_dirlog(self, dirname):
        rec = struct.pack(DIRLOG_FORMAT, 0, 0, int(time.time()), self.alice, 300, 3, 0, 0, dirname.encode(), b"")
        with open(os.path.join(self.site.data, "logs", "dirlog"), "ab") as f:
            f.write(rec)

    def dirlog_status(self, dirname):
        with open(os.path.join(self.site.data, "logs", "dirlog"), "rb") as f:
            raw = f.read()
        found = [struct.unpack(DIRLOG_FORMAT, raw[i:i + 288])[0] for i in range(0, len(raw), 288)
                 if text_of(struct.unpack(DIRLOG_FORMAT, raw[i:i + 288])[8]) == dirname]
        return found[-1]

    def test_nuke_then_unnuke(self):
        self.release()
        self.put_dirlog("/site/Rel")
        day = datetime.date.today()
        before = {u: self.values(u) for u in ("alice", "bob")}
        f = self.login()
        t0 = int(time.time())
        reply = f.sendcmd("SITE NUKE Rel 3 bad release")

        # The directory: renamed with its contents, marker inside, both 0555.
        nuked = self.path("site/NUKED-Rel")
        marker = os.path.join(nuked, "NUKED 3x by admin - bad release")
        self.assertFalse(os.path.lexists(self.path("site/Rel")))
        self.assertTrue(os.path.isdir(marker))
        self.assertEqual(stat.S_IMODE(os.lstat(nuked).st_mode), 0o555)
        self.assertEqual(stat.S_IMODE(os.lstat(marker).st_mode), 0o555)
        self.assertTrue(os.path.islink(os.path.join(nuked, "link.bin")))
        self.assertTrue(os.path.exists(self.path("site/outside.bin")))

        # Report: 2 users, 3 files, their bytes; per user MiB and MiB lost.
        self.assertIn("2 users, 3 files, 2,405,862 bytes", reply)
        self.assertRegex(reply, r"alice +0\.3MB uploaded +1\.5MB credits lost")   # 5 x 0.294 MiB
        self.assertRegex(reply, r"bob +2\.0MB uploaded +8\.0MB credits lost")     # 4 x 2.0 MiB
        self.assertTrue(reply.endswith("200 Command successful."), reply)

        # Credits: (multiplier + ratio - 1) x KiB. alice 5 x 301, bob 4 x 2048.
        after = {u: self.values(u) for u in ("alice", "bob")}
        self.assertEqual(after["alice"]["CREDITS"], [100000 - 5 * 301])
        self.assertEqual(after["bob"]["CREDITS"], [100000 - 4 * 2048])
        # Upload statistics: all files all time; only the recent files in the
        # periods; seconds at the triple's average of 100 per file.
        self.assertEqual(after["alice"]["ALLUP"], [8, 5000 - 301, 800])
        self.assertEqual(after["bob"]["ALLUP"], [9, 5000 - 2048, 900])
        same_day = datetime.date.today() == day
        if same_day:
            for k in ("DAYUP", "WKUP", "MONTHUP"):
                self.assertEqual(after["alice"][k], [2, 900 - 1, 200], k)
                self.assertEqual(after["bob"][k], [2, 0, 200], k)   # KiB never below 0
        # Nuke statistics: last nuke now, one nuke, whole MiB nuked.
        for user, mib in (("alice", 0), ("bob", 2)):
            last, times, amount = after[user]["NUKE"]
            self.assertEqual((times, amount), (1, mib))
            self.assertLessEqual(abs(last - t0), 5)

        # Dirlog record of the old path nuked.
        self.assertEqual(self.dirlog_status("/site/Rel"), 1)

        # Nukelog: one record per uploader, decoded here.
        recs = self.nukelog()
        self.assertEqual(len(recs), 2)
        for rec, nukee, size in zip(recs, ("alice", "bob"), (1500 + 300 * KIB, 2 * MIB + 10)):
            self.assertEqual(rec["status"], 0)
            self.assertEqual(text_of(rec["nuker"]), "admin")
            self.assertEqual(text_of(rec["unnuker"]), "")
            self.assertEqual(text_of(rec["nukee"]), nukee)
            self.assertEqual(rec["multiplier"], 3)
            self.assertEqual(rec["size"], struct.unpack("f", struct.pack("f", size / MIB))[0])
            self.assertEqual(text_of(rec["reason"]), "bad release")
            self.assertEqual(text_of(rec["directory"]), "/site/Rel")
            self.assertLessEqual(abs(rec["time"] - t0), 5)

        # korvud.log: the NUKE line byte for byte after its time stamp.
        lines = self.korvud_lines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], "^" + CTIME + re.escape(
            'NUKE: "/site/Rel" "admin" "3" "bad release" "alice 301.5" "bob 2048.0"') + "$")

        # SITE NUKES lists both records, newest first.
        listing = f.sendcmd("SITE NUKES")
        self.assertEqual([l for l in listing.splitlines() if "[" in l], [
            "200- [Rel|/site/Rel| 3x  2.0M|bob|bad release|admin]",
            "200- [Rel|/site/Rel| 3x  0.3M|alice|bad release|admin]",
        ])
        self.assertIn("NUKES HEAD", listing)
        self.assertIn("NUKES FOOT", listing)

        # UNNUKE: back under the old name, marker gone, 0777, all returned.
        reply = f.sendcmd("SITE UNNUKE Rel fixed it")
        self.assertTrue(os.path.isdir(self.path("site/Rel")))
        self.assertFalse(os.path.lexists(nuked))
        self.assertFalse(any("NUKED" in n for n in os.listdir(self.path("site/Rel"))))
        self.assertEqual(stat.S_IMODE(os.lstat(self.path("site/Rel")).st_mode), 0o777)
        self.assertRegex(reply, r"bob +2\.0MB uploaded +8\.0MB credits back")
        back = {u: self.values(u) for u in ("alice", "bob")}
        for user in ("alice", "bob"):
            self.assertEqual(back[user]["CREDITS"], before[user]["CREDITS"])
            self.assertEqual(back[user]["ALLUP"], before[user]["ALLUP"])
            self.assertEqual(back[user]["NUKE"][1:], [0, 0])
        if same_day and datetime.date.today() == day:
            self.assertEqual(back["alice"]["DAYUP"], before["alice"]["DAYUP"])
        self.assertEqual(self.dirlog_status("/site/Rel"), 2)
        recs = self.nukelog()
        self.assertEqual([r["status"] for r in recs], [1, 1])   # every uploader of the nuke
        for r in recs:
            self.assertEqual(text_of(r["unnuker"]), "admin")
            self.assertEqual(text_of(r["reason"]), "fixed it")
        lines = self.korvud_lines()
        self.assertRegex(lines[1], "^" + CTIME + re.escape(
            'UNNUKE: "/site/Rel" "admin" "3" "fixed it" "alice 301.5" "bob 2048.0"') + "$")
        listing = f.sendcmd("SITE UNNUKES 5")
        self.assertEqual([l for l in listing.splitlines() if "[" in l],
                         ["200- [Rel|/site/Rel| 3x  2.0M|bob|fixed it|admin]",
                          "200- [Rel|/site/Rel| 3x  0.3M|alice|fixed it|admin]"])

    def test_unnuke_without_marker_uses_the_nukelog(self):
        self.release()
        f = self.login()
        f.sendcmd("SITE NUKE Rel 2 dupe")
        os.rmdir(self.path("site/NUKED-Rel/NUKED 2x by admin - dupe"))
        f.sendcmd("SITE UNNUKE Rel")
        self.assertEqual(self.values("alice")["CREDITS"], [100000])   # 4 x 301 taken, 4 x 301 back
        self.assertEqual(self.values("bob")["CREDITS"], [100000])
        self.assertEqual(text_of(self.nukelog()[-1]["reason"]), "None")

    def test_empty_nuke(self):
        os.makedirs(self.path("site/Small"))
        os.chown(self.path("site/Small"), self.alice, 300)
        self.put("site/Small/only.nfo", 40000, self.bob)       # at most the minimum: empty
        self.put("site/keep/precious.bin", 100, self.bob)
        os.symlink("/site/keep", self.path("site/Small/ext"))  # removed as a link, never followed
        os.symlink("/site/keep", self.path("site/Small/ext2"))
        os.makedirs(self.path("site/Small/deep/er"))
        os.symlink("..", self.path("site/Small/deep/er/up"))
        f = self.login()
        reply = f.sendcmd("SITE NUKE Small 2 empty")
        self.assertFalse(os.path.lexists(self.path("site/Small")))
        self.assertTrue(os.path.isfile(self.path("site/keep/precious.bin")))
        self.assertIn("alice loses 0.5MB x multiplier = 1.0MB of credits.", reply)
        v = self.values("alice")
        self.assertEqual(v["CREDITS"], [100000 - 2 * 500])
        self.assertEqual(v["NUKE"][1:], [1, 0])
        self.assertEqual(self.values("bob")["CREDITS"], [100000])
        recs = self.nukelog()
        self.assertEqual([(text_of(r["nukee"]), r["multiplier"], r["size"]) for r in recs],
                         [("alice", 2, 500 / 1024)])
        self.assertRegex(self.korvud_lines()[0],
                         "^" + CTIME + re.escape('NUKE: "/site/Small" "admin" "2" "empty" "alice 500.0"') + "$")

    def test_second_release_of_the_same_name(self):
        self.release()
        f = self.login()
        f.sendcmd("SITE NUKE Rel 1 first")
        self.put("site/Rel/again.rar", 100000, self.bob)
        f.sendcmd("SITE NUKE {Rel} 1 second")
        self.assertTrue(os.path.isdir(self.path("site/NUKED-Rel/NUKED 1x by admin - first")))
        self.assertTrue(os.path.isdir(self.path("site/NUKED-Rel.2/NUKED 1x by admin - second")))
        self.assertEqual(os.listdir(self.path("site/NUKED-Rel.2")).count("again.rar"), 1)
        # "%NUKES" with its two-character count in a site text; no unnukes yet
        self.site.write("ftp-data/text/recent.txt", "before\n%NUKES 1\n%UNNUKES 5\nafter\n")
        self.assertEqual(f.sendcmd("SITE RECENT").splitlines(), [
            "200- before", "200- [Rel|/site/Rel| 1x  0.1M|bob|second|admin]", "200- after", "200 Command successful."])

    def test_refusals_change_nothing(self):
        self.release()
        os.makedirs(self.path("site/My Dir"))
        os.makedirs(self.path("site/Keep"))
        os.makedirs(self.path("site/" + LONG))
        os.symlink("Rel", self.path("site/Linked"))
        cases = (
            ("SITE NUKE {} 3 bad", "Please give a directory."),
            ("SITE NUKE Rel", "Please give a multiplier."),
            ("SITE NUKE Rel 3x bad", "the nuke multiplier must be a number"),
            ("SITE NUKE Rel 11 bad", "That multiplier is too large."),
            ("SITE NUKE Rel 99999999999999999999 bad", "That multiplier is too large."),
            ("SITE NUKE Rel 3", "Please give a reason."),
            ("SITE NUKE Rel 3 " + "r" * 129, "Reason too long (129 characters, at most 128)."),
            ("SITE NUKE Linked 3 bad", "Linked: no such directory."),
            ("SITE NUKE Gone 3 bad", "Gone: no such directory."),
            ("SITE NUKE Keep 3 bad", "Keep: permission denied."),            # outside every nuke rule
            ("SITE NUKE / 3 bad", "permission denied"),
            ("SITE NUKE {%s} 3 bad" % LONG, "File name too long"),         # longer than the nukelog holds
            ("SITE UNNUKE Rel", "no such directory"),                      # not nuked
        )
        f = self.login()
        for command, text in cases:
            with self.subTest(command=command[:40]):
                try:
                    reply = f.sendcmd(command)
                except ftplib.Error as e:
                    reply = str(e)
                self.assertIn(text, reply)
        self.assertTrue(os.path.isdir(self.path("site/Rel")))
        self.assertEqual(self.nukelog(), [])
        self.assertEqual(self.values("alice")["CREDITS"], [100000])
        # a name with blanks between braces
        f.sendcmd("SITE NUKE {My Dir} 2 dupe")
        self.assertFalse(os.path.lexists(self.path("site/My Dir")))

    def test_nuke_needs_the_right(self):
        self.release()
        f = self.login("alice")
        self.assertIn("Permission denied.", f.sendcmd("SITE NUKE Rel 3 bad"))
        self.assertTrue(os.path.isdir(self.path("site/Rel")))


class NukeStyles(unittest.TestCase):
    """Style 1 empties and renames, style 0 deletes; a style 2 rename that
    fails leaves the release and every account as they were."""

    def run_style(self, style):
        site = Site("-nuke *\n-unnuke *\n-dirs *\nnuke /site/* *\nnukedir_style NUKED-%%N %d 0\n" % style)
        self.addCleanup(site.close)
        site.add_user("admin", flags="1", lines="LOGINS 0 0\n")
        uid = site.add_user("carol", lines="LOGINS 0 0\nCREDITS 1000\nRATIO 1\n")
        rel = os.path.join(site.root, "site/Rel")
        os.makedirs(os.path.join(rel, "sub"))
        with open(os.path.join(rel, "sub/f"), "wb") as fh:
            fh.write(b"y" * 10240)
        os.chown(os.path.join(rel, "sub/f"), uid, 300)
        f = site.ftp()
        f.login("admin", "secret")
        self.addCleanup(f.close)
        return site, f, rel

    def test_style_1_and_0(self):
        for style in (1, 0):
            with self.subTest(style=style):
                site, f, rel = self.run_style(style)
                f.sendcmd("SITE NUKE Rel 1 bad")
                nuked = os.path.join(site.root, "site/NUKED-Rel")
                self.assertFalse(os.path.lexists(rel))
                if style == 1:
                    self.assertEqual(os.listdir(nuked), ["NUKED 1x by admin - bad"])
                else:
                    self.assertFalse(os.path.lexists(nuked))
                self.assertIn("CREDITS 990", site.userfile("carol"))          # 1 x 10 KiB
                self.assertIn("Nukes of this site cannot be undone.", f.sendcmd("SITE UNNUKE Rel"))

    def test_failed_rename_takes_nothing(self):
        site, f, rel = self.run_style(2)
        # an immutable parent makes the rename fail
        parent = os.path.join(site.root, "site")
        if subprocess.run(["chattr", "+i", parent], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not available here")
        self.addCleanup(subprocess.run, ["chattr", "-i", parent], capture_output=True)
        reply = ""
        try:
            reply = f.sendcmd("SITE NUKE Rel 1 bad")
        except ftplib.Error as e:
            reply = str(e)
        subprocess.run(["chattr", "-i", parent], capture_output=True)
        self.assertNotIn("Command successful", reply)
        self.assertTrue(os.path.isfile(os.path.join(rel, "sub/f")))
        self.assertIn("CREDITS 1000", site.userfile("carol"))
        self.assertFalse(os.path.exists(os.path.join(site.data, "logs", "nukelog")))


if __name__ == "__main__":
    unittest.main()
