"""Uploads: the stored bytes in binary and ASCII, resumed after ABOR and
appended; the finished file's mode and owner; the post-upload check's exit
statuses; the pre-upload check; dupes; credits and statistics; the refusals
before any data moves."""

import ftplib
import hashlib
import io
import os
import re
import socket
import struct
import subprocess
import time
import unittest

from kvharness import Site, online_slot, wait_exit, wait_for

KIB = 1024
MIB = 1024 * 1024

BASE = "upload * *\ndownload * *\nresume * *\noverwrite /site/over/* *\n-stat *\nmax_users 10\n"


def pattern(size):
    out = bytearray()
    seed = b"upload"
    while len(out) < size:
        seed = hashlib.sha256(seed).digest()
        out += seed * 64
    return bytes(out[:size])


def credits(text):
    return int(re.search(r"^CREDITS (-?\d+)", text, re.M).group(1))


def triple(text, kind):
    return tuple(int(x) for x in re.search(r"^%s (\d+) (\d+) (\d+)" % kind, text, re.M).groups())


def dupe_names(site):
    """Live names of the dupefile: 288-byte records, name[256] time[4] uploader[28]."""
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


class Uploads(unittest.TestCase):
    conf = ""

    def setUp(self):
        self.site = Site(self.conf + BASE)
        self.addCleanup(self.site.close)
        self.uid = self.site.add_user("tester", "secret", lines="CREDITS 0 \nLOGINS 0 0\n")
        for d in ("site", "site/over", "site/rel"):
            os.makedirs(self.path(d), exist_ok=True)
            os.chown(self.path(d), self.uid, 300)

    def path(self, rel):
        return os.path.join(self.site.root, rel)

    def login(self, args=()):
        f = self.site.ftp(args=args)
        f.login("tester", "secret")
        self.addCleanup(f.close)
        return f

    def stored(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def put(self, f, name, data, cmd="STOR", rest=None, ascii=False):
        if not ascii:
            return f.storbinary("%s %s" % (cmd, name), io.BytesIO(data), rest=rest)
        f.voidcmd("TYPE A")   # storbinary would switch to TYPE I
        conn = f.transfercmd("%s %s" % (cmd, name), rest)
        conn.sendall(data)
        conn.close()
        return f.voidresp()


class Integrity(Uploads):
    def test_binary_sizes(self):
        f = self.login()
        for size in (0, 1, 1023, 64 * KIB + 7, 3 * MIB + 5):
            with self.subTest(size=size):
                data = pattern(size)
                resp = self.put(f, "b%d" % size, data)
                self.assertTrue(resp.startswith("226"), resp)
                self.assertEqual(self.stored("site/b%d" % size), data)
                st = os.stat(self.path("site/b%d" % size))
                self.assertEqual(st.st_mode & 0o7777, 0o644)
                self.assertEqual((st.st_uid, st.st_gid), (self.uid, 300))

    def test_ascii_line_ends(self):
        f = self.login()
        cases = [
            # sent, stored, bare line feeds reported
            (b"a\r\nb\r\n", b"a\nb\n", 0),
            (b"a\nb\r\nc\n", b"a\nb\nc\n", 2),
            (b"cr\ralone\r", b"cr\ralone\r", 0),
            (b"x\r\n" * 5000, b"x\n" * 5000, 0),
        ]
        for i, (sent, want, bare) in enumerate(cases):
            with self.subTest(sent=sent[:16]):
                lines = []
                f.voidcmd("TYPE A")
                conn = f.transfercmd("STOR a%d" % i)
                conn.sendall(sent)
                conn.close()
                resp = f.getmultiline()
                self.assertTrue(resp.startswith("226"), resp)
                self.assertEqual(self.stored("site/a%d" % i), want)
                if bare:
                    self.assertIn("226- Warning: %d bare line feeds" % bare, resp)
                    # no foreign code inside the reply
                    self.assertNotIn("230-", resp)
                else:
                    self.assertNotIn("bare line feeds", resp)

    def test_resume_after_abort(self):
        data = pattern(2 * MIB + 333)
        f = self.login()
        f.voidcmd("TYPE I")
        conn = f.transfercmd("STOR part.bin")
        conn.sendall(data[:MIB])
        # The server has the first MiB when the stored size says so.
        deadline = time.time() + 20
        while time.time() < deadline and os.path.getsize(self.path("site/part.bin")) < MIB:
            time.sleep(0.02)
        f.sock.sendall(b"ABOR\r\n")
        r1 = f.getline()
        self.assertTrue(r1.startswith("426"), r1)
        r2 = f.getline()
        self.assertTrue(r2.startswith("226"), r2)
        conn.close()
        self.assertEqual(os.stat(self.path("site/part.bin")).st_mode & 0o777, 0o644)
        have = os.path.getsize(self.path("site/part.bin"))
        self.assertEqual(self.stored("site/part.bin"), data[:have])
        resp = self.put(f, "part.bin", data[have:], rest=have)
        self.assertTrue(resp.startswith("226"), resp)
        self.assertEqual(self.stored("site/part.bin"), data)

    def test_ascii_resume(self):
        f = self.login()
        text = b"line one\r\nline two\r\nline three\r\n"
        # bytes of the client's form stored first, offset of the resume
        for sent, cut in ((4, 4), (10, 10), (11, 11), (10, 9)):   # the last between a CR and its LF
            with self.subTest(cut=cut, sent=sent):
                name = "t%d-%d.txt" % (sent, cut)
                self.put(f, name, text[:sent], ascii=True)
                resp = self.put(f, name, text[cut:], rest=cut, ascii=True)
                self.assertTrue(resp.startswith("226"), resp)
                self.assertEqual(self.stored("site/" + name), text.replace(b"\r\n", b"\n"))

    def test_append(self):
        f = self.login()
        self.put(f, "log.txt", b"first\n")
        resp = self.put(f, "log.txt", b"second\n", cmd="APPE")
        self.assertTrue(resp.startswith("226"), resp)
        self.assertEqual(self.stored("site/log.txt"), b"first\nsecond\n")

    def test_big_upload_buffered(self):
        self.site.set_conf(self.conf + BASE + "ul_buffered_force 1\n")
        f = self.login()
        data = pattern(50 * MIB + 11)
        resp = self.put(f, "big.bin", data)
        self.assertTrue(resp.startswith("226"), resp)
        self.assertEqual(hashlib.sha256(self.stored("site/big.bin")).digest(), hashlib.sha256(data).digest())


def status_bytes(f):
    """STAT during a transfer: the bytes the server has received."""
    f.sock.sendall(b"STAT\r\n")
    line = f.getline()
    m = re.match(r"213 Status: (\d+) bytes", line)
    assert m, line
    return int(m.group(1))


class Interrupted(Uploads):
    """What the write-back buffer holds reaches the file before the check,
    when the upload ends by ABOR or by the end of the session."""
    conf = "ul_buffered_force 8\npost_check /bin/check.sh\n"

    def start(self, name, data):
        self.site.add_script("bin/check.sh", "echo size $(wc -c < $2/$1)\nexit 0\n")
        f = self.login()
        f.voidcmd("TYPE I")
        conn = f.transfercmd("STOR " + name)
        conn.sendall(data)
        deadline = time.time() + 20
        while status_bytes(f) < len(data) and time.time() < deadline:
            time.sleep(0.05)
        self.assertLess(os.path.getsize(self.path("site/" + name)), len(data))   # still in the buffer
        return f, conn

    def test_abort_keeps_the_buffered_bytes(self):
        data = pattern(MIB + 99)
        f, conn = self.start("ab.bin", data)
        f.sock.sendall(b"ABOR\r\n")
        self.assertTrue(f.getline().startswith("426"))
        self.assertTrue(f.getline().startswith("226"))
        conn.close()
        self.assertEqual(self.stored("site/ab.bin"), data)
        self.assertEqual(os.stat(self.path("site/ab.bin")).st_mode & 0o777, 0o644)
        f.voidcmd("NOOP")   # the session goes on

    def test_lost_session_keeps_the_buffered_bytes(self):
        data = pattern(MIB + 7)
        f, conn = self.start("lost.bin", data)
        f.sock.shutdown(socket.SHUT_RDWR)
        f.close()
        self.assertIsNotNone(wait_exit(f.proc, 20))
        conn.close()
        self.assertEqual(self.stored("site/lost.bin"), data)
        self.assertEqual(os.stat(self.path("site/lost.bin")).st_mode & 0o777, 0o644)
        # statistics of the partial upload: KiB, a file
        self.assertEqual(triple(self.site.userfile("tester"), "ALLUP")[:2], (1, 1024))


class DataFlow(Uploads):
    """While data arrives: the counters follow every block, the control
    connection is answered, a broken data connection is a 426, and a speed
    limit holds; alike for the plain, buffered and CRC-computing loops."""
    LOOPS = ("", "ul_buffered_force 1\n", "calc_crc *\n")

    def test_counters_follow_the_data(self):
        for i, conf in enumerate(self.LOOPS):
            with self.subTest(conf=conf):
                self.site.set_conf(BASE + conf)
                f = self.login()
                f.voidcmd("TYPE I")
                data = pattern(3 * MIB + 17)
                conn = f.transfercmd("STOR flow%d.bin" % i)
                sent = 0
                # pieces of odd sizes, each waited for: the loop keeps
                # finding the socket empty and waits with the control open
                for size in (1, 4093, 700 * KIB, 65 * KIB + 1, MIB + 3):
                    conn.sendall(data[sent:sent + size])
                    sent += size
                    got = wait_for(lambda: status_bytes(f), lambda n: n >= sent)
                    self.assertEqual(got, sent)
                    slot = online_slot(self.site.ipc_key, f.proc.pid)
                    self.assertEqual(slot["bytes_xfer"], sent)
                    self.assertEqual(f.voidcmd("NOOP")[:3], "200")
                conn.sendall(data[sent:])
                conn.close()
                resp = f.voidresp()
                self.assertTrue(resp.startswith("226"), resp)
                self.assertEqual(self.stored("site/flow%d.bin" % i), data)

    def test_broken_data_connection(self):
        for i, conf in enumerate(self.LOOPS):
            with self.subTest(conf=conf):
                self.site.set_conf(BASE + conf)
                f = self.login()
                f.voidcmd("TYPE I")
                data = pattern(512 * KIB)
                conn = f.transfercmd("STOR cut%d.bin" % i)
                conn.sendall(data)
                wait_for(lambda: status_bytes(f), lambda n: n >= len(data))
                # a reset instead of an end of the data
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                self.assertEqual(f.getline(), "426 Data Connection: Connection reset by peer.")
                # the next command is read once the upload has been wound up
                self.assertEqual(f.voidcmd("NOOP")[:3], "200")
                # what came before the reset is kept (no post_check here)
                self.assertEqual(self.stored("site/cut%d.bin" % i), data)
                self.assertEqual(os.stat(self.path("site/cut%d.bin" % i)).st_mode & 0o777, 0o644)
                f.close()

    def test_section_speed_limit(self):
        # Measured loosely: only a lower bound, which a slow machine cannot break.
        limit = 128 * KIB
        self.site.set_conf(BASE + "speed_limit /site/slow/* 0 %d *\n" % limit)
        os.makedirs(self.path("site/slow"))
        os.chown(self.path("site/slow"), self.uid, 300)
        f = self.login()
        data = pattern(512 * KIB)
        start = time.monotonic()
        resp = self.put(f, "slow/limited.bin", data)
        elapsed = time.monotonic() - start
        self.assertTrue(resp.startswith("226"), resp)
        self.assertEqual(self.stored("site/slow/limited.bin"), data)
        # the limiter lets the first window through unchecked
        self.assertGreater(elapsed, (len(data) - limit) / limit * 0.8)


class FullDisk(Uploads):
    """A file system that fills up is a failed upload (452), never a 226."""

    def setUp(self):
        super().setUp()
        self.tiny = self.path("site/tiny")
        os.makedirs(self.tiny)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.tiny]).returncode != 0:
            self.skipTest("cannot mount a small file system")
        self.addCleanup(subprocess.run, ["umount", "-l", self.tiny])
        os.chown(self.tiny, self.uid, 300)

    def test_write_errors(self):
        for conf in ("", "ul_buffered_force 1\n"):
            with self.subTest(conf=conf):
                self.site.set_conf(BASE + conf)
                f = self.login()
                f.voidcmd("TYPE I")
                conn = f.transfercmd("STOR tiny/big%d.bin" % len(conf))
                try:
                    conn.sendall(pattern(512 * KIB))
                except OSError:
                    pass
                conn.close()
                resp = f.getmultiline()
                self.assertEqual(resp, "452 Error writing file: No space left on device.")
                f.close()
        # what did not fit earns nothing: at most the 64 KiB stored, at ratio 3
        self.assertLessEqual(credits(self.site.userfile("tester")), 2 * 3 * 64)


