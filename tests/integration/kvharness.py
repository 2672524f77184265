"""Test harness: builds a small site in a temporary directory and starts the
real korvud the way inetd does (accept one connection on 127.0.0.1 and hand
the socket to the process as descriptors 0 and 1)."""

import ftplib
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("KV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("KV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
KORVUD = os.path.join(BUILD, "korvud")
KVSTRINGS = os.path.join(BUILD, "kvstrings")
KVSITE = os.path.join(BUILD, "kvsite")
CATALOGUE = os.path.join(SOURCE, "site", "strings", "english.txt")

_compiled_strings = None


def compiled_strings():
    """The default catalogue compiled once per test process."""
    global _compiled_strings
    if _compiled_strings is None:
        out = os.path.join(tempfile.mkdtemp(prefix="kvstr-"), "kvstrings.bin")
        subprocess.run([KVSTRINGS, "build", CATALOGUE, out], check=True, capture_output=True)
        _compiled_strings = out
    return _compiled_strings


def build_strings(records, path):
    """Writes a strings file from {number: [lines]} in the binary layout."""
    import struct
    with open(path, "wb") as f:
        for num, lines in records:
            text = "\n".join(lines).encode()
            f.write(struct.pack("=iii", num, len(text), len(lines)) + text)


class Site:
    """A site tree: root with bin/kvstrings.bin, etc/passwd, etc/group, the
    data directory /ftp-data and a configuration file outside the root."""

    def __init__(self, conf="", strings=None):
        self.dir = tempfile.mkdtemp(prefix="kvsite-")
        self.root = os.path.join(self.dir, "root")
        self.data = os.path.join(self.root, "ftp-data")
        for d in ("bin", "etc", "site", "ftp-data/users", "ftp-data/groups", "ftp-data/logs",
                  "ftp-data/text", "ftp-data/help", "ftp-data/msgs", "ftp-data/byefiles",
                  "ftp-data/misc/ad"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        shutil.copy(strings or compiled_strings(), os.path.join(self.root, "bin", "kvstrings.bin"))
        self.write("etc/passwd", "")
        self.write("etc/group", "")
        self.ipc_key = random.randint(0x10000000, 0x7ffffff0)
        self.conf_path = os.path.join(self.dir, "korvud.conf")
        self.set_conf(conf)
        self.procs = []

    def base_conf(self):
        return ("rootpath %s\ndatapath /ftp-data\nipc_key %x\nipc_key_dirlog %x\n"
                % (self.root, self.ipc_key, self.ipc_key + 1))

    def set_conf(self, extra, base=True):
        with open(self.conf_path, "w") as f:
            f.write((self.base_conf() if base else "") + extra)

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

    def spawn(self, args=(), conf=True):
        """Accepts one connection and starts korvud on it. Returns
        (client socket, process)."""
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        port = lsock.getsockname()[1]
        holder = {}

        def accept():
            conn, _ = lsock.accept()
            argv = [KORVUD] + (["-r", self.conf_path] if conf else []) + list(args)
            holder["proc"] = subprocess.Popen(argv, stdin=conn.fileno(), stdout=conn.fileno(),
                                              stderr=subprocess.DEVNULL, close_fds=True)
            conn.close()

        t = threading.Thread(target=accept)
        t.start()
        client = socket.create_connection(("127.0.0.1", port), timeout=20)
        t.join()
        lsock.close()
        proc = holder["proc"]
        self.procs.append(proc)
        return client, proc

    def ftp(self, args=(), timeout=20):
        """An ftplib client connected to a new session (greeting read)."""
        client, proc = self.spawn(args)
        f = ftplib.FTP()
        f.sock = client
        f.af = client.family
        f.file = client.makefile("r", encoding="latin-1")
        f.timeout = timeout
        f.host = "127.0.0.1"
        f.welcome = f.getresp()
        f.proc = proc
        return f

    def raw(self, args=()):
        client, proc = self.spawn(args)
        return RawClient(client, proc)

    def close(self):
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


def wait_exit(proc, timeout=20):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return None
