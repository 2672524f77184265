"""Test harness: builds a small site in a temporary directory and starts the
real korvud the way inetd does (accept one connection on 127.0.0.1 and hand
the socket to the process as descriptors 0 and 1)."""

import ctypes
import ftplib
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("KV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("KV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
KORVUD = os.path.join(BUILD, "korvud")
# Memory checking of the sessions: with KV_VALGRIND_DIR set, every session
# the harness starts runs under valgrind's memcheck, one log per process in
# that directory (scripts/valgrind_suite.sh sets it and reads the logs).
# valgrind has loaded everything it needs before the session changes root.
VALGRIND_DIR = os.environ.get("KV_VALGRIND_DIR")


def korvud_command():
    """The command line that starts a session: the server, or the server
    under memcheck when KV_VALGRIND_DIR is set."""
    if not VALGRIND_DIR:
        return [KORVUD]
    return ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
            "--errors-for-leak-kinds=definite,indirect", "--trace-children=no", "--child-silent-after-fork=yes", "--vgdb=no",
            "--log-file=" + os.path.join(VALGRIND_DIR, "korvud.%p.log"), KORVUD]
KVSTRINGS = os.path.join(BUILD, "kvstrings")
KVSITE = os.path.join(BUILD, "kvsite")
CATALOGUE = os.path.join(SOURCE, "site", "strings", "english.txt")

_compiled_strings = None
_site_certificate = None


def compiled_strings():
    """The default catalogue compiled once per test process."""
    global _compiled_strings
    if _compiled_strings is None:
        out = os.path.join(tempfile.mkdtemp(prefix="kvstr-"), "kvstrings.bin")
        subprocess.run([KVSTRINGS, "build", CATALOGUE, out], check=True, capture_output=True)
        _compiled_strings = out
    return _compiled_strings


def site_certificate():
    """A self-signed certificate and its key in one PEM file, made once per
    test process; every site gets a copy as ftpd.pem in its root."""
    global _site_certificate
    if _site_certificate is None:
        d = tempfile.mkdtemp(prefix="kvcert-")
        key, crt = os.path.join(d, "key.pem"), os.path.join(d, "crt.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", crt, "-days", "30", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        out = os.path.join(d, "ftpd.pem")
        with open(out, "w") as f, open(key) as k, open(crt) as c:
            f.write(k.read() + c.read())
        _site_certificate = out
    return _site_certificate


def build_strings(records, path):
    """Writes a strings file from {number: [lines]} in the binary layout."""
    with open(path, "wb") as f:
        for num, lines in records:
            text = "\n".join(lines).encode()
            f.write(struct.pack("=iii", num, len(text), len(lines)) + text)


def password_hash(password, salt=b"\x01\x02\x03\x04"):
    """A password field in the site's stored form ("$" salt "$" key, PBKDF2
    with HMAC-SHA1, 100 rounds), computed independently of the server."""
    import hashlib
    key = hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 100, 20)
    return "$" + salt.hex() + "$" + key.hex()