class Limits(Uploads):
    conf = "free_space 999999999\n"

    def test_limits_before_any_data(self):
        f = self.login()
        with self.assertRaises(ftplib.error_perm) as e:
            f.storbinary("STOR full.bin", io.BytesIO(b"x"))
        self.assertTrue(str(e.exception).startswith("553 Not enough free space"), str(e.exception))
        self.assertFalse(os.path.exists(self.path("site/full.bin")))

    def test_own_limit_of_zero(self):
        self.site.set_conf(BASE)
        self.site.add_user("nobody", "secret", lines="LOGINS 0 0 -1 0\n")
        f = self.site.ftp()
        f.login("nobody", "secret")
        self.addCleanup(f.close)
        with self.assertRaises(ftplib.error_perm) as e:
            f.storbinary("STOR x", io.BytesIO(b"x"))
        self.assertIn("limit of simultaneous uploads", str(e.exception))


class Protected(Uploads):
    def test_prot_p_upload(self):
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.site.cert)
        f = self.site.ftp()
        self.addCleanup(f.close)
        t = ftplib.FTP_TLS(context=ctx)
        t.sock, t.file, t.af, t.host, t.timeout, t.welcome = f.sock, f.file, f.af, f.host, 20, f.welcome
        self.assertTrue(t.voidcmd("AUTH TLS").startswith("234"))
        t.sock = t.context.wrap_socket(t.sock)
        t.file = t.sock.makefile("r", encoding="latin-1")
        t.login("tester", "secret")
        t.prot_p()
        data = pattern(2 * MIB + 3)
        self.assertTrue(t.storbinary("STOR tls.bin", io.BytesIO(data)).startswith("226"))
        self.assertEqual(self.stored("site/tls.bin"), data)


