"""Data connections of a control connection over IPv6 on ::1: EPSV is
reachable on the address the client came to, EPRT with protocol 2 connects
back, PASV and CPSV are refused (they can only name an IPv4 address), and
MLSD, RETR and STOR travel over IPv6 whether or not the site says ipv6 1."""

import ftplib
import io
import os
import re
import socket
import subprocess
import unittest

from kvbrowse import browse_site, listing, login6
from kvharness import KORVUD


def has_loopback6():
    try:
        s = socket.socket(socket.AF_INET6)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


def receive_all(sock):
    sock.settimeout(20)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


@unittest.skipUnless(has_loopback6(), "no ::1 on this host")
class Loopback6(unittest.TestCase):
    def session(self, conf):
        site = browse_site(conf + "download * *\nupload * *\n")
        self.addCleanup(site.close)
        site.add_user("six", uid=2200, masks=("*@::1",), home="/site")
        os.chown(site.home, 2200, 300)
        f = login6(site, "::1", "six")
        self.addCleanup(f.close)
        return site, f

    def test_passive_and_active_over_ipv6(self):
        for conf in ("ipv6 1\n", ""):
            with self.subTest(conf=conf):
                site, f = self.session(conf)
                for fmt, pattern in (("EPSV NORMAL", r"\(\|\|\|(\d+)\|\)"), ("EPSV EXTENDED", r"\(\|2\|::1\|(\d+)\|\)")):
                    f.sendcmd(fmt)
                    r = f.sendcmd("EPSV")
                    m = re.search(pattern, r)
                    self.assertTrue(m, r)
                    d = socket.create_connection(("::1", int(m.group(1))), timeout=20)
                    f.putcmd("MLSD")
                    self.assertEqual(f.getresp()[:3], "150")
                    self.assertIn(b"; b.txt\r\n", receive_all(d))
                    d.close()
                    self.assertEqual(f.getresp()[:3], "226")
                f.sendcmd("EPSV NORMAL")
                self.assertEqual(f.sendcmd("EPSV 2")[:3], "229")
                f.sendcmd("ABOR")
                # ftplib itself uses EPSV on an IPv6 connection
                up = io.BytesIO(b"six bytes\n" * 1000)
                self.assertEqual(f.storbinary("STOR up6.bin", up)[:3], "226")
                got = []
                f.retrbinary("RETR up6.bin", got.append)
                self.assertEqual(b"".join(got), b"six bytes\n" * 1000)
                # active: EPRT protocol 2 back to the client
                lst = socket.socket(socket.AF_INET6)
                lst.bind(("::1", 0))
                lst.listen(1)
                lst.settimeout(20)
                self.addCleanup(lst.close)
                self.assertEqual(f.sendcmd("EPRT |2|::1|%d|" % lst.getsockname()[1]),
                                 "200 Extended PORT command successful.")
                f.putcmd("RETR b.txt")
                self.assertEqual(f.getresp()[:3], "150")
                conn, _ = lst.accept()
                self.assertEqual(receive_all(conn), b"x" * 100)
                conn.close()
                self.assertEqual(f.getresp()[:3], "226")
                for cmd in ("PASV", "CPSV"):
                    with self.assertRaises(ftplib.error_perm) as e:
                        f.sendcmd(cmd)
                    self.assertEqual(str(e.exception),
                                     "522 Network protocol not supported on an IPv6 connection, use EPSV")
                self.assertIn("No data connection", f.sendcmd("STAT"))

    def test_mapped_ipv4_client_keeps_pasv(self):
        # inetd on a dual-stack socket hands over ::ffff:127.0.0.1: an IPv4
        # client all the same, for which PASV works as ever
        site = browse_site("download * *\n")
        self.addCleanup(site.close)
        lsock = socket.socket(socket.AF_INET6)
        lsock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        lsock.bind(("::", 0))
        lsock.listen(1)
        self.addCleanup(lsock.close)
        csock = socket.create_connection(("127.0.0.1", lsock.getsockname()[1]), timeout=20)
        conn, peer = lsock.accept()
        self.assertTrue(peer[0].startswith("::ffff:"), peer)
        proc = subprocess.Popen([KORVUD, "-r", site.conf_path], stdin=conn.fileno(), stdout=conn.fileno(),
                                stderr=subprocess.DEVNULL, close_fds=True)
        site.procs.append(proc)
        conn.close()
        f = ftplib.FTP()
        f.sock, f.af, f.host, f.timeout = csock, csock.family, "127.0.0.1", 20
        f.file = csock.makefile("r", encoding="latin-1")
        f.welcome = f.getresp()
        self.addCleanup(f.close)
        f.login("alice", "secret")
        self.assertRegex(f.sendcmd("PASV"), r"^227 .*\(127,0,0,1,\d+,\d+\)")
        self.assertIn("b.txt", listing(f, "NLST"))

    def test_configured_address_still_wins(self):
        # a pasv_addr6 line is announced as it stands
        site, f = self.session("ipv6 1\npasv_addr6 ::1\n")
        f.sendcmd("EPSV EXTENDED")
        self.assertRegex(f.sendcmd("EPSV"), r"^229 Entering Extended Passive Mode \(\|2\|::1\|\d+\|\)$")


if __name__ == "__main__":
    unittest.main()
