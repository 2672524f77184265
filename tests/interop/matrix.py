"""The interop matrix: one site served the inetd way on 127.0.0.1 and ::1,
in clear (with AUTH TLS on offer) and with implicit FTPS on ports of its
own, and the rows the clients run against it. A row is one client in one
combination of address family, security and data mode; every row does the
same work where the client can: login, LIST, MLSD, RETR, STOR, resumed
download and upload, a recursive mirror down and a mirror up, and each
check looks at the bytes that arrived.

The account keeps the default template's login limit of 2 (LOGINS 2), so
the clients run with the settings a site's users need with it."""

import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from kvharness import KORVUD, Site, sha_file

USER, PASSWORD = "bob", "s3cret!"
MIB = 1024 * 1024
PACK_TIME = 1700000007            # 2023-11-14 22:13:27 UTC

FAMILIES = ("4", "6")
SECURITIES = ("clear", "explicit", "implicit")
MODES = ("passive", "active")

CONF = ("download * *\nupload * *\nresume * *\noverwrite * *\nmakedir * *\ndelete * *\ndeleteown * *\n"
        "rename * *\nrenameown * *\nfilemove * *\n-stat *\nmax_users 20 0\n")


def have_loopback6():
    try:
        s = socket.socket(socket.AF_INET6)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


HAVE_V6 = have_loopback6()


class Listener:
    """Starts one korvud per accepted connection on address (IPv4 or IPv6)
    with the configuration conf, the way inetd does."""

    def __init__(self, site, address, conf):
        self.site, self.conf = site, conf
        self.sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.procs = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            proc = subprocess.Popen([KORVUD, "-r", self.conf], stdin=conn.fileno(), stdout=conn.fileno(),
                                    stderr=subprocess.DEVNULL, close_fds=True)
            conn.close()
            with self.lock:
                self.procs.append(proc)
                self.site.procs.append(proc)

    def settle(self, timeout=20):
        """Waits until every session started so far has ended, so that the
        next row starts with all login slots free."""
        end = time.monotonic() + timeout
        with self.lock:
            procs = list(self.procs)
        for p in procs:
            try:
                p.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)   # wakes the accept
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def write_tree(root, files):
    for rel, body in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)


def read_tree(root):
    """{relative path: sha256} of every file below root."""
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = sha_file(p)
    return out


def digest(body):
    return hashlib.sha256(body).hexdigest()


class Matrix:
    """The site of one test file: pub/ with a pack to download and a tree to
    mirror, up/ where each row has a directory of its own."""

    def __init__(self):
        self.site = Site(CONF)
        self.uid = self.site.add_user(USER, password=PASSWORD, masks=("*@127.0.0.1", "*@::1"),
                                      lines="LOGINS 2 0 -1 -1\nCREDITS 100000000 \n")
        self.home = os.path.join(self.site.root, "site")
        self.pack = os.urandom(MIB + 17)
        self.tree = {"tree/a.txt": b"alpha\n" * 100, "tree/sub/b.bin": os.urandom(70000),
                     "tree/sub/deeper/c.dat": os.urandom(1234), "tree/sub/deeper/empty.nfo": b""}
        write_tree(os.path.join(self.home, "pub"), dict(self.tree, **{"pack.bin": self.pack}))
        # an old time with seconds: only a listing to the second (MLSD) shows it whole
        os.utime(os.path.join(self.home, "pub/pack.bin"), (PACK_TIME, PACK_TIME))
        os.makedirs(os.path.join(self.home, "up"))
        self.own(os.path.join(self.home, "up"))
        self.implicit_conf = os.path.join(self.site.dir, "korvud-implicit.conf")
        with open(self.site.conf_path) as f, open(self.implicit_conf, "w") as g:
            g.write(f.read() + "TLS_FTPS 1\n")
        self.listeners = {}
        for fam, address in (("4", "127.0.0.1"), ("6", "::1")):
            if fam == "6" and not HAVE_V6:
                continue
            self.listeners[(fam, False)] = Listener(self.site, address, self.site.conf_path)
            self.listeners[(fam, True)] = Listener(self.site, address, self.implicit_conf)
        self.scratch = tempfile.mkdtemp(prefix="kvmatrix-")
        self.rows = {}

    def own(self, path):
        os.chown(path, self.uid, 300)

    def close(self):
        for l in self.listeners.values():
            l.close()
        self.site.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def settle(self):
        for l in self.listeners.values():
            l.settle()

    def row(self, client, family, security, mode):
        return Row(self, client, family, security, mode)


