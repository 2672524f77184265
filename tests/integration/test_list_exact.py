"""Listings byte for byte: every option word the lister knows, named files
and links, patterns, NLST in both transfer types, STAT with a path, MLSD,
colour listings and the lslong and use_dir_size settings, over a directory
with odd names, links, a fifo, a device, set-id modes, hidden and private
entries, old, recent and future dates. The expected texts are kept in
listing_exact.json beside this file; dates that depend on the day the test
runs are written there as {recent} and {soon}."""

import ftplib
import hashlib
import json
import os
import stat
import time
import unittest

from kvbrowse import ALICE_UID, BOB_UID, CREW_GID, TESTERS_GID, login

from kvharness import Site, read_to_close

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "listing_exact.json")
OLD = 1614834367        # Mar  4 05:06:07 2021 UTC
FUTURE = 4102444800     # Jan  1 00:00:00 2100 UTC
DL_GID = 500            # a group whose files carry a download count
NAMELESS_UID = 2999
BULK = 3000             # entries of /site/bulk, kept as digests
BULK_LISTINGS = ["-l", "-la", "-lt", "-lSr", "-ltu", "-C", "-lsk", "-1", "-lX", "-lr", "-1r", "-ltr", "-lS", "-lXr", "-Cr", "-s1"]

# Option words of LIST over the fixture directory (sorted output).
LIST_WORDS = ["", "-l", "-a", "-la", "-A", "-lA", "-1", "-1a", "-C", "-Ca", "-CF", "-F", "-lF", "-d", "-ld", "-s",
              "-ls", "-lsk", "-lk", "-lt", "-ltr", "-lS", "-lSr", "-lX", "-lXr", "-ln", "-lG", "-lo",
              "-nlo", "-lL", "-lLF", "-R", "-lR", "-lRa", "-r", "-1F", "-s1", "-CFs", "-Cs", "-1L", "-FL"]
# Option words showing access times: reading links and directories moves
# those, so the fixture's times are set again before each.
ATIME_WORDS = ["-lu", "-ltu", "-ltur"]
# Named entries, links and patterns.
LIST_NAMED = ["g/a.txt", "-l g/link-dir", "-ld g/link-dir", "-F g/link-dir", "g/link-dir", "-l g/link-file",
              "-lL g/link-file", "-lL g/link-out", "-l g/dangling", "g/dangling", "-F g/dangling", "-l g/*.txt",
              "-l g/*.gz", "-d g/s*", "g/s*", "-lR g/sub", "-l /", "-l ..", "-la g/sub/..", "-l g/priv",
              "-l g/z.nfo", "-ls g/big.iso", "-l g/fifo g/chr", "-l g/name with spaces", "-1 g/{a,b}*"]
# Option words that keep directory order: compared line by line after sorting.
UNSORTED = ["-f", "-U", "-lU", "-fl", "-1U"]
NLST = ["g", "g/*", "g/*.txt", "g/sub", "g/a.txt", "g/link-file", "-l g", "-a g", "g/s*", "-1 g", "g/sub/*"]
# NLSTs that read a directory without an option word: its entries come in
# the directory's order, compared with the recorded text line by line
# sorted, and their order with the directory's own.
NLST_DIR_ORDER = ["NLST (in g)", "NLST g", "NLST g (binary)", "NLST g/sub", "NLST g/sub (binary)", "NLST g/*",
                  "NLST g/* (binary)", "NLST g/s*", "NLST g/s* (binary)", "colour NLST g", "lslong NLST g",
                  "NLST g/sub/*", "NLST g/sub/* (binary)", "bulk NLST", "bulk NLST (binary)"]


def sorted_lines(data):
    """The lines of a listing (CR LF or LF ends) in byte order."""
    if not data:
        return data
    end = b"\r\n" if b"\r\n" in data else b"\n"
    lines = data.split(end)
    assert lines[-1] == b"", data[-20:]
    return end.join(sorted(lines[:-1])) + end


def when_text(t):
    return time.strftime("%b %e %H:%M", time.gmtime(t))


def mlsd_text(t):
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(t))