def launch(args, server="127.0.0.1", client=None):
    """Accepts one connection and starts korvud with args on it, the way inetd
    does. server is the listening address, client the address the client
    connects from (both loopback). Returns (client socket, process)."""
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind((server, 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]
    holder = {}

    def accept():
        conn, _ = lsock.accept()
        holder["proc"] = subprocess.Popen(korvud_command() + list(args), stdin=conn.fileno(), stdout=conn.fileno(),
                                          stderr=subprocess.DEVNULL, close_fds=True)
        conn.close()

    t = threading.Thread(target=accept)
    t.start()
    csock = socket.create_connection((server, port), timeout=20, source_address=(client, 0) if client else None)
    t.join()
    lsock.close()
    return csock, holder["proc"]


class Site:
    """A site tree: root with bin/kvstrings.bin, etc/passwd, etc/group, the
    data directory /ftp-data and a configuration file outside the root.

    With open_gate (the default) the users directory holds one account file
    without a password line whose mask admits every client, so sessions get
    past the start-up connection check; login tests add real accounts with
    add_user."""

    def __init__(self, conf="", strings=None, open_gate=True):
        self.dir = tempfile.mkdtemp(prefix="kvsite-")
        self.root = os.path.join(self.dir, "root")
        self.data = os.path.join(self.root, "ftp-data")
        for d in ("bin", "etc", "site", "ftp-data/users", "ftp-data/groups", "ftp-data/logs",
                  "ftp-data/text", "ftp-data/help", "ftp-data/msgs", "ftp-data/byefiles",
                  "ftp-data/misc/ad"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        shutil.copy(strings or compiled_strings(), os.path.join(self.root, "bin", "kvstrings.bin"))
        self.cert = os.path.join(self.root, "ftpd.pem")
        shutil.copy(site_certificate(), self.cert)
        self.write("etc/passwd", "")
        self.write("etc/group", "")
        self.ipc_key = random.randint(0x10000000, 0x7ffffff0)
        self.conf_path = os.path.join(self.dir, "korvud.conf")
        self.set_conf(conf)
        self.procs = []
        if open_gate:
            self.write("ftp-data/users/anyclient", "USER connection gate of the test site\nIP *@*\n")

    def add_user(self, name, password="secret", flags="", masks=("*@127.0.0.1",), uid=None, gid=300,
                 group="testers", home="/site", lines="", passwd=None):
        """An account: password line (hashed password, or passwd as the raw
        field), userfile with flags, group and masks (a "DNS " prefix makes a
        DNS line), the group's line in etc/group, and its home directory."""
        if uid is None:
            with open(os.path.join(self.root, "etc/passwd")) as f:
                uid = 2000 + len(f.readlines())
        field = passwd if passwd is not None else password_hash(password)
        with open(os.path.join(self.root, "etc/passwd"), "a") as f:
            f.write("%s:%s:%d:%d:%s:%s:/bin/false\n" % (name, field, uid, gid, "test", home))
        with open(os.path.join(self.root, "etc/group")) as f:
            known = any(l.split(":")[0] == group for l in f.readlines())
        if not known:
            with open(os.path.join(self.root, "etc/group"), "a") as f:
                f.write("%s:test group:%d:\n" % (group, gid))
        text = "USER test account\nFLAGS %s\nGROUP %s 0\n" % (flags, group)
        for m in masks:
            text += (m if m.startswith("DNS ") else "IP " + m) + "\n"
        self.write("ftp-data/users/" + name, text + lines)
        os.makedirs(os.path.join(self.root, home.lstrip("/")), exist_ok=True)
        return uid

    def add_script(self, rel, body, mode=0o755):
        """A shell script inside the site root, run by the static shell that
        install_shell puts at /bin/sh of the site (the host's shell does not
        exist after the change of root). Returns its path as the server sees it."""
        self.install_shell()
        self.write(rel, "#!/bin/sh\n" + body, mode)
        return "/" + rel.lstrip("/")

    def install_shell(self):
        """Debian's busybox-static as /bin/sh and /bin/busybox of the site,
        with the applets scripts use most."""
        bindir = os.path.join(self.root, "bin")
        box = os.path.join(bindir, "busybox")
        if os.path.exists(box):
            return
        shutil.copy("/bin/busybox", box)
        os.chmod(box, 0o755)
        for applet in ("sh", "env", "cat", "echo", "id", "ls", "sleep", "printf", "test", "wc", "kill"):
            link = os.path.join(bindir, applet)
            if not os.path.exists(link):
                os.symlink("busybox", link)

    def userfile(self, name):
        with open(os.path.join(self.data, "users", name)) as f:
            return f.read()

    def base_conf(self):
        return ("rootpath %s\ndatapath /ftp-data\nipc_key %x\nipc_key_dirlog %x\n"
                % (self.root, self.ipc_key, self.ipc_key + 1))

    def set_conf(self, extra, base=True, cert=True):
        """Writes the configuration: the base lines, the certificate line
        (RSA_CERT_FILE of the site's ftpd.pem) and extra."""
        with open(self.conf_path, "w") as f:
            f.write((self.base_conf() if base else "") + ("RSA_CERT_FILE %s\n" % self.cert if cert else "") + extra)

    def write(self, rel, text, mode=None):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w" if isinstance(text, str) else "wb") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def log(self, name):
        try:
            with open(os.path.join(self.data, "logs", name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- starting sessions -------------------------------------------------

    def spawn(self, args=(), conf=True, server="127.0.0.1", client=None):
        """Accepts one connection and starts korvud on it with this site's
        configuration. Returns (client socket, process)."""
        csock, proc = launch((["-r", self.conf_path] if conf else []) + list(args), server, client)
        self.procs.append(proc)
        return csock, proc

    def ftp(self, args=(), timeout=20, **where):
        """An ftplib client connected to a new session (greeting read)."""
        client, proc = self.spawn(args, **where)
        f = ftplib.FTP()
        f.sock = client
        f.af = client.family
        f.file = client.makefile("r", encoding="latin-1")
        f.timeout = timeout
        f.host = "127.0.0.1"
        f.welcome = f.getresp()
        f.proc = proc
        return f

    def raw(self, args=(), **where):
        client, proc = self.spawn(args, **where)
        return RawClient(client, proc)

    def close(self):
        if VALGRIND_DIR:
            # under memcheck a session still running is ended the orderly
            # way first, so that it writes its leak summary
            for p in self.procs:
                if p.poll() is None:
                    p.terminate()
            for p in self.procs:
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    pass
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        for flag in ("-M", "-S"):
            for key in (self.ipc_key, self.ipc_key + 1):
                subprocess.run(["ipcrm", flag, "0x%x" % key], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class RawClient:
    """Byte-level control connection for lexer and Telnet tests."""

    def __init__(self, sock, proc):
        self.sock = sock
        self.proc = proc
        self.buf = b""
        sock.settimeout(20)

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """Reads one full reply; returns (code, [lines])."""
        lines = [self.line()]
        first = lines[0]
        if len(first) >= 4 and first[3] == "-":
            code = first[:3]
            while True:
                l = self.line()
                lines.append(l)
                if l.startswith(code + " "):
                    break
        return int(first[:3]), lines

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.reply()

    def read_all(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            while True:
                self._fill()
        except (EOFError, socket.timeout, ConnectionResetError):
            pass
        data, self.buf = self.buf, b""
        return data

    def close(self):
        self.sock.close()


# The online table: one record per session, laid out as src/online/slot.h
# (native byte order, packed to 4 bytes, texts NUL-terminated in their
# field). Each field: name as in the header, offset, struct format.
SLOT_SIZE = 904
SLOT_FIELDS = (
    ("tagline", 0, "64s"),
    ("username", 64, "24s"),
    ("status", 88, "256s"),
    ("tls_state", 344, "h"),
    ("host", 346, "256s"),
    ("currentdir", 602, "256s"),
    ("unused", 858, "h"),
    ("groupid", 860, "i"),
    ("login_time", 864, "i"),
    ("tstart", 868, "2i"),        # (sec, usec)
    ("txfer", 876, "2i"),         # (sec, usec)
    ("bytes_xfer", 884, "Q"),
    ("bytes_txfer", 892, "Q"),
    ("procid", 900, "i"),
)


def _check_slot_layout():
    """The fields above tile the record and sit where the header's
    static_asserts put them, so a change to the header that is not made
    here fails every test that reads or writes a slot."""
    at = 0
    for name, offset, fmt in SLOT_FIELDS:
        assert offset == at, "slot field %s at %d, expected %d" % (name, offset, at)
        at += struct.calcsize("=" + fmt)
    assert at == SLOT_SIZE, "slot fields end at %d" % at
    with open(os.path.join(SOURCE, "src", "online", "slot.h")) as f:
        header = f.read()
    size = re.search(r"ONLINE_SLOT_SIZE\s*=\s*(\d+)", header)
    assert size and int(size.group(1)) == SLOT_SIZE, "slot size in slot.h differs"
    placed = {n: int(o) for n, o in re.findall(r"offsetof\(online_slot,\s*(\w+)\)\s*==\s*(\d+)", header)}
    assert placed == {n: o for n, o, _ in SLOT_FIELDS}, "slot offsets in slot.h differ: %s" % placed


_check_slot_layout()


def decode_slot(raw):
    """One slot's bytes as a dict of its fields by their header names: texts
    up to their NUL as str, the times as (sec, usec), numbers as int."""
    slot = {}
    for name, offset, fmt in SLOT_FIELDS:
        value = struct.unpack_from("=" + fmt, raw, offset)
        if fmt.endswith("s"):
            slot[name] = value[0].split(b"\0", 1)[0].decode("latin-1")
        else:
            slot[name] = value if len(value) > 1 else value[0]
    return slot


def encode_slot(**fields):
    """The bytes of one slot from fields by their header names (texts as
    bytes, cut to leave their NUL; the times as (sec, usec)); fields not
    given are zero or empty."""
    unknown = set(fields) - {n for n, _, _ in SLOT_FIELDS}
    assert not unknown, "no such slot fields: %s" % sorted(unknown)
    data = bytearray(SLOT_SIZE)
    for name, offset, fmt in SLOT_FIELDS:
        if name not in fields:
            continue
        value = fields[name]
        if fmt.endswith("s"):
            value = (value[:struct.calcsize(fmt) - 1],)
        elif not isinstance(value, tuple):
            value = (value,)
        struct.pack_into("=" + fmt, data, offset, *value)
    return bytes(data)


_libc_handle = None


def _libc():
    global _libc_handle
    if _libc_handle is None:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.shmget.argtypes = (ctypes.c_int, ctypes.c_size_t, ctypes.c_int)
        libc.shmat.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
        libc.shmat.restype = ctypes.c_void_p
        libc.shmdt.argtypes = (ctypes.c_void_p,)
        libc.shmctl.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_void_p)
        libc.semget.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_int)
        _libc_handle = libc
    return _libc_handle


def online_table_exists(ipc_key):
    """Whether a shared segment exists under ipc_key."""
    return _libc().shmget(ipc_key, 0, 0) >= 0


def semaphore_exists(ipc_key):
    """Whether a semaphore set exists under ipc_key."""
    return _libc().semget(ipc_key, 0, 0) >= 0


def online_table(ipc_key):
    """Every slot of the online table under ipc_key, used or free, decoded,
    as an outside reader sees it (attached read-only); None without a table."""
    libc = _libc()
    sid = libc.shmget(ipc_key, 0, 0)
    if sid < 0:
        return None
    with open("/proc/sysvipc/shm") as f:          # key shmid perms size ...
        sizes = [int(l.split()[3]) for l in f.readlines()[1:] if int(l.split()[1]) == sid]
    if not sizes:
        return None
    addr = libc.shmat(sid, None, 0o10000)         # SHM_RDONLY
    if addr in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "shmat")
    try:
        raw = ctypes.string_at(addr, sizes[0])
    finally:
        libc.shmdt(addr)
    return [decode_slot(raw[i:i + SLOT_SIZE]) for i in range(0, len(raw) - SLOT_SIZE + 1, SLOT_SIZE)]


def online_slots(ipc_key):
    """The used slots (procid not 0) of the online table in table order;
    None without a table."""
    table = online_table(ipc_key)
    return None if table is None else [s for s in table if s["procid"]]


def online_slot(ipc_key, pid):
    """The slot of the session with process id pid, or None without one."""
    for slot in online_slots(ipc_key) or ():
        if slot["procid"] == pid:
            return slot
    return None


class FakeOnlineTable:
    """A new online table of count free slots under ipc_key, written the way
    an outside tool sees sessions write it; remove() deletes it."""

    def __init__(self, ipc_key, count):
        libc = _libc()
        self.key = ipc_key
        self.id = libc.shmget(ipc_key, count * SLOT_SIZE, 0o1000 | 0o2000 | 0o644)  # IPC_CREAT | IPC_EXCL
        if self.id < 0:
            raise OSError(ctypes.get_errno(), "shmget")
        self.addr = libc.shmat(self.id, None, 0)
        if self.addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "shmat")
        self.removed = False

    def put(self, index, **fields):
        """Writes slot index from fields as encode_slot takes them."""
        data = encode_slot(**fields)
        ctypes.memmove(self.addr + index * SLOT_SIZE, data, len(data))

    def remove(self):
        if not self.removed:
            self.removed = True
            _libc().shmdt(self.addr)
            _libc().shmctl(self.id, 0, None)                     # IPC_RMID


def wait_for(probe, done, timeout=20.0, step=0.02):
    """Calls probe() until done(value) holds or timeout seconds pass, and
    returns the last value: the caller asserts on it, so a state that never
    shows fails with what was seen last."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if done(value) or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def signal_pending(pid, sig):
    """True while sig is sent to the process but not yet taken by it."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except (FileNotFoundError, ProcessLookupError):
        return False
    bit = 1 << (int(sig) - 1)
    return any(int(fields.get(k, "0").strip(), 16) & bit for k in ("SigPnd", "ShdPnd"))


def send_signal_taken(proc, sig, timeout=20.0):
    """Sends sig and waits until the process has taken it (the handler ran).
    False when it is still pending at the deadline."""
    proc.send_signal(sig)
    return not wait_for(lambda: signal_pending(proc.pid, sig), lambda p: not p, timeout)


def serve_one(site, argv_for_port, args=()):
    """Starts an outside client (curl, lftp) on a fresh port and hands its
    control connection to korvud the inetd way; returns (client result,
    server exit status)."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]
    client = subprocess.Popen(argv_for_port(port), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lsock.settimeout(30)
    conn, _ = lsock.accept()
    server = subprocess.Popen(korvud_command() + ["-r", site.conf_path] + list(args), stdin=conn.fileno(),
                              stdout=conn.fileno(), stderr=subprocess.DEVNULL)
    site.procs.append(server)
    conn.close()
    lsock.close()
    out, err = client.communicate(timeout=120)
    return subprocess.CompletedProcess(client.args, client.returncode, out, err), wait_exit(server, 20)


def sha_file(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_to_close(sock):
    """Everything a data connection sends until the peer closes it, however
    the kernel splits it; the socket is closed afterwards."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.close()
    return data


def wait_exit(proc, timeout=20):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return None
