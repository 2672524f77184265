"""Downloads: bytes through each send engine, resumed downloads in both types,
the ASCII form, ABOR/STAT/NOOP while data flows, files that are no plain
files, files still growing, and the download count in the group id."""

import ftplib
import hashlib
import io
import os
import socket
import ssl
import threading
import time
import unittest

from kvharness import Site, online_slot, wait_exit, wait_for

MIB = 1024 * 1024
def sha(data):
    return hashlib.sha256(data).hexdigest()


def pattern(size):
    """Deterministic bytes that are not a repeating short block."""
    out = bytearray()
    seed = b"korvud"
    while len(out) < size:
        seed = hashlib.sha256(seed).digest()
        out += seed * 128
    return bytes(out[:size])


def make_site(conf):
    site = Site("download * *\n-stat *\n" + conf)
    site.uid = site.add_user("tester", "secret", lines="CREDITS 10000000 \n")
    return site


def put(site, rel, data, mode=0o644):
    """A file of the user (mode 0640 stays readable to the session)."""
    path = site.write(rel, data, mode=mode)
    os.chown(path, site.uid, -1)
    return path


def login(site, args=("-d",)):
    f = site.ftp(args=args)
    f.login("tester", "secret")
    return f


def fetch(f, name, rest=None, ascii=False):
    buf = io.BytesIO()
    if ascii:
        f.voidcmd("TYPE A")
        conn, _ = f.ntransfercmd("RETR " + name, rest)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            buf.write(chunk)
        conn.close()
        resp = f.voidresp()
        f.voidcmd("TYPE I")
    else:
        resp = f.retrbinary("RETR " + name, buf.write, rest=rest)
    return buf.getvalue(), resp


class Engines(unittest.TestCase):
    """Every size through every engine arrives byte for byte."""

    SIZES = (0, 1, 3 * MIB, 20 * MIB)
    ENGINES = (
        # name, configuration, file mode, what the debug line names
        ("sendfile", "", 0o644, "sendfile"),
        ("mmap", "dl_sendfile 0\nmmap_amount 50\n", 0o644, "memory map"),
        ("read loop", "dl_sendfile 0\nmmap_amount 50\n", 0o640, "read loop"),
    )

    @classmethod
    def setUpClass(cls):
        cls.data = {size: pattern(size) for size in cls.SIZES}

    def test_sizes_through_each_engine(self):
        for engine, conf, mode, logged in self.ENGINES:
            site = make_site(conf)
            try:
                for size in self.SIZES:
                    put(site, "site/f%d.bin" % size, self.data[size], mode)
                f = login(site)
                for size in self.SIZES:
                    with self.subTest(engine=engine, size=size):
                        got, resp = fetch(f, "f%d.bin" % size)
                        self.assertTrue(resp.startswith("226"), resp)
                        self.assertEqual(sha(got), sha(self.data[size]))
                f.close()
                log = site.log("error.log")
                # A file of 0 bytes has nothing to map; every other goes the engine's way.
                for size in self.SIZES[1:]:
                    self.assertIn("/site/f%d.bin sent by %s" % (size, logged), log)
            finally:
                site.close()

    def test_resume_offsets_binary(self):
        data = self.data[3 * MIB]
        cases = (0, 1, 4096, len(data) - 1, len(data))
        for engine, conf, mode, _ in (self.ENGINES[0], self.ENGINES[2]):
            site = make_site(conf)
            try:
                put(site, "site/r.bin", data, mode)
                f = login(site)
                for rest in cases:
                    with self.subTest(engine=engine, rest=rest):
                        got, resp = fetch(f, "r.bin", rest=rest or None)
                        self.assertTrue(resp.startswith("226"), resp)
                        self.assertEqual(sha(got), sha(data[rest:]))
                with self.subTest(engine=engine, rest="past the end"):
                    f.sendcmd("REST %d" % (len(data) + 1))
                    with self.assertRaises(ftplib.error_perm) as e:
                        f.sendcmd("RETR r.bin")
                    self.assertTrue(str(e.exception).startswith("550"))
                f.close()
            finally:
                site.close()


