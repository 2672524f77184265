"""Log files as the operator finds them: every log a session writes is
created mode 0644 whatever umask the server was started with, and the
client's control characters reach error.log escaped, never raw."""

import ftplib
import os
import stat
import unittest

from kvharness import Site, wait_exit

ESC_DIR = "\x1b[2J\x1b]0;owned\x07"   # clears the screen and sets the window title when printed raw
ESC_DIR_LOGGED = "\\x1b[2J\\x1b]0;owned\\x07"


def make_site():
    site = Site("download * *\nnoretrieve passwd\nallow_fxp no no yes *\n", open_gate=False)
    site.add_user("tester", "secret", lines="CREDITS 100000 \n")
    site.write("site/ok.bin", b"data")
    site.write("site/%s/passwd" % ESC_DIR, b"x")
    open(os.path.join(site.data, "users", "zz.lock"), "w").close()
    return site


def retr(f, name):
    """RETR name: the final reply, the data read and thrown away."""
    try:
        conn = f.transfercmd("RETR " + name)
        while conn.recv(65536):
            pass
        conn.close()
        return f.voidresp()
    except ftplib.Error as e:
        return str(e)


def run_sessions(site, args=()):
    """Sessions that make the server write each of its logs (-o: xferlog
    lines of downloads)."""
    args = ["-o"] + list(args)
    # a client no account admits: login.log (refusal) and korvud.log (the
    # lock file passed over while looking for an account)
    raw = site.raw(args, client="127.0.0.2")
    raw.read_all(10)
    wait_exit(raw.proc)
    raw.close()
    f = site.ftp(args)
    with_bad = False
    try:
        f.login("tester", "wrong")
    except ftplib.error_perm:
        with_bad = True
    f.close()
    wait_exit(f.proc)
    f = site.ftp(args)
    f.login("tester", "secret")
    f.voidcmd("TYPE I")
    results = {
        "refused name": retr(f, ESC_DIR + "/passwd"),                    # error.log
        "download": retr(f, "ok.bin"),                                    # xferlog
        "foreign port": f.sendcmd("PORT 127,0,0,2,200,1") and _nlst(f),   # sysop.log
    }
    f.putcmd("QUIT")   # no goodbye_msg: no reply, the session ends
    f.close()
    wait_exit(f.proc)
    return with_bad, results


def _nlst(f):
    try:
        return f.sendcmd("NLST")
    except ftplib.Error as e:
        return str(e)


class LogFiles(unittest.TestCase):
    LOGS = ("error.log", "login.log", "sysop.log", "korvud.log", "xferlog")

    def test_modes_whatever_the_umask(self):
        # 0 as an inetd may leave it (and as a session sets it after login),
        # 077 as a careful one does
        for mask in (0o000, 0o077):
            with self.subTest(umask=oct(mask)):
                site = make_site()
                self.addCleanup(site.close)
                old = os.umask(mask)
                try:
                    wrong_refused, results = run_sessions(site)
                finally:
                    os.umask(old)
                self.assertTrue(wrong_refused)
                self.assertTrue(results["refused name"].startswith("553 "), results)
                self.assertTrue(results["download"].startswith("226"), results)
                self.assertTrue(results["foreign port"].startswith("500 "), results)
                for name in self.LOGS:
                    path = os.path.join(site.data, "logs", name)
                    self.assertTrue(os.path.exists(path), name)
                    self.assertEqual(oct(stat.S_IMODE(os.stat(path).st_mode)), "0o644", name)

    def test_escape_sequence_of_a_retr_argument(self):
        site = make_site()
        self.addCleanup(site.close)
        _, results = run_sessions(site, args=("-d",))
        self.assertTrue(results["refused name"].startswith("553 "), results)
        with open(os.path.join(site.data, "logs", "error.log"), "rb") as f:
            log = f.read()
        for c in range(0x20):
            if c != 0x0a:
                self.assertNotIn(bytes([c]), log, "control character %#x written raw" % c)
        text = log.decode("latin-1")
        self.assertIn("] WARNING: tester tried to retrieve (%s/passwd)\n" % ESC_DIR_LOGGED, text)
        # the debug line of the command itself, with the client's line end
        self.assertIn("] command: RETR %s/passwd\\r\\n\n" % ESC_DIR_LOGGED, text)
        self.assertIn("] command: PASS password\\r\\n\n", text)


if __name__ == "__main__":
    unittest.main()