class Dirlog(Uploads):
    conf = "dirlog /site/* *\n"

    def test_upload_counts_in_the_directory_record(self):
        # A record of /site/rel as a fresh directory leaves it: status, time,
        # uploader, group, files, bytes, name.
        rec = struct.pack("=HHiHHHHQ255s9s", 0, 0, int(time.time()), self.uid, 300, 0, 0, 0,
                          b"/site/rel", b"")
        self.assertEqual(len(rec), 288)
        with open(os.path.join(self.site.data, "logs", "dirlog"), "wb") as out:
            out.write(rec)
        f = self.login()
        self.put(f, "rel/a.bin", b"a" * 100)
        self.put(f, "rel/b.bin", b"b" * 50)
        with open(os.path.join(self.site.data, "logs", "dirlog"), "rb") as inp:
            raw = inp.read()
        status, _, _, _, _, files, _, size = struct.unpack("=HHiHHHHQ", raw[:24])
        self.assertEqual((status, files, size), (0, 2, 150))


class Refusals(Uploads):
    conf = "privpath /site/priv 1\nupload /site/closed/* !*\n"

    def test_refusals(self):
        for d in ("site/closed", "site/priv"):
            os.makedirs(self.path(d), exist_ok=True)
            os.chown(self.path(d), self.uid, 300)
        os.chown(self.site.write("site/taken.bin", b"old"), self.uid, 300)
        time.sleep(1.1)   # its status change lies in an earlier second: not "being uploaded"
        growing = self.site.write("site/growing.bin", b"grow", mode=0o755)
        f = self.login()
        cases = [
            ("STOR nodir/x", "550"),
            ("STOR closed/x", "553"),
            ("STOR priv/x", "550"),
            ("STOR taken.bin", "553"),       # no overwrite right
            ("APPE growing.bin", "553"),     # still in progress: mode 0755
        ]
        for cmd, code in cases:
            with self.subTest(cmd=cmd):
                with self.assertRaises(ftplib.Error) as e:
                    f.storbinary(cmd, io.BytesIO(b"data"))
                self.assertTrue(str(e.exception).startswith(code), str(e.exception))
        self.assertEqual(self.stored("site/taken.bin"), b"old")
        with self.assertRaises(ftplib.error_perm) as e:
            f.storbinary("STOR taken.bin", io.BytesIO(b"data"))
        self.assertRegex(str(e.exception), r"^553- taken\.bin already exists\.\n553 Uploaded by tester +\d+m +\d+s ago\.$")
        self.assertEqual(self.stored("site/growing.bin"), b"grow")
        self.assertFalse(os.path.exists(self.path("site/closed/x")))
        # A FIFO under an overwritable name is no file to take over.
        fifo = self.path("site/over/pipe")
        os.mkfifo(fifo, 0o666)
        os.chmod(fifo, 0o666)
        with self.assertRaises(ftplib.error_perm) as e:
            f.storbinary("STOR over/pipe", io.BytesIO(b"data"))
        self.assertTrue(str(e.exception).startswith("550 System Error- pipe"), str(e.exception))
        self.assertEqual(os.stat(fifo).st_uid, 0)
        # With the right, an existing file is replaced.
        os.chown(self.site.write("site/over/f", b"old"), self.uid, 300)
        self.assertTrue(self.put(f, "over/f", b"new").startswith("226"))
        self.assertEqual(self.stored("site/over/f"), b"new")


