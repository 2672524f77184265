"""Side-by-side figures of korvud and two peer FTP servers on loopback.

Every server is started per connection by systemd-socket-activate --inetd
(the accepted socket on descriptors 0 and 1), serves the same files from the
same page cache and is driven by the same client code, in alternating runs
(A B C A B C ...). Each figure is the median of its runs; the ratio is
korvud's median over the peer's (below 1 korvud is faster). The loopback
limit (a sendfile to a reader that discards, the same reader the clients
use) is measured in the same run. It prints figures; it passes or fails
nothing."""

import argparse
import ftplib
import multiprocessing
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

# The peers' system account; runs side by side each need their own (its home
# is this run's tree).
PEER_USER = os.environ.get("KV_BENCH_PEER_USER", "kvbenchpeer")
PASSWORD = "benchpass"
NO_MATCH_MASK = "*@10.255.255.1"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Activator:
    """systemd-socket-activate --inetd on a loopback port, one child per
    connection."""

    def __init__(self, argv, env=None):
        self.port = free_port()
        cmd = ["systemd-socket-activate", "--inetd", "-a", "-l", "127.0.0.1:%d" % self.port] + argv
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.2)

    def session_pids(self):
        """Process ids of every process below the activator (the sessions)."""
        children = {}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % d) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(d))
        out, todo = [], list(children.get(self.proc.pid, []))
        while todo:
            p = todo.pop()
            out.append(p)
            todo.extend(children.get(p, []))
        return out

    def close(self):
        for p in self.session_pids():
            try:
                os.kill(p, 9)
            except OSError:
                pass
        self.proc.terminate()
        self.proc.wait()


class Server:
    def __init__(self, name, argv, user, upload_dir):
        self.name, self.argv, self.user, self.upload_dir = name, argv, user, upload_dir
        self.many_users = []
        self.act = Activator(argv)

    def connect(self, timeout=120):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.act.port, timeout=timeout)
        return f

    def login(self, tls=False):
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            f = ftplib.FTP_TLS(context=ctx)
            f.connect("127.0.0.1", self.act.port, timeout=120)
            f.auth()
            f.login(self.user, PASSWORD)
            f.prot_p()
        else:
            f = self.connect()
            f.login(self.user, PASSWORD)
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


def drain(conn, buf):
    total = 0
    view = memoryview(buf)
    while True:
        n = conn.recv_into(view)
        if n == 0:
            break
        total += n
    return total


def end_transfer(f, conn):
    """Closes a data connection (a TLS one with its close_notify) and reads
    the transfer's final reply."""
    if isinstance(conn, ssl.SSLSocket):
        try:
            conn.unwrap()
        except (OSError, ValueError):
            pass
    conn.close()
    f.voidresp()


def retr_bytes(f, name, buf):
    conn = f.transfercmd("RETR " + name)
    total = drain(conn, buf)
    end_transfer(f, conn)
    return total


def stor_bytes(f, name, data):
    conn = f.transfercmd("STOR " + name)
    view = memoryview(data)
    step = 1 << 20
    for off in range(0, len(view), step):
        conn.sendall(view[off:off + step])
    end_transfer(f, conn)


# --- figures: each returns seconds of one run -----------------------------

def run_retr_big(s, size, tls):
    buf = bytearray(4 << 20)
    f = s.login(tls)
    t = time.perf_counter()
    got = retr_bytes(f, "big.bin", buf)
    dt = time.perf_counter() - t
    close_session(f)
    if got != size:
        raise RuntimeError("%s sent %d of %d bytes" % (s.name, got, size))
    return dt


def run_stor_big(s, data, tls):
    name = "%s/up.bin" % s.upload_dir
    f = s.login(tls)
    t = time.perf_counter()
    stor_bytes(f, name, data)
    dt = time.perf_counter() - t
    close_session(f)
    return dt


def run_small(s, count):
    buf = bytearray(1 << 16)
    f = s.login()
    t = time.perf_counter()
    for i in range(count):
        if retr_bytes(f, "small/f%04d" % i, buf) != 4096:
            raise RuntimeError("%s: short small file" % s.name)
    dt = time.perf_counter() - t
    close_session(f)
    return dt