class Session(unittest.TestCase):
    """Cases that share one ordinary site."""

    @classmethod
    def setUpClass(cls):
        cls.site = make_site("")
        cls.big = pattern(20 * MIB)
        cls.site.write("site/big.bin", cls.big)
        cls.site.write("site/text.txt", b"a\nb\r\nc\n")
        cls.site.write("site/small.txt", b"small file\n")

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def tearDown(self):
        # the site admits one session at a time: the next test's session is
        # refused while this one is still on its way out
        for proc in self.site.procs:
            wait_exit(proc)

    def test_ascii_form_and_resume(self):
        form = b"a\r\nb\r\nc\r\n"
        f = login(self.site)
        got, resp = fetch(f, "text.txt", ascii=True)
        self.assertEqual(got, form)
        # Each offset of the ASCII form, also the one between an added CR and its LF.
        for rest in range(1, len(form) + 1):
            with self.subTest(rest=rest):
                got, resp = fetch(f, "text.txt", rest=rest, ascii=True)
                self.assertTrue(resp.startswith("226"), resp)
                self.assertEqual(got, form[rest:])
        f.sendcmd("TYPE A")
        f.sendcmd("REST %d" % (len(form) + 1))
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RETR text.txt")
        self.assertTrue(str(e.exception).startswith("550"))
        f.close()

    def test_abor_then_next_download(self):
        f = login(self.site)
        conn = f.transfercmd("RETR big.bin")
        self.assertGreater(len(conn.recv(65536)), 0)
        resp = f.abort()
        self.assertTrue(resp.startswith("426"), resp)
        self.assertTrue(f.getresp().startswith("226"))
        conn.close()
        # The session goes on: the same file whole, then a small one.
        got, resp = fetch(f, "big.bin")
        self.assertEqual(sha(got), sha(self.big))
        got, _ = fetch(f, "small.txt")
        self.assertEqual(got, b"small file\n")
        f.close()

    def test_stat_noop_and_others_while_sending(self):
        f = login(self.site)
        conn = f.transfercmd("RETR big.bin")
        first = conn.recv(65536)
        f.sock.sendall(b"STAT\r\n")
        resp = f.getresp()
        self.assertTrue(resp.startswith("213"), resp)
        self.assertIn("of %d bytes" % len(self.big), resp)
        f.sock.sendall(b"NOOP\r\n")
        self.assertTrue(f.getresp().startswith("200"))
        f.sock.sendall(b"PWD\r\n")
        with self.assertRaises(ftplib.error_perm) as e:
            f.getresp()
        self.assertEqual(str(e.exception), "500 Unsupported command during transfer.")
        rest = bytearray(first)
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            rest += chunk
        conn.close()
        self.assertTrue(f.voidresp().startswith("226"))
        self.assertEqual(sha(bytes(rest)), sha(self.big))
        f.close()

    def test_protected_data_channel(self):
        # PROT P: whole bytes, ABOR answered inside TLS, and a mapped file is
        # never touched by the TLS layer (a cut-short file would be a SIGBUS).
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        client, proc = self.site.spawn(args=("-d",))
        t = ftplib.FTP_TLS(context=ctx)
        t.sock, t.af, t.host = client, client.family, "127.0.0.1"
        t.file = client.makefile("r", encoding="latin-1")
        t.getresp()
        t.auth()
        t.login("tester", "secret")
        t.prot_p()
        conn = t.transfercmd("RETR big.bin")
        conn.recv(1000)
        self.assertTrue(t.abort().startswith("426"))
        self.assertTrue(t.getresp().startswith("226"))
        conn.close()
        buf = io.BytesIO()
        self.assertTrue(t.retrbinary("RETR small.txt", buf.write).startswith("226"))
        self.assertEqual(buf.getvalue(), b"small file\n")
        t.close()
        self.assertIn("/site/small.txt sent by read loop", self.site.log("error.log"))

    def test_slot_shows_file_and_bytes_while_sending(self):
        f = login(self.site)
        f.cwd("/")
        before = online_slot(self.site.ipc_key, f.proc.pid)["currentdir"]
        conn = f.transfercmd("RETR big.bin")
        got = len(conn.recv(65536))
        # The session counts a block once the kernel has taken it, which may
        # be a moment after the client already holds its first bytes.
        during = wait_for(lambda: online_slot(self.site.ipc_key, f.proc.pid), lambda s: s["bytes_xfer"] >= got)
        self.assertEqual(during["currentdir"], "/site/big.bin")
        self.assertGreaterEqual(during["bytes_xfer"], got)
        while conn.recv(1 << 20):
            pass
        conn.close()
        f.voidresp()
        after = online_slot(self.site.ipc_key, f.proc.pid)
        self.assertEqual((after["currentdir"], after["bytes_xfer"]), (before, 0))
        f.close()

    def test_no_plain_file_is_refused_at_once(self):
        fifo = os.path.join(self.site.root, "site", "pipe")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        os.makedirs(os.path.join(self.site.root, "site", "adir"), exist_ok=True)
        f = login(self.site)
        for name in ("pipe", "adir", "missing"):
            with self.subTest(name=name):
                start = time.monotonic()
                with self.assertRaises(ftplib.error_perm) as e:
                    f.sendcmd("RETR " + name)
                self.assertTrue(str(e.exception).startswith("550"), str(e.exception))
                self.assertLess(time.monotonic() - start, 5)
        f.close()

    def test_download_count_in_group_stops_at_99(self):
        path = self.site.write("site/counted.bin", b"x" * 100)
        f = login(self.site)
        for gid, after in ((198, 199), (199, 199)):
            with self.subTest(gid=gid):
                os.chown(path, -1, gid)
                fetch(f, "counted.bin")
                self.assertEqual(os.stat(path).st_gid, after)
        os.chown(path, -1, 50)
        fetch(f, "counted.bin", rest=10)
        self.assertEqual(os.stat(path).st_gid, 50, "a resumed download is not counted")
        f.close()

    def test_growing_file_is_followed(self):
        path = self.site.write("site/growing.bin", b"")
        os.chmod(path, 0o755)
        pieces = [pattern(64 * 1024 + i) for i in range(4)]
        with open(path, "wb") as out:
            out.write(pieces[0])

        def uploader():
            for p in pieces[1:]:
                time.sleep(0.6)
                with open(path, "ab") as out:
                    out.write(p)
            time.sleep(1.2)
            old = time.time() - 120
            os.utime(path, (old, old))   # the uploader is gone

        f = login(self.site)
        t = threading.Thread(target=uploader)
        t.start()
        got, resp = fetch(f, "growing.bin")
        t.join()
        self.assertTrue(resp.startswith("226"), resp)
        self.assertEqual(sha(got), sha(b"".join(pieces)))
        f.close()


