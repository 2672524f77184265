"""FTPS on the data channel: listings and downloads after PROT P in passive
and active mode, byte for byte; PROT C back to clear; AUTH SSL protecting
data without PROT; the refusal of clear data for listed users; a broken data
handshake; SSCN and CPSV with the server in the TLS client role, resuming
its session on the next connection; the user lists of USER by channel."""

import ftplib
import os
import re
import socket
import ssl
import unittest

from kvharness import Site, read_to_close, wait_exit

DATA = os.urandom(300 * 1024 + 13)


def data_site(conf=""):
    s = Site("max_users 10 0\ndownload * *\n-stat *\n" + conf)
    s.add_user("bob", password="s3cret", lines="LOGINS 0 0\nCREDITS 1000000 \n")
    s.write("site/pack.bin", DATA)
    s.write("site/notes.txt", "line one\nline two\n")
    return s


def context(site):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(site.cert)
    return ctx


def ftps(site, auth="TLS", user="bob", password="s3cret"):
    """FTP_TLS logged in over a protected control channel."""
    f = site.ftp()
    t = ftplib.FTP_TLS(context=context(site))
    t.sock, t.file, t.af, t.host, t.timeout, t.welcome = f.sock, f.file, f.af, f.host, 20, f.welcome
    t.proc = f.proc
    resp = t.voidcmd("AUTH " + auth)
    assert resp.startswith("234"), resp
    t.sock = t.context.wrap_socket(t.sock)
    t.file = t.sock.makefile("r", encoding="latin-1")
    if user:
        t.login(user, password)
    return t


def bye(ftp):
    """QUIT (a logged-in session without goodbye_msg just ends) and the
    session's exit status."""
    ftp.putcmd("QUIT")
    status = wait_exit(ftp.proc)
    ftp.close()
    return status


def retr(ftp, name="pack.bin"):
    chunks = []
    ftp.retrbinary("RETR " + name, chunks.append)
    return b"".join(chunks)


def lines_of(ftp, cmd):
    out = []
    ftp.retrlines(cmd, out.append)
    return out


def pasv_address(reply):
    n = [int(x) for x in re.search(r"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", reply).groups()]
    return "%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5]