def run_listing(s, cmd, entries):
    f = s.login()
    lines = []
    t = time.perf_counter()
    f.retrlines(cmd + " many", lines.append)
    dt = time.perf_counter() - t
    close_session(f)
    names = [l for l in lines if "e0" in l or "e1" in l]
    if len(names) < entries:
        raise RuntimeError("%s: %s listed %d of %d entries" % (s.name, cmd, len(names), entries))
    return dt


def run_greeting(s, count):
    times = []
    for _ in range(count):
        t = time.perf_counter()
        c = socket.create_connection(("127.0.0.1", s.act.port), timeout=30)
        rf = c.makefile("rb")
        while True:
            line = rf.readline()
            if not line or (line[:3].isdigit() and line[3:4] == b" "):
                break
        times.append(time.perf_counter() - t)
        rf.close()
        c.close()
    return statistics.median(times)


def run_login(port, user, count):
    times = []
    for _ in range(count):
        t = time.perf_counter()
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=60)
        f.login(user, PASSWORD)
        close_session(f)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def run_refused(port, count):
    """Connect until the server hangs up (no account admits the client)."""
    times = []
    for _ in range(count):
        t = time.perf_counter()
        c = socket.create_connection(("127.0.0.1", port), timeout=60)
        c.settimeout(60)
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass
        times.append(time.perf_counter() - t)
        c.close()
    return statistics.median(times)


def private_kib(pid):
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def run_memory(s):
    """Private memory of the processes of one more idle, logged-in plain
    session (a first one is kept open, so that pages of the program shared
    by sessions count as shared, as they are on a site)."""
    first = s.login()
    first.voidcmd("NOOP")
    before = set(s.act.session_pids())
    f = s.login()
    f.voidcmd("NOOP")
    time.sleep(0.3)
    pids = [p for p in s.act.session_pids() if p not in before]
    kib = sum(private_kib(p) for p in pids)
    close_session(f)
    close_session(first)
    return kib, len(pids)


