"""Accounts made with kvsite: the first siteop of a new site, added users and
groups, password changes. Hashes are checked against Python's own PBKDF2."""

import ftplib
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import kvharness

SITE_DATA = os.path.join(kvharness.SOURCE, "site")
HASH = re.compile(r"^\$([0-9a-f]{8})\$([0-9a-f]{40})$")
# crypt(3) SHA-512 form of "OldSecret1" with the salt "kvsalt12".
OLD_SHA512 = "$6$kvsalt12$TuT3nlYOxN4QYutF1qrkuQ6Y7iO6zy5eBVW.tld36C.5YH/zLZewpoZPQWnnFJ/5rELacG0nM8p9YL/k8emRZ."


def kvsite(*args, stdin=None):
    return subprocess.run([kvharness.KVSITE] + list(args), capture_output=True, text=True, timeout=60,
                          input=stdin)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pbkdf2_matches(field, password):
    """The documented form: "$", 4 salt bytes in hex, "$", 20-byte key in hex
    from PBKDF2-HMAC-SHA1 with 100 iterations."""
    m = HASH.match(field)
    if not m:
        return False
    key = hashlib.pbkdf2_hmac("sha1", password.encode(), bytes.fromhex(m.group(1)), 100, 20)
    return key.hex() == m.group(2)