class PostCheck(Uploads):
    conf = "dupe_check 7\npost_check /bin/check.sh\n"

    def test_exit_statuses(self):
        cases = [
            # script body, file kept, dupe entry kept, text in the reply
            ("exit 0", True, True, "checked"),
            ("exit 1", True, True, "file kept untested"),
            ("exit 127", True, True, "file kept untested"),
            ("exit 2", False, False, "checked"),
            ("exit 11", False, False, "Please wait 1 seconds"),
            ("kill -9 $$", False, False, "checked"),
        ]
        f = self.login()
        for i, (body, kept, duped, text) in enumerate(cases):
            with self.subTest(body=body):
                self.site.add_script("bin/check.sh", "echo checked $1 $2 $3\n" + body + "\n")
                name = "c%d.zip" % i
                resp = self.put(f, name, b"archive %d" % i)
                self.assertTrue(resp.startswith("226"), resp)
                self.assertIn(text, resp)
                self.assertEqual(os.path.exists(self.path("site/" + name)), kept)
                self.assertEqual(name in dupe_names(self.site), duped)
                if kept:
                    self.assertEqual(os.stat(self.path("site/" + name)).st_mode & 0o777, 0o644)
        self.assertIn("Error: zipscript could not be executed, file /site/c2.zip not tested. Return value 1",
                      self.site.log("error.log"))

    def test_script_arguments_and_crc(self):
        self.site.set_conf(BASE + "post_check /bin/check.sh\ncalc_crc *.zip\n")
        self.site.add_script("bin/check.sh", "echo \"args:$1|$2|$3|uid=$(id -u)\"\nexit 0\n")
        f = self.login()
        data = pattern(100 * KIB)
        resp = self.put(f, "x.zip", data)
        import zlib
        self.assertIn("226- args:x.zip|/site|%08X|uid=%d" % (zlib.crc32(data), self.uid), resp)
        # Resumed: no CRC.
        resp = self.put(f, "x.zip", b"more", cmd="APPE")
        self.assertIn("226- args:x.zip|/site|00000000|", resp)