def _concurrent_worker(args):
    port, users, threads, barrier_at = args
    results = []
    lock = threading.Lock()

    def one(user):
        buf = bytearray(1 << 20)
        try:
            f = ftplib.FTP()
            f.connect("127.0.0.1", port, timeout=300)
            f.login(user, PASSWORD)
            f.voidcmd("TYPE I")
            while time.time() < barrier_at:
                time.sleep(0.005)
            conn = f.transfercmd("RETR mid.bin")
            n = drain(conn, buf)
            last_byte = time.time()
            end_transfer(f, conn)
            end = time.time()
            close_session(f)
        except (OSError, ftplib.Error) as e:
            n, end, last_byte = -1, str(e), 0
        with lock:
            results.append((n, end, last_byte))

    ts = [threading.Thread(target=one, args=(users[i % len(users)],)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return results


def run_concurrent(s, sessions, mid_size):
    procs = 10
    per = sessions // procs
    start = time.time() + 3.0 + sessions * 0.01
    # korvud's sessions of one account would queue on its userfile lock at
    # the end of each download (polled every 0.2 s): one account a session
    users = s.many_users or [s.user]
    jobs = [(s.act.port, users[i * per:(i + 1) * per] or [s.user], per, start) for i in range(procs)]
    with multiprocessing.Pool(procs) as pool:
        parts = pool.map(_concurrent_worker, jobs)
    res = [r for part in parts for r in part]
    ok = [r for r in res if r[0] == mid_size]
    if not ok:
        return 0.0, 0.0, 0, res[:1]
    wall = max(r[1] for r in ok) - start
    # to the last byte of the last download (without the final replies)
    data_wall = max(r[2] for r in ok) - start
    return (len(ok) * mid_size / wall, len(ok) * mid_size / data_wall, len(ok),
            [r for r in res if r[0] != mid_size][:1])


LIMIT_SENDER = r"""
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
n, off = int(sys.argv[2]), 0
with open(sys.argv[1], "rb") as f:
    while off < n:
        off += os.sendfile(c.fileno(), f.fileno(), off, n - off)
c.close()
"""


def run_limit(path, size):
    """A sendfile of the big file, from a process of its own as a server's
    is, over a fresh loopback connection to the same discarding reader the
    clients use."""
    sender = subprocess.Popen([sys.executable, "-c", LIMIT_SENDER, path, str(size)], stdout=subprocess.PIPE,
                              text=True)
    port = int(sender.stdout.readline())
    buf = bytearray(4 << 20)
    t = time.perf_counter()
    c = socket.create_connection(("127.0.0.1", port))
    got = drain(c, buf)
    dt = time.perf_counter() - t
    c.close()
    sender.wait()
    if got != size:
        raise RuntimeError("limit: %d of %d bytes" % (got, size))
    return dt


UPLOAD_LIMIT_RECEIVER = r"""
import fcntl, os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
r, w = os.pipe()
try:
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)
except OSError:
    pass
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
got = 0
while True:
    n = os.splice(c.fileno(), w, 1 << 20)
    if n == 0:
        break
    got += n
    while n:
        n -= os.splice(r, fd, n)
os.close(fd)
c.close()
print(got, flush=True)
"""


def run_upload_limit(path, data):
    """The least an upload costs: the client's sending as in stor_bytes, to a
    process of its own that splices the socket into a file on the same
    tmpfs as the servers' uploads (one copy, into the file's pages)."""
    receiver = subprocess.Popen([sys.executable, "-c", UPLOAD_LIMIT_RECEIVER, path], stdout=subprocess.PIPE,
                                text=True)
    port = int(receiver.stdout.readline())
    view = memoryview(data)
    step = 1 << 20
    t = time.perf_counter()
    c = socket.create_connection(("127.0.0.1", port))
    for off in range(0, len(view), step):
        c.sendall(view[off:off + step])
    c.close()
    got = int(receiver.stdout.readline())
    dt = time.perf_counter() - t
    receiver.wait()
    os.unlink(path)
    if got != len(data):
        raise RuntimeError("upload limit: %d of %d bytes" % (got, len(data)))
    return dt


# --- the site -------------------------------------------------------------

def make_tree(root, size_mib, mid_mib, small, entries):
    for d in ("small", "many", "up"):
        os.makedirs(os.path.join(root, d), exist_ok=True)

    def random_file(path, mib):
        with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
            left = mib << 20
            while left:
                chunk = src.read(min(left, 8 << 20))
                dst.write(chunk)
                left -= len(chunk)

    random_file(os.path.join(root, "big.bin"), size_mib)
    random_file(os.path.join(root, "mid.bin"), mid_mib)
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
    # Uploads land in memory: a disk's write-back would time the disk, and
    # whichever server runs while the kernel throttles writers.
    up = os.path.join(root, "up")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3g,mode=0777", "kvbench-up", up],
                      capture_output=True).returncode != 0:
        print("note: no tmpfs for the uploads; STOR figures include the disk", flush=True)
    for name in ("korvud", "vsftpd", "pure-ftpd"):
        d = os.path.join(root, "up", name)
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o777)
    # the files in the page cache for every server alike
    for n in ("big.bin", "mid.bin"):
        with open(os.path.join(root, n), "rb") as f:
            while f.read(8 << 20):
                pass