class Accounts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvacct-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.root = os.path.join(self.tmp, "site")
        r = kvsite("init", self.root, "--site-data", SITE_DATA)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.init_out = r.stdout
        self.conf = os.path.join(self.root, "etc/korvud.conf")
        self.passwd = os.path.join(self.root, "etc/passwd")
        self.users = os.path.join(self.root, "ftp-data/users")

    def k(self, *args, stdin=None):
        return kvsite("-r", self.conf, *args, stdin=stdin)

    def fields(self, name):
        for line in read(self.passwd).decode().splitlines():
            f = line.split(":")
            if f[0] == name:
                return f
        return None

    def test_first_siteop(self):
        m = re.search(r"siteop account\s+(\S+), password (\S+) ", self.init_out)
        self.assertTrue(m, self.init_out)
        name, password = m.group(1), m.group(2)
        f = self.fields(name)
        self.assertEqual(len(f), 7)
        self.assertTrue(pbkdf2_matches(f[1], password), f[1])
        self.assertTrue(pbkdf2_matches(f[1], password + "x") is False)
        self.assertGreaterEqual(int(f[2]), 100)
        with open(os.path.join(self.users, name)) as uf:
            text = uf.read()
        self.assertIn("\nFLAGS 13\n", text)
        self.assertTrue(text.endswith("\nIP *@127.0.0.1\n"), text)
        # The password itself is nowhere in the site.
        for dirpath, _, files in os.walk(self.root):
            for fn in files:
                self.assertNotIn(password.encode(), read(os.path.join(dirpath, fn)), fn)
        for tmpl in ("users/default.user", "groups/default.group"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, "ftp-data", tmpl)), tmpl)

    def test_users_groups_and_passwords(self):
        r = self.k("addgroup", "staff", "Site", "staff")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("staff:Site staff:200:\n", read(os.path.join(self.root, "etc/group")).decode())
        r = self.k("adduser", "alice", "Secret12", "-g", "STAFF", "-f", "a", "-m", "*@10.0.0.*")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.k("adduser", "bob", stdin="Other123\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        f = self.fields("alice")
        self.assertEqual(f[3], "200")
        self.assertTrue(pbkdf2_matches(f[1], "Secret12"))
        self.assertTrue(pbkdf2_matches(self.fields("bob")[1], "Other123"))
        alice = read(os.path.join(self.users, "alice")).decode()
        self.assertIn("\nFLAGS A\n", alice)
        self.assertIn("\nGROUP staff 0\n", alice)

        before = read(self.passwd)
        refusals = [
            ("adduser", "alice", "Secret12"),              # exists
            ("adduser", "a/b", "Secret12"),
            ("adduser", "carl", "Secret12", "-g", "nosuch"),
            ("adduser", "carl", "x" * 21),
            ("addgroup", "staff"),
            ("passwd", "ghost", "Secret12"),
        ]
        for args in refusals:
            r = self.k(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(r.stderr.startswith("kvsite: "), (args, r.stderr))
        self.assertEqual(read(self.passwd), before)
        self.assertFalse(os.path.exists(os.path.join(self.users, "carl")))

        # A password change touches one line; the backup is the old file.
        r = self.k("passwd", "alice", "Changed9")
        self.assertEqual(r.returncode, 0, r.stderr)
        after = read(self.passwd)
        self.assertEqual(read(self.passwd + "-"), before)
        old_lines, new_lines = before.splitlines(), after.splitlines()
        self.assertEqual(len(old_lines), len(new_lines))
        changed = [i for i, (a, b) in enumerate(zip(old_lines, new_lines)) if a != b]
        self.assertEqual([old_lines[i].split(b":")[0] for i in changed], [b"alice"])
        self.assertTrue(pbkdf2_matches(self.fields("alice")[1], "Changed9"))

        r = self.k("users")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = [line.split()[0] for line in r.stdout.splitlines()[1:-1]]
        self.assertEqual(names, ["alice", "bob", "siteop"])
        self.assertIn("3 accounts", r.stdout)

    def test_password_file_lock(self):
        lock = self.passwd + ".lock"
        # Held by a live process (this one): the change is refused.
        with open(lock, "w") as f:
            f.write(str(os.getpid()))
        before = read(self.passwd)
        r = self.k("passwd", "siteop", "Fresh123")
        self.assertEqual(r.returncode, 1)
        self.assertIn("locked", r.stderr)
        self.assertEqual(read(self.passwd), before)
        # Left by a process that is gone: taken over.
        gone = subprocess.Popen(["true"])
        gone.wait()
        with open(lock, "w") as f:
            f.write(str(gone.pid))
        r = self.k("passwd", "siteop", "Fresh123")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(pbkdf2_matches(self.fields("siteop")[1], "Fresh123"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "etc"))),
                         ["group", "inetd.conf.sample", "korvud.conf", "passwd", "passwd-"])


    def login(self, user, password):
        """Logs in over a real session started as inetd does; returns the
        reply to PASS (or the error reply)."""
        key = None
        with open(self.conf) as f:
            for line in f:
                w = line.split()
                if len(w) > 1 and w[0] == "ipc_key":
                    key = w[1]
        for flag in ("-M", "-S"):
            for k in (int(key, 16), int(key, 16) + 1):
                self.addCleanup(subprocess.run, ["ipcrm", flag, "0x%x" % k], capture_output=True)
        client, proc = kvharness.launch(["-I", "-n", "0", "-r", self.conf])
        ftp = ftplib.FTP()
        ftp.sock, ftp.af, ftp.timeout, ftp.host = client, client.family, 20, "127.0.0.1"
        ftp.file = client.makefile("r", encoding="latin-1")
        try:
            ftp.welcome = ftp.getresp()
            return ftp.login(user, password)
        except ftplib.Error as e:
            return str(e)
        finally:
            client.close()
            if proc.poll() is None:
                proc.kill()
            proc.wait()

    def test_accounts_log_in(self):
        name, password = re.search(r"siteop account\s+(\S+), password (\S+) ", self.init_out).groups()
        self.assertTrue(self.login(name, password).startswith("230"))
        self.assertTrue(self.login(name, password + "x").startswith("530"))
        # An old crypt hash logs in once and is then stored in the new form.
        r = self.k("adduser", "alice", "Secret12", "-m", "*@127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = read(self.passwd).decode().replace(self.fields("alice")[1], OLD_SHA512)
        with open(self.passwd, "w") as f:
            f.write(text)
        self.assertTrue(self.login("alice", "OldSecret2").startswith("530"))
        self.assertEqual(self.fields("alice")[1], OLD_SHA512)
        self.assertTrue(self.login("alice", "OldSecret1").startswith("230"))
        self.assertTrue(pbkdf2_matches(self.fields("alice")[1], "OldSecret1"), self.fields("alice")[1])


if __name__ == "__main__":
    unittest.main()
