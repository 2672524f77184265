"""MKD, DELE, RMD and RNFR/RNTO through a real client: the rights with and
without each rule, privpath and the home directory, existing targets, name
rules, refusing site checks, the dirlog, dupe and korvud.log bookkeeping,
the take-back of a deleted upload from its owner, and a move across file
systems (a tmpfs mounted inside the site) that keeps every byte, mode,
owner and link."""

import ftplib
import hashlib
import io
import os
import re
import struct
import subprocess
import time
import unittest

from kvharness import Site

GID = 300
KIB = 1024
MIB = 1024 * 1024

RIGHTS = ("makedir /site/open/* *\ndelete /site/open/* *\nrename /site/open/* *\nfilemove /site/open/* *\n"
          "deleteown /site/own/* *\nrenameown /site/own/* *\nprivpath /site/priv 1\nmakedir /site/priv/* *\n")


def ask(f, line):
    """The whole reply to one command line, refusals included."""
    try:
        return f.sendcmd(line)
    except ftplib.all_errors as e:
        return str(e)


def triple(text, kind):
    return tuple(int(x) for x in re.search(r"^%s (\d+) (\d+) (\d+)" % kind, text, re.M).groups())


def credits(text):
    return int(re.search(r"^CREDITS (-?\d+)", text, re.M).group(1))


