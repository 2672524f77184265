"""kvsite who reads the online table that sessions and outside tools share.
The table is written here by the harness at the slot layout the header
fixes, so the listing checks the layout from the outside."""

import os
import random
import re
import subprocess
import time
import unittest

import kvharness


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class KvsiteWho(unittest.TestCase):
    def setUp(self):
        self.key = random.randint(0x10000000, 0x7ffffff0)
        self.table = kvharness.FakeOnlineTable(self.key, 4)
        self.addCleanup(self.table.remove)

    def who(self, *args):
        out = subprocess.run([kvharness.KVSITE, "who", "--key", "%x" % self.key] + list(args),
                             capture_output=True, timeout=20)
        self.answered = time.time()
        return out

    def fill(self):
        # The tool reads its clock somewhere between fill and its answer: the
        # times it shows are checked against that window, however long a
        # loaded machine makes it.
        self.filled = time.time()
        self.now = now = int(self.filled)
        self.table.put(0, username=b"alice", status=b"RETR /site/big.iso", host=b"a@h", groupid=100,
                       tstart=(now - 4, 0), txfer=(now - 1, 0), bytes_xfer=400 * 1024,
                       bytes_txfer=1024, procid=os.getpid())
        self.table.put(2, username=b"bob", status=b"STOR \x1b[2Jevil\x07.rar", host=b"b@h",
                       tstart=(now - 2, 0), bytes_xfer=5000, procid=dead_pid())
        self.table.put(3, username=b"carol", status=b"PWD", tstart=(now - 75, 0), procid=os.getpid())

    def idle_seconds(self, ago):
        """The idle times the tool may show for activity ago seconds before
        fill's whole second."""
        return range(ago, ago + int(self.answered) - self.now + 1)

    def test_tsv_lists_each_session_with_masked_status(self):
        self.fill()
        out = self.who("--tsv")
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [l.split(b"\t") for l in out.stdout.splitlines()]
        self.assertEqual([r[0] for r in rows], [b"alice", b"bob", b"carol"])
        alice, bob, carol = rows
        self.assertEqual(alice[1], str(os.getpid()).encode())
        self.assertEqual(alice[2], b"RETR /site/big.iso")
        self.assertIn(int(alice[3]), self.idle_seconds(4))
        self.assertEqual((alice[4], alice[5]), (b"DL", b"409600"))
        # 400 KiB since the start of the transfer 4 seconds before fill
        slowest, fastest = 400 / (self.answered - self.now + 4), 400 / (self.filled - self.now + 4)
        self.assertTrue(slowest - 0.05 <= float(alice[6]) <= fastest + 0.05, (alice[6], slowest, fastest))
        self.assertEqual(alice[7], b"1")
        self.assertEqual(bob[2], b"STOR ?[2Jevil?.rar")
        self.assertEqual((bob[4], bob[7]), (b"UL", b"0"))              # its process is gone
        self.assertEqual((carol[4], carol[5]), (b"-", b"0"))
        self.assertIn(int(carol[3]), self.idle_seconds(75))

    def test_table_for_operators(self):
        self.fill()
        out = self.who()
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.decode().splitlines()
        self.assertTrue(lines[0].split() == ["USER", "PID", "IDLE", "TRANSFER", "STATUS"], lines[0])
        self.assertEqual(lines[-1], "3 sessions online.")
        self.assertNotIn(b"\x1b", out.stdout)
        carol = [l for l in lines if l.startswith("carol")][0]
        idle = re.search(r"(\d\d):(\d\d)\s+-\s+PWD$", carol)
        self.assertIsNotNone(idle, carol)
        self.assertIn(int(idle.group(1)) * 60 + int(idle.group(2)), self.idle_seconds(75))
        bob = [l for l in lines if l.startswith("bob")][0]
        self.assertIn(" gone ", bob)
        self.assertIn("UL ", bob)

    def test_empty_and_missing_table(self):
        out = self.who("--tsv")
        self.assertEqual((out.returncode, out.stdout), (0, b""))
        self.table.remove()
        out = self.who()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.decode().splitlines()[-1], "0 sessions online.")

    def test_key_comes_from_the_site_configuration(self):
        site = kvharness.Site()
        self.addCleanup(site.close)
        site.ipc_key = self.key
        site.set_conf("")
        self.fill()
        out = subprocess.run([kvharness.KVSITE, "-r", site.conf_path, "who", "--tsv"], capture_output=True,
                             timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual([l.split(b"\t")[0] for l in out.stdout.splitlines()], [b"alice", b"bob", b"carol"])

    def test_bad_arguments(self):
        self.assertEqual(self.who("--bogus").returncode, 2)
        out = subprocess.run([kvharness.KVSITE, "who", "--key", "zz"], capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 2)


class RealSessions(unittest.TestCase):
    """Sessions of a real server show up in the table and leave it behind them."""

    def setUp(self):
        self.site = kvharness.Site("max_users 3\n")
        self.addCleanup(self.site.close)
        self.site.add_user("alice")

    def rows(self):
        out = subprocess.run([kvharness.KVSITE, "-r", self.site.conf_path, "who", "--tsv"],
                             capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        return [l.split(b"\t") for l in out.stdout.splitlines()]

    def test_status_login_and_release(self):
        c1 = self.site.raw()
        self.assertEqual(c1.reply()[0], 220)
        self.assertEqual([(r[0], r[2]) for r in self.rows()], [(b"-NEW-", b"Connecting...")])
        self.assertEqual(c1.cmd("USER alice")[0], 331)
        self.assertEqual(c1.cmd("PASS secret")[0], 230)
        (row,) = self.rows()
        # The password line never becomes the status.
        self.assertEqual((row[0], row[1], row[2]), (b"alice", str(c1.proc.pid).encode(), b"USER alice"))
        c1.cmd("HELP \x1b[2J")
        self.assertEqual(self.rows()[0][2], b"HELP ?[2J")

        c2 = self.site.raw()
        self.assertEqual(c2.reply()[0], 220)
        self.assertEqual(sorted(r[0] for r in self.rows()), [b"-NEW-", b"alice"])
        key = self.site.ipc_key
        self.assertTrue(kvharness.online_table_exists(key))

        c1.send("QUIT\r\n")      # no goodbye_msg: the session ends without a reply
        kvharness.wait_exit(c1.proc)
        self.assertEqual([r[0] for r in self.rows()], [b"-NEW-"])
        self.assertTrue(kvharness.online_table_exists(key))     # c2 is still attached
        self.assertEqual(c2.cmd("QUIT")[0], 221)
        kvharness.wait_exit(c2.proc)
        self.assertFalse(kvharness.online_table_exists(key))    # the last one removed it
        self.assertEqual(self.rows(), [])


if __name__ == "__main__":
    unittest.main()