class Row:
    """One row: its ports and addresses, its own remote directory up/<name>
    (made on the site's disk, with flat/ for the mirror up and part.bin, a
    partial upload to resume) and local files: src.bin to upload, part.bin
    (a partial download), down/ for the mirror down, flat/ to mirror up."""

    def __init__(self, m, client, family, security, mode):
        self.m, self.client, self.family, self.security, self.mode = m, client, family, security, mode
        self.name = "%s-v%s-%s-%s" % (client, family, security, mode)
        m.rows[self.name] = m.rows.get(self.name, 0) + 1
        if m.rows[self.name] > 1:
            self.name += "-%d" % m.rows[self.name]
        self.host = "127.0.0.1" if family == "4" else "::1"
        self.url_host = self.host if family == "4" else "[::1]"
        self.port = m.listeners[(family, security == "implicit")].port
        self.remote = "/up/" + self.name            # as the client sees it
        self.disk = os.path.join(m.home, "up", self.name)
        os.makedirs(os.path.join(self.disk, "flat"))
        for d in (self.disk, os.path.join(self.disk, "flat")):
            m.own(d)
        self.partial_up = os.path.join(self.disk, "part.bin")
        self.src = os.urandom(MIB // 2 + 31)
        with open(self.partial_up, "wb") as f:
            f.write(self.src[:200000])
        m.own(self.partial_up)
        os.chmod(self.partial_up, 0o644)
        self.local = os.path.join(m.scratch, self.name)
        os.makedirs(self.local)
        self.src_file = os.path.join(self.local, "src.bin")
        with open(self.src_file, "wb") as f:
            f.write(self.src)
        self.part_file = os.path.join(self.local, "part.bin")
        with open(self.part_file, "wb") as f:
            f.write(m.pack[:300000])
        self.flat = {"one.txt": b"one\n", "two.bin": os.urandom(5000), "three.r00": os.urandom(65537)}
        write_tree(os.path.join(self.local, "flat"), self.flat)
        self.down = os.path.join(self.local, "down")

    def path(self, *rel):
        return os.path.join(self.local, *rel)

    # --- checks of what arrived ---------------------------------------------------

    def check_download(self, t, local):
        t.assertEqual(sha_file(local), digest(self.m.pack), self.name + ": " + local)

    def check_resumed_download(self, t):
        t.assertEqual(sha_file(self.part_file), digest(self.m.pack), self.name + ": resumed download")

    def landed(self, t, rel, body):
        path = os.path.join(self.disk, rel)
        t.assertTrue(os.path.exists(path), self.name + ": " + rel + " did not arrive")
        st = os.stat(path)
        t.assertEqual(st.st_uid, self.m.uid, self.name + ": " + rel)
        t.assertEqual(st.st_mode & 0o777, 0o644, self.name + ": " + rel)
        t.assertEqual(sha_file(path), digest(body), self.name + ": " + rel)

    def check_upload(self, t, rel="src.bin"):
        self.landed(t, rel, self.src)

    def check_resumed_upload(self, t):
        self.landed(t, "part.bin", self.src)

    def check_mirror_down(self, t, root=None):
        want = {os.path.relpath(k, "tree"): digest(v) for k, v in self.m.tree.items()}
        t.assertEqual(read_tree(root or self.down), want, self.name + ": mirror down")

    def check_mirror_up(self, t, sub="flat"):
        for rel, body in self.flat.items():
            self.landed(t, os.path.join(sub, rel), body)


def run(argv, timeout=120, **kw):
    """Runs a client; returns the completed process (output as text)."""
    try:
        if "input" not in kw:
            kw["stdin"] = subprocess.DEVNULL
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(argv, -9, e.stdout or "", (e.stderr or "") + "\n[timed out]")


def combos(securities=SECURITIES, modes=MODES, families=FAMILIES):
    for fam in families:
        if fam == "6" and not HAVE_V6:
            continue
        for sec in securities:
            for mode in modes:
                yield fam, sec, mode


class MatrixCase(unittest.TestCase):
    """A test class with one matrix site for all its rows."""

    @classmethod
    def setUpClass(cls):
        cls.m = Matrix()

    @classmethod
    def tearDownClass(cls):
        cls.m.close()