def dirlog_records(site):
    try:
        with open(os.path.join(site.data, "logs", "dirlog"), "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return []
    out = []
    for i in range(0, len(raw) - len(raw) % 288, 288):
        status, _, _, uploader, group, files, _, size, name, _ = struct.unpack("=HHiHHHHQ255s9s", raw[i:i + 288])
        out.append((name.split(b"\0", 1)[0].decode(), status, uploader, group, files, size))
    return out


def dupe_names(site):
    try:
        with open(os.path.join(site.data, "logs", "dupefile"), "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return []
    names = []
    for i in range(0, len(raw) - len(raw) % 288, 288):
        name, when, _ = struct.unpack("=256si28s", raw[i:i + 288])
        if when:
            names.append(name.split(b"\0", 1)[0].decode())
    return names


def event_lines(site, word):
    """korvud.log lines of one event word, time stamp (log stamp 1) checked
    and taken off."""
    out = []
    for line in site.log("korvud.log").splitlines():
        m = re.match(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} (%s: .*)$" % word, line)
        if m:
            out.append(m.group(1))
    return out


class FileOps(unittest.TestCase):
    conf = RIGHTS

    def setUp(self):
        self.site = Site(self.conf)
        self.addCleanup(self.site.close)
        self.uid = self.site.add_user("tester", lines="CREDITS 0 \n")
        self.other = self.site.add_user("other")
        os.chmod(self.path("site"), 0o777)

    def path(self, rel):
        return os.path.join(self.site.root, rel)

    def make(self, rel, owner=None, data=b"x", mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), mode=0o777, exist_ok=True)
        os.chmod(os.path.dirname(p), 0o777)
        if rel.endswith(".d") or rel.endswith("/"):
            os.makedirs(p, exist_ok=True)
            os.chmod(p, 0o777)
        else:
            with open(p, "wb") as f:
                f.write(data)
            os.chmod(p, mode)
        os.chown(p, self.uid if owner is None else owner, GID)
        return p

    def login(self, user="tester", args=()):
        f = self.site.ftp(args=args)
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f


class Rights(FileOps):
    def test_rights_table(self):
        mine, theirs = self.uid, self.other
        for d in ("open", "own", "none", "priv"):
            for kind in ("f", "d", "r"):
                self.make("site/%s/mine.%s" % (d, kind), mine)
                self.make("site/%s/theirs.%s" % (d, kind), theirs)
        self.make("site/own/mine.m", mine)
        self.make("site/open/theirs.m", theirs)
        self.make("site/open/a.x", mine, b"first")
        self.make("site/open/b.x", mine, b"second")
        self.make("site/open/c.x", mine)
        # a link out of the home directory, and what lies behind it
        self.make("outside/victim", mine)
        self.make("outside/vdir.d", mine)
        os.symlink("/outside", self.path("site/escape"))
        self.make("site/open/target", mine)
        os.symlink("target", self.path("site/open/link"))
        self.make("site/open/empty.d", theirs)

        rows = [
            # commands, reply of the last, entries there afterwards, entries gone
            (["MKD open/new"], '257 "/open/new" created.', ["open/new"], []),
            (["MKD open/new"], "550 System Error- /open/new: File exists.", ["open/new"], []),
            (["MKD none/new"], "550 You may not create directories here.", [], ["none/new"]),
            (["MKD open/missing/new"], "550 The parent directory does not exist.", [], ["open/missing"]),
            (["MKD priv/new"], "550 You may not create directories there.", [], ["priv/new"]),
            # the owner's credits are taken back (a one-byte file costs nothing)
            (["DELE open/theirs.f"], "250 0K of credits taken from other.", [], ["open/theirs.f"]),
            (["DELE own/mine.f"], "250 0K of credits taken from tester.", [], ["own/mine.f"]),
            (["DELE own/theirs.f"], "550 Permission denied.", ["own/theirs.f"], []),
            (["DELE none/mine.f"], "550 Permission denied.", ["none/mine.f"], []),
            (["RMD open/theirs.d"], "250 RMD command successful.", [], ["open/theirs.d"]),
            (["RMD own/mine.d"], "250 RMD command successful.", [], ["own/mine.d"]),
            (["RMD own/theirs.d"], "550 Permission denied.", ["own/theirs.d"], []),
            (["RMD none/mine.d"], "550 Permission denied.", ["none/mine.d"], []),
            (["RNFR open/theirs.r", "RNTO open/renamed.r"], "250 RNTO command successful.",
             ["open/renamed.r"], ["open/theirs.r"]),
            (["RNFR own/mine.r", "RNTO own/mine2.r"], "250 RNTO command successful.", ["own/mine2.r"], ["own/mine.r"]),
            (["RNFR own/theirs.r"], "550 own/theirs.r: you may not rename this.", ["own/theirs.r"], []),
            (["RNFR none/mine.r"], "550 none/mine.r: you may not rename this.", ["none/mine.r"], []),
            # moving to another directory needs filemove on the source
            (["RNFR own/mine.m", "RNTO open/mine.m"], "550 Not allowed to move from own/mine.m to open/mine.m",
             ["own/mine.m"], ["open/mine.m"]),
            (["RNFR open/theirs.m", "RNTO own/theirs.m"], "250 RNTO command successful.",
             ["own/theirs.m"], ["open/theirs.m"]),
            (["RNFR open/a.x", "RNTO open/b.x"], "550 open/b.x already exists.", ["open/a.x", "open/b.x"], []),
            (["RNTO open/zz"], "503 Send RNFR first.", [], ["open/zz"]),
            (["RNFR open/mine.d", "RNTO open/mine.d/inner"], "550 rename: Invalid argument.",
             ["open/mine.d"], ["open/mine.d/inner"]),
            (["RNFR open/c.x", "NOOP", "RNTO open/d.x"], "503 Send RNFR first.", ["open/c.x"], ["open/d.x"]),
            # privpath and the home directory hold for deletions too
            (["DELE priv/mine.f"], "550 priv/mine.f: permission denied.", ["priv/mine.f"], []),
            (["RMD priv/mine.d"], "550 priv/mine.d: permission denied.", ["priv/mine.d"], []),
            (["DELE escape/victim"], "550 escape/victim: permission denied.", [], []),
            (["RMD escape/vdir.d"], "550 escape/vdir.d: permission denied.", [], []),
            (["RNFR escape/victim"], "550 escape/victim: permission denied.", [], []),
            # a link is removed itself; an empty directory goes with DELE
            (["DELE open/link"], "250 DELE command successful.", ["open/target"], ["open/link"]),
            (["DELE open/empty.d"], "250 DELE command successful.", [], ["open/empty.d"]),
            (["DELE open/absent"], "550 open/absent: No such file or directory.", [], []),
        ]
        f = self.login()
        for cmds, want, there, gone in rows:
            with self.subTest(cmds=cmds):
                for c in cmds[:-1]:
                    ask(f, c)
                self.assertEqual(ask(f, cmds[-1]), want)
                for rel in there:
                    self.assertTrue(os.path.lexists(self.path("site/" + rel)), rel)
                for rel in gone:
                    self.assertFalse(os.path.lexists(self.path("site/" + rel)), rel)
        # what was refused is untouched
        with open(self.path("site/open/b.x"), "rb") as inp:
            self.assertEqual(inp.read(), b"second")
        self.assertTrue(os.path.exists(self.path("outside/victim")))
        self.assertTrue(os.path.isdir(self.path("outside/vdir.d")))
        st = os.stat(self.path("site/open/new"))
        self.assertEqual((st.st_uid, st.st_gid), (self.uid, GID))

    def test_rmd_of_a_full_directory(self):
        self.make("site/open/full.d", self.uid)
        self.make("site/open/full.d/inside", self.uid)
        f = self.login()
        self.assertEqual(ask(f, "RMD open/full.d"), "550 open/full.d: Directory not empty.")
        self.assertTrue(os.path.exists(self.path("site/open/full.d/inside")))


class NameRules(FileOps):
    conf = RIGHTS + "dir_names 0 lower\nfile_names 1 none -_ !NULL\n"

    def test_converted_names(self):
        self.make("site/open/rel.d", self.uid)
        os.rename(self.path("site/open/rel.d"), self.path("site/open/rel"))
        self.make("site/open/plain.txt", self.uid)
        self.make("site/open/Some.d", self.uid)
        f = self.login()
        self.assertEqual(ask(f, "MKD open/NewDir"), '257 "/open/newdir" created.')
        self.assertTrue(os.path.isdir(self.path("site/open/newdir")))
        # the parent's name is converted too when it is not there as written
        self.assertEqual(ask(f, "MKD open/REL/Sub"), '257 "/open/rel/sub" created.')
        self.assertTrue(os.path.isdir(self.path("site/open/rel/sub")))
        ask(f, "RNFR open/plain.txt")
        self.assertEqual(ask(f, "RNTO open/my-file!.TXT"), "250 RNTO command successful.")
        self.assertTrue(os.path.exists(self.path("site/open/My_file.TXT")))
        # a directory is renamed by the directory rule
        ask(f, "RNFR open/Some.d")
        self.assertEqual(ask(f, "RNTO open/Other-Dir"), "250 RNTO command successful.")
        self.assertTrue(os.path.isdir(self.path("site/open/other-dir")))


class Scripts(FileOps):
    conf = RIGHTS + "pre_dir_check /bin/deny.sh /site/open/no*\npre_del_check /bin/deny.sh /site/open/no*\n"

    def test_refusing_checks(self):
        self.site.add_script("bin/deny.sh", "echo \"checked $1 in $2\"\nexit 2\n")
        self.make("site/open/nofile", self.uid)
        self.make("site/open/nodir.d", self.uid)
        f = self.login()
        self.assertEqual(ask(f, "MKD open/nodir"),
                         "550- checked nodir in /site/open\n550 Directory refused by the site check.")
        self.assertFalse(os.path.exists(self.path("site/open/nodir")))
        self.assertEqual(ask(f, "DELE open/nofile"), "550- checked nofile in /site/open\n550 Denied by delscript.")
        self.assertTrue(os.path.exists(self.path("site/open/nofile")))
        self.assertEqual(ask(f, "RMD open/nodir.d"), "550- checked nodir.d in /site/open\n550 Denied by delscript.")
        self.assertTrue(os.path.isdir(self.path("site/open/nodir.d")))
        self.assertEqual(ask(f, "MKD open/yes"), '257 "/open/yes" created.')


class Bookkeeping(FileOps):
    conf = "makedir /site/* *\ndelete /site/* *\nupload * *\ndirlog /site/open/* *\ndupe_check 7\n"

    def test_dirlog_dupes_and_events(self):
        self.make("site/open/", self.uid)
        self.make("site/own/", self.uid)
        f = self.login(args=("-l",))
        self.assertEqual(ask(f, "MKD open/Rel"), '257 "/open/Rel" created.')
        self.assertEqual(ask(f, "MKD own/Quiet"), '257 "/own/Quiet" created.')
        self.assertEqual(dirlog_records(self.site), [("/site/open/Rel", 0, self.uid, GID, 0, 0)])
        self.assertEqual(self.site.log("dupelog"), time.strftime("%m%d%y") + " Rel\n")

        self.assertTrue(f.storbinary("STOR open/Rel/a.bin", io.BytesIO(b"a" * 2000)).startswith("226"))
        self.assertEqual(dirlog_records(self.site), [("/site/open/Rel", 0, self.uid, GID, 1, 2000)])
        self.assertEqual(dupe_names(self.site), ["a.bin"])
        self.assertEqual(credits(self.site.userfile("tester")), 5)   # ratio 3 of 2000 bytes

        # the deleter owns the file: the take-back is its own, in one reply
        self.assertEqual(ask(f, "DELE open/Rel/a.bin"), "250 5K of credits taken from tester.")
        self.assertEqual(dirlog_records(self.site), [("/site/open/Rel", 0, self.uid, GID, 0, 0)])
        self.assertEqual(dupe_names(self.site), [])
        self.assertEqual(credits(self.site.userfile("tester")), 0)
        self.assertEqual(triple(self.site.userfile("tester"), "ALLUP")[:2], (0, 0))

        self.assertEqual(ask(f, "RMD open/Rel"), "250 RMD command successful.")
        self.assertEqual(ask(f, "RMD own/Quiet"), "250 RMD command successful.")
        self.assertEqual(dirlog_records(self.site), [("/site/open/Rel", 3, self.uid, GID, 0, 0)])
        # event level 1: only the directory under a dirlog rule is announced
        self.assertEqual(event_lines(self.site, "NEWDIR"),
                         ['NEWDIR: "/site/open/Rel" "tester" "testers" "No TagLine Set"'])
        self.assertEqual(event_lines(self.site, "DELDIR"),
                         ['DELDIR: "/site/open/Rel" "tester" "testers" "No TagLine Set"'])

    def test_event_level_two_announces_every_directory(self):
        self.make("site/own/", self.uid)
        f = self.login(args=("-L",))
        ask(f, "MKD own/Loud")
        ask(f, "DELE own/Loud")
        self.assertEqual(event_lines(self.site, "NEWDIR"),
                         ['NEWDIR: "/site/own/Loud" "tester" "testers" "No TagLine Set"'])
        self.assertEqual(event_lines(self.site, "DELDIR"),
                         ['DELDIR: "/site/own/Loud" "tester" "testers" "No TagLine Set"'])
        self.assertEqual(dirlog_records(self.site), [])


UPLOADER = ("CREDITS 10000 \nRATIO 3 \n"
            "ALLUP 2 2048 20 \nMONTHUP 2 2048 20 \nWKUP 2 2048 20 \nDAYUP 2 2048 20 \n")


class TakeBack(FileOps):
    conf = "delete /site/* 1\n"

    def setUp(self):
        super().setUp()
        self.owner = self.site.add_user("uploader", lines=UPLOADER)
        self.site.add_user("boss", flags="1")
        self.make("site/rel/", self.owner)

    def test_last_months_file_and_this_one(self):
        old = self.make("site/rel/old.bin", self.owner, b"o" * MIB)
        forty_days = time.time() - 40 * 86400   # before the start of any month, week or day now
        os.utime(old, (forty_days, forty_days))
        self.make("site/rel/new.bin", self.owner, b"n" * MIB)
        f = self.login("boss")

        self.assertEqual(ask(f, "DELE rel/old.bin"), "250 3,072K of credits taken from uploader.")
        text = self.site.userfile("uploader")
        self.assertEqual(triple(text, "ALLUP"), (1, 1024, 10))
        for kind in ("MONTHUP", "WKUP", "DAYUP"):
            self.assertEqual(triple(text, kind), (2, 2048, 20), kind)
        self.assertEqual(credits(text), 10000 - 3072)

        self.assertEqual(ask(f, "DELE rel/new.bin"), "250 3,072K of credits taken from uploader.")
        text = self.site.userfile("uploader")
        self.assertEqual(triple(text, "ALLUP"), (0, 0, 0))
        for kind in ("MONTHUP", "WKUP", "DAYUP"):
            self.assertEqual(triple(text, kind), (1, 1024, 10), kind)
        self.assertEqual(credits(text), 10000 - 2 * 3072)
        # nothing of the deleter changes
        self.assertEqual(triple(self.site.userfile("boss"), "ALLUP"), (0, 0, 0))

    def test_a_take_back_that_cannot_be_written_fails(self):
        self.make("site/rel/gone.bin", self.owner, b"g" * MIB)
        # a lock file that is a directory can never be taken
        os.mkdir(os.path.join(self.site.data, "users", "uploader.lock"))
        f = self.login("boss")
        self.assertEqual(ask(f, "DELE rel/gone.bin"), "550 Cannot write the userfile of uploader.")
        self.assertEqual(credits(self.site.userfile("uploader")), 10000)
        # and the session goes on with one reply per command
        self.assertTrue(ask(f, "NOOP").startswith("200"))


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CrossDevice(FileOps):
    conf = RIGHTS + "rename /site/* *\nfilemove /site/* *\n"

    def setUp(self):
        super().setUp()
        self.mnt = self.path("site/open/mnt")
        os.makedirs(self.mnt)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "kvtest", self.mnt], check=True)
        self.addCleanup(self.unmount)
        os.chmod(self.mnt, 0o777)

    def unmount(self):
        if subprocess.run(["umount", self.mnt], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", self.mnt], capture_output=True)

    def snapshot(self, top):
        """Every entry below top: kind, mode, owner, group and content hash
        or link target."""
        out = {}
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                if os.path.islink(p):
                    what = "link " + os.readlink(p)
                elif os.path.isdir(p):
                    what = "dir"
                else:
                    what = sha(p)
                out[os.path.relpath(p, top)] = (what, st.st_mode & 0o7777, st.st_uid, st.st_gid)
        return out

    def test_tree_moves_with_modes_owners_and_links(self):
        src = self.path("site/open/Tree")
        self.make("site/open/Tree/", self.other)
        os.chmod(src, 0o775)   # the session removes what it moved: group write
        self.make("site/open/Tree/a.bin", self.uid, os.urandom(3 * MIB + 17), 0o640)
        self.make("site/open/Tree/run.sh", self.other, b"#!/bin/sh\n", 0o755)
        self.make("site/open/Tree/Sub/deep.bin", self.other, os.urandom(5000), 0o440)
        os.chown(os.path.join(src, "Sub"), self.other, GID)
        os.chmod(os.path.join(src, "Sub"), 0o770)
        self.make("site/open/Tree/Empty.d", self.uid)
        os.chmod(os.path.join(src, "Empty.d"), 0o700)
        self.make("site/open/Tree/zero", self.uid, b"")
        # links stay links: one into the tree, one out of it, one dangling,
        # and one that points back at its own directory
        os.symlink("a.bin", os.path.join(src, "to_a"))
        os.symlink("/outside/secret", os.path.join(src, "Sub/away"))
        os.symlink("nowhere", os.path.join(src, "dangling"))
        os.symlink(".", os.path.join(src, "Sub/loop"))
        os.lchown(os.path.join(src, "to_a"), self.other, GID)
        self.make("outside/secret", self.uid, b"not moved")
        before = self.snapshot(src)
        top = os.lstat(src)

        f = self.login()
        ask(f, "RNFR open/Tree")
        self.assertEqual(ask(f, "RNTO open/mnt/Tree"), "250 RNTO command successful.")
        dst = os.path.join(self.mnt, "Tree")
        self.assertFalse(os.path.lexists(src))
        self.assertEqual(self.snapshot(dst), before)
        moved = os.lstat(dst)
        self.assertEqual((moved.st_mode & 0o7777, moved.st_uid, moved.st_gid),
                         (top.st_mode & 0o7777, top.st_uid, top.st_gid))
        self.assertNotEqual(os.stat(self.mnt).st_dev, os.stat(self.path("site/open")).st_dev)
        with open(self.path("outside/secret"), "rb") as inp:
            self.assertEqual(inp.read(), b"not moved")

    def test_single_file_and_link(self):
        data = os.urandom(MIB + 1)
        self.make("site/open/one.bin", self.other, data, 0o664)
        os.symlink("one.bin", self.path("site/open/one.lnk"))
        f = self.login()
        ask(f, "RNFR open/one.bin")
        self.assertEqual(ask(f, "RNTO open/mnt/one.bin"), "250 RNTO command successful.")
        ask(f, "RNFR open/one.lnk")
        self.assertEqual(ask(f, "RNTO open/mnt/one.lnk"), "250 RNTO command successful.")
        st = os.lstat(os.path.join(self.mnt, "one.bin"))
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o664, self.other, GID))
        with open(os.path.join(self.mnt, "one.bin"), "rb") as inp:
            self.assertEqual(inp.read(), data)
        self.assertEqual(os.readlink(os.path.join(self.mnt, "one.lnk")), "one.bin")
        self.assertFalse(os.path.lexists(self.path("site/open/one.bin")))
        self.assertFalse(os.path.lexists(self.path("site/open/one.lnk")))

    def test_no_move_into_its_own_tree(self):
        # the file system below open/mnt is another one: the system answers
        # EXDEV, and a copy would have to walk what it is making
        self.make("site/open/keep", self.uid)
        f = self.login()
        ask(f, "RNFR open")
        self.assertEqual(ask(f, "RNTO open/mnt/open"), "550 rename: Invalid argument.")
        self.assertEqual(os.listdir(self.mnt), [])
        self.assertTrue(os.path.exists(self.path("site/open/keep")))

    def test_unreadable_entry_leaves_a_partial_move(self):
        # The session cannot read this file: the move stops there, what was
        # moved stays moved, the rest stays in the source.
        self.make("site/open/Part/a_first", self.uid, b"first")
        self.make("site/open/Part/b_locked", self.other, b"locked", 0o600)
        f = self.login()
        ask(f, "RNFR open/Part")
        reply = ask(f, "RNTO open/mnt/Part")
        self.assertEqual(reply, "550 filecopy, read failed: Permission denied.")
        self.assertTrue(os.path.exists(os.path.join(self.mnt, "Part/a_first")))
        self.assertFalse(os.path.exists(self.path("site/open/Part/a_first")))
        self.assertTrue(os.path.exists(self.path("site/open/Part/b_locked")))
        self.assertFalse(os.path.lexists(os.path.join(self.mnt, "Part/b_locked")))


if __name__ == "__main__":
    unittest.main()