class PreCheck(Uploads):
    conf = "pre_check /bin/pre.sh\n"

    def test_exit_statuses(self):
        cases = [
            # body, allowed, code of the refusal, lines expected
            ("echo '#0note for you'; echo other; exit 0", True, None, ["150- note for you", "553- other"]),
            ("echo nope; exit 1", False, "553", ["553- nope"]),
            ("exit 2", False, "553", []),
        ]
        f = self.login()
        for i, (body, allowed, code, lines) in enumerate(cases):
            with self.subTest(body=body):
                self.site.add_script("bin/pre.sh", body + "\n")
                f.voidcmd("TYPE I")
                conn = socket.create_connection(f.makepasv())
                f.putcmd("STOR p%d" % i)
                resp = f.getmultiline()
                conn.close()
                for l in lines:
                    self.assertIn(l, resp)
                if allowed:
                    self.assertTrue(resp.splitlines()[-1].startswith("150"), resp)
                    self.assertTrue(f.getresp().startswith("226"))
                else:
                    self.assertTrue(resp.startswith(code) and resp.splitlines()[-1].startswith(code), resp)
                    self.assertFalse(os.path.exists(self.path("site/p%d" % i)))
        # 1 and 2 differ in the record: "not wanted" and "refused by the site check"
        self.site.add_script("bin/pre.sh", "exit 1\n")
        with self.assertRaises(ftplib.error_perm) as e1:
            f.storbinary("STOR q1", io.BytesIO(b"x"))
        self.site.add_script("bin/pre.sh", "exit 2\n")
        with self.assertRaises(ftplib.error_perm) as e2:
            f.storbinary("STOR q2", io.BytesIO(b"x"))
        self.assertNotEqual(str(e1.exception), str(e2.exception))


