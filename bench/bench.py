"""Side-by-side figures of korvud and a peer FTP server on loopback.

Both servers are started per connection by the same small super-server in
this script (the way inetd starts them), serve the same files from the same
page cache, and are driven by the same client code. It prints figures; it
passes or fails nothing."""

import argparse
import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))


class Inetd:
    """Accepts on a loopback port and starts argv with each connection on
    descriptors 0 and 1."""

    def __init__(self, argv):
        self.argv = argv
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.procs = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            p = subprocess.Popen(self.argv, stdin=conn.fileno(), stdout=conn.fileno(),
                                 stderr=subprocess.DEVNULL, close_fds=True)
            conn.close()
            with self.lock:
                self.procs = [q for q in self.procs if q.poll() is None] + [p]

    def close(self):
        self.sock.close()
        with self.lock:
            for p in self.procs:
                if p.poll() is None:
                    p.kill()
                p.wait()


class Server:
    def __init__(self, name, inetd, user, password):
        self.name, self.inetd, self.user, self.password = name, inetd, user, password

    def login(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.inetd.port, timeout=120)
        f.login(self.user, self.password)
        f.voidcmd("TYPE I")
        return f


def close_session(f):
    """QUIT, then wait for the server to hang up (a reply is optional)."""
    try:
        f.sock.sendall(b"QUIT\r\n")
        f.sock.settimeout(10)
        while f.sock.recv(4096):
            pass
    except OSError:
        pass
    f.close()


def retr_bytes(f, name, buf):
    conn = f.transfercmd("RETR " + name)
    total = 0
    view = memoryview(buf)
    while True:
        n = conn.recv_into(view)
        if n == 0:
            break
        total += n
    conn.close()
    f.voidresp()
    return total


def bench_big(server, rounds, size):
    buf = bytearray(4 << 20)
    best = None
    for _ in range(rounds):
        f = server.login()
        t = time.perf_counter()
        got = retr_bytes(f, "big.bin", buf)
        dt = time.perf_counter() - t
        close_session(f)
        if got != size:
            raise RuntimeError("%s sent %d of %d bytes" % (server.name, got, size))
        best = dt if best is None else min(best, dt)
    return best


def bench_small(server, rounds, count):
    buf = bytearray(1 << 16)
    best = None
    for _ in range(rounds):
        f = server.login()
        t = time.perf_counter()
        for i in range(count):
            retr_bytes(f, "small/f%04d" % i, buf)
        dt = time.perf_counter() - t
        close_session(f)
        best = dt if best is None else min(best, dt)
    return best


def bench_list(server, rounds, entries):
    best = None
    for _ in range(rounds):
        f = server.login()
        lines = []
        t = time.perf_counter()
        f.retrlines("LIST many", lines.append)
        dt = time.perf_counter() - t
        close_session(f)
        names = [l for l in lines if " e" in l]
        if len(names) < entries:
            raise RuntimeError("%s listed %d of %d entries" % (server.name, len(names), entries))
        best = dt if best is None else min(best, dt)
    return best


def bench_latency(server, count):
    times = []
    for _ in range(count):
        t = time.perf_counter()
        f = ftplib.FTP()
        f.connect("127.0.0.1", server.inetd.port, timeout=30)
        f.login(server.user, server.password)
        close_session(f)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def make_tree(root, size_mib, small, entries):
    os.makedirs(os.path.join(root, "small"), exist_ok=True)
    os.makedirs(os.path.join(root, "many"), exist_ok=True)
    big = os.path.join(root, "big.bin")
    with open("/dev/urandom", "rb") as src, open(big, "wb") as dst:
        left = size_mib << 20
        while left:
            chunk = src.read(min(left, 8 << 20))
            dst.write(chunk)
            left -= len(chunk)
    block = os.urandom(4096)
    for i in range(small):
        with open(os.path.join(root, "small", "f%04d" % i), "wb") as f:
            f.write(block)
    for i in range(entries):
        open(os.path.join(root, "many", "e%05d" % i), "w").close()
    for dirpath, dirs, files in os.walk(root):
        os.chmod(dirpath, 0o755)
        for n in files:
            os.chmod(os.path.join(dirpath, n), 0o644)
    # one pass to have the big file in the page cache for both servers
    with open(big, "rb") as f:
        while f.read(8 << 20):
            pass


def vsftpd_conf(path, anon_root):
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join([
            "listen=NO", "listen_ipv6=NO", "anonymous_enable=YES", "no_anon_password=YES",
            "anon_root=" + anon_root, "local_enable=NO", "write_enable=NO", "dirmessage_enable=NO",
            "xferlog_enable=NO", "pasv_enable=YES", "seccomp_sandbox=NO", "use_sendfile=YES",
            "secure_chroot_dir=/var/run/vsftpd/empty", "ftpd_banner=bench", "",
        ]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--peer", default="/usr/sbin/vsftpd")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--entries", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--logins", type=int, default=200)
    a = ap.parse_args()

    os.environ["KV_BUILD_DIR"] = a.build
    import kvharness
    site = kvharness.Site("download * *\n-stat *\nmax_users 50 0\n")
    site.add_user("bench", "benchpass", lines="CREDITS 9000000000 \nLOGINS 0 0\n", home="/site")
    tree = os.path.join(site.root, "site")
    work = tempfile.mkdtemp(prefix="kvbench-")
    servers = []
    try:
        print("making the files (a %d MiB file, %d small files, a directory of %d entries)..."
              % (a.size_mib, a.small, a.entries), flush=True)
        make_tree(tree, a.size_mib, a.small, a.entries)
        conf = os.path.join(work, "vsftpd.conf")
        vsftpd_conf(conf, tree)
        kv = Server("korvud", Inetd([kvharness.KORVUD, "-r", site.conf_path]), "bench", "benchpass")
        peer = Server(os.path.basename(a.peer), Inetd([a.peer, conf]), "anonymous", "bench@")
        servers = [kv, peer]
        size = a.size_mib << 20
        rows = []

        def both(label, unit, fn, per=None):
            got = {}
            for s in servers:
                got[s.name] = fn(s)
            k, p = got[kv.name], got[peer.name]
            rows.append((label, unit, k, p, per))
            print("  %-44s korvud %10.4f s   %s %10.4f s" % (label, k, peer.name, p), flush=True)

        both("RETR %d MiB binary passive" % a.size_mib, "MB/s", lambda s: bench_big(s, a.rounds, size), size)
        both("RETR %d small files, one session" % a.small, "files/s", lambda s: bench_small(s, a.rounds, a.small),
             a.small)
        both("LIST of %d entries" % a.entries, "entries/s", lambda s: bench_list(s, a.rounds, a.entries), a.entries)
        both("connect, login, quit (median of %d)" % a.logins, "ms", lambda s: bench_latency(s, a.logins))

        print()
        print("%-44s %14s %14s %8s" % ("figure", "korvud", peer.name, "ratio"))
        for label, unit, k, p, per in rows:
            if unit == "MB/s":
                kf, pf = per / k / 1e6, per / p / 1e6
            elif unit == "ms":
                kf, pf = k * 1000, p * 1000
            else:
                kf, pf = per / k, per / p
            # ratio: korvud's time over the peer's (above 1: korvud is slower)
            print("%-44s %9.1f %-4s %9.1f %-4s %7.2fx" % (label, kf, unit[:4], pf, unit[:4], k / p))
        print("(ratio = korvud's time / %s's time; below 1 korvud is faster)" % peer.name)
    finally:
        for s in servers:
            s.inetd.close()
        site.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
