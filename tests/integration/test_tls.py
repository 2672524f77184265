"""FTPS before login: AUTH with PBSZ and PROT, a clear command pipelined
behind AUTH, implicit TLS, the online slot's TLS state, the start-up refusal
without a certificate, and the protocol versions and cipher suites that are
never negotiated."""

import ftplib
import os
import socket
import ssl
import struct
import subprocess
import unittest

import kvharness
from kvharness import Site, wait_exit

def tls_state(site, pid):
    """The TLS state field of the session's slot in the online table."""
    slot = kvharness.online_slot(site.ipc_key, pid)
    if slot is None:
        raise AssertionError("no slot for process %d" % pid)
    return slot["tls_state"]


def settled_state(site, client):
    """The slot's TLS state once the last command has been dealt with (its
    reply goes out before the slot is written, so a NOOP round trip first)."""
    if isinstance(client, kvharness.RawClient):
        assert client.cmd("NOOP")[0] == 200
    else:
        client.voidcmd("NOOP")
    return tls_state(site, client.proc.pid)


def client_context(site):
    """Trusts exactly the site's certificate: the handshake proves the server
    presents the configured one."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(site.cert)
    return ctx


def ftps(site):
    """An FTP_TLS client on a new session, greeting read, still in clear."""
    f = site.ftp()
    t = ftplib.FTP_TLS(context=client_context(site))
    t.sock, t.file, t.af, t.host, t.timeout, t.welcome = f.sock, f.file, f.af, f.host, f.timeout, f.welcome
    t.proc = f.proc
    return t


def code_of(client, line):
    try:
        return client.sendcmd(line)[:3]
    except ftplib.Error as e:
        return str(e)[:3]


class Explicit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_auth_tls_then_pbsz_and_prot(self):
        t = ftps(self.site)
        self.assertEqual(code_of(t, "AUTH KERBEROS_V4"), "504")
        self.assertTrue(t.auth().startswith("234 "))
        self.assertIn(t.sock.version(), ("TLSv1.2", "TLSv1.3"))
        self.assertEqual(settled_state(self.site, t), 1)
        # (command, reply code, slot state afterwards)
        steps = [
            ("PBSZ 0", "200", 1),
            ("PBSZ 1", "504", 1),
            ("PBSZ 1024", "504", 1),
            ("PROT P", "200", 2),
            ("PROT C", "200", 1),
            ("PROT p", "200", 2),
            ("PROT S", "504", 2),
            ("AUTH TLS", "534", 2),
            ("AUTH SSL", "534", 2),
            ("PROT C", "200", 1),
            ("SSCN ON", "530", 1),  # needs a login
            ("NOOP", "200", 1),
        ]
        for line, code, state in steps:
            with self.subTest(line=line):
                self.assertEqual(code_of(t, line), code)
                self.assertEqual(settled_state(self.site, t), state)
        self.assertTrue(t.quit().startswith("221"))
        self.assertEqual(wait_exit(t.proc), 0)

    def test_auth_ssl_protects_data(self):
        for mech in ("SSL", "tls-s"):
            with self.subTest(mech=mech):
                t = ftps(self.site)
                try:
                    self.assertEqual(code_of(t, "AUTH " + mech), "234")
                    t.sock = t.context.wrap_socket(t.sock)
                    t.file = t.sock.makefile("r", encoding="latin-1")
                    self.assertEqual(settled_state(self.site, t), 2)
                    self.assertEqual(code_of(t, "PROT C"), "200")
                    self.assertEqual(settled_state(self.site, t), 1)
                finally:
                    t.close()
                    wait_exit(t.proc)

    def test_commands_pipelined_inside_tls(self):
        raw = self.site.raw()
        self.assertEqual(raw.reply()[0], 220)
        self.assertEqual(raw.cmd("AUTH TLS-C")[0], 234)
        tls = client_context(self.site).wrap_socket(raw.sock)
        raw.sock = tls
        raw.send("PBSZ 0\r\nPROT P\r\nPBSZ 7\r\nQUIT\r\n")  # one record, read a byte at a time
        self.assertEqual([raw.reply()[0] for _ in range(4)], [200, 200, 504, 221])
        self.assertEqual(wait_exit(raw.proc), 0)
        raw.close()

    def test_clear_command_after_auth_is_never_run(self):
        # The line after AUTH arrives before any handshake: it must be taken
        # for (broken) TLS and end the session, never be run as a command.
        # QUIT would end with status 0, IDNT would leave its SECURITY line,
        # NOOP would answer 200.
        for follow in ("QUIT", "IDNT x@1.2.3.4:1.2.3.4:h", "NOOP"):
            with self.subTest(follow=follow):
                open(os.path.join(self.site.data, "logs", "error.log"), "w").close()
                raw = self.site.raw()
                self.assertEqual(raw.reply()[0], 220)
                raw.send("AUTH TLS\r\n%s\r\n" % follow)
                self.assertEqual(raw.reply()[0], 234)
                # at most the 421 refusal (it may be lost to the reset that
                # the unread rest of the line causes)
                rest = raw.read_all(10)
                self.assertNotIn(b"\r\n2", b"\r\n" + rest)
                self.assertEqual(wait_exit(raw.proc), 1)
                raw.close()
                log = self.site.log("error.log")
                self.assertNotIn("SECURITY", log)
                self.assertIn("] Failed TLS negotiation on control channel, disconnected.\n", log)


class Implicit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site("TLS_FTPS 1\n")

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_handshake_before_greeting(self):
        sock, proc = self.site.spawn()
        tls = client_context(self.site).wrap_socket(sock)
        raw = kvharness.RawClient(tls, proc)
        code, lines = raw.reply()
        self.assertEqual(code, 220)
        self.assertTrue(lines[-1].startswith("220 FTP ("))
        self.assertEqual(tls_state(self.site, proc.pid), 2)
        self.assertEqual(raw.cmd("AUTH TLS")[0], 534)
        self.assertEqual(raw.cmd("PROT C")[0], 200)
        self.assertEqual(settled_state(self.site, raw), 1)
        self.assertEqual(raw.cmd("QUIT")[0], 221)
        self.assertEqual(wait_exit(proc), 0)
        raw.close()

    def test_clear_client_gets_nothing(self):
        raw = self.site.raw()
        raw.send("USER bob\r\n")
        self.assertEqual(raw.read_all(10), b"")
        self.assertEqual(wait_exit(raw.proc), 0)
        raw.close()
        self.assertIn("Failed TLS negotiation on control channel, disconnected.", self.site.log("error.log"))


class NoCertificate(unittest.TestCase):
    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.site.close()

    def test_startup_refused(self):
        cases = [
            "RSA_CERT_FILE %s/none.pem\n" % self.site.dir,
            "DSA_CERT_FILE %s/none.pem\n" % self.site.dir,
        ]
        if not os.path.exists("/korvud/ftpd.pem"):
            cases.append("")  # the default file
        for conf in cases:
            with self.subTest(conf=conf):
                os.makedirs(os.path.join(self.site.data, "logs"), exist_ok=True)
                open(os.path.join(self.site.data, "logs", "error.log"), "w").close()
                self.site.set_conf(conf, cert=False)
                raw = self.site.raw()
                data = raw.read_all(10).decode("latin-1")
                self.assertEqual(data, "530 TLS subsystem failed. Check ftp-data/logs/error.log for details...\r\n")
                self.assertEqual(wait_exit(raw.proc), 0)
                raw.close()
                self.assertIn("No certificate files found!", self.site.log("error.log"))


def client_hello(version, suites, record_version=None):
    """A minimal ClientHello record of the given protocol version (with the
    signature algorithms extension, which TLS 1.2 servers need, and the
    curves and point formats of ECDHE)."""
    sigalgs = struct.pack(">HHH", 4, 0x0401, 0x0804)
    groups = struct.pack(">HHH", 4, 0x001d, 0x0017)   # x25519, secp256r1
    points = b"\x01\x00"                               # uncompressed
    ext = (struct.pack(">HH", 0x000d, len(sigalgs)) + sigalgs + struct.pack(">HH", 0x000a, len(groups)) + groups +
           struct.pack(">HH", 0x000b, len(points)) + points)
    body = (struct.pack(">H", version) + os.urandom(32) + b"\x00" +
            struct.pack(">H", 2 * len(suites)) + b"".join(struct.pack(">H", s) for s in suites) + b"\x01\x00" +
            struct.pack(">H", len(ext)) + ext)
    hs = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16" + struct.pack(">HH", record_version or version, len(hs)) + hs


def sslv2_client_hello():
    """An SSL 2.0 CLIENT-HELLO in its own record format."""
    specs = b"\x01\x00\x80\x07\x00\xc0"  # RC4-128-MD5, DES-CBC3-MD5
    challenge = os.urandom(16)
    body = b"\x01" + struct.pack(">HHHH", 0x0002, len(specs), 0, len(challenge)) + specs + challenge
    return struct.pack(">H", 0x8000 | len(body)) + body


class Versions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def first_record(self, hello):
        """Sends hello after AUTH TLS; returns the server's first record
        header (type, version) or None when the server just closed."""
        raw = self.site.raw()
        raw.reply()
        self.assertEqual(raw.cmd("AUTH TLS")[0], 234)
        raw.send(hello)
        data = b""
        try:
            while len(data) < 6:
                chunk = raw.sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        raw.close()
        wait_exit(raw.proc)
        if len(data) < 5:
            return None
        return data[0], struct.unpack(">H", data[1:3])[0], data[5] if len(data) > 5 else None

    def test_old_hellos_get_no_server_hello(self):
        # AES128-SHA, AES256-SHA, DES-CBC3-SHA: suites each of these versions knew
        old_suites = [0x002f, 0x0035, 0x000a]
        cases = [
            ("SSL 2.0", sslv2_client_hello()),
            ("SSL 3.0", client_hello(0x0300, old_suites)),
            ("TLS 1.0", client_hello(0x0301, old_suites)),
            ("TLS 1.1", client_hello(0x0302, old_suites, record_version=0x0301)),
        ]
        for name, hello in cases:
            with self.subTest(name):
                rec = self.first_record(hello)
                # an alert (21) or nothing, never a handshake record
                self.assertTrue(rec is None or rec[0] == 21, rec)
        # the same probe with TLS 1.2 does get a ServerHello
        # (ECDHE-RSA-AES128-GCM-SHA256)
        rec = self.first_record(client_hello(0x0303, [0xc02f], record_version=0x0301))
        self.assertEqual(rec, (22, 0x0303, 2))


def s_client(site, args):
    """openssl s_client with explicit FTPS against a new session: (exit
    status, output)."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]
    cp = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-starttls", "ftp",
                           "-brief"] + args,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    conn, _ = lsock.accept()
    p = subprocess.Popen([kvharness.KORVUD, "-r", site.conf_path], stdin=conn.fileno(), stdout=conn.fileno(),
                         stderr=subprocess.DEVNULL)
    conn.close()
    lsock.close()
    out, _ = cp.communicate(timeout=30)
    wait_exit(p)
    return cp.returncode, out


