"""Listings through a real session: long lines field by field, dot files,
recursion without hidden or private entries, NLST of patterns, the "*"
limit, STAT with a path, and a listing of 10,000 entries cut short by ABOR,
also while the client reads nothing of a listing of several megabytes."""

import fcntl
import ftplib
import os
import re
import socket
import termios
import time
import unittest

from kvbrowse import DAY, browse_site, listing, login
from kvharness import read_to_close, wait_exit

LONG = re.compile(r"^(?P<mode>[-dlpscb][-rwxsStT]{9}) +(?P<links>\d+) (?P<owner>\S+) +(?P<group>\S+) +"
                  r"(?P<size>\d+) (?P<date>\w{3} [ \d]\d (?:\d\d:\d\d| \d{4})) (?P<name>.+?)(?: -> (?P<target>.+))?$")


def parse(lines):
    entries = {}
    for l in lines:
        m = LONG.match(l)
        if m:
            entries[m.group("name")] = m.groupdict()
    return entries


def list_date(when):
    # the server runs in its root without zone files: UTC
    t = time.gmtime(when)
    recent = time.time() - 180 * DAY <= when <= time.time() + 3600
    return time.strftime("%b %e %H:%M" if recent else "%b %e  %Y", t)


class Listings(unittest.TestCase):
    def setUp(self):
        self.site = browse_site("hidden_files /site/incoming *.nfo\n")
        self.addCleanup(self.site.close)
        self.ftp = login(self.site)

    def test_long_lines_field_by_field(self):
        lines = listing(self.ftp, "LIST")
        self.assertRegex(lines[0], r"^total \d+$")
        e = parse(lines)
        self.assertEqual(len(e), len(lines) - 1, lines)  # every other line parses
        self.assertEqual(sorted(e), sorted(["archive", "b.txt", "bob.dat", "escape", "incoming", "loopa", "loopb",
                                            "old.txt", "today", "we!rd"]))  # private/ is not shown to alice
        home = self.site.home
        b = e["b.txt"]
        self.assertEqual((b["mode"], b["links"], b["owner"], b["group"], b["size"]),
                         ("-rw-r--r--", "1", "alice", "testers", "100"))
        self.assertEqual(b["date"], list_date(os.stat(os.path.join(home, "b.txt")).st_mtime))
        self.assertRegex(b["date"], r"\d\d:\d\d$")
        old = e["old.txt"]
        self.assertEqual(old["date"], list_date(os.stat(os.path.join(home, "old.txt")).st_mtime))
        self.assertRegex(old["date"], r"  \d{4}$")
        self.assertEqual((e["bob.dat"]["owner"], e["bob.dat"]["group"]), ("bob", "crew"))
        self.assertEqual(e["incoming"]["mode"][0], "d")
        self.assertEqual((e["today"]["mode"][0], e["today"]["target"]), ("l", "/site/archive/0101"))
        self.assertEqual(e["loopa"]["target"], "loopb")
        # a file of the listing, and the same in numeric form
        one = listing(self.ftp, "LIST -ln b.txt")
        self.assertEqual(len(one), 1)
        m = LONG.match(one[0])
        self.assertEqual((m.group("owner"), m.group("group"), m.group("name")), ("2000", "300", "/b.txt"))

    def test_dot_files_and_hidden_files(self):
        names = [parse([l]) for l in listing(self.ftp, "LIST -la incoming")]
        names = set(n for d in names for n in d)
        self.assertTrue({".", "..", ".hidden", "a.zip", "Release.One", "cur"} <= names, names)
        self.assertNotIn("notes.nfo", names)  # hidden_files, whatever the options
        plain = set(parse(listing(self.ftp, "LIST incoming")))
        self.assertNotIn(".hidden", plain)
        self.assertIn("a.zip", plain)

    def test_recursive_listing(self):
        lines = listing(self.ftp, "LIST -R")
        headers = [l for l in lines if l.endswith(":") and not LONG.match(l)]
        self.assertEqual(headers, ["/archive:", "/archive/0101:", "/incoming:", "/incoming/Release.One:", "/we!rd:"])
        text = "\n".join(lines)
        for absent in ("private", "secret", "notes.nfo", ".hidden"):
            self.assertNotIn(absent, text)
        self.assertIn("f.bin", text)
        self.assertEqual(lines[0][:6], "total ")  # the first directory has no header

    def test_outside_the_home_lists_the_home(self):
        home = listing(self.ftp, "LIST")
        self.assertEqual(listing(self.ftp, "LIST /../.."), home)
        self.assertEqual(listing(self.ftp, "LIST ../../.."), home)
        self.ftp.cwd("incoming")
        self.assertEqual(listing(self.ftp, "LIST ../.."), home)

    def test_nlst_of_patterns(self):
        self.ftp.cwd("incoming")
        cases = [
            ("*.zip", ["a.zip", "b.zip"]),
            ("*.{rar,zip}", ["c.rar", "a.zip", "b.zip"]),
            ("?.zip", ["a.zip", "b.zip"]),
            ("[ab].*", ["a.zip", "b.zip"]),
            ("../*.txt", ["../b.txt", "../old.txt"]),
            ("/incoming/*.zip", ["/incoming/a.zip", "/incoming/b.zip"]),
            ("~/*.txt", ["/b.txt", "/old.txt"]),
            ("../../../*.txt", ["../../../b.txt", "../../../old.txt"]),  # the fixed part stays in the home
        ]
        for pattern, want in cases:
            self.assertEqual(self.ftp.nlst(pattern), want, pattern)
        for pattern in ("*.nfo", "/escape/*", "/private/*", "/private/inner/*", "nothing*"):
            with self.assertRaises(ftplib.error_perm, msg=pattern) as e:
                self.ftp.nlst(pattern)
            self.assertEqual(str(e.exception)[:4], "550 ", pattern)
        self.ftp.cwd("/")
        # a directory named plainly lists everything in it, a pattern only files
        self.assertEqual(self.ftp.nlst("archive"), ["archive/0101"])
        self.assertEqual(self.ftp.nlst("archive/*"), ["archive/0101/f.bin"])
        self.assertEqual(self.ftp.nlst("archive/0*/*"), ["archive/0101/f.bin"])
        with self.assertRaises(ftplib.error_perm) as e:
            self.ftp.nlst("missing")
        self.assertEqual(str(e.exception), "550 missing: No such file or directory.")

    def test_star_limit(self):
        with self.assertRaises(ftplib.error_perm) as e:
            self.ftp.nlst("*a*b*")
        self.assertEqual(str(e.exception), "550 Too many wildcards (3).")
        with self.assertRaises(ftplib.error_perm):
            listing(self.ftp, "LIST ***")
        self.assertEqual(self.ftp.nlst("*.t*"), ["b.txt", "old.txt"])
        self.ftp.close()
        wait_exit(self.ftp.proc)
        self.site.set_conf("max_users 10 0\nlslong -l 0\n")
        f = login(self.site)
        self.assertEqual(f.nlst("*.*x*"), ["b.txt", "old.txt"])

    def test_stat_with_a_path(self):
        r = self.ftp.sendcmd("STAT incoming")
        lines = r.split("\n")
        self.assertEqual(lines[0], "213- status of incoming:")
        self.assertEqual(lines[-1], "213 End of status.")
        self.assertRegex(lines[1], r"^total \d+")
        self.assertIn("a.zip", parse(lines[1:-1]))


