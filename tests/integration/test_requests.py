"""Requests, one-liners and the last-online log through real sessions: the
requests file up to its maximum, kept whole under parallel writers and past
fifty entries, REQFILLED with its messages and log lines; one-liners cut to
their field; last-online records written at logout in each lastonline mode
and listed with filters. The binary records are decoded here with struct,
independently of the server's headers."""

import ftplib
import io
import os
import re
import signal
import struct
import threading
import time
import unittest

from kvharness import Site, wait_exit, wait_for

RIGHTS = ("-request *\n-requestadd *\n-onel *\n-oneladd *\n-laston *\nupload * *\ndownload * *\n"
          "max_users 40\n")
REQUESTS = "/ftp-data/misc/requests"

ONELINER = struct.Struct("=24s24s64si100s")
LASTON = struct.Struct("=24s24s64siiII6s2s")
assert ONELINER.size == 216 and LASTON.size == 136


def cstr(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def requests_of(text):
    """(requester, time, text) of each two-line request, read by the layout
    "%-24.24s%-24.24s" / "%-75.75s"."""
    lines = text.split("\n")
    assert lines[-1] == ""
    out = []
    for head, body in zip(lines[0:-1:2], lines[1:-1:2]):
        assert len(head) == 48 and len(body) == 75, (head, body)
        out.append((head[:24].rstrip(), int(head[24:]), body.rstrip()))
    return out


class Base(unittest.TestCase):
    conf = ""

    def setUp(self):
        self.site = Site(RIGHTS + self.conf)
        self.addCleanup(self.site.close)
        for name, group in (("alice", "staff"), ("bob", "staff"), ("carol", "other")):
            self.site.add_user(name, "secret", group=group, gid=300 if group == "staff" else 310,
                               lines="LOGINS 0 0\nTAGLINE tag of %s\n" % name)

    def login(self, user="alice", args=()):
        f = self.site.ftp(args=args)
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def send(self, f, cmd):
        """The reply to cmd; a NOOP after it makes sure the command's work
        behind its final reply (log lines, messages) is done."""
        f.putcmd(cmd)
        try:
            reply = f.getmultiline()
        except ftplib.Error as e:
            reply = str(e)
        f.voidcmd("NOOP")
        return reply

    def path(self, rel):
        return os.path.join(self.site.root, rel.lstrip("/"))

    def read(self, rel, mode="r"):
        with open(self.path(rel), mode) as f:
            return f.read()


class Requests(Base):
    conf = "requests %s 3\n" % REQUESTS

    def test_requests_up_to_the_maximum(self):
        f = self.login("alice", args=("-l",))
        long_text = "x" * 90
        for text in ("first", "second", "third", long_text):
            self.assertIn("Request added.", self.send(f, "SITE REQUEST " + text))
        got = requests_of(self.read(REQUESTS))
        # the fourth pushed out the oldest; the long text is cut to 75
        self.assertEqual([r[2] for r in got], ["second", "third", "x" * 75])
        self.assertEqual({r[0] for r in got}, {"alice"})
        self.assertTrue(all(abs(r[1] - time.time()) < 600 for r in got))
        listing = self.send(f, "SITE REQUEST")
        self.assertRegex(listing, r" 1\. alice +second")
        self.assertRegex(listing, r" 3\. alice +x{75}")
        self.assertTrue(listing.rstrip().endswith("200 Command successful."))
        self.assertIn("alice requested second", self.site.log("request.log"))
        self.assertIn('REQUEST: "third" "alice" "staff" "tag of alice"', self.site.log("korvud.log"))

    def test_refusals_leave_the_file(self):
        f = self.login()
        self.send(f, "SITE REQUEST only one")
        before = self.read(REQUESTS)
        for cmd, reply in (("SITE REQUEST ab", "too short"), ("SITE REQFILLED 2", "No such request."),
                           ("SITE REQFILLED x", "No such request."), ("SITE REQFILLED 0", "No such request.")):
            self.assertIn(reply, self.send(f, cmd), cmd)
            self.assertEqual(self.read(REQUESTS), before, cmd)
        names = os.listdir(os.path.dirname(self.path(REQUESTS)))
        self.assertFalse([n for n in names if n.endswith(".temp")], names)

    def test_reqfilled_tells_the_requester(self):
        a = self.login("alice")
        self.send(a, "SITE REQUEST Some.Release-GRP")
        self.send(a, "SITE REQUEST Other.Release")
        b = self.login("bob", args=("-l",))
        reply = self.send(b, "SITE REQFILLED 1")
        self.assertIn("Request of alice filled.", reply)
        self.assertTrue(reply.rstrip().endswith("200 Thank you!"), reply)
        self.assertEqual([r[2] for r in requests_of(self.read(REQUESTS))], ["Other.Release"])
        msgs = self.read("ftp-data/msgs/alice")
        self.assertEqual(msgs.count("From: "), 1, msgs)
        for part in ("Your request was filled by bob:", "Some.Release-GRP", "Please download it asap."):
            self.assertIn(part, msgs)
        self.assertIn("bob filled: Some.Release-GRP, requested by alice", self.site.log("request.log"))
        self.assertIn('REQFILLED: "Some.Release-GRP" "bob" "staff" "tag of bob" "alice"', self.site.log("korvud.log"))
        # filling one's own request sends no message
        self.send(a, "SITE REQFILLED 1")
        self.assertEqual(self.read("ftp-data/msgs/alice"), msgs)
        self.assertEqual(requests_of(self.read(REQUESTS)), [])


class ManyRequests(Base):
    conf = "requests %s 100\n" % REQUESTS

    def test_parallel_writers_lose_nothing(self):
        sessions = [self.login(u) for u in ("alice", "bob", "carol") for _ in range(3)]
        errors = []

        def add(f, i):
            try:
                for k in range(3):
                    self.assertIn("Request added.", self.send(f, "SITE REQUEST req-%d-%d" % (i, k)))
            except Exception as e:   # reported below
                errors.append(e)

        threads = [threading.Thread(target=add, args=(f, i)) for i, f in enumerate(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        got = sorted(r[2] for r in requests_of(self.read(REQUESTS)))
        self.assertEqual(got, sorted("req-%d-%d" % (i, k) for i in range(9) for k in range(3)))

    def test_fill_keeps_every_other_request(self):
        # sixty requests written as an outside tool would
        text = "".join("%-24.24s%-24.24s\n%-75.75s\n" % ("carol", "1700000000", "old-%02d" % i) for i in range(60))
        self.site.write(REQUESTS.lstrip("/"), text)
        f = self.login("alice")
        self.assertIn("Request of carol filled.", self.send(f, "SITE REQFILLED 55"))
        got = [r[2] for r in requests_of(self.read(REQUESTS))]
        self.assertEqual(got, ["old-%02d" % i for i in range(60) if i != 54])


class NoRequests(Base):
    def test_feature_off(self):
        f = self.login()
        for cmd in ("SITE REQUEST something", "SITE REQFILLED 1", "SITE REQUEST"):
            self.assertIn("Requests are not enabled", self.send(f, cmd), cmd)
        self.assertIn("One-liners are not enabled", self.send(f, "SITE ONEL hello there"))
        self.assertIn("One-liners are not enabled", self.send(f, "SITE ONEL"))
        self.assertIn("last-online list is not available", self.send(f, "SITE LASTON"))
        self.assertFalse(os.path.exists(os.path.join(self.site.data, "logs", "oneliners.log")))


class OneLiners(Base):
    conf = "oneliners 2\n"

    def records(self):
        raw = self.read("ftp-data/logs/oneliners.log", "rb")
        self.assertEqual(len(raw) % ONELINER.size, 0)
        return [ONELINER.unpack_from(raw, i) for i in range(0, len(raw), ONELINER.size)]

    def test_onel_cut_and_listed(self):
        self.site.write("ftp-data/text/onel.body", "ONE %[%d]c %[%s]ou/%[%s]og/%[%s]ot %[%s]oY: %[%s]om\n")
        f = self.login("alice")
        cases = (("short words", "One-liner added.", b"short words"),
                 ("y" * 100, "One-liner added.", b"y" * 100),
                 ("z" * 120, "cut to 100", b"z" * 100))
        for text, reply, stored in cases:
            self.assertIn(reply, self.send(f, "SITE ONEL " + text))
            user, group, tagline, when, message = self.records()[-1]
            self.assertEqual((cstr(user), cstr(group), cstr(tagline)), ("alice", "staff", "tag of alice"))
            self.assertEqual(message.rstrip(b"\0"), stored)
            self.assertLess(abs(when - time.time()), 600)
        # a full field has no terminator and the next field is untouched
        self.assertEqual(self.records()[1][4], b"y" * 100)
        listing = self.send(f, "SITE ONEL")
        year = time.strftime("%Y")
        # the newest two, numbered from 1
        self.assertIn("ONE 1 alice/staff/tag of alice %s: %s" % (year, "y" * 100), listing)
        self.assertIn("ONE 2 alice/staff/tag of alice %s: %s" % (year, "z" * 100), listing)
        self.assertNotIn("short words", listing)
        self.assertTrue(listing.rstrip().endswith("200 Command successful."))


class TextLines(unittest.TestCase):
    """The line commands %REQS, %ONEL and %LASTON of a text shown at login;
    with the features off they send nothing."""

    TEXT = "before\n%REQS\n%ONEL\n%LASTON\nafter\n"

    def welcome(self, conf, seed):
        site = Site(RIGHTS + "welcome_msg /ftp-data/text/welcome.txt *\n" + conf)
        self.addCleanup(site.close)
        site.add_user("alice", lines="LOGINS 0 0\n")
        site.write("ftp-data/text/welcome.txt", self.TEXT)
        site.write("ftp-data/text/onel.body", "ONE %[%s]ou %[%s]om\n")
        site.write("ftp-data/text/laston.body", "LAST %[%s]Lu %[%s]Ls\n")
        if seed:
            f = site.ftp()
            f.login("alice", "secret")
            f.sendcmd("SITE REQUEST a wanted thing")
            f.sendcmd("SITE ONEL hello all")
            quit(site, f)
        f = site.ftp()
        self.addCleanup(f.close)
        return [l for l in f.login("alice", "secret").split("\n")]

    def test_listings_in_a_text(self):
        lines = self.welcome("requests %s 5\noneliners 5\nlastonline 0\n" % REQUESTS, True)
        body = [l[4:].strip() for l in lines]
        start, end = body.index("before"), body.index("after")
        self.assertEqual(body[start + 1:end], ["1. alice                    a wanted thing", "ONE alice hello all",
                                               "LAST alice ------"])

    def test_features_off_send_nothing(self):
        lines = self.welcome("", False)
        body = [l[4:].strip() for l in lines]
        self.assertEqual(body[body.index("before") + 1], "after")


def session_end(site, proc):
    return wait_exit(proc, 20) is not None


def quit(site, f):
    """QUIT without goodbye texts gets no reply: the session just ends."""
    f.putcmd("QUIT")
    ended = session_end(site, f.proc)
    f.close()
    return ended


class LastOnline(unittest.TestCase):
    """Sessions per mode: sop adds an account, alice only lists (QUIT), bob
    downloads, carol uploads, dave times out idle without transfers, erin is
    ended by a signal (a lost session); hidden is never recorded."""

    def make_site(self, mode):
        site = Site(RIGHTS + "lastonline %s 4\nhideuser -hidden\n-adduser -sop\n" % mode)
        self.addCleanup(site.close)
        for name, group, extra in (("alice", "staff", ""), ("bob", "staff", ""), ("carol", "other", ""),
                                   ("dave", "staff", "GENERAL 0,0 1 0 0\n"), ("erin", "other", ""),
                                   ("hidden", "staff", ""), ("sop", "other", "")):
            site.add_user(name, "secret", group=group, gid=300 if group == "staff" else 310,
                          flags="1" if name == "sop" else "",
                          lines="LOGINS 0 0\nCREDITS 100000 \nTAGLINE %s here\n%s" % (name, extra))
        site.write("ftp-data/users/default.user", "USER template\nLOGINS 0 0\n")
        site.write("site/file.bin", b"d" * 3000)
        os.chmod(os.path.join(site.root, "site"), 0o777)
        site.write("ftp-data/text/laston.body", "LO %[%d]c %[%s]Lu %[%s]Lg %[%s]Ls\n")
        return site

    def run_sessions(self, site):
        def login(user):
            f = site.ftp()
            f.login(user, "secret")
            return f

        f = login("sop")
        self.assertIn("newbie", f.sendcmd("SITE ADDUSER newbie pw123 *@127.0.0.1"))
        quit(site, f)
        f = login("alice")
        f.nlst()
        quit(site, f)
        f = login("bob")
        f.retrbinary("RETR file.bin", io.BytesIO().write)
        quit(site, f)
        f = login("carol")
        f.storbinary("STOR up.bin", io.BytesIO(b"u" * 5000))
        quit(site, f)
        f = login("dave")
        self.assertTrue(session_end(site, f.proc))   # idle time-out after a second
        f.close()
        f = login("erin")
        f.proc.send_signal(signal.SIGTERM)
        session_end(site, f.proc)
        f.close()
        f = login("hidden")
        quit(site, f)

    def records(self, site):
        try:
            with open(os.path.join(site.data, "logs", "laston.log"), "rb") as fh:
                raw = fh.read()
        except FileNotFoundError:
            return []
        self.assertEqual(len(raw) % LASTON.size, 0)
        out = []
        for i in range(0, len(raw), LASTON.size):
            user, group, tag, login, logout, up, down, letters, reserved = LASTON.unpack_from(raw, i)
            self.assertEqual(reserved, b"\0\0")
            self.assertLessEqual(login, logout)
            out.append((cstr(user), cstr(group), cstr(tag), up, down, letters.decode()))
        return out

    def test_modes(self):
        every = [("sop", "other", "sop here", 0, 0, "----A-"),
                 ("alice", "staff", "alice here", 0, 0, "------"),
                 ("bob", "staff", "bob here", 0, 3000, "-D----"),
                 ("carol", "other", "carol here", 5000, 0, "U-----"),
                 ("dave", "staff", "dave here", 0, 0, "---T--"),
                 ("erin", "other", "erin here", 0, 0, "--L---")]
        expected = {
            "0": every,
            "7": every,                                     # any other mode: every session
            "1": [r for r in every if r[0] != "dave"],      # timed out and inactive
            "2": [r for r in every if r[0] in ("sop", "bob", "carol")],
        }
        for mode, want in expected.items():
            with self.subTest(mode=mode):
                site = self.make_site(mode)
                self.run_sessions(site)
                self.assertEqual(self.records(site), want)

    def test_a_nuke_makes_a_session_active(self):
        site = Site(RIGHTS + "lastonline 2\n-nuke -nuker\nnuke /site/* *\nnukedir_style NUKED-%N 2 50000\n"
                    "empty_nuke 500\nmultiplier_max 10\n")
        self.addCleanup(site.close)
        site.add_user("nuker", flags="1", lines="LOGINS 0 0\n")
        os.makedirs(os.path.join(site.root, "site", "Small"))
        for target, ok in (("Missing", False), ("Small", True)):
            f = site.ftp()
            f.login("nuker", "secret")
            f.putcmd("SITE NUKE %s 2 empty" % target)
            self.assertEqual(f.getmultiline().rstrip().endswith("200 Command successful."), ok, target)
            quit(site, f)
        self.assertEqual([(r[0], r[5]) for r in self.records(site)], [("nuker", "-----N")])

    def test_laston_filters(self):
        site = self.make_site("0")
        self.run_sessions(site)
        f = site.ftp()
        f.login("alice", "secret")
        self.addCleanup(f.close)

        def listed(arg):
            f.putcmd(("SITE LASTON " + arg).rstrip())
            text = f.getmultiline()
            self.assertTrue(text.rstrip().endswith("200 Command successful."), text)
            return re.findall(r"LO (\d+) (\S+) (\S+) (\S+)", text)

        cases = (
            ("", [("1", "erin", "other", "--L---"), ("2", "dave", "staff", "---T--"),
                  ("3", "carol", "other", "U-----"), ("4", "bob", "staff", "-D----")]),   # default count 4
            ("2", [("1", "erin", "other", "--L---"), ("2", "dave", "staff", "---T--")]),
            ("10 =staff", [("1", "dave", "staff", "---T--"), ("2", "bob", "staff", "-D----"),
                           ("3", "alice", "staff", "------")]),
            ("5 =staff D", [("1", "bob", "staff", "-D----")]),
            ("-carol", [("1", "carol", "other", "U-----")]),
            ("U =staff", []),
            ("0 Timeout", [("1", "dave", "staff", "---T--")]),
        )
        for arg, want in cases:
            with self.subTest(arg=arg):
                self.assertEqual(listed(arg), want)


if __name__ == "__main__":
    unittest.main()