def client_offers(cipher):
    """True when this OpenSSL client can offer suites of the cipher string."""
    r = subprocess.run(["openssl", "ciphers", cipher + ":@SECLEVEL=0"], capture_output=True)
    return r.returncode == 0


class SClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_protocol_versions(self):
        cases = [
            (["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"], None),
            (["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"], None),
            (["-tls1_2"], "TLSv1.2"),
            (["-tls1_3"], "TLSv1.3"),
        ]
        for args, version in cases:
            with self.subTest(args=args):
                code, out = s_client(self.site, args)
                if version is None:
                    self.assertNotEqual(code, 0, out)
                    self.assertNotIn("CONNECTION ESTABLISHED", out)
                else:
                    self.assertEqual(code, 0, out)
                    self.assertIn("Protocol version: %s" % version, out)
                    self.assertIn("220 FTP (", out)

    def test_weak_ciphers_not_negotiable(self):
        weak = ["aNULL", "ADH", "AECDH", "eNULL", "NULL-SHA256", "NULL-MD5", "EXPORT", "LOW", "RC4", "DES",
                "3DES", "IDEA", "SEED"]
        tried = 0
        for cipher in weak:
            with self.subTest(cipher=cipher):
                if not client_offers(cipher):
                    self.skipTest("this OpenSSL cannot offer %s" % cipher)
                tried += 1
                code, out = s_client(self.site, ["-tls1_2", "-cipher", cipher + ":@SECLEVEL=0"])
                self.assertNotEqual(code, 0, out)
                self.assertNotIn("CONNECTION ESTABLISHED", out)
        self.assertGreater(tried, 0)
        code, out = s_client(self.site, ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"])
        self.assertEqual(code, 0, out)
        self.assertIn("Ciphersuite: ECDHE-RSA-AES128-GCM-SHA256", out)

    def test_default_suites_and_site_lists(self):
        # Without a cipher setting TLS 1.2 offers ECDHE with AEAD only: static
        # RSA key exchange (no forward secrecy) and CBC suites are refused. A
        # site's own list is used exactly as written, whatever it names.
        static_rsa, cbc, good = "AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-GCM-SHA256"
        own = Site("CIPHERS_FOR_CTRL %s:%s:AES128-SHA\n" % (static_rsa, cbc))
        self.addCleanup(own.close)
        cases = [
            # site, suite the client offers (TLS 1.2), negotiated
            (self.site, static_rsa, False),
            (self.site, cbc, False),
            (self.site, "AES128-SHA", False),
            (self.site, "ECDHE-RSA-CHACHA20-POLY1305", True),
            (self.site, good, True),
            (own, static_rsa, True),
            (own, cbc, True),
            (own, "AES128-SHA", True),
            (own, "AES256-SHA", False),
            (own, good, False),
        ]
        for site, cipher, ok in cases:
            with self.subTest(site="own" if site is own else "default", cipher=cipher):
                code, out = s_client(site, ["-tls1_2", "-cipher", cipher])
                self.assertEqual(code == 0, ok, out)
                if ok:
                    self.assertIn("Ciphersuite: " + cipher, out)
                    self.assertIn("220 FTP (", out)
                else:
                    self.assertNotIn("CONNECTION ESTABLISHED", out)
        # TLS 1.3 keeps its suites with the site's list as without it
        for site in (self.site, own):
            code, out = s_client(site, ["-tls1_3"])
            self.assertEqual(code, 0, out)
            self.assertRegex(out, r"Ciphersuite: TLS_(AES_(128|256)_GCM|CHACHA20_POLY1305)_SHA(256|384)")

    def test_server_order_decides(self):
        # The server's order picks the suite: by default AES-128-GCM before
        # AES-256-GCM in both versions, whatever the client prefers; a site's
        # own list keeps its order for TLS 1.2.
        own = Site("CIPHERS_FOR_CTRL ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256\n")
        self.addCleanup(own.close)
        both12 = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"
        both13 = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"
        cases = [
            # site, client arguments (its own preference first), negotiated
            (self.site, ["-tls1_3", "-ciphersuites", both13], "TLS_AES_128_GCM_SHA256"),
            (self.site, ["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"],
             "TLS_AES_256_GCM_SHA384"),
            (self.site, ["-tls1_2", "-cipher", both12], "ECDHE-RSA-AES128-GCM-SHA256"),
            (self.site, ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384"],
             "ECDHE-RSA-AES256-GCM-SHA384"),
            (own, ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"],
             "ECDHE-RSA-AES256-GCM-SHA384"),
            (own, ["-tls1_3", "-ciphersuites", both13], "TLS_AES_128_GCM_SHA256"),
        ]
        for site, args, want in cases:
            with self.subTest(site="own" if site is own else "default", args=args):
                code, out = s_client(site, args)
                self.assertEqual(code, 0, out)
                self.assertIn("Ciphersuite: " + want + "\n", out)


class Curl(unittest.TestCase):
    def test_curl_negotiates_explicit_tls(self):
        site = Site()
        try:
            lsock = socket.socket()
            lsock.bind(("127.0.0.1", 0))
            lsock.listen(1)
            port = lsock.getsockname()[1]
            cp = subprocess.Popen(["curl", "-sv", "--max-time", "15", "--ssl-reqd", "--cacert", site.cert,
                                   "--resolve", "localhost:%d:127.0.0.1" % port,
                                   "ftp://localhost:%d/" % port],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            conn, _ = lsock.accept()
            p = subprocess.Popen([kvharness.KORVUD, "-r", site.conf_path], stdin=conn.fileno(),
                                 stdout=conn.fileno(), stderr=subprocess.DEVNULL)
            conn.close()
            lsock.close()
            _, err = cp.communicate(timeout=30)
            wait_exit(p)
            # AUTH, the certificate verified, then the login inside TLS
            # (which fails: no such account)
            self.assertRegex(err, r"< 234 ")
            self.assertRegex(err, r"SSL connection using TLSv1\.[23]")
            self.assertIn("SSL certificate verify ok", err)
            self.assertRegex(err, r"> USER anonymous\r?\n(.*\n)*< 530 ")
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()
