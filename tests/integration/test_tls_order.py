"""Protection commands in their order: PBSZ and PROT before AUTH are refused
with 503 and the data channel stays clear; a data channel whose client never
starts its TLS handshake is given up with a reply that says it timed out."""

import ftplib
import socket
import unittest

from kvbrowse import listing
from test_tls_data import data_site, ftps, pasv_address, retr


class Order(unittest.TestCase):
    def setUp(self):
        self.site = data_site()
        self.addCleanup(self.site.close)

    def test_pbsz_and_prot_before_auth(self):
        f = self.site.ftp()
        self.addCleanup(f.close)
        f.login("bob", "s3cret")
        for cmd in ("PBSZ 0", "PROT P", "PROT C"):
            with self.subTest(cmd=cmd):
                with self.assertRaises(ftplib.error_perm) as e:
                    f.sendcmd(cmd)
                self.assertEqual(str(e.exception), "503 Security data exchange not completed, use AUTH first.")
        # nothing was switched on: the listing goes in clear at once
        self.assertIn("notes.txt", listing(f, "NLST"))
        # after AUTH the same commands are taken
        t = ftps(self.site)
        self.addCleanup(t.close)
        self.assertEqual(t.sendcmd("PBSZ 0")[:3], "200")
        self.assertEqual(t.prot_p()[:3], "200")   # PBSZ 0 and PROT P
        self.assertEqual(retr(t, "notes.txt"), b"line one\nline two\n")

    def test_data_handshake_that_never_comes(self):
        t = ftps(self.site)
        self.addCleanup(t.close)
        t.prot_p()
        host, port = pasv_address(t.sendcmd("PASV"))
        d = socket.create_connection((host, port), timeout=60)
        self.addCleanup(d.close)
        t.putcmd("RETR pack.bin")
        self.assertEqual(t.getresp()[:3], "150")
        t.sock.settimeout(90)   # the server waits its handshake limit (30 s) for a hello that never comes
        with self.assertRaises(ftplib.error_temp) as e:
            t.getresp()
        self.assertEqual(str(e.exception), "435 Failed TLS negotiation on data channel (using SSL_accept()), "
                                           "disconnected: Connection timed out.")
        t.sock.settimeout(20)
        self.assertEqual(t.voidcmd("NOOP")[:3], "200")


if __name__ == "__main__":
    unittest.main()