def make_fixture(site):
    """The directory /site/g (see the module text), all times fixed."""
    now = time.time()
    times = {"recent": int(now) - 2 * 86400, "soon": int(now) + 1800}
    with open(os.path.join(site.root, "etc/passwd"), "a") as f:
        f.write("bob:x:%d:%d:test:/site:/bin/false\n" % (BOB_UID, CREW_GID))
        f.write("averylongaccountname:x:2002:%d:test:/site:/bin/false\n" % TESTERS_GID)
    with open(os.path.join(site.root, "etc/group"), "a") as f:
        f.write("crew:crew group:%d:\n" % CREW_GID)
        f.write("downloadgroupname:dl group:%d:\n" % DL_GID)
    home = os.path.join(site.root, "site")
    g = os.path.join(home, "g")
    b = os.fsencode(g)
    for d in ("sub/deeper", "sub2", "priv/inner", "sticky", "emptydir"):
        os.makedirs(os.path.join(g, d), exist_ok=True)
    files = [  # name, size, mode, uid, gid, mtime
        (b"a.txt", 100, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"B.TXT", 5, 0o600, BOB_UID, CREW_GID, OLD + 60),
        (b"big.iso", 5 << 30, 0o644, ALICE_UID, TESTERS_GID, OLD + 120),
        (b"exec.sh", 42, 0o755, ALICE_UID, TESTERS_GID, times["recent"]),
        (b"setuid", 7, 0o4755, 0, 0, OLD),
        (b"setuid-noexec", 7, 0o4644, 0, 0, OLD),
        (b"sgid", 7, 0o2644, ALICE_UID, TESTERS_GID, OLD),
        (b"sgid-exec", 7, 0o2755, ALICE_UID, TESTERS_GID, OLD),
        (b".hidden", 3, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b".profile.x", 3, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"name with spaces", 11, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"tab\tname", 1, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"ctl\x01name", 1, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"nl\nname", 1, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"del\x7fname", 1, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"high\xe9byte", 2, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"utf8 \xc3\xbc", 2, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"-dash", 2, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"x.tar.gz", 300, 0o644, 2002, TESTERS_GID, OLD + 3),
        (b"y.gz", 300, 0o644, ALICE_UID, TESTERS_GID, OLD + 3),
        (b"noext", 1000000, 0o644, NAMELESS_UID, 777, OLD + 3),
        (b"dlcount.bin", 12345678, 0o644, ALICE_UID, DL_GID + 3, OLD),
        (b"future.txt", 9, 0o644, ALICE_UID, TESTERS_GID, FUTURE),
        (b"soon.txt", 9, 0o644, ALICE_UID, TESTERS_GID, times["soon"]),
        (b"z.nfo", 9, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"sub/inner.txt", 17, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"sub/.dot", 17, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"sub/deeper/x", 1, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"sub2/y.nfo", 1, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"sub2/kept", 1, 0o644, ALICE_UID, TESTERS_GID, OLD),
        (b"priv/inner/secret", 1, 0o644, ALICE_UID, TESTERS_GID, OLD),
    ]
    for name, size, mode, uid, gid, mtime in files:
        p = os.path.join(b, name)
        with open(p, "wb") as f:
            f.truncate(size)
        os.chown(p, uid, gid)
        os.chmod(p, mode)
        os.utime(p, (mtime, mtime))
    os.mkfifo(os.path.join(b, b"fifo"), 0o640)
    os.mknod(os.path.join(b, b"chr"), stat.S_IFCHR | 0o620, os.makedev(4, 65))
    links = [(b"link-file", b"a.txt"), (b"link-dir", b"sub"), (b"dangling", b"nowhere"), (b"link-out", b"/"),
             (b"abs-in", b"/site/g/a.txt"), (b"link-exec", b"exec.sh"), (b"sub/up", b"..")]
    for name, target in links:
        os.symlink(target, os.path.join(b, name))
    for name in (b"fifo", b"chr") + tuple(n for n, _ in links):
        os.chown(os.path.join(b, name), ALICE_UID, TESTERS_GID, follow_symlinks=False)
    os.chmod(os.path.join(g, "sticky"), 0o1777)
    os.chmod(os.path.join(g, "emptydir"), 0o700)
    for d in ("sub/deeper", "sub2", "priv/inner", "priv", "sticky", "emptydir", "sub", ""):
        os.chown(os.path.join(g, d) if d else g, ALICE_UID, TESTERS_GID)
    reset_times(site)
    # many entries, so that listings run over several output blocks
    bulk = os.path.join(home, "bulk")
    os.makedirs(bulk)
    for i in range(BULK):
        p = os.path.join(bulk, "f%04d-%s" % (i * 7919 % BULK, "x" * (i % 53)))
        with open(p, "wb") as f:
            f.truncate(i * 37)
        os.chown(p, (ALICE_UID, BOB_UID, 2002)[i % 3], (TESTERS_GID, CREW_GID, DL_GID + i % 7)[i % 3])
        os.utime(p, (OLD + i * 86399, OLD + i * 3607))
    os.utime(bulk, (OLD, OLD))
    os.utime(home, (OLD + 40, OLD + 40))
    return times


