"""Fixtures for the browsing tests: a site with a small tree to walk, accounts
whose names the listings show, an ftplib session logged in, and a listener
that starts one session per incoming connection for outside clients."""

import ftplib
import os
import socket
import subprocess
import threading
import time

from kvharness import KORVUD, Site

ALICE_UID, BOB_UID = 2000, 2001
TESTERS_GID, CREW_GID = 300, 400
DAY = 86400


def set_time(path, when):
    os.utime(path, (when, when), follow_symlinks=False)


def browse_site(conf=""):
    """A site whose home /site holds:
      b.txt (100 bytes, alice:testers), old.txt (200 days old),
      incoming/ with a.zip, b.zip, c.rar, notes.nfo, .hidden, Release.One/,
      archive/0101/f.bin (33 bytes), private/ (privpath for siteops),
      we!rd/, today -> /site/archive/0101 (absolute, inside the root),
      incoming/cur -> ../archive/0101 (relative), loopa <-> loopb,
      escape -> / (the root, outside the home), bob.dat (bob:crew).
    Outside the home: /other/ and /b.txt (7 bytes)."""
    s = Site()
    s.set_conf("max_users 10 0\nprivpath /site/private 1\n" + conf)
    s.add_user("alice", uid=ALICE_UID, gid=TESTERS_GID, group="testers", home="/site")
    with open(os.path.join(s.root, "etc/passwd"), "a") as f:
        f.write("bob:x:%d:%d:test:/site:/bin/false\n" % (BOB_UID, CREW_GID))
    with open(os.path.join(s.root, "etc/group"), "a") as f:
        f.write("crew:crew group:%d:\n" % CREW_GID)
    home = os.path.join(s.root, "site")
    for d in ("incoming/Release.One", "archive/0101", "private/inner", "we!rd", "../other"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    files = {"b.txt": 100, "old.txt": 3, "incoming/a.zip": 10, "incoming/b.zip": 20, "incoming/c.rar": 30,
             "incoming/notes.nfo": 1, "incoming/.hidden": 1, "archive/0101/f.bin": 33,
             "private/inner/secret": 5, "bob.dat": 4}
    for rel, size in files.items():
        s.write("site/" + rel, "x" * size)
        os.chown(os.path.join(home, rel), ALICE_UID, TESTERS_GID)
    os.chown(os.path.join(home, "bob.dat"), BOB_UID, CREW_GID)
    s.write("b.txt", "x" * 7)
    os.symlink("/site/archive/0101", os.path.join(home, "today"))
    os.symlink("../archive/0101", os.path.join(home, "incoming/cur"))
    os.symlink("loopb", os.path.join(home, "loopa"))
    os.symlink("loopa", os.path.join(home, "loopb"))
    os.symlink("/", os.path.join(home, "escape"))
    set_time(os.path.join(home, "old.txt"), time.time() - 200 * DAY)
    s.home = home
    return s


def login(site, user="alice", password="secret", **where):
    f = site.ftp(**where)
    f.login(user, password)
    return f


def login6(site, address, user, password="secret"):
    """A session whose control connection runs over IPv6 (to and from
    address), logged in."""
    lsock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    lsock.bind((address, 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]
    holder = {}

    def accept():
        conn, _ = lsock.accept()
        holder["proc"] = subprocess.Popen([KORVUD, "-r", site.conf_path], stdin=conn.fileno(), stdout=conn.fileno(),
                                          stderr=subprocess.DEVNULL, close_fds=True)
        conn.close()

    t = threading.Thread(target=accept)
    t.start()
    csock = socket.create_connection((address, port), timeout=20)
    t.join()
    lsock.close()
    site.procs.append(holder["proc"])
    f = ftplib.FTP()
    f.sock = csock
    f.af = csock.family
    f.file = csock.makefile("r", encoding="latin-1")
    f.timeout = 20
    f.host = address
    f.welcome = f.getresp()
    f.login(user, password)
    return f


def listing(ftp, cmd):
    lines = []
    ftp.retrlines(cmd, lines.append)
    return lines


class Listener:
    """Listens on 127.0.0.1 and starts korvud for every connection, the way
    inetd does, for clients that connect by themselves (curl, lftp)."""

    def __init__(self, site):
        self.site = site
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.5)
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            proc = subprocess.Popen([KORVUD, "-r", self.site.conf_path], stdin=conn.fileno(), stdout=conn.fileno(),
                                    stderr=subprocess.DEVNULL, close_fds=True)
            conn.close()
            self.site.procs.append(proc)

    def close(self):
        self.stop = True
        self.sock.close()
        self.thread.join(5)