class Refusals(unittest.TestCase):
    """The checks before any byte moves, each with its reply, in their order."""

    @classmethod
    def setUpClass(cls):
        cls.site = Site("max_users 10\ndownload /site/nodl/* !*\ndownload /site/* *\n-stat *\n"
                        "privpath /site/private =staff\nnoretrieve passwd .message\n"
                        "ascii_downloads 100 *.txt *.nfo\ntagline Lazy\n")
        cls.site.add_user("tester", "secret", lines="CREDITS 1000 \n")
        cls.site.add_user("lazy", "secret", lines="CREDITS 1000 \nTAGLINE Lazy\n")
        for rel, data in (("site/nodl/passwd", b"x"), ("site/passwd", b"x"), ("site/private/f", b"x"),
                          ("site/ok.txt", b"text\n"), ("site/long.txt", b"t" * 101), ("site/ok.bin", b"b")):
            cls.site.write(rel, data)
        os.makedirs(os.path.join(cls.site.root, "outside"), exist_ok=True)
        cls.site.write("outside/secret", b"s")
        os.symlink("/outside/secret", os.path.join(cls.site.root, "site", "link"))

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_table(self):
        cases = [
            # user, type, file, reply start
            ("lazy", "I", "ok.bin", "550 Set your own tagline"),
            ("tester", "I", "private/f", "553 private/f: permission denied."),
            ("tester", "I", "link", "553 link: permission denied."),      # a link out of the home
            ("tester", "I", "nodl/passwd", "553 nodl/passwd: download not allowed."),   # rule before name
            ("tester", "I", "passwd", "553 passwd: this file cannot be downloaded."),
            ("tester", "A", "long.txt", "550 ASCII downloads of this file are not allowed."),
            ("tester", "A", "ok.bin", "550 ASCII downloads of this file are not allowed."),
            ("tester", "A", "ok.txt", "226"),
            ("tester", "I", "long.txt", "226"),
        ]
        sessions = {}
        for user, kind, name, want in cases:
            with self.subTest(user=user, name=name, type=kind):
                if user not in sessions:
                    sessions[user] = self.site.ftp()
                    sessions[user].login(user, "secret")
                f = sessions[user]
                f.voidcmd("TYPE " + kind)
                try:
                    conn = f.transfercmd("RETR " + name)
                    while conn.recv(65536):
                        pass
                    conn.close()
                    resp = f.voidresp()
                except ftplib.Error as e:
                    resp = str(e)
                self.assertTrue(resp.startswith(want), resp)
        for f in sessions.values():
            f.close()
        self.assertIn("WARNING: tester tried to retrieve (passwd)", self.site.log("error.log"))


if __name__ == "__main__":
    unittest.main()
