"""Data connections through a real session: the PASV and EPSV reply forms,
port ranges over many PASVs, EPSV ALL, EPRT forms, active connections back
to the client and to third hosts (allow_fxp), bind retries, a client that
never connects, and IPv6 where the host has it."""

import ftplib
import re
import socket
import ssl
import time
import unittest

from kvbrowse import browse_site, login, login6
from kvharness import read_to_close, wait_exit

PASV_RE = re.compile(r"^227 Entering Passive Mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)")


def pasv_port(reply):
    m = PASV_RE.match(reply)
    assert m, reply
    return int(m.group(5)) * 256 + int(m.group(6))


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    p = s.getsockname()[1]
    s.close()
    return p


class ActiveListener:
    """A data listener of the client for PORT/EPRT: collects what arrives."""

    def __init__(self, host="127.0.0.1", family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(1)
        self.sock.settimeout(20)
        self.port = self.sock.getsockname()[1]

    def receive(self):
        try:
            conn, peer = self.sock.accept()
        except socket.timeout:
            return None
        data = b""
        conn.settimeout(20)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        conn.close()
        return data

    def close(self):
        self.sock.close()


class DataConnections(unittest.TestCase):
    conf = ""

    def setUp(self):
        self.site = browse_site(self.conf)
        self.addCleanup(self.site.close)

    def session(self, conf=None):
        if conf is not None:
            self.site.set_conf("max_users 10 0\nprivpath /site/private 1\n" + conf)
        return login(self.site)

    def list_over(self, ftp, connect):
        """LIST after a passive reply: connect() opens the data socket."""
        ftp.putcmd("LIST")
        data_sock = connect()
        first = ftp.getresp()
        data = read_to_close(data_sock)
        return first, data, ftp.getresp()

    def test_pasv_and_epsv_reply_forms(self):
        f = self.session()
        r = f.sendcmd("PASV")
        m = PASV_RE.match(r)
        self.assertTrue(m, r)
        self.assertEqual(m.groups()[:4], ("127", "0", "0", "1"))
        port = pasv_port(r)
        first, data, last = self.list_over(f, lambda: socket.create_connection(("127.0.0.1", port)))
        self.assertTrue(first.startswith("150"), first)
        self.assertIn(b"b.txt", data)
        self.assertTrue(last.startswith("226"), last)

        # the standard answer by default; EXTENDED selects the form with the address
        r = f.sendcmd("EPSV")
        self.assertRegex(r, r"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$")
        self.assertEqual(f.sendcmd("EPSV MODE"), "200 Extended Passive Mode format (NORMAL)")
        self.assertEqual(f.sendcmd("EPSV EXTENDED"), "200 Extended Passive Mode format (EXTENDED)")
        r = f.sendcmd("EPSV")
        m = re.match(r"^229 Entering Extended Passive Mode \(\|1\|127\.0\.0\.1\|(\d+)\|\)$", r)
        self.assertTrue(m, r)
        port = int(m.group(1))
        first, data, last = self.list_over(f, lambda: socket.create_connection(("127.0.0.1", port)))
        self.assertIn(b"incoming", data)
        self.assertEqual(f.sendcmd("EPSV 1")[:3], "229")
        for arg, reply in [("2", "522 Network protocol 2 not supported, use (1)"),
                           ("7", "522 Network protocol 7 not supported, use (1)"),
                           ("bogus", "500 Command not understood: Malformed proto")]:
            with self.assertRaises(ftplib.Error) as e:
                f.sendcmd("EPSV " + arg)
            self.assertEqual(str(e.exception), reply)
        self.assertEqual(f.sendcmd("EPSV NORMAL"), "200 Extended Passive Mode format (NORMAL)")

    def test_site_can_ask_for_the_older_epsv_answer(self):
        f = self.session("ipv6_rfc_response 0\n")
        self.assertRegex(f.sendcmd("EPSV"), r"^229 Entering Extended Passive Mode \(\|1\|127\.0\.0\.1\|\d+\|\)$")

    def test_epsv_all_refuses_the_others(self):
        f = self.session()
        self.assertEqual(f.sendcmd("EPSV ALL"), "200 EPSV ALL Set Successfully")
        for cmd in ("PASV", "PORT 127,0,0,1,4,1", "EPRT |1|127.0.0.1|1025|"):
            with self.assertRaises(ftplib.error_perm) as e:
                f.sendcmd(cmd)
            self.assertEqual(str(e.exception), "500 EPSV ALL is set, please use EPSV", cmd)
        self.assertEqual(f.sendcmd("EPSV")[:3], "229")

    def test_port_ranges_over_many_pasvs(self):
        base = free_port() // 10 * 10
        if base > 64000:
            base = 40000
        # a reversed range is put right (and logged); the high end is never used
        f = self.session("pasv_ports %d-%d\n" % (base + 10, base))
        seen = set()
        for _ in range(60):
            seen.add(pasv_port(f.sendcmd("PASV")))
        self.assertTrue(seen <= set(range(base, base + 10)), seen)
        self.assertGreater(len(seen), 1)
        self.assertIn("Incorrect pasv_ports range %d-%d: reversing" % (base + 10, base), self.site.log("error.log"))

    def test_bind_retries_end(self):
        busy = socket.socket()
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        port = busy.getsockname()[1]
        f = self.session("pasv_ports %d\n" % port)
        with self.assertRaises(ftplib.error_temp) as e:
            f.sendcmd("PASV")
        self.assertEqual(str(e.exception), "425 Can't open passive connection: Address already in use.")
        self.assertIn("alice: aborting after 300 unsuccessful passive bind retries. "
                      "You may have too few ports in pasv_ports.", self.site.log("error.log"))
        self.assertEqual(f.sendcmd("NOOP")[:3], "200")

    def test_passive_ports_without_a_range(self):
        # Without pasv_ports the listener takes a port of the system's local
        # range; one after the other every PASV must give a port that
        # serves, though each listing leaves a closed connection waiting on
        # the port it used.
        with open("/proc/sys/net/ipv4/ip_local_port_range") as r:
            low, high = (int(x) for x in r.read().split())
        f = self.session("")
        seen = set()
        for _ in range(25):
            port = pasv_port(f.sendcmd("PASV"))
            self.assertTrue(low <= port <= high, (port, low, high))
            seen.add(port)
            first, data, last = self.list_over(f, lambda: socket.create_connection(("127.0.0.1", port), timeout=10))
            self.assertEqual((first[:3], last[:3]), ("150", "226"))
            self.assertTrue(data)
        self.assertGreater(len(seen), 1)

    def test_privileged_passive_port(self):
        # The account's session binds a port below 1024 only with root's
        # help; one above is bound without it. Both must serve a listing.
        low = None
        for candidate in range(990, 900, -1):
            try:
                probe = socket.socket()
                probe.bind(("127.0.0.1", candidate))
                probe.close()
                low = candidate
                break
            except OSError:
                probe.close()
        if low is None:
            self.skipTest("no free port below 1024")
        high = free_port()
        for port in (low, high):
            f = self.session("pasv_ports %d\n" % port)
            reply = f.sendcmd("PASV")
            self.assertEqual(pasv_port(reply), port, reply)
            first, data, last = self.list_over(f, lambda: socket.create_connection(("127.0.0.1", port), timeout=10))
            self.assertEqual(first[:3], "150", first)
            self.assertEqual(last[:3], "226", last)
            self.assertTrue(data, port)
            f.close()

    def test_eprt_and_port_back_to_the_client(self):
        f = self.session()
        for cmd in ("EPRT |1|127.0.0.1|%d|", "PORT 127,0,0,1,%d,%d"):
            lst = ActiveListener()
            self.addCleanup(lst.close)
            arg = cmd % lst.port if cmd.startswith("EPRT") else cmd % (lst.port // 256, lst.port % 256)
            self.assertEqual(f.sendcmd(arg)[:3], "200")
            f.putcmd("NLST")
            self.assertEqual(f.getresp()[:3], "150")
            data = lst.receive()
            self.assertIn(b"b.txt", data)
            self.assertEqual(f.getresp()[:3], "226")
        for arg, reply in [("|1|1.2.3|5|", "500 Command not understood: Malformed address"),
                           ("|2|::1|5|", "522 Network protocol 2 not supported, use (1)"),
                           ("|1|127.0.0.1|", "500 Command not understood: Malformed input")]:
            with self.assertRaises(ftplib.Error) as e:
                f.sendcmd("EPRT " + arg)
            self.assertEqual(str(e.exception), reply)
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd("PORT 127,0,0,300,1,1")

    def test_pasv_then_port_uses_active(self):
        f = self.session()
        port = pasv_port(f.sendcmd("PASV"))
        lst = ActiveListener()
        self.addCleanup(lst.close)
        f.sendcmd("PORT 127,0,0,1,%d,%d" % (lst.port // 256, lst.port % 256))
        with self.assertRaises(OSError):  # PORT closed the passive socket
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        f.putcmd("NLST")
        self.assertEqual(f.getresp()[:3], "150")
        self.assertIn(b"b.txt", lst.receive())
        self.assertEqual(f.getresp()[:3], "226")

    def foreign_list(self, conf, port_of_listener=None):
        """NLST with PORT to 127.0.0.2, a host other than the client's."""
        f = self.session(conf)
        lst = ActiveListener("127.0.0.2")
        self.addCleanup(lst.close)
        port = port_of_listener or lst.port
        f.sendcmd("PORT 127,0,0,2,%d,%d" % (port // 256, port % 256))
        f.putcmd("NLST")
        first = f.getline()
        if first.startswith("150"):
            data = lst.receive()
            return first, data, f.getline()
        return first, None, None

    def test_foreign_port_address(self):
        cases = [
            # allow_fxp line (download, upload, log), reply of NLST, sysop.log line
            ("", "500 Data connections to other hosts are not allowed.", False),
            ("allow_fxp no yes yes *\n", "500 Data connections to other hosts are not allowed.", True),
            ("allow_fxp yes yes no -bob\n", "500 Data connections to other hosts are not allowed.", False),
            ("allow_fxp yes no yes *\n", "150", True),
            ("allow_fxp yes yes no *\n", "150", False),
        ]
        for conf, reply, logged in cases:
            before = self.site.log("sysop.log")
            first, data, last = self.foreign_list(conf)
            self.assertTrue(first.startswith(reply), (conf, first))
            if reply == "150":
                self.assertIn(b"b.txt", data)
                self.assertTrue(last.startswith("226"), last)
            line = "'alice' attempting download to a foreign address 127.0.0.2"
            self.assertEqual(line in self.site.log("sysop.log")[len(before):], logged, conf)

    def test_foreign_privileged_port_is_never_used(self):
        first, _, _ = self.foreign_list("allow_fxp yes yes no *\n", port_of_listener=21)
        self.assertEqual(first, "500 Data connections to other hosts are not allowed.")

    def test_foreign_passive_peer(self):
        f = self.session()
        port = pasv_port(f.sendcmd("PASV"))
        f.putcmd("LIST")
        s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0))
        self.addCleanup(s.close)
        self.assertEqual(f.getline(), "425 Data connections to other hosts are not allowed.")
        self.assertEqual(f.sendcmd("NOOP")[:3], "200")

    def test_client_that_never_connects(self):
        f = self.session()
        pasv_port(f.sendcmd("PASV"))
        start = time.time()
        f.putcmd("LIST")
        self.assertEqual(f.getline(), "425 No data connection within 10 seconds.")
        self.assertGreaterEqual(time.time() - start, 9)
        self.assertEqual(f.sendcmd("NOOP")[:3], "200")

    def test_listings_must_be_encrypted(self):
        self.site.set_conf("max_users 10 0\ndenydiruncrypted *\n")
        f = login(self.site)
        port = pasv_port(f.sendcmd("PASV"))
        f.putcmd("LIST")
        s = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(s.close)
        self.assertEqual(f.getline()[:3], "150")
        self.assertEqual(f.getline(), "522 Data connections must be encrypted, use PROT P.")
        self.assertEqual(s.recv(100), b"")
        f.close()
        wait_exit(f.proc)
        # the same listing over TLS
        client, _ = self.site.spawn()
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        t = ftplib.FTP_TLS(context=ctx)
        t.sock, t.af, t.host, t.timeout = client, client.family, "127.0.0.1", 20
        t.file = client.makefile("r", encoding="latin-1")
        t.welcome = t.getresp()
        t.auth()
        t.login("alice", "secret")
        t.prot_p()
        self.assertEqual(t.nlst("incoming/*.zip"), ["incoming/a.zip", "incoming/b.zip"])

    def test_stat_shows_the_data_connection(self):
        f = self.session()
        self.assertIn("No data connection", f.sendcmd("STAT"))
        port = pasv_port(f.sendcmd("PASV"))
        self.assertIn("in Passive mode (127,0,0,1,%d,%d)" % (port // 256, port % 256), f.sendcmd("STAT"))
        f.sendcmd("PORT 127,0,0,1,4,5")
        self.assertIn("PORT (127,0,0,1,4,5)", f.sendcmd("STAT"))


def ipv6_address():
    """A global IPv6 address of this host, or None."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.connect(("2001:db8::1", 9))
        addr = s.getsockname()[0]
        s.close()
        return None if addr.startswith("fe80") or addr == "::1" else addr
    except OSError:
        return None


@unittest.skipUnless(ipv6_address(), "no IPv6 address on this host")
class IPv6(unittest.TestCase):
    def setUp(self):
        self.addr = ipv6_address()
        # short interface addresses are not offered by themselves: named here
        self.site = browse_site("ipv6 1\npasv_addr6 %s\nactive_addr6 %s\n" % (self.addr, self.addr))
        self.addCleanup(self.site.close)
        self.site.add_user("six", uid=2200, masks=("*@*",), home="/site")

    def test_epsv_and_eprt_over_ipv6(self):
        # control connection over IPv6 from and to the host's own address
        f = login6(self.site, self.addr, "six")
        r = f.sendcmd("EPSV")
        self.assertRegex(r, r"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$")
        self.assertEqual(f.sendcmd("EPSV EXTENDED")[:3], "200")
        r = f.sendcmd("EPSV")
        m = re.match(r"^229 Entering Extended Passive Mode \(\|2\|([0-9a-f:]+)\|(\d+)\|\)$", r)
        self.assertTrue(m, r)
        s = socket.create_connection((self.addr, int(m.group(2))))
        f.putcmd("NLST")
        self.assertEqual(f.getresp()[:3], "150")
        data = read_to_close(s)
        self.assertIn(b"b.txt", data)
        self.assertEqual(f.getresp()[:3], "226")
        lst = socket.socket(socket.AF_INET6)
        lst.bind((self.addr, 0))
        lst.listen(1)
        lst.settimeout(20)
        self.addCleanup(lst.close)
        self.assertEqual(f.sendcmd("EPRT |2|%s|%d|" % (self.addr, lst.getsockname()[1])),
                         "200 Extended PORT command successful.")
        f.putcmd("NLST")
        self.assertEqual(f.getresp()[:3], "150")
        conn, _ = lst.accept()
        conn.settimeout(20)
        data = read_to_close(conn)
        self.assertIn(b"b.txt", data)
        self.assertEqual(f.getresp()[:3], "226")
        self.assertEqual(f.sendcmd("EPSV 2")[:3], "229")


if __name__ == "__main__":
    unittest.main()