class ProtectedTransfers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = data_site()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_list_and_retr_over_prot_p_then_clear(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                t = ftps(self.site)
                t.set_pasv(passive)
                self.assertTrue(t.voidcmd("PBSZ 0").startswith("200"))
                self.assertTrue(t.voidcmd("PROT P").startswith("200"))
                t._prot_p = True
                self.assertEqual(retr(t), DATA)
                listing = lines_of(t, "LIST")
                self.assertTrue(any(l.endswith(" pack.bin") for l in listing), listing)
                self.assertEqual(sorted(lines_of(t, "NLST")), ["notes.txt", "pack.bin"])
                # back to clear: the same transfers without TLS on the data channel
                t.prot_c()
                self.assertEqual(retr(t, "notes.txt"), b"line one\nline two\n")
                self.assertTrue(any(l.endswith(" notes.txt") for l in lines_of(t, "LIST")))
                self.assertEqual(bye(t), 0)

    def test_opening_reply_names_tls(self):
        t = ftps(self.site)
        t.prot_p()
        conn, _ = t.ntransfercmd("RETR notes.txt")
        self.assertRegex(t.lastresp, "^150")
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        conn.unwrap()
        conn.close()
        self.assertTrue(t.voidresp().startswith("226"))
        self.assertEqual(data, b"line one\nline two\n")
        self.assertEqual(bye(t), 0)

    def test_auth_ssl_protects_data_without_prot(self):
        t = ftps(self.site, auth="SSL")
        t._prot_p = True  # ftplib wraps the data connection, no PROT sent
        self.assertEqual(retr(t), DATA)
        t.prot_c()
        self.assertEqual(retr(t, "notes.txt"), b"line one\nline two\n")
        self.assertEqual(bye(t), 0)

    def test_broken_data_handshake(self):
        t = ftps(self.site)
        t.prot_p()
        host, port = pasv_address(t.sendcmd("PASV"))
        d = socket.create_connection((host, port), timeout=20)
        t.putcmd("RETR pack.bin")
        self.assertTrue(t.getresp().startswith("150"))
        d.sendall(b"GET / HTTP/1.0\r\n\r\n")  # not a TLS hello
        with self.assertRaises(ftplib.error_temp) as e:
            t.getresp()
        self.assertIn("435 Failed TLS negotiation on data channel (using SSL_accept()), disconnected",
                      str(e.exception))
        d.close()
        # the session goes on
        self.assertTrue(t.voidcmd("NOOP").startswith("200"))
        self.assertEqual(retr(t, "notes.txt"), b"line one\nline two\n")
        self.assertEqual(bye(t), 0)


class RecordShapes(unittest.TestCase):
    """Whole files through PROT P whatever the sizes of the file and of the
    client's records: downloads end with the server's close_notify after
    the last byte, uploads end when the client's close_notify comes, even
    when it arrives together with the last records."""

    @classmethod
    def setUpClass(cls):
        cls.site = data_site("upload * *\noverwrite * *\n")
        os.makedirs(os.path.join(cls.site.root, "site", "in"), exist_ok=True)
        os.chmod(os.path.join(cls.site.root, "site", "in"), 0o777)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def data_connection(self, t, cmd, rcvbuf=0):
        """PASV, the command, and the data connection wrapped so that an end
        without close_notify raises instead of passing for the end of data."""
        host, port = pasv_address(t.sendcmd("PASV"))
        d = socket.socket()
        if rcvbuf:
            d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        d.settimeout(20)
        d.connect((host, port))
        t.putcmd(cmd)
        self.assertTrue(t.getresp().startswith("150"))
        return t.context.wrap_socket(d, suppress_ragged_eofs=False)

    def test_downloads(self):
        record = 16384
        cases = [
            # size, client receive buffer (small: the server's writes go out piecemeal), read size
            (0, 0, 65536),
            (1, 0, 65536),
            (record - 1, 0, 65536),
            (record, 0, 65536),
            (record + 1, 0, 65536),
            (32 * record, 0, 1 << 20),
            (32 * record + 1, 0, 1 << 20),
            (3 * 1024 * 1024 + 5, 0, 1 << 20),
            (3 * 1024 * 1024 + 5, 4096, 1000),
        ]
        t = ftps(self.site)
        t.prot_p()
        t.voidcmd("TYPE I")
        for size, rcvbuf, step in cases:
            with self.subTest(size=size, rcvbuf=rcvbuf):
                body = os.urandom(size)
                self.site.write("site/shape.bin", body)
                conn = self.data_connection(t, "RETR shape.bin", rcvbuf)
                got = bytearray()
                while True:
                    chunk = conn.recv(step)  # SSLEOFError if the close_notify is missing
                    if not chunk:
                        break
                    got += chunk
                conn.unwrap()
                conn.close()
                self.assertTrue(t.voidresp().startswith("226"))
                self.assertEqual(len(got), size)
                self.assertTrue(got == body)
        self.assertEqual(bye(t), 0)

    def test_uploads(self):
        text = b"".join(b"line %d\r\n" % i for i in range(20000))
        cases = [
            # type, data, bytes per client write (one TLS record each)
            ("I", b"x", 1),
            ("I", os.urandom(100000), 100),
            ("I", os.urandom(3 * 16384), 16384),
            ("I", os.urandom(600 * 1024 + 7), 65536),
            ("A", text, 37),
        ]
        t = ftps(self.site)
        t.prot_p()
        for kind, data, step in cases:
            with self.subTest(type=kind, size=len(data), step=step):
                t.voidcmd("TYPE " + kind)
                conn = self.data_connection(t, "STOR in/up.bin")
                for off in range(0, len(data), step):
                    conn.sendall(data[off:off + step])
                # our close_notify, then the server's: it must not wait for
                # more from the socket while the end sits in its buffer
                conn.unwrap()
                conn.close()
                self.assertTrue(t.voidresp().startswith("226"))
                with open(os.path.join(self.site.root, "site", "in", "up.bin"), "rb") as f:
                    stored = f.read()
                want = data.replace(b"\r\n", b"\n") if kind == "A" else data
                self.assertEqual(len(stored), len(want))
                self.assertTrue(stored == want)
        self.assertEqual(bye(t), 0)


class ClearDataRefused(unittest.TestCase):
    def test_deny_rules(self):
        cases = [
            ("denydatauncrypted *\n", "RETR notes.txt", True),
            ("denydatauncrypted *\n", "LIST", False),
            ("denydiruncrypted *\n", "LIST", True),
            ("denydiruncrypted *\n", "RETR notes.txt", False),
            ("denydatauncrypted !-bob *\n", "RETR notes.txt", False),
        ]
        site = data_site()
        try:
            for conf, cmd, refused in cases:
                with self.subTest(conf=conf, cmd=cmd):
                    site.set_conf("max_users 10 0\ndownload * *\n-stat *\n" + conf)
                    t = ftps(site)
                    if refused:
                        with self.assertRaises(ftplib.error_perm) as e:
                            t.retrlines(cmd, lambda l: None)
                        self.assertTrue(str(e.exception).startswith("522"), str(e.exception))
                        # with PROT P the same command goes through
                        t.prot_p()
                    t.retrlines(cmd, lambda l: None)
                    self.assertEqual(bye(t), 0)
        finally:
            site.close()


class ClientRole(unittest.TestCase):
    """SSCN ON and CPSV: the server runs the handshake as the TLS client, so
    the far end of the data connection is a TLS server (here Python's)."""

    @classmethod
    def setUpClass(cls):
        cls.site = data_site()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.load_cert_chain(self.site.cert)

    def download_as_tls_server(self, t, passive_cmd="PASV", name="pack.bin"):
        """One RETR whose data connection we serve as the TLS server.
        Returns (bytes, session_reused)."""
        host, port = pasv_address(t.sendcmd(passive_cmd))
        d = socket.create_connection((host, port), timeout=20)
        t.putcmd("RETR " + name)
        self.assertTrue(t.getresp().startswith("150"))
        tls = self.server_ctx.wrap_socket(d, server_side=True)
        reused = tls.session_reused
        data = read_to_close(tls)
        self.assertTrue(t.voidresp().startswith("226"))
        return data, reused

    def test_sscn_downloads_resume_the_session(self):
        t = ftps(self.site)
        t.prot_p()
        self.assertEqual(t.voidcmd("SSCN ON"), "200 SSCN:CLIENT METHOD")
        self.assertEqual(t.voidcmd("SSCN"), "200 SSCN:CLIENT METHOD")
        first = self.download_as_tls_server(t)
        second = self.download_as_tls_server(t, name="notes.txt")
        self.assertEqual(first, (DATA, False))
        self.assertEqual(second, (b"line one\nline two\n", True))
        # listings keep the server role even with SSCN on
        t._prot_p = True
        self.assertEqual(sorted(lines_of(t, "NLST")), ["notes.txt", "pack.bin"])
        self.assertEqual(t.voidcmd("SSCN off"), "200 SSCN:SERVER METHOD")
        self.assertEqual(retr(t, "notes.txt"), b"line one\nline two\n")
        self.assertEqual(bye(t), 0)

    def test_cpsv_takes_the_client_role_once(self):
        t = ftps(self.site)
        t.prot_p()
        data, _ = self.download_as_tls_server(t, passive_cmd="CPSV", name="notes.txt")
        self.assertEqual(data, b"line one\nline two\n")
        # the next PASV is the server role again
        self.assertEqual(retr(t, "notes.txt"), b"line one\nline two\n")
        self.assertEqual(bye(t), 0)


class UserLists(unittest.TestCase):
    def test_reject_by_channel(self):
        cases = [
            ("userrejectsecure -bob\n", True, "530"),
            ("userrejectsecure -bob\n", False, "331"),
            ("userrejectinsecure -bob\n", True, "331"),
            ("userrejectinsecure -bob\n", False, "530"),
        ]
        site = data_site()
        try:
            for conf, secure, code in cases:
                with self.subTest(conf=conf, secure=secure):
                    site.set_conf("max_users 10 0\n" + conf)
                    f = ftps(site, user=None) if secure else site.ftp()
                    try:
                        resp = f.sendcmd("USER bob")
                    except ftplib.Error as e:
                        resp = str(e)
                    self.assertEqual(resp[:3], code, resp)
                    bye(f)
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()
