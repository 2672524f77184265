"""The session server loads the TLS library only when a session needs it: a
plain session that logs in (password checks and the conversion of an old
hash included) never maps it, its keys come from a helper process that
ends with the login or the session, while AUTH TLS loads it after the change
of root and works as before, in the same site."""

import ftplib
import hashlib
import os
import signal
import socket
import ssl
import subprocess
import threading
import unittest

import kvharness
from kvharness import Site

# MD5-crypt of "secret" (salt "abcdefgh"): an account from before the site's
# own hash form, converted at its first login
CRYPT_SECRET = "$1$abcdefgh$cHJi5PXp/ki/ktXzqlk6I1"


def tls_libraries(pid):
    """Names of the TLS library files the process has mapped."""
    with open("/proc/%d/maps" % pid) as f:
        paths = {line.split()[-1] for line in f if "/" in line}
    return {os.path.basename(p) for p in paths if "libcrypto" in p or "libssl" in p}


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return f.read().split()


def status_fields(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def state_and_start(pid):
    """The process's state and start time (fields 3 and 22 of its stat), or
    None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], fields[19]


def login_code(f, user, password):
    try:
        return f.login(user, password)[:3]
    except ftplib.error_perm as e:
        return str(e)[:3]


def tls_over(f, cert):
    """An FTP_TLS client on the plain connection f (not yet secured)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(cert)
    t = ftplib.FTP_TLS(context=ctx)
    t.sock, t.file, t.af, t.host, t.timeout, t.welcome = f.sock, f.file, f.af, f.host, f.timeout, f.welcome
    return t


def passwd_field(site, user):
    with open(os.path.join(site.root, "etc/passwd")) as f:
        for line in f:
            parts = line.rstrip("\n").split(":")
            if parts[0] == user:
                return parts[1]
    return None


def pbkdf2_field_matches(field, password):
    """Checks a stored "$salt$key" field against the password independently
    of the server."""
    _, salt, key = field.split("$")
    return hashlib.pbkdf2_hmac("sha1", password.encode(), bytes.fromhex(salt), 100, 20).hex() == key


class Loading(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 20\ndownload * *\n-stat *\n")  # two sessions side by side
        self.site.add_user("alice", "secret")
        self.site.add_user("bob", passwd=CRYPT_SECRET)
        self.site.add_user("carol", "open sesame")  # one login per account at a time
        self.site.write("site/hello.txt", "hello over TLS\n")

    def tearDown(self):
        self.site.close()

    def assert_plain(self, f, logged_in=True):
        f.voidcmd("NOOP")
        self.assertEqual(tls_libraries(f.proc.pid), set())
        if logged_in:
            self.assertEqual(children(f.proc.pid), [], "the key helper ends with the login")
        else:
            self.assertLessEqual(len(children(f.proc.pid)), 1, "at most the key helper")

    def assert_helper_confined(self, f):
        """After an answered password the key helper is past its set-up: it
        has the crypto library, runs without root or groups and holds its
        channel to the session only."""
        kids = children(f.proc.pid)
        self.assertEqual(len(kids), 1)
        pid = int(kids[0])
        self.assertIn("libcrypto.so.3", tls_libraries(pid))
        st = status_fields(pid)
        self.assertEqual(st["Uid"].split(), ["65534"] * 4)
        self.assertEqual(st["Gid"].split(), ["65534"] * 4)
        self.assertEqual(st["Groups"].split(), [])
        self.assertEqual(st["NoNewPrivs"].strip(), "1")
        fds = os.listdir("/proc/%d/fd" % pid)
        if kvharness.VALGRIND_DIR:
            # the memory checker keeps its own descriptors at the top of the range
            fds = [fd for fd in fds if int(fd) < 1000]
        self.assertEqual(len(fds), 1, fds)
        self.assertTrue(os.readlink("/proc/%d/fd/%s" % (pid, fds[0])).startswith("socket:"))

    def test_plain_logins_never_map_the_library(self):
        # (user, password, reply): wrong passwords refused, right ones admitted
        cases = [
            ("alice", "wrong", "530"),
            ("alice", "", "530"),
            ("alice", "secret", "230"),
            ("bob", "secreT", "530"),
            ("bob", "secret", "230"),   # converted to the site's form now
            ("bob", "secret", "230"),   # and checked in that form
            ("bob", "wrong", "530"),
        ]
        for user, password, want in cases:
            with self.subTest(user=user, password=password):
                f = self.site.ftp()
                self.assert_plain(f, logged_in=False)
                self.assertEqual(login_code(f, user, password), want)
                self.assert_plain(f, logged_in=want == "230")
                if want == "530" and user == "alice":  # a key was derived: the helper is set up
                    self.assert_helper_confined(f)
                if want == "230":
                    f.voidcmd("TYPE I")
                    self.assertEqual(f.nlst(), ["hello.txt"])
                    self.assert_plain(f)
                f.close()
        field = passwd_field(self.site, "bob")
        self.assertNotEqual(field, CRYPT_SECRET)
        self.assertTrue(pbkdf2_field_matches(field, "secret"), field)

    def test_sessions_ending_before_the_password_leave_no_helper(self):
        # (how the session ends, whether it takes the slot back and waits
        # for the helper itself)
        endings = [
            ("QUIT after the greeting", lambda f: f.quit(), True),
            ("QUIT after USER", lambda f: (f.sendcmd("USER alice"), f.quit()), True),
            ("QUIT after a wrong password", lambda f: (login_code(f, "alice", "wrong"), f.quit()), True),
            ("connection dropped after USER",
             lambda f: (f.sendcmd("USER alice"), f.sock.shutdown(socket.SHUT_RDWR)), True),
            ("session killed after USER", lambda f: (f.sendcmd("USER alice"), f.proc.kill()), False),
        ]
        for name, end, reaped_by_session in endings:
            with self.subTest(name):
                f = self.site.ftp()
                kids = children(f.proc.pid)
                self.assertEqual(len(kids), 1, "the helper starts before the greeting")
                helper = int(kids[0])
                state, born = state_and_start(helper)
                self.assertNotEqual(state, "Z")
                end(f)
                kvharness.wait_exit(f.proc)
                if reaped_by_session:
                    # not even a zombie handed to another parent: the session waited for it
                    now = state_and_start(helper)
                    self.assertTrue(now is None or now[1] != born, now)
                else:
                    # the helper dies with its parent (then reaped by whoever adopts it)
                    now = kvharness.wait_for(lambda: state_and_start(helper),
                                             lambda n: n is None or n[0] == "Z" or n[1] != born, 20)
                    self.assertTrue(now is None or now[0] == "Z" or now[1] != born, now)
                f.close()

    def test_auth_tls_loads_it_in_the_same_site(self):
        plain = self.site.ftp()
        self.assertEqual(login_code(plain, "alice", "secret"), "230")
        self.assert_plain(plain)

        f = self.site.ftp()
        t = tls_over(f, self.site.cert)
        self.assertTrue(t.auth().startswith("234 "))
        self.assertEqual(tls_libraries(f.proc.pid), {"libcrypto.so.3", "libssl.so.3"})
        self.assertEqual(login_code(t, "carol", "wrong"), "530")
        self.assertEqual(login_code(t, "carol", "open sesame"), "230")
        t.prot_p()
        chunks = []
        t.retrbinary("RETR hello.txt", chunks.append)
        self.assertEqual(b"".join(chunks), b"hello over TLS\n")
        t.close()

        # the plain session next to it is still without the library
        self.assert_plain(plain)
        plain.close()

    def test_auth_after_a_plain_login(self):
        # by now the session runs with the account's effective ids
        f = self.site.ftp()
        self.assertEqual(login_code(f, "alice", "secret"), "230")
        self.assert_plain(f)
        t = tls_over(f, self.site.cert)
        self.assertTrue(t.auth().startswith("234 "))
        t.prot_p()
        chunks = []
        t.retrbinary("RETR hello.txt", chunks.append)
        self.assertEqual(b"".join(chunks), b"hello over TLS\n")
        self.assertEqual(tls_libraries(f.proc.pid), {"libcrypto.so.3", "libssl.so.3"})
        t.close()

    def test_logins_with_child_signals_ignored(self):
        # A super-server may start the session with SIGCHLD ignored; that
        # must not cost the password check.
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        procs = []

        def accept():
            conn, _ = lsock.accept()
            procs.append(subprocess.Popen(
                kvharness.korvud_command() + ["-r", self.site.conf_path], stdin=conn.fileno(),
                stdout=conn.fileno(), stderr=subprocess.DEVNULL, close_fds=True,
                preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN)))
            conn.close()

        for password, want in (("wrong", "530"), ("secret", "230")):
            with self.subTest(password=password):
                th = threading.Thread(target=accept)
                th.start()
                f = ftplib.FTP()
                f.connect(*lsock.getsockname(), timeout=20)
                th.join()
                self.assertEqual(login_code(f, "alice", password), want)
                f.close()
                procs[-1].wait(timeout=20)
        lsock.close()


if __name__ == "__main__":
    unittest.main()