def md5_crypt(password):
    out = subprocess.run(["openssl", "passwd", "-1", password], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def peer_account(home):
    """The system account both peers log in with, its password as MD5-crypt."""
    if subprocess.run(["id", PEER_USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", PEER_USER], check=True)
    subprocess.run(["usermod", "-d", home, "-s", "/bin/sh", PEER_USER], check=True, capture_output=True)
    subprocess.run(["chpasswd", "-e"], input="%s:%s\n" % (PEER_USER, md5_crypt(PASSWORD)), text=True,
                   check=True)


def vsftpd_conf(path, home, cert):
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join([
            "listen=NO", "listen_ipv6=NO", "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
            "local_umask=022", "chroot_local_user=YES", "allow_writeable_chroot=YES", "local_root=" + home,
            "pam_service_name=vsftpd", "userlist_enable=NO", "dirmessage_enable=NO", "xferlog_enable=NO",
            "pasv_enable=YES", "seccomp_sandbox=NO", "use_sendfile=YES", "max_clients=0", "max_per_ip=0",
            "secure_chroot_dir=/var/run/vsftpd/empty", "ftpd_banner=bench",
            "ssl_enable=YES", "rsa_cert_file=" + cert, "rsa_private_key_file=" + cert, "ssl_ciphers=HIGH",
            "allow_anon_ssl=NO", "force_local_data_ssl=NO", "force_local_logins_ssl=NO",
            "require_ssl_reuse=NO", "ssl_sslv2=NO", "ssl_sslv3=NO", "ssl_tlsv1=YES", "",
        ]))


def add_scale_accounts(site, start, end, pw_field):
    users = os.path.join(site.data, "users")
    with open(os.path.join(site.root, "etc/passwd"), "a") as pw:
        for i in range(start, end):
            name = "u%06d" % i
            pw.write("%s:%s:%d:300:bench:/site:/bin/false\n" % (name, pw_field, 3000 + i))
            with open(os.path.join(users, name), "w") as f:
                f.write("USER bench account\nFLAGS 3\nGROUP bench 0\nCREDITS 9000000 \nIP %s\n" % NO_MATCH_MASK)


def rewrite_userfile(site, name, mask):
    """Rewrites a userfile the way the site's own tools do (temporary file in
    the same directory, then rename)."""
    users = os.path.join(site.data, "users")
    tmp = os.path.join(users, "." + name + ".tmp")
    with open(tmp, "w") as f:
        f.write("USER bench account\nFLAGS 3\nGROUP bench 0\nCREDITS 9000000 \nIP %s\n" % mask)
    os.rename(tmp, os.path.join(users, name))


def scale_section(a, kvharness, korvud_argv, out):
    """Connect+login+quit of korvud with growing account counts, for the
    account that is first and last in directory order and for a client that
    no account admits."""
    site = kvharness.Site("download * *\n-stat *\nmax_users 50 0\n", open_gate=False)
    pw_field = kvharness.password_hash(PASSWORD)
    os.makedirs(os.path.join(site.root, "site"), exist_ok=True)
    users = os.path.join(site.data, "users")
    act = Activator([korvud_argv[0], "-r", site.conf_path] + korvud_argv[1:])
    rows = []
    have = 0
    try:
        for n in a.accounts:
            add_scale_accounts(site, have, n, pw_field)
            have = n
            order = [e for e in os.listdir(users) if not e.startswith(".")]
            got = {}
            for where in ("first", "last"):
                name = order[0] if where == "first" else order[-1]
                rewrite_userfile(site, name, "*@127.0.0.1")
                pos = [e for e in os.listdir(users) if not e.startswith(".")].index(name) + 1
                got[where] = (run_login(act.port, name, a.scale_logins), pos)
                rewrite_userfile(site, name, NO_MATCH_MASK)
            got["none"] = (run_refused(act.port, a.scale_logins), 0)
            rows.append((n, got))
            print("  %7d accounts: admitted first %8.2f ms (position %d), admitted last %8.2f ms "
                  "(position %d), admitted by none %8.2f ms"
                  % (n, got["first"][0] * 1e3, got["first"][1], got["last"][0] * 1e3, got["last"][1],
                     got["none"][0] * 1e3), flush=True)
    finally:
        act.close()
        site.close()
    out.append("")
    out.append("korvud connect+login+quit by account count (median of %d, ms)" % a.scale_logins)
    out.append("%10s %14s %14s %14s" % ("accounts", "admitted first", "admitted last", "none admits"))
    for n, got in rows:
        out.append("%10d %14.2f %14.2f %14.2f" % (n, got["first"][0] * 1e3, got["last"][0] * 1e3,
                                                 got["none"][0] * 1e3))
    if len(rows) > 1:
        lo, hi = rows[0][1], rows[-1][1]
        out.append("%10s %14.2f %14.2f %14.2f   (largest over smallest; goal: at most 1.2)"
                   % ("ratio", hi["first"][0] / lo["first"][0], hi["last"][0] / lo["last"][0],
                      hi["none"][0] / lo["none"][0]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--vsftpd", default="/usr/sbin/vsftpd")
    ap.add_argument("--pure-ftpd", dest="pureftpd", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--mid-mib", type=int, default=32, help="file size of each concurrent download")
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--entries", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--logins", type=int, default=200)
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--accounts", type=lambda t: [int(x) for x in t.split(",")], default=[10, 1000, 10000, 100000])
    ap.add_argument("--scale-logins", type=int, default=31)
    ap.add_argument("--only", default="", help="comma list of sections: transfer,list,small,latency,memory,"
                                              "concurrent,scale")
    a = ap.parse_args()
    only = set(x for x in a.only.split(",") if x)

    def want(sec):
        return not only or sec in only

    os.environ["KV_BUILD_DIR"] = a.build
    import kvharness
    site = kvharness.Site("upload * *\ndownload * *\noverwrite * *\n-stat *\nmax_users 500 0\nmax_prelogin_per_ip 0\n")
    site.add_user("bench", PASSWORD, lines="CREDITS 9000000000 \nLOGINS 0 0\n", home="/site")
    tree = os.path.join(site.root, "site")
    work = tempfile.mkdtemp(prefix="kvbench-")
    servers = []
    summary = []
    try:
        print("making the files (a %d MiB file, a %d MiB file, %d small files, a directory of %d entries)..."
              % (a.size_mib, a.mid_mib, a.small, a.entries), flush=True)
        make_tree(tree, a.size_mib, a.mid_mib, a.small, a.entries)
        os.chmod(site.root, 0o755)
        os.chmod(site.dir, 0o755)
        peer_account(tree)
        conf = os.path.join(work, "vsftpd.conf")
        vsftpd_conf(conf, tree, site.cert)
        korvud_argv = [kvharness.KORVUD]
        servers = [
            Server("korvud", korvud_argv + ["-r", site.conf_path], "bench", "up/korvud"),
            Server("vsftpd", [a.vsftpd, conf], PEER_USER, "up/vsftpd"),
            Server("pure-ftpd", [a.pureftpd, "-l", "unix", "-E", "-A", "-H", "-u", "1", "-L", "20000:8",
                                 "-c", "500", "-C", "500", "-Y", "1", "-2", site.cert], PEER_USER,
                   "up/pure-ftpd"),
        ]
        kv = servers[0]
        for i in range(a.sessions):
            site.add_user("c%04d" % i, PASSWORD, lines="CREDITS 9000000000 \nLOGINS 0 0\n", home="/site")
            kv.many_users.append("c%04d" % i)
        for s in servers:
            f = s.login()
            close_session(f)
        size = a.size_mib << 20
        rows = []  # (label, kind, per, {name: median}, limit median or None)

        second_limits = {}  # label: (name, median) of a second limit measured with the figure

        def figure(label, kind, fn, per=None, limit=None, limit2=None):
            got = {s.name: [] for s in servers}
            lim = []
            lim2 = []
            for _ in range(a.rounds):
                if limit:
                    lim.append(limit())
                if limit2:
                    lim2.append(limit2[1]())
                for s in servers:
                    got[s.name].append(fn(s))
                    cleanup_uploads()
            med = {k: statistics.median(v) for k, v in got.items()}
            lm = statistics.median(lim) if lim else None
            rows.append((label, kind, per, med, lm))
            text = "  ".join("%s %.4f s" % (k, v) for k, v in med.items())
            if lm:
                text += "  limit %.4f s" % lm
            if lim2:
                second_limits[label] = (limit2[0], statistics.median(lim2))
                text += "  %s %.4f s" % (limit2[0], second_limits[label][1])
            print("  %-40s %s" % (label, text), flush=True)

        def cleanup_uploads():
            for d in ("korvud", "vsftpd", "pure-ftpd"):
                p = os.path.join(tree, "up", d, "up.bin")
                if os.path.exists(p):
                    os.unlink(p)

        limit = lambda: run_limit(os.path.join(tree, "big.bin"), size)
        if want("transfer"):
            figure("RETR %d MiB plain" % a.size_mib, "MB/s", lambda s: run_retr_big(s, size, False), size, limit)
            figure("RETR %d MiB PROT P" % a.size_mib, "MB/s", lambda s: run_retr_big(s, size, True), size)
            data = os.urandom(size)
            upload_limit = ("upload limit", lambda: run_upload_limit(os.path.join(tree, "up", "limit.bin"), data))
            figure("STOR %d MiB plain" % a.size_mib, "MB/s", lambda s: run_stor_big(s, data, False), size, limit,
                   upload_limit)
            figure("STOR %d MiB PROT P" % a.size_mib, "MB/s", lambda s: run_stor_big(s, data, True), size)
            del data
        if want("list"):
            figure("LIST of %d entries" % a.entries, "entries/s", lambda s: run_listing(s, "LIST", a.entries),
                   a.entries)
            figure("NLST of %d entries" % a.entries, "entries/s", lambda s: run_listing(s, "NLST", a.entries),
                   a.entries)
        if want("small"):
            figure("RETR %d files of 4 KiB, one session" % a.small, "files/s", lambda s: run_small(s, a.small),
                   a.small)
        if want("latency"):
            n = max(1, a.logins // a.rounds)
            figure("time to the 220 greeting", "ms", lambda s: run_greeting(s, n))
            figure("connect+login+quit", "ms", lambda s: run_login(s.act.port, s.user, n))

        print()
        names = [s.name for s in servers]
        summary.append("%-36s %14s %14s %14s %10s %10s" % (("figure (median of %d)" % a.rounds,) + tuple(names)
                                                        + ("kv/vsftpd", "kv/pure")))
        for label, kind, per, med, lm in rows:
            def shown(t):
                if kind == "MB/s":
                    return "%9.1f MB/s" % (per / t / 1e6)
                if kind == "ms":
                    return "%9.3f ms  " % (t * 1e3)
                return "%9.0f %-4s" % (per / t, kind.split("/")[0][:4] + "/s")
            k = med["korvud"]
            summary.append("%-36s %14s %14s %14s %10.2f %10.2f" % (
                label, shown(k), shown(med["vsftpd"]), shown(med["pure-ftpd"]), k / med["vsftpd"],
                k / med["pure-ftpd"]))
            if lm:
                fastest = min(med["vsftpd"], med["pure-ftpd"])
                summary.append("%-36s %14s %37s  kv/limit %.2f  kv/faster peer %.2f" % (
                    "  loopback limit (sendfile)", shown(lm), "", k / lm, k / fastest))
                if label in second_limits:
                    summary.append("%-36s %14s %37s  kv/limit %.2f" % (
                        "  upload limit (splice into tmpfs)", shown(second_limits[label][1]), "",
                        k / second_limits[label][1]))
            else:
                summary.append("%-36s %68s kv/faster peer %.2f" % ("", "", k / min(med["vsftpd"], med["pure-ftpd"])))

        if want("memory"):
            mem = {}
            for s in servers:
                vals = [run_memory(s) for _ in range(3)]
                mem[s.name] = (statistics.median(v[0] for v in vals), vals[0][1])
            summary.append("%-36s %s" % ("private memory of an idle plain session",
                                          "  ".join("%s %d KiB (%d processes)" % (k, v[0], v[1])
                                                    for k, v in mem.items())))
        if want("concurrent"):
            for s in servers:
                rate, data_rate, ok, bad = run_concurrent(s, a.sessions, a.mid_mib << 20)
                summary.append("%-36s %s %8.1f MB/s aggregate (%8.1f to the last byte), %d of %d sessions "
                               "complete%s" % (
                    "%d concurrent downloads of %d MiB" % (a.sessions, a.mid_mib), "%-10s" % s.name,
                    rate / 1e6, data_rate / 1e6, ok, a.sessions, (" (%s)" % bad[0][1]) if bad else ""))
                print(summary[-1], flush=True)
    finally:
        for s in servers:
            s.act.close()
        subprocess.run(["umount", os.path.join(tree, "up")], capture_output=True)
        site.close()
        shutil.rmtree(work, ignore_errors=True)
    if want("scale"):
        print("korvud login cost by account count...", flush=True)
        scale_section(a, kvharness, [kvharness.KORVUD], summary)
    print()
    print("\n".join(summary))
    print("(ratios: korvud's time over the other's; below 1 korvud is faster)")


if __name__ == "__main__":
    main()