class LargeListing(unittest.TestCase):
    COUNT = 10000

    def setUp(self):
        self.site = browse_site()
        self.addCleanup(self.site.close)
        many = os.path.join(self.site.home, "many")
        os.makedirs(many)
        for i in range(self.COUNT):
            os.close(os.open(os.path.join(many, "file-%05d.dat" % i), os.O_CREAT | os.O_WRONLY, 0o644))
        self.ftp = login(self.site)

    def test_listing_completes(self):
        lines = listing(self.ftp, "LIST many")
        self.assertEqual(len(lines), self.COUNT + 1)
        names = [parse([l]) for l in lines[1:]]
        self.assertEqual([n for d in names for n in d], ["file-%05d.dat" % i for i in range(self.COUNT)])
        self.assertEqual(len(self.ftp.nlst("many")), self.COUNT)

    def test_abor_in_the_middle(self):
        f = self.ftp
        m = re.match(r"^227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", f.sendcmd("PASV"))
        data = socket.create_connection(("127.0.0.1", int(m.group(5)) * 256 + int(m.group(6))))
        # The whole listing fits the socket buffers of the loopback in a few
        # milliseconds, so the ABOR goes right behind the LIST: it waits on
        # the control connection while the listing runs.
        f.putcmd("LIST many")
        f.sock.sendall(b"ABOR\r\n", socket.MSG_OOB)
        self.assertEqual(f.getline(), "150 Opening BINARY mode data connection for directory listing.")
        self.assertEqual(f.getline(), "426 Transfer aborted, data connection closed.")
        self.assertEqual(f.getline(), "226 Abort successful.")
        data.settimeout(10)
        got = read_to_close(data)
        self.assertLess(got.count(b"\r\n"), self.COUNT, "the listing was cut short")
        # the session goes on
        self.assertEqual(f.sendcmd("NOOP"), "200 NOOP command successful.")
        self.assertEqual(f.nlst("incoming/*.zip"), ["incoming/a.zip", "incoming/b.zip"])


class StalledClient(unittest.TestCase):
    """A listing larger than every buffer of the loopback between the two
    ends (several megabytes), to a client that reads nothing of it: the
    session waits for room while it answers the control connection."""

    def setUp(self):
        self.site = browse_site()
        self.addCleanup(self.site.close)
        wide = os.path.join(self.site.home, "wide")
        os.makedirs(wide)
        for i in range(24000):
            os.close(os.open(os.path.join(wide, "%05d-%s" % (i, "w" * 240)), os.O_CREAT | os.O_WRONLY, 0o644))
        self.ftp = login(self.site)

    def test_abor_while_the_client_reads_nothing(self):
        # The client takes nothing from the data connection until the
        # listing fills every buffer between the two ends; the session still
        # answers the ABOR on the control connection.
        f = self.ftp
        m = re.match(r"^227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", f.sendcmd("PASV"))
        data = socket.socket()
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        data.connect(("127.0.0.1", int(m.group(5)) * 256 + int(m.group(6))))
        f.putcmd("LIST wide")
        self.assertEqual(f.getline(), "150 Opening BINARY mode data connection for directory listing.")
        waiting, last, steady = 0, -1, 0
        while steady < 3 and waiting < 600:  # until nothing more arrives for a while
            time.sleep(0.1)
            waiting += 1
            queued = int.from_bytes(fcntl.ioctl(data.fileno(), termios.FIONREAD, b"\0\0\0\0"), "little")
            steady = steady + 1 if queued == last and queued > 0 else 0
            last = queued
        f.sock.sendall(b"ABOR\r\n", socket.MSG_OOB)
        self.assertEqual(f.getline(), "426 Transfer aborted, data connection closed.")
        self.assertEqual(f.getline(), "226 Abort successful.")
        data.close()
        self.assertEqual(f.sendcmd("NOOP"), "200 NOOP command successful.")


if __name__ == "__main__":
    unittest.main()
