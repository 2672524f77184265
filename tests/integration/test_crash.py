"""Crash signals: a session that gets SIGSEGV, SIGBUS or SIGABRT gives back
its online slot and removes the lock files that hold its pid before it
exits, without running the rest of the logout."""

import os
import signal
import unittest

from kvharness import Site, online_slot, wait_exit, wait_for


class CrashRelease(unittest.TestCase):
    def setUp(self):
        # The welcome text runs a program while the login still holds the
        # account's userfile lock: the session is caught at that point.
        self.site = Site("welcome_msg /ftp-data/text/welcome *\n")
        self.site.add_user("alice")
        os.makedirs(os.path.join(self.site.data, "mark"), exist_ok=True)
        os.chmod(os.path.join(self.site.data, "mark"), 0o777)
        self.site.add_script("bin/hold.sh", "echo $$ > /ftp-data/mark/pid\nexec sleep 30\n")
        self.site.write("ftp-data/text/welcome", "Welcome\n%EXEC /bin/hold.sh\n")
        self.holders = []

    def tearDown(self):
        for pid in self.holders:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.site.close()

    def caught_in_login(self):
        """A session stopped inside its login: (client, process, lock path)."""
        raw = self.site.raw()
        self.assertEqual(raw.reply()[0], 220)
        self.assertEqual(raw.cmd("USER alice")[0], 331)
        raw.send("PASS secret\r\n")
        mark = os.path.join(self.site.data, "mark", "pid")
        self.assertTrue(wait_for(lambda: os.path.exists(mark) and open(mark).read().strip(), bool))
        self.holders.append(int(open(mark).read()))
        os.unlink(mark)
        lock = os.path.join(self.site.data, "users", "alice.lock")
        return raw, raw.proc, lock

    def test_crash_signals_release_slot_and_own_locks(self):
        for sig in (signal.SIGSEGV, signal.SIGBUS, signal.SIGABRT):
            with self.subTest(signal=sig.name):
                raw, proc, lock = self.caught_in_login()
                # what the crash must give back is really held now
                with open(lock) as f:
                    self.assertEqual(f.read(), str(proc.pid))
                self.assertIsNotNone(online_slot(self.site.ipc_key, proc.pid))
                proc.send_signal(sig)
                status = wait_exit(proc)
                self.assertIn(status, (255, 33))
                self.assertFalse(os.path.exists(lock), "lock of the crashed session left")
                self.assertIsNone(online_slot(self.site.ipc_key, proc.pid))
                raw.close()
        log = self.site.log("error.log")
        self.assertIn("ERROR : korvud crashed while", log)
        self.assertIn("WARNING : korvud received signal %d" % signal.SIGABRT, log)
        # the ordinary logout did not run: no LOGOUT line for the crashed logins
        self.assertNotIn("LOGOUT:", self.site.log("login.log"))

    def test_lock_of_another_process_is_left(self):
        raw, proc, lock = self.caught_in_login()
        # the lock now names someone else: a crash must not take it away
        other = os.path.join(self.site.data, "users", "alice.lock.tmp")
        with open(other, "w") as f:
            f.write(str(os.getpid()))
        os.replace(other, lock)
        proc.send_signal(signal.SIGSEGV)
        self.assertIsNotNone(wait_exit(proc))
        with open(lock) as f:
            self.assertEqual(f.read(), str(os.getpid()))
        self.assertIsNone(online_slot(self.site.ipc_key, proc.pid))
        raw.close()

    def test_next_session_logs_in_at_once(self):
        raw, proc, lock = self.caught_in_login()
        proc.send_signal(signal.SIGABRT)
        self.assertIsNotNone(wait_exit(proc))
        raw.close()
        # without the welcome program the next login needs no stale-lock wait
        self.site.write("ftp-data/text/welcome", "Welcome back\n")
        f = self.site.ftp()
        self.assertTrue(f.login("alice", "secret").startswith("230"))
        self.assertEqual(f.sendcmd("NOOP")[:3], "200")
        f.close()


if __name__ == "__main__":
    unittest.main()
