"""The site databases seen through a real client: uploads counted in the
directory log (and its shared cache noticing an outside change), the dupe
database refusing a second copy and keeping every record under concurrent
uploads, and the SITE commands NEW, SEARCH, DUPE, FDUPE, UNDUPE, PREDUPE
and XDUPE with their permission lists."""

import ftplib
import io
import os
import re
import struct
import threading
import time
import unittest

from kvharness import SOURCE, Site

# The records as the headers lay them out (native byte order). Each field:
# name as in the header, offset, struct format.
DIRLOG_SIZE = 288
DIRLOG_FIELDS = (
    ("status", 0, "H"),
    ("reserved1", 2, "H"),
    ("uptime", 4, "i"),
    ("uploader", 8, "H"),
    ("group", 10, "H"),
    ("files", 12, "H"),
    ("reserved2", 14, "H"),
    ("bytes", 16, "Q"),
    ("dirname", 24, "255s"),
    ("reserved3", 279, "9s"),
)
DUPE_SIZE = 288
DUPE_FIELDS = (
    ("name", 0, "256s"),
    ("timeup", 256, "i"),
    ("uploader", 260, "28s"),
)


def check_layout(header, struct_name, size_name, size, fields):
    """The fields tile the record and sit where the header's static_asserts
    put them, so a layout change in the header fails here."""
    at = 0
    for name, offset, fmt in fields:
        assert offset == at, "%s.%s at %d, expected %d" % (struct_name, name, offset, at)
        at += struct.calcsize("=" + fmt)
    assert at == size
    with open(os.path.join(SOURCE, "src", "sitedb", header)) as f:
        text = f.read()
    m = re.search(r"%s\s*=\s*(\d+)" % size_name, text)
    assert m and int(m.group(1)) == size, "%s differs" % size_name
    placed = {n: int(o) for n, o in re.findall(r"offsetof\(%s,\s*(\w+)\)\s*==\s*(\d+)" % struct_name, text)}
    assert placed == {n: o for n, o, _ in fields}, "offsets in %s differ: %s" % (header, placed)


def record_format(fields):
    return "=" + "".join(fmt for _, _, fmt in fields)


def dirlog_record(dirname, status=0, uptime=None, uploader=0, group=0, files=0, size=0):
    return struct.pack(record_format(DIRLOG_FIELDS), status, 0, int(time.time()) if uptime is None else uptime,
                       uploader, group, files, 0, size, dirname.encode(), b"")


def decode(raw, size, fields):
    out = []
    for i in range(0, len(raw) - len(raw) % size, size):
        values = struct.unpack(record_format(fields), raw[i:i + size])
        out.append(dict(zip((n for n, _, _ in fields), values)))
    return out


def text_field(value):
    """A NUL-terminated field: its text, and whether every byte behind the
    NUL is zero."""
    text, _, rest = value.partition(b"\0")
    return text.decode("latin-1"), rest.strip(b"\0") == b""


def lines_of(reply):
    return reply.splitlines()