def reset_times(site):
    """Times of the fixture's links, special files and directories."""
    b = os.fsencode(os.path.join(site.root, "site", "g"))
    for name in (b"fifo", b"chr", b"link-file", b"link-dir", b"dangling", b"link-out", b"abs-in", b"link-exec",
                 b"sub/up"):
        os.utime(os.path.join(b, name), (OLD + 7, OLD + 7), follow_symlinks=False)
    for d in (b"sub/deeper", b"sub2", b"priv/inner", b"priv", b"sticky", b"emptydir", b"sub", b""):
        os.utime(os.path.join(b, d) if d else b, (OLD + 30, OLD + 30))
    os.utime(os.path.join(site.root, "site"), (OLD + 40, OLD + 40))


def fetch(ftp, cmd, binary=False):
    """The bytes of a listing on its data connection, and the closing reply."""
    ftp.voidcmd("TYPE I" if binary else "TYPE A")
    try:
        conn = ftp.transfercmd(cmd)
    except ftplib.error_perm as e:
        return b"", str(e)
    data = read_to_close(conn)
    try:
        return data, ftp.voidresp()
    except ftplib.error_perm as e:
        return data, str(e)


def stat_text(ftp, arg):
    ftp.putcmd("STAT " + arg)
    lines = []
    while True:
        line = ftp.getline()
        lines.append(line)
        if line[:4] == "213 ":
            return "\n".join(lines)


def collect(ftp, colour_ftp, settings_ftp, reset_times):
    """Every listing of the table by its key; "reply <key>" holds the closing
    reply of the ones sent on a data connection."""
    out = {}

    def take(key, f, cmd, binary=False):
        out[key], out["reply " + key] = fetch(f, cmd, binary)
        out["reply " + key] = out["reply " + key].encode("latin-1")
    for w in LIST_WORDS:
        take("LIST " + (w + " g" if w else "g"), ftp, "LIST " + (w + " g" if w else "g"))
    for w in ATIME_WORDS:
        reset_times()
        take("LIST %s g" % w, ftp, "LIST %s g" % w)
    for a in LIST_NAMED:
        take("LIST " + a, ftp, "LIST " + a)
    ftp.cwd("g")
    take("LIST (in g)", ftp, "LIST")
    take("LIST -la (in g)", ftp, "LIST -la")
    take("LIST -lR . (in g)", ftp, "LIST -lR .")
    take("NLST (in g)", ftp, "NLST")
    take("NLST *.gz (in g)", ftp, "NLST *.gz")
    ftp.cwd("/")
    for a in NLST:
        take("NLST " + a, ftp, "NLST " + a)
        take("NLST " + a + " (binary)", ftp, "NLST " + a, binary=True)
    for a in ("-la g", "g/sub", "-lR g/sub"):
        out["STAT " + a] = stat_text(ftp, a).encode("latin-1")
    ftp.voidcmd("OPTS MLST type;size;modify;perm;UNIX.mode;UNIX.owner;UNIX.group;")
    take("MLSD g", ftp, "MLSD g")
    for a in ("-la g", "-lF g", "-C g", "-CF g", "-1 g", "g/link-dir", "-l g/dangling", "-lR g/sub", "-ln g"):
        take("colour LIST " + a, colour_ftp, "LIST " + a)
    take("colour NLST g", colour_ftp, "NLST g")
    out["colour STAT -la g"] = stat_text(colour_ftp, "-la g").encode("latin-1")
    for a in ("g", "-a g", "-l g/sub", "-1 g", "-la g/sub/.."):
        take("lslong LIST " + a, settings_ftp, "LIST " + a)
    take("lslong NLST g", settings_ftp, "NLST g")
    for w in BULK_LISTINGS:
        take("bulk LIST " + w, ftp, "LIST %s bulk" % w)
    take("bulk NLST", ftp, "NLST bulk")
    take("bulk NLST (binary)", ftp, "NLST bulk", binary=True)
    take("bulk NLST f1*", ftp, "NLST bulk/f1*")
    out["bulk STAT"] = stat_text(ftp, "-l bulk").encode("latin-1")
    take("bulk MLSD", ftp, "MLSD bulk")
    in_order = {}
    for k in NLST_DIR_ORDER:
        in_order[k] = out[k]
        out[k] = sorted_lines(out[k])
    for k in [k for k in out if k.startswith("bulk ")]:
        out[k] = hashlib.sha256(out[k]).hexdigest().encode()
    unsorted = {}
    for w in UNSORTED:
        unsorted[w] = fetch(ftp, "LIST %s g" % w)[0]
    return out, unsorted, in_order


