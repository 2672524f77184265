"""kvsite init lays out a complete site (kvsite check: test_kvsite_check).
The generated site is finally served by the real korvud, started as inetd
does."""

import os
import re
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import tempfile
import unittest

import kvharness

SITE_DATA = os.path.join(kvharness.SOURCE, "site")


def kvsite(*args, timeout=30):
    return subprocess.run([kvharness.KVSITE] + list(args), capture_output=True, text=True, timeout=timeout)


def conf_values(path):
    """First-line values of the active keywords of a configuration."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0] if not line.startswith("#") else ""
            words = line.split()
            if words and words[0] not in values:
                values[words[0]] = words[1:]
    return values


def strings_records(path):
    """Walks a strings file as the loader does: 12-byte headers, ranges."""
    with open(path, "rb") as f:
        data = f.read()
    records, pos = {}, 0
    while pos + 12 <= len(data):
        number, length, lines = struct.unpack_from("=iii", data, pos)
        assert 1 <= number <= 20000 and 1 <= length <= 20480 and 1 <= lines <= 50, (number, length, lines)
        text = data[pos + 12:pos + 12 + length]
        assert len(text) == length, number
        records.setdefault(number, text)
        pos += 12 + length
    assert pos == len(data), "trailing bytes after the last record"
    return records


def ipc_remove(key):
    for flag in ("-M", "-S"):
        subprocess.run(["ipcrm", flag, "0x%x" % key], capture_output=True)


class KvsiteInit(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvsite-init-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def init(self, name="site", *extra):
        root = os.path.join(self.tmp, name)
        r = kvsite("init", root, "--site-data", SITE_DATA, *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return root

    def test_tree_is_complete(self):
        root = self.init("site", "--port", "2121")
        for d, mode in (("bin", 0o755), ("etc", 0o755), ("site", 0o777), ("ftp-data", 0o755),
                        ("ftp-data/users", 0o755), ("ftp-data/groups", 0o755), ("ftp-data/logs", 0o755),
                        ("ftp-data/text", 0o755), ("ftp-data/help", 0o755), ("ftp-data/msgs", 0o777),
                        ("ftp-data/byefiles", 0o755), ("ftp-data/misc/ad", 0o755)):
            st = os.stat(os.path.join(root, d))
            self.assertTrue(stat.S_ISDIR(st.st_mode), d)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, d)

        # Default data arrives byte for byte.
        src = os.path.join(SITE_DATA, "ftp-data")
        copied = 0
        for dirpath, _, files in os.walk(src):
            for name in files:
                rel = os.path.relpath(os.path.join(dirpath, name), src)
                with open(os.path.join(src, rel), "rb") as a, open(os.path.join(root, "ftp-data", rel), "rb") as b:
                    self.assertEqual(a.read(), b.read(), rel)
                copied += 1
        self.assertGreater(copied, 0)
        for needed in ("text/welcome.msg", "text/goodbye.msg", "help/site.help", "users/default.user",
                       "groups/default.group"):
            self.assertTrue(os.path.isfile(os.path.join(root, "ftp-data", needed)), needed)

        # Where the site's scripts and their static shell go, beside them
        # inside the root, and the configuration's script paths point there.
        with open(os.path.join(SITE_DATA, "bin/README.scripts"), "rb") as a, \
                open(os.path.join(root, "bin/README.scripts"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        with open(os.path.join(root, "etc/korvud.conf")) as f:
            scripts = re.findall(r"(?m)^#?(?:pre_check|post_check|pre_dir_check|pre_del_check|botscript_path)\s+(\S+)",
                                 f.read())
        self.assertTrue(scripts)
        for path in scripts:
            self.assertTrue(path.startswith("/bin/"), path)

        # Password and group file lines in their colon-separated forms.
        with open(os.path.join(root, "etc/passwd")) as f:
            for line in f.read().splitlines():
                self.assertRegex(line, r"^[^:]+:[^:]*:\d+:\d+:[^:]*:/[^:]*:[^:]*$")
        with open(os.path.join(root, "etc/group")) as f:
            groups = f.read().splitlines()
        self.assertTrue(groups)
        for line in groups:
            self.assertRegex(line, r"^[^:]+:[^:]*:\d+:\d*$")

        # The strings file is the compiled catalogue, with the records the
        # log lister and the start-up replies need.
        records = strings_records(os.path.join(root, "bin/kvstrings.bin"))
        for number in (7, 154, 309, 310):
            self.assertIn(number, records)

        # A certificate for the TLS contexts, key included, readable by root only.
        cert = os.path.join(root, "ftpd.pem")
        self.assertEqual(stat.S_IMODE(os.stat(cert).st_mode), 0o600)
        with open(cert) as f:
            pem = f.read()
        self.assertIn("-----BEGIN PRIVATE KEY-----", pem)
        self.assertIn("-----BEGIN CERTIFICATE-----", pem)
        self.assertEqual(conf_values(os.path.join(root, "etc/korvud.conf"))["RSA_CERT_FILE"], [cert])
        if shutil.which("openssl"):
            r = subprocess.run(["openssl", "x509", "-noout", "-checkend", "86400"], input=pem,
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        with open(os.path.join(root, "etc/inetd.conf.sample")) as f:
            sample = f.read()
        self.assertRegex(sample, r"(?m)^2121\s+stream\s+tcp\s+nowait\s+root\s+\S*korvud\s+korvud .*-r %s$"
                         % re.escape(os.path.join(root, "etc/korvud.conf")))

    def test_certificate_names_the_host(self):
        machine = socket.gethostname()
        if not re.fullmatch(r"[A-Za-z0-9.-]+", machine):
            machine = "localhost"
        cases = [
            # --host arguments, subject CN, subjectAltName entries
            ([], machine, ["DNS:" + machine, "DNS:localhost", "IP Address:127.0.0.1"]),
            (["--host", "ftp.example.org"], "ftp.example.org",
             ["DNS:ftp.example.org", "DNS:localhost", "IP Address:127.0.0.1"]),
            (["--host", "192.0.2.7"], "192.0.2.7", ["IP Address:192.0.2.7", "DNS:localhost", "IP Address:127.0.0.1"]),
            (["--host", "localhost"], "localhost", ["DNS:localhost", "IP Address:127.0.0.1"]),
        ]
        for n, (extra, cn, names) in enumerate(cases):
            with self.subTest(extra=extra):
                root = os.path.join(self.tmp, "c%d" % n)
                r = kvsite("init", root, "--site-data", SITE_DATA, *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                conf = os.path.join(root, "etc/korvud.conf")
                # the output says what the certificate is and how to replace it
                self.assertIn("self-signed, for %s," % cn, r.stdout)
                self.assertIn("set RSA_CERT_FILE in %s" % conf, r.stdout)
                x = subprocess.run(["openssl", "x509", "-in", os.path.join(root, "ftpd.pem"), "-noout", "-text"],
                                   capture_output=True, text=True)
                self.assertEqual(x.returncode, 0, x.stderr)
                san = re.search(r"X509v3 Subject Alternative Name: *\n\s*(.*)\n", x.stdout)
                self.assertIsNotNone(san, x.stdout)
                got = [e.strip() for e in san.group(1).split(",")]
                self.assertEqual(got[:len(names)], names)
                self.assertEqual(len(got), len(set(got)), got)
                self.assertRegex(x.stdout, r"Subject: .*CN = %s\n" % re.escape(cn))
                self.assertIn("Public Key Algorithm: id-ecPublicKey", x.stdout)
                self.assertIn("NIST CURVE: P-256", x.stdout)
                self.assertRegex(x.stdout, r"Basic Constraints: critical\n\s*CA:FALSE")

    def test_configuration_is_unique_to_the_site(self):
        a = self.init("a")
        b = self.init("b")
        ca = conf_values(os.path.join(a, "etc/korvud.conf"))
        cb = conf_values(os.path.join(b, "etc/korvud.conf"))
        with open(os.path.join(a, "etc/korvud.conf")) as f:
            self.assertNotRegex(f.read(), r"@[A-Z_]+@")
        self.assertEqual(ca["rootpath"], [os.path.realpath(a)])
        self.assertEqual(ca["datapath"], ["/ftp-data"])
        self.assertEqual(ca["pwd_path"], ["/etc/passwd"])
        for c in (ca, cb):
            key = int(c["ipc_key"][0], 16)
            self.assertEqual(int(c["ipc_key_dirlog"][0], 16), key + 1)
            self.assertNotIn(key, (0, 0xDEAD))
        self.assertNotEqual(ca["ipc_key"], cb["ipc_key"])

        c = self.init("c", "--ipc-key", "2a00")
        cc = conf_values(os.path.join(c, "etc/korvud.conf"))
        self.assertEqual((int(cc["ipc_key"][0], 16), int(cc["ipc_key_dirlog"][0], 16)), (0x2a00, 0x2a01))

    def test_refusals(self):
        busy = os.path.join(self.tmp, "busy")
        os.makedirs(busy)
        with open(os.path.join(busy, "keep"), "w") as f:
            f.write("x")
        cases = (
            (["init", busy], 1),                          # not empty: left alone
            (["init"], 2),
            (["init", os.path.join(self.tmp, "p"), "--port", "0"], 2),
            (["init", os.path.join(self.tmp, "p"), "--port", "x1"], 2),
            (["init", os.path.join(self.tmp, "k"), "--ipc-key", "zz"], 2),
            (["init", os.path.join(self.tmp, "k"), "--ipc-key", "0"], 2),
            (["init", os.path.join(self.tmp, "s"), "--site-data", self.tmp], 1),
            (["init", os.path.join(self.tmp, "h"), "--host", "two words"], 2),
            (["init", os.path.join(self.tmp, "h"), "--host", "x:y"], 2),
            (["init", os.path.join(self.tmp, "h"), "--host", ""], 2),
            (["nosuchcommand"], 2),
        )
        for args, code in cases:
            if args[0] == "init" and "--site-data" not in args:
                args = args + ["--site-data", SITE_DATA]
            r = kvsite(*args)
            self.assertEqual(r.returncode, code, (args, r.stdout, r.stderr))
            self.assertTrue(r.stderr.strip(), args)
        self.assertEqual(os.listdir(busy), ["keep"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "p", "etc")))

    def test_help_lists_the_commands(self):
        r = kvsite("help")
        self.assertEqual(r.returncode, 0)
        for name in ("init", "check", "help"):
            self.assertRegex(r.stdout, r"(?m)^  %s " % name)
        r = kvsite("help", "init")
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: kvsite init DIR", r.stdout)


class KvsiteServedSite(unittest.TestCase):
    """The server accepts the generated site: configuration, strings file,
    chroot layout and data directory."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvsite-serve-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.root = os.path.join(self.tmp, "site")
        r = kvsite("init", self.root, "--site-data", SITE_DATA)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.conf = os.path.join(self.root, "etc", "korvud.conf")
        key = int(conf_values(self.conf)["ipc_key"][0], 16)
        self.addCleanup(ipc_remove, key)
        self.addCleanup(ipc_remove, key + 1)
        # One account whose mask lets 127.0.0.1 in (the connection check
        # needs one before the greeting).
        with open(os.path.join(self.root, "ftp-data", "users", "default.user")) as f:
            template = f.read()
        with open(os.path.join(self.root, "ftp-data", "users", "probe"), "w") as f:
            f.write(template.replace("HOMEDIR /site\n", "") + "IP *@127.0.0.1\n")

    def session(self):
        client, proc = kvharness.launch(["-I", "-n", "0", "-r", self.conf])

        def stop():
            client.close()
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.addCleanup(stop)
        return client, proc

    def test_greeting_and_quit(self):
        client, proc = self.session()
        f = client.makefile("rb")
        greeting = f.readline()
        self.assertTrue(greeting.startswith(b"220"), greeting)
        client.sendall(b"QUIT\r\n")
        line = f.readline()
        while line[3:4] == b"-":
            line = f.readline()
        self.assertTrue(line.startswith(b"221"), line)
        self.assertEqual(proc.wait(timeout=20), 0)
        err = os.path.join(self.root, "ftp-data", "logs", "error.log")
        if os.path.exists(err):
            with open(err) as e:
                self.assertEqual(e.read(), "")

    def test_certificate_passes_a_checking_client(self):
        # A client that checks the name, for each name kvsite put in the
        # certificate, with the default suites of both protocol versions.
        cert = os.path.join(self.root, "ftpd.pem")
        cases = [("localhost", ssl.TLSVersion.TLSv1_2), ("127.0.0.1", ssl.TLSVersion.TLSv1_2),
                 ("localhost", ssl.TLSVersion.TLSv1_3), ("other.example", None)]
        for name, version in cases:
            with self.subTest(name=name, version=version):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)   # check_hostname on
                ctx.load_verify_locations(cert)
                if version:
                    ctx.minimum_version = ctx.maximum_version = version
                client, proc = self.session()
                f = client.makefile("rb")
                self.assertTrue(f.readline().startswith(b"220"))
                client.sendall(b"AUTH TLS\r\n")
                self.assertTrue(f.readline().startswith(b"234"))
                if version is None:
                    with self.assertRaises(ssl.SSLCertVerificationError):
                        ctx.wrap_socket(client, server_hostname=name)
                    continue
                tls = ctx.wrap_socket(client, server_hostname=name)
                self.assertEqual(tls.version(), version.name.replace("v1_", "v1."))
                if version == ssl.TLSVersion.TLSv1_2:
                    self.assertRegex(tls.cipher()[0], r"^ECDHE-ECDSA-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$")
                tls.sendall(b"QUIT\r\n")
                self.assertTrue(tls.recv(100).startswith(b"221"))
                tls.close()
                self.assertEqual(proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