class SiteDb(unittest.TestCase):
    conf = ""
    dirs = ("site",)
    # list rights: tester may do everything, guest only what "*" grants
    RIGHTS = ("upload * *\ndownload * *\nmax_users 40\n"
              "-dirs !-guest *\n-undupe -tester\n-predupe -tester\n")

    @classmethod
    def setUpClass(cls):
        check_layout("dirlog.h", "dirlog_record", "DIRLOG_RECORD_SIZE", DIRLOG_SIZE, DIRLOG_FIELDS)
        check_layout("dupe.h", "dupe_record", "DUPE_RECORD_SIZE", DUPE_SIZE, DUPE_FIELDS)

    def setUp(self):
        self.site = Site(self.RIGHTS + self.conf)
        self.addCleanup(self.site.close)
        self.uid = self.site.add_user("tester", "secret", lines="LOGINS 0 0\n")
        self.guest_uid = self.site.add_user("guest", "secret", lines="LOGINS 0 0\n")
        for d in self.dirs:
            os.makedirs(self.path(d), exist_ok=True)
            os.chown(self.path(d), self.uid, 300)
        self.site.write("ftp-data/text/new.body", "[%[%s]ND|%[%s]Nd|%[%s]Ns|%[%s]Nm|%[%s]Na]\n")
        self.site.write("ftp-data/text/new.head", "NEW HEAD\n")
        self.site.write("ftp-data/text/new.foot", "NEW FOOT\n")
        for name in ("dupe", "search", "undupe"):
            self.site.write("ftp-data/help/site." + name, "help of site %s\n" % name)

    def path(self, rel):
        return os.path.join(self.site.root, rel)

    def logs(self, name):
        return os.path.join(self.site.data, "logs", name)

    def login(self, user="tester"):
        f = self.site.ftp()
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def put(self, f, name, data):
        return f.storbinary("STOR " + name, io.BytesIO(data))

    def dirlog(self):
        with open(self.logs("dirlog"), "rb") as f:
            return decode(f.read(), DIRLOG_SIZE, DIRLOG_FIELDS)

    def dupes(self):
        try:
            with open(self.logs("dupefile"), "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return []
        self.assertEqual(len(raw) % DUPE_SIZE, 0, "a partial dupe record")
        return decode(raw, DUPE_SIZE, DUPE_FIELDS)

    def live_dupes(self):
        return [text_field(r["name"])[0] for r in self.dupes() if r["timeup"]]


class Dirlog(SiteDb):
    conf = "dirlog /site/incoming/* *\n"
    dirs = ("site", "site/incoming", "site/incoming/Rel", "site/incoming/Rel/CD1", "site/incoming/Other")

    def setUp(self):
        super().setUp()
        self.made = int(time.time()) - 7200
        self.fixture = [
            # the home directory: no dirlog rule covers it
            dirlog_record("/site", uptime=self.made, uploader=self.uid, group=300),
            dirlog_record("/site/incoming/Rel", uptime=self.made, uploader=self.uid, group=300),
            dirlog_record("/site/incoming/Rel/CD1", uptime=self.made, uploader=self.uid, group=300),
            dirlog_record("/site/incoming/Other", uptime=self.made, uploader=self.guest_uid, group=300),
            dirlog_record("/site/incoming/Gone", status=1, uptime=self.made, uploader=self.uid, group=300),
        ]
        with open(self.logs("dirlog"), "wb") as f:
            f.write(b"".join(self.fixture))

    def counts(self):
        return {text_field(r["dirname"])[0]: (r["files"], r["bytes"]) for r in self.dirlog()}

    def test_uploads_count_in_the_directory_and_its_parents(self):
        f = self.login()
        for name, size in (("incoming/Rel/CD1/a.r00", 1000), ("incoming/Rel/CD1/a.r01", 500),
                           ("incoming/Rel/a.nfo", 10)):
            self.assertTrue(self.put(f, name, b"x" * size).startswith("226"))
        recs = self.dirlog()
        self.assertEqual(len(recs), len(self.fixture))
        self.assertEqual(self.counts(), {
            "/site": (0, 0),
            "/site/incoming/Rel": (3, 1510),
            "/site/incoming/Rel/CD1": (2, 1500),
            "/site/incoming/Other": (0, 0),
            "/site/incoming/Gone": (0, 0),
        })
        # Only the counters moved: every other byte is as the fixture wrote it.
        for rec, raw in zip(recs, self.fixture):
            want = decode(raw, DIRLOG_SIZE, DIRLOG_FIELDS)[0]
            for field in ("status", "reserved1", "uptime", "uploader", "group", "reserved2", "dirname", "reserved3"):
                self.assertEqual(rec[field], want[field], field)
            self.assertTrue(text_field(rec["dirname"])[1])

    def test_outside_append_clears_the_cache(self):
        f = self.login()
        self.put(f, "incoming/Rel/one", b"1" * 100)     # the cache now knows Rel's record
        # An outside tool appends a newer record of the same directory: the
        # look-up must take it, not the remembered position of the old one.
        with open(self.logs("dirlog"), "ab") as out:
            out.write(dirlog_record("/site/incoming/Rel", uptime=self.made, uploader=self.uid, group=300))
        self.put(f, "incoming/Rel/two", b"2" * 30)
        rel = [(r["files"], r["bytes"]) for r in self.dirlog() if text_field(r["dirname"])[0] == "/site/incoming/Rel"]
        self.assertEqual(rel, [(1, 100), (1, 30)])
        self.assertIn("external utility modified dirlog", self.site.log("error.log"))
        # A second session shares the cache: it finds the newest record too.
        g = self.login()
        self.put(g, "incoming/Rel/three", b"3" * 5)
        rel = [(r["files"], r["bytes"]) for r in self.dirlog() if text_field(r["dirname"])[0] == "/site/incoming/Rel"]
        self.assertEqual(rel, [(1, 100), (2, 35)])

    def test_site_new(self):
        f = self.login()
        self.put(f, "incoming/Rel/CD1/a.r00", b"x" * 2048000)
        entry = r"\[%s\|%s\|%s\|%s\|%s\]"
        cases = [
            # command, directories listed (newest record first)
            ("SITE NEW", ["/site/incoming/Other", "/site/incoming/Rel/CD1", "/site/incoming/Rel", "/site"]),
            ("SITE NEW 2", ["/site/incoming/Other", "/site/incoming/Rel/CD1"]),
            ("SITE NEW 0", ["/site/incoming/Other", "/site/incoming/Rel/CD1", "/site/incoming/Rel", "/site"]),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                reply = f.sendcmd(cmd)
                lines = lines_of(reply)
                self.assertEqual(lines[0], "200- NEW HEAD")
                self.assertEqual(lines[-2:], ["200- NEW FOOT", "200 Command successful."])
                listed = re.findall(r"\[([^|]*)\|", reply)
                self.assertEqual(listed, want)
                self.assertNotIn("Gone", reply)     # nuked
        reply = f.sendcmd("SITE NEW")
        # the upload into CD1 counts in Rel too
        for path, last, column, who in (("/site/incoming/Rel/CD1", "CD1", r"  1F   2\.0M", "tester"),
                                        ("/site/incoming/Rel", "Rel", r"  1F   2\.0M", "tester"),
                                        ("/site/incoming/Other", "Other", "   =Empty= ", "guest")):
            self.assertRegex(reply, entry % (path, last, column, who, r" 2h +\d+m"))
        # "." limits the listing to the current directory.
        f.cwd("/incoming/Rel")
        self.assertEqual(re.findall(r"\[([^|]*)\|", f.sendcmd("SITE NEW .")), ["/site/incoming/Rel/CD1"])

    def test_site_search(self):
        f = self.login()
        self.put(f, "incoming/Rel/CD1/a.r00", b"x" * 2048000)
        cases = [
            # words, (path, state) found
            ("cd1", [("/incoming/Rel/CD1", "(1F/2.0M/tester)")]),
            ("REL", [("/incoming/Rel", "(1F/2.0M/tester)"), ("/incoming/Rel/CD1", "(1F/2.0M/tester)")]),
            ("incoming gone", [("/incoming/Gone", "*NUKED*")]),
            ("rel other", []),
            ("other", [("/incoming/Other", "=Empty=")]),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                lines = lines_of(f.sendcmd("SITE SEARCH " + words))
                self.assertEqual(lines[0], "200- Searching for: " + words)
                self.assertEqual(lines[-1], "200 %d directories found." % len(want))
                self.assertEqual([tuple(l[5:].split(" ", 1)) for l in lines[1:-1]], want)
        # Without words: its help file.
        self.assertEqual(lines_of(f.sendcmd("SITE SEARCH")), ["200- help of site search", "200 Command successful."])


class Dupes(SiteDb):
    conf = "dupe_check 7\n"

    def test_second_upload_refused_with_its_records(self):
        cases = [
            # dupe_check line, second name, refused
            ("dupe_check 7\n", "Song.mp3", True),
            ("dupe_check 7\n", "song.MP3", False),
            ("dupe_check 7 yes\n", "song.MP3", True),
            ("dupe_check 0\n", "Song.mp3", False),
        ]
        for i, (line, second, refused) in enumerate(cases):
            with self.subTest(conf=line, name=second):
                self.site.set_conf(self.RIGHTS + line)
                for d in ("a%d" % i, "b%d" % i):
                    os.makedirs(self.path("site/" + d))
                    os.chown(self.path("site/" + d), self.uid, 300)
                f = self.login()
                self.assertTrue(self.put(f, "a%d/Song.mp3" % i, b"one").startswith("226"))
                if refused:
                    with self.assertRaises(ftplib.error_perm) as e:
                        self.put(f, "b%d/%s" % (i, second), b"two")
                    self.assertRegex(str(e.exception), r"^553- %s already exists\.\n"
                                     r"553 Uploaded by tester +\d+m +\d+s ago\.$" % re.escape(second))
                    self.assertFalse(os.path.exists(self.path("site/b%d/%s" % (i, second))))
                else:
                    self.assertTrue(self.put(f, "b%d/%s" % (i, second), b"two").startswith("226"))
                # each case starts from an empty dupe database
                if os.path.exists(self.logs("dupefile")):
                    os.unlink(self.logs("dupefile"))

    def test_twenty_concurrent_uploads_leave_twenty_records(self):
        n = 20
        sessions = [self.login() for _ in range(n)]
        start = threading.Barrier(n)
        results = [None] * n

        def upload(i):
            start.wait()
            try:
                results[i] = self.put(sessions[i], "file%02d.zip" % i, b"%d" % i * 1000)
            except Exception as e:      # reported below, with the others' results
                results[i] = repr(e)

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertTrue(str(r).startswith("226"), r)
        recs = self.dupes()
        self.assertEqual(len(recs), n)
        now = int(time.time())
        for r in recs:
            name, clean_name = text_field(r["name"])
            who, clean_who = text_field(r["uploader"])
            self.assertTrue(clean_name and clean_who, r)
            self.assertEqual(who, "tester")
            self.assertLess(abs(r["timeup"] - now), 3600 * 24)   # site clock: system time plus the zone offset
        self.assertEqual(sorted(text_field(r["name"])[0] for r in recs), ["file%02d.zip" % i for i in range(n)])

    def test_undupe_predupe_fdupe(self):
        f = self.login()
        for name in ("a.r00", "a.r01", "a.zip", "keep.zip"):
            self.assertTrue(self.put(f, name, b"data").startswith("226"))
        # UNDUPE takes a pattern and reports each removal.
        lines = lines_of(f.sendcmd("SITE UNDUPE *.r??"))
        self.assertEqual(lines, ["200- Removed a.r00", "200- Removed a.r01", "200- 2 entries removed.",
                                 "200 Command successful."])
        self.assertEqual(self.live_dupes(), ["a.zip", "keep.zip"])
        self.assertEqual(len(self.dupes()), 4)      # marked, not cut out
        os.makedirs(self.path("site/again"))
        os.chown(self.path("site/again"), self.uid, 300)
        self.assertTrue(self.put(f, "again/a.r00", b"again").startswith("226"))
        # PREDUPE adds a name nobody uploaded; its upload is then refused.
        self.assertEqual(f.sendcmd("SITE PREDUPE Future.Release.zip"), "200 Command successful.")
        self.assertIn("Future.Release.zip", self.live_dupes())
        with self.assertRaises(ftplib.error_perm) as e:
            self.put(f, "Future.Release.zip", b"x")
        self.assertTrue(str(e.exception).startswith("553- Future.Release.zip already exists."))
        # FDUPE: date and name of each live match, then the counts.
        lines = lines_of(f.sendcmd("SITE FDUPE R0"))
        today = time.strftime("%m%d%y", time.gmtime(self.dupes()[-1]["timeup"]))
        self.assertEqual(lines, ["200- %s a.r00" % today, "200- 1 shown, 1 matched, 6 searched.",
                                 "200 Command successful."])
        self.assertEqual(lines_of(f.sendcmd("SITE FDUPE 1 .")),
                         ["200- %s a.zip" % today, "200- 1 shown, 4 matched, 6 searched.", "200 Command successful."])
        self.assertEqual(f.sendcmd("SITE FDUPE nothing-like-it"), "200 Command successful.")

    def test_predupe_with_checking_off(self):
        self.site.set_conf(self.RIGHTS + "dupe_check 0\n")
        f = self.login()
        self.assertEqual(f.sendcmd("SITE PREDUPE x.zip"), "200 x.zip was not added to the dupe database.")
        self.assertEqual(self.dupes(), [])

    def test_site_dupe(self):
        self.site.write("ftp-data/logs/dupelog",
                        "123005 Foo.Before-GRP\n123105 Foo.Last.Day-GRP\n010106 Foo.New.Year-GRP\n"
                        "010206 Foo.After-GRP\n010106 Bar.Other-GRP\nshort\n")
        f = self.login()
        cases = [
            # argument, continuation lines
            ("foo grp", ["123005 foo.before-grp", "123105 foo.last.day-grp", "010106 foo.new.year-grp",
                         "010206 foo.after-grp", "4 shown, 4 matched, 6 searched."]),
            ("-from 123105 -to 010106 foo", ["123105 foo.last.day-grp", "010106 foo.new.year-grp",
                                             "2 shown, 2 matched, 6 searched."]),
            ("-max 1 foo", ["010206 foo.after-grp", "1 shown, 4 matched, 6 searched."]),
            ("-from 1231 foo", ["Option -from needs a date as MMDDYY."]),
            ("-max", ["Option -max needs a value."]),
            ("-max 0 foo", ["-max must be at least 1."]),
            ("-to 010106", ["Please give something to search for."]),
        ]
        for arg, want in cases:
            with self.subTest(arg=arg):
                lines = lines_of(f.sendcmd("SITE DUPE " + arg))
                self.assertEqual(lines, ["200- " + w for w in want] + ["200 Command successful."])
        self.assertEqual(lines_of(f.sendcmd("SITE DUPE")), ["200- help of site dupe", "200 Command successful."])
        os.unlink(self.logs("dupelog"))
        self.assertEqual(lines_of(f.sendcmd("SITE DUPE foo")),
                         ["200- Cannot open the dupe log.", "200 Command successful."])

    def test_site_xdupe(self):
        os.makedirs(self.path("site/rel"))
        os.chown(self.path("site/rel"), self.uid, 300)
        f = self.login()
        for name in ("rel/a.r00", "rel/a.r01", "rel/a.nfo"):
            self.put(f, name, b"data")
        cases = [
            # command, reply, X-DUPE lines of a refused upload in the mode set
            ("SITE XDUPE", "200 X-DUPE is off.", []),
            ("SITE XDUPE 9", "200 X-DUPE mode set to 3.", ["553- X-DUPE: a.r00", "553- X-DUPE: a.r01"]),
            ("SITE XDUPE", "200 X-DUPE mode is 3.", None),
            ("SITE XDUPE 1", "200 X-DUPE mode set to 1.", ["553- X-DUPE: a.r00 a.r01"]),
            ("SITE XDUPE 0", "200 X-DUPE turned off.", []),
        ]
        for cmd, reply, xlines in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(f.sendcmd(cmd), reply)
                if xlines is None:
                    continue
                with self.assertRaises(ftplib.error_perm) as e:
                    self.put(f, "rel/a.r00", b"again")
                got = [l for l in str(e.exception).splitlines() if "X-DUPE" in l]
                self.assertEqual(sorted(got), sorted(xlines))

    def test_refused_rights(self):
        self.site.write("ftp-data/misc/ad/undupe", "Ask a siteop for undupe.\n")
        t = self.login()
        self.put(t, "taken.zip", b"data")
        g = self.login("guest")
        cases = [
            # command, refusal reply lines
            ("SITE NEW", ["200 Permission denied."]),
            ("SITE SEARCH rel", ["200 Permission denied."]),
            ("SITE DUPE foo", ["200 Permission denied."]),
            ("SITE DUPE", ["200 Permission denied."]),
            ("SITE FDUPE taken", ["200 Permission denied."]),
            ("SITE PREDUPE other.zip", ["200 Permission denied."]),
            ("SITE UNDUPE taken.zip", ["200- Ask a siteop for undupe.", "200  "]),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(lines_of(g.sendcmd(cmd)), want)
        self.assertEqual(self.live_dupes(), ["taken.zip"])
        # XDUPE has no list; the nuke listing tests the dirs list first.
        self.assertEqual(g.sendcmd("SITE XDUPE 2"), "200 X-DUPE mode set to 2.")
        self.assertEqual(g.sendcmd("SITE NUKES"), "200 Permission denied.")
        self.assertTrue(t.sendcmd("SITE NUKES").endswith("200 Command successful."))
        # The user with the rights.
        self.assertEqual(lines_of(t.sendcmd("SITE UNDUPE taken.zip")),
                         ["200- Removed taken.zip", "200- 1 entries removed.", "200 Command successful."])
        self.assertEqual(lines_of(t.sendcmd("SITE UNDUPE")), ["200- help of site undupe", "200 Command successful."])


if __name__ == "__main__":
    unittest.main()