CONF = ("max_users 10 0\nprivpath /site/g/priv 1\nhidden_files /site/g *.nfo\n")
SETTINGS_CONF = CONF + "lslong -lF 0\nuse_dir_size K /site/g/sub /site/g/sub2\n"


class ExactListings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site()
        cls.site.set_conf(CONF)
        cls.site.add_user("alice", uid=ALICE_UID, gid=TESTERS_GID, group="testers", home="/site")
        cls.site.add_user("carol", uid=2003, gid=TESTERS_GID, group="testers", home="/site", flags="5")
        cls.site.add_user("dave", uid=2004, gid=TESTERS_GID, group="testers", home="/site")
        cls.times = make_fixture(cls.site)
        os.chmod(cls.site.root, 0o755)
        os.chmod(cls.site.dir, 0o755)
        ftp = login(cls.site)
        colour = login(cls.site, "carol")
        cls.site.set_conf(SETTINGS_CONF)
        settings = login(cls.site, "dave")
        cls.got, cls.unsorted, cls.in_order = collect(ftp, colour, settings, lambda: reset_times(cls.site))
        for f in (ftp, colour, settings):
            f.close()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def expected(self):
        with open(EXPECTED, encoding="utf-8") as f:
            table = json.load(f)
        subst = {"{recent}": when_text(self.times["recent"]), "{soon}": when_text(self.times["soon"]),
                 "{recent_mlsd}": mlsd_text(self.times["recent"]), "{soon_mlsd}": mlsd_text(self.times["soon"])}
        out = {}
        for k, v in table.items():
            for token, text in subst.items():
                v = v.replace(token, text)
            out[k] = v.encode("latin-1")
        return out

    def test_fixture_directories(self):
        # the expected sizes, link counts and block totals were taken where
        # a small directory takes one 4096-byte block
        for d in ("g", "g/sub", "g/sub2", "g/sticky", "g/emptydir"):
            self.assertEqual(os.lstat(os.path.join(self.site.root, "site", d)).st_size, 4096, d)

    def test_every_listing_matches(self):
        want = self.expected()
        self.assertEqual(sorted(self.got), sorted(k for k in want if not k.startswith("unsorted ")))
        for key in self.got:
            self.assertEqual(self.got[key].decode("latin-1"), want[key].decode("latin-1"), key)

    def test_unsorted_listings(self):
        # the same lines as recorded; the name forms in the order the
        # directory gives them
        want = self.expected()
        listed = os.listdir(os.path.join(self.site.root, "site", "g").encode())
        shown = [bytes(b"?"[0] if c < 0x20 or c == 0x7f else c for c in n) for n in listed
                 if not n.endswith(b".nfo") and n != b"priv"]
        for w, data in self.unsorted.items():
            self.assertEqual(sorted(data.split(b"\r\n")), sorted(want["unsorted " + w].split(b"\r\n")), w)
            if w in ("-f", "-1U"):
                names = [l for l in data.split(b"\r\n") if l]
                if w == "-f":
                    self.assertEqual([n for n in names if n not in (b".", b"..")], shown, w)
                else:
                    self.assertEqual(names, [n for n in shown if not n.startswith(b".")], w)

    def test_nlst_of_a_directory_keeps_its_order(self):
        listed = os.listdir(os.path.join(self.site.root, "site", "g").encode())
        shown = [bytes(b"?"[0] if c < 0x20 or c == 0x7f else c for c in n) for n in listed
                 if not n.endswith(b".nfo") and n != b"priv"]
        bulk = os.listdir(os.path.join(self.site.root, "site", "bulk").encode())
        for key, want, end in (("NLST (in g)", shown, b"\r\n"), ("NLST g", [b"g/" + n for n in shown], b"\r\n"),
                               ("NLST g (binary)", [b"g/" + n for n in shown], b"\n"),
                               ("bulk NLST", [b"bulk/" + n for n in bulk], b"\r\n")):
            with self.subTest(key):
                self.assertEqual(self.in_order[key].split(end)[:-1], want)


if __name__ == "__main__":
    unittest.main()
