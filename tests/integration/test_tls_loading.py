"""The session server loads the TLS library only when a session needs it: a
plain session that logs in (password checks and the conversion of an old
hash included) never maps it, while AUTH TLS loads it after the change of
root and works as before, in the same site."""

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


def login_code(f, user, password):
    try:
        return f.login(user, password)[:3]
    except ftplib.error_perm as e:
        return str(e)[:3]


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

    def assert_plain(self, f):
        f.voidcmd("NOOP")
        self.assertEqual(tls_libraries(f.proc.pid), set())
        self.assertEqual(children(f.proc.pid), [], "no process is left behind")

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
                self.assert_plain(f)
                self.assertEqual(login_code(f, user, password), want)
                self.assert_plain(f)
                if want == "230":
                    f.voidcmd("TYPE I")
                    self.assertEqual(f.nlst(), ["hello.txt"])
                    self.assert_plain(f)
                f.close()
        field = passwd_field(self.site, "bob")
        self.assertNotEqual(field, CRYPT_SECRET)
        self.assertTrue(pbkdf2_field_matches(field, "secret"), field)

    def test_auth_tls_loads_it_in_the_same_site(self):
        plain = self.site.ftp()
        self.assertEqual(login_code(plain, "alice", "secret"), "230")
        self.assert_plain(plain)

        f = self.site.ftp()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.site.cert)
        t = ftplib.FTP_TLS(context=ctx)
        t.sock, t.file, t.af, t.host, t.timeout, t.welcome = f.sock, f.file, f.af, f.host, f.timeout, f.welcome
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
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.site.cert)
        t = ftplib.FTP_TLS(context=ctx)
        t.sock, t.file, t.af, t.host, t.timeout, t.welcome = f.sock, f.file, f.af, f.host, f.timeout, f.welcome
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