class Dupes(Uploads):
    conf = "dupe_check 7 yes\n"

    def test_second_upload_refused(self):
        f = self.login()
        self.assertTrue(self.put(f, "rel/Song.mp3", b"one").startswith("226"))
        for name in ("over/Song.mp3", "over/song.MP3"):
            with self.subTest(name=name):
                with self.assertRaises(ftplib.error_perm) as e:
                    self.put(f, name, b"two")
                self.assertTrue(str(e.exception).startswith("553"), str(e.exception))
                self.assertFalse(os.path.exists(self.path("site/" + name)))
        self.assertEqual(dupe_names(self.site), ["Song.mp3"])


class Credits(Uploads):
    conf = "creditcheck /site/free/* 0\ncreditcheck /site/x5/* 5 *\n"

    def test_ratio_credits_and_statistics(self):
        for d in ("site/free", "site/x5"):
            os.makedirs(self.path(d), exist_ok=True)
            os.chown(self.path(d), self.uid, 300)
        f = self.login()
        cases = [
            # file, size, credits gained (KiB)
            ("three.bin", 3 * MIB, 9216),
            ("free/three.bin", 3 * MIB, 0),
            ("x5/one.bin", MIB, 5120),
            ("small.bin", 1000, 2),     # 3 × 1000 / 1024 rounds down
        ]
        files = 0
        for name, size, gain in cases:
            with self.subTest(name=name):
                before = credits(self.site.userfile("tester"))
                self.assertTrue(self.put(f, name, pattern(size)).startswith("226"))
                self.assertEqual(credits(self.site.userfile("tester")) - before, gain)
                files += 1
        text = self.site.userfile("tester")
        for kind in ("ALLUP", "WKUP", "DAYUP", "MONTHUP"):
            n, kib, secs = triple(text, kind)
            self.assertEqual(n, files, kind)
            self.assertEqual(kib, 3072 + 3072 + 1024 + 0, kind)
            self.assertGreaterEqual(secs, files)
        # A resumed upload adds KiB but no file.
        self.put(f, "three.bin", pattern(MIB), rest=3 * MIB)
        n, kib, _ = triple(self.site.userfile("tester"), "ALLUP")
        self.assertEqual((n, kib), (files, 3072 + 3072 + 1024 + 1024))

    def test_logged_in_xferlog(self):
        f = self.login(args=("-i",))
        self.put(f, "with blank.bin", b"z" * 2000)
        line = self.site.log("xferlog").strip().splitlines()[-1]
        self.assertRegex(line, r" 2000 /site/with_blank\.bin b _ i r tester testers 0 \*$")


if __name__ == "__main__":
    unittest.main()
