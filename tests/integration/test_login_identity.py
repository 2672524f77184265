"""Connection identity at start-up: the ident query, bouncers with their
IDNT first line, and the masks that then admit the login."""

import random
import re
import socket
import threading
import time
import unittest

from kvharness import Site, wait_exit

# The ident service must listen on port 113 of the client's address: each run
# takes its own loopback address, so two runs on one machine never share it.
CLIENT = "127.113.%d.%d" % (random.randint(0, 255), random.randint(2, 254))


class IdentServer:
    """A one-shot ident service on addr:113. answer(cport, sport) gives the
    reply line, or None to stay silent."""

    def __init__(self, addr, answer):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, 113))
        self.sock.listen(4)
        self.answer = answer
        self.queries = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(5)
            try:
                query = conn.recv(100).decode()
            except OSError:
                return
            self.queries.append(query)
            c, s = [int(x) for x in query.strip().split(",")]
            line = self.answer(c, s)
            if line is None:
                time.sleep(4)
            else:
                conn.sendall(line.encode())

    def close(self):
        self.sock.close()


class Identity(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 10 0\n")
        self.raws = []

    def tearDown(self):
        for r in self.raws:
            r.close()
        self.site.close()

    def raw(self, args, **where):
        r = self.site.raw(args, **where)
        self.raws.append(r)
        return r

    def test_ident_answer_becomes_the_ident(self):
        self.site.add_user("bob", masks=("alice@" + CLIENT,))
        cases = [
            ("answered", lambda c, s: "%d , %d : USERID : UNIX : alice\r\n" % (c, s), "alice@" + CLIENT, 230),
            ("wrong ports", lambda c, s: "%d, %d : USERID : UNIX : alice\r\n" % (c + 1, s), "*@" + CLIENT, 530),
            ("silent", lambda c, s: None, "*@" + CLIENT, 530),
        ]
        for name, answer, who, code in cases:
            with self.subTest(name):
                ident = IdentServer(CLIENT, answer)
                try:
                    start = time.time()
                    raw = self.raw(["-l", "-n", "0"], client=CLIENT)
                    self.assertEqual(raw.reply()[0], 220)
                    waited = time.time() - start
                    self.assertEqual(len(ident.queries), 1)
                    self.assertRegex(ident.queries[0], r"^\d+,\d+\r\n$")
                    if name == "silent":
                        self.assertGreater(waited, 1.5)   # the query waited for its time-out
                    raw.cmd("USER bob")
                    got, lines = raw.cmd("PASS secret")
                    self.assertEqual(got, code, lines)
                    if code == 530:
                        self.assertEqual(lines[0], "530 Your address %s is not allowed for this account." % who)
                finally:
                    ident.close()
        self.assertIn('LOGIN: alice@%s (%s) NONE "bob"' % (CLIENT, CLIENT), self.site.log("login.log"))

    def test_ident_off_ignores_the_ident_part_of_masks(self):
        self.site.add_user("bob", masks=("alice@127.0.0.1",))
        raw = self.raw(["-I"])
        raw.reply()
        raw.cmd("USER bob")
        self.assertEqual(raw.cmd("PASS secret")[0], 230)

    def test_dns_mask_matches_the_host_name(self):
        self.site.add_user("bob", masks=("DNS *@LOCALHOST",))
        raw = self.raw([])
        raw.reply()
        raw.cmd("USER bob")
        self.assertEqual(raw.cmd("PASS secret")[0], 230)

    def bouncer(self, line, args=("-B", "-n", "0", "-l"), client="127.0.0.3", end="\r\n"):
        """A session on 127.0.0.2 from client (the bouncer is 127.0.0.3),
        sending line before the greeting."""
        self.site.set_conf("max_users 10 0\nbouncer_ip 127.0.0.3\n")
        raw = self.raw(list(args), server="127.0.0.2", client=client)
        if line is not None:
            raw.send(line + end)
        return raw

    def test_idnt_sets_ident_address_and_host(self):
        self.site.add_user("bob", masks=("u@10.1.1.1",), lines="LOGINS 0 0\n")
        cases = [
            ("IDNT u@10.1.1.1:client.example", "\r\n", "u@client.example (10.1.1.1) 127.0.0.3"),
            ("IDNT u@10.1.1.1", "\r\n", "u@10.1.1.1 (10.1.1.1) 127.0.0.3"),   # no name: lookup (off) gives the address
            ("IDNT u@10.1.1.1:client.example", "\n", "u@client.example (10.1.1.1) 127.0.0.3"),   # a bare LF
        ]
        for line, end, who in cases:
            with self.subTest(line=line, end=end):
                raw = self.bouncer(line, end=end)
                self.assertEqual(raw.reply()[0], 220)
                raw.cmd("USER bob")
                self.assertEqual(raw.cmd("PASS secret")[0], 230)
                self.assertIn('LOGIN: %s "bob" "testers"' % who, self.site.log("login.log"))
                # the identity is fixed: a later IDNT changes nothing and gets no reply
                raw.send("IDNT x@10.9.9.9\r\n")
                self.assertEqual(raw.cmd("NOOP")[0], 200)
                raw.send("QUIT\r\n")
                wait_exit(raw.proc)
                self.assertIn("LOGOUT: %s (10.1.1.1) \"bob\"" % who.split(" ")[0], self.site.log("login.log"))

    def test_bouncer_refusals(self):
        cases = [
            ("two @", "IDNT a@b@10.1.1.1", "127.0.0.3", "error.log", "IDNT contains more than one @ (a@b@10.1.1.1)"),
            ("no @", "IDNT a10.1.1.1", "127.0.0.3", "error.log", "IDNT contains no @ (a10.1.1.1)"),
            ("two :", "IDNT a@10.1.1.1:h:x", "127.0.0.3", "error.log", "IDNT contains more than one : (a@10.1.1.1:h:x)"),
            ("no IDNT", "USER bob", "127.0.0.3", "error.log", "Bouncer did not specify IDNT user@host, rejecting."),
            ("not the bouncer", None, "127.0.0.4", "login.log",
             "Connection attempt from non-bouncer with -B used : 127.0.0.4"),
        ]
        for name, line, client, log, text in cases:
            with self.subTest(name):
                raw = self.bouncer(line, client=client)
                self.assertEqual(raw.read_all(5), b"")
                wait_exit(raw.proc)
                self.assertRegex(self.site.log(log), r"\[%-6d\] %s\n" % (raw.proc.pid, re.escape(text)))

    def test_lenient_mode_serves_other_clients(self):
        self.site.add_user("bob")
        raw = self.bouncer(None, args=("-b", "-n", "0"), client="127.0.0.4")
        self.assertEqual(raw.reply()[0], 220)


if __name__ == "__main__":
    unittest.main()
