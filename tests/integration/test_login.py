"""Logging in: every refusal of USER, PASS and the login completion, a
successful login with what it writes (userfile, login.log, online slot),
session limits and the ghost kill."""

import os
import re
import time
import unittest

from kvharness import Site, online_slot, online_slots, online_table_exists, semaphore_exists, wait_exit


def ipc_exists(key):
    return online_table_exists(key) or semaphore_exists(key)


def closed(raw, timeout=5):
    """True when the server ended the session (nothing more comes)."""
    return raw.read_all(timeout) == b"" and wait_exit(raw.proc, 10) is not None


class LoginSite(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.site.set_conf("max_users 10 0\n")
        self.raws = []

    def tearDown(self):
        for r in self.raws:
            r.close()
        self.site.close()

    def session(self, args=("-l",), **where):
        raw = self.site.raw(list(args), **where)
        self.raws.append(raw)
        code, _ = raw.reply()
        self.assertEqual(code, 220)
        return raw

    def login(self, user, password="secret", args=("-l",)):
        raw = self.session(args)
        self.assertEqual(raw.cmd("USER " + user)[0], 331)
        code, lines = raw.cmd("PASS " + password)
        self.assertEqual(code, 230, lines)
        return raw

    def no_lock_left(self):
        users = os.path.join(self.site.data, "users")
        self.assertEqual([n for n in os.listdir(users) if n.endswith(".lock")], [])


class Refusals(LoginSite):
    """One row per check: what the client gets, what login.log or error.log
    says, and whether the connection stays."""

    def test_refusal_table(self):
        hour = time.localtime().tm_hour
        site = self.site
        site.write("etc/bob.masks", "!*@127.0.0.1\n*@127.0.0.\n")
        site.write("ftp-data/byefiles/gone.bye", "Good bye for ever\n")
        rows = [
            # name, account, conf, command pair, code, (log file, text), connection closes
            ("unknown user", None, "", ("USER nobody", None), 530, None, False),
            ("wrong password", {}, "", ("USER bob", "PASS wrong"), 530,
             ("login.log", "bob: *@localhost (127.0.0.1): Login failure."), False),
            ("expired", {"lines": "EXPIRES 1000\n"}, "", ("USER bob", "PASS secret"), 550,
             ("login.log", "bob: user expired."), True),
            ("no mask matches", {"masks": ("*@10.9.9.9",)}, "", ("USER bob", "PASS secret"), 530,
             ("login.log", "bob: *@localhost (127.0.0.1): Bad user@host."), True),
            ("banned by mask file", {"masks": ("!/etc/bob.masks",)}, "", ("USER bob", "PASS secret"), 530,
             ("login.log", "bob: *@localhost (127.0.0.1): Banned user@host."), True),
            ("shutdown", {}, "shutdown 1\n", ("USER bob", "PASS secret"), 530, None, True),
            ("outside the time frame", {"lines": "TIMEFRAME %d %d\n" % ((hour + 1) % 24, (hour + 2) % 24)}, "",
             ("USER bob", "PASS secret"), 530, None, True),
            ("deleted", {"name": "gone", "flags": "6"}, "", ("USER gone", "PASS secret"), 530,
             ("login.log", "gone: *@localhost (127.0.0.1): Deleted."), True),
            ("home directory missing", {"home": "/nohome"}, "", ("USER bob", "PASS secret"), 530, None, True),
            ("start-up directory missing", {"lines": "DIR /nonexistent\n"}, "", ("USER bob", "PASS secret"),
             None, ("error.log", "Error: can't start user bob in directory /nonexistent: "
                                 "No such file or directory"), True),
            ("empty password field", {"passwd": ""}, "", ("USER bob", "PASS "), 530,
             ("login.log", "bob: *@localhost (127.0.0.1): Login failure."), False),
        ]
        for name, account, conf, (user, password), code, log, closes in rows:
            with self.subTest(name):
                site.write("etc/passwd", "")
                site.set_conf("max_users 10 0\n" + conf)
                if account is not None:
                    a = dict(account)
                    uname = a.pop("name", "bob")
                    site.add_user(uname, **a)
                    if "home" in account:
                        os.rmdir(os.path.join(site.root, account["home"].lstrip("/")))
                before = {f: site.log(f) for f in ("login.log", "error.log")}
                raw = self.session()
                got, lines = raw.cmd(user)
                if password is not None:
                    self.assertEqual(got, 331, lines)
                    raw.send(password + "\r\n")
                    if code is None:
                        self.assertTrue(closed(raw), "a reply came")
                    else:
                        got, lines = raw.reply()
                if code is not None:
                    self.assertEqual(got, code, lines)
                if log:
                    if not closes:
                        raw.cmd("NOOP")
                    else:
                        wait_exit(raw.proc, 10)
                    new = site.log(log[0])[len(before[log[0]]):]
                    self.assertRegex(new, r"\[%-6d\] %s\n" % (raw.proc.pid, re.escape(log[1])))
                if closes:
                    self.assertTrue(closed(raw))
                else:
                    self.assertEqual(raw.cmd("NOOP")[0], 200)
                    raw.close()
                self.no_lock_left()

    def test_refusal_before_the_lock_leaves_a_foreign_lock_alone(self):
        # a password line without a userfile: the lock cannot be taken
        with open(os.path.join(self.site.root, "etc/passwd"), "a") as f:
            f.write("ghost:*:2100:300::/site:/bin/false\n")
        lock = self.site.write("ftp-data/users/ghost.lock", str(os.getpid()))
        raw = self.session()
        raw.cmd("USER ghost")
        code, lines = raw.cmd("PASS x")
        self.assertEqual((code, lines[0]), (550, "550 Cannot load the userfile of ghost."))
        self.assertTrue(closed(raw))
        self.assertTrue(os.path.exists(lock))

    def test_deleted_account_shows_byefile_and_logs_both(self):
        self.site.add_user("gone", flags="6")
        raw = self.session()
        raw.cmd("USER gone")
        code, lines = raw.cmd("PASS secret")
        self.assertEqual(code, 530)
        self.assertEqual(lines[-1], "530 This account has been deleted.")
        wait_exit(raw.proc)
        self.assertIn("'gone' tried to login but has been deleted.", self.site.log("error.log"))

    def test_fourth_wrong_password_ends_the_session(self):
        self.site.add_user("bob")
        raw = self.session()
        delays = []
        for _ in range(3):
            start = time.time()
            self.assertEqual(raw.cmd("USER bob")[0], 331)
            self.assertEqual(raw.cmd("NOOP")[0], 200)
            delays.append(time.time() - start)
            self.assertEqual(raw.cmd("PASS wrong")[0], 530)
        self.assertEqual(raw.cmd("PASS again")[0], 503)   # out of order: not counted
        self.assertEqual(raw.cmd("USER bob")[0], 331)
        raw.send("PASS wrong\r\n")
        self.assertEqual(raw.reply()[0], 530)
        self.assertTrue(closed(raw))
        # the pause after USER is the number of failures so far: 0, 1, 2 s
        self.assertLess(delays[0], 0.8)
        self.assertGreaterEqual(delays[1], 0.9)
        self.assertGreaterEqual(delays[2], 1.9)
        log = self.site.log("login.log")
        self.assertEqual(log.count("bob: *@localhost (127.0.0.1): Login failure."), 4)
        self.assertIn("bob: *@localhost (127.0.0.1): Repeated login failures.", log)

    def test_right_password_resets_the_count(self):
        self.site.add_user("bob", lines="LOGINS 0 0\n")
        raw = self.session()
        for _ in range(3):
            raw.cmd("USER bob")
            raw.cmd("PASS wrong")
        raw.cmd("USER bob")
        self.assertEqual(raw.cmd("PASS secret")[0], 230)
        raw.close()
        # a new session starts from zero: USER answers at once
        raw = self.session()
        start = time.time()
        raw.cmd("USER bob")
        raw.cmd("NOOP")
        self.assertLess(time.time() - start, 0.8)

    def test_address_password_accounts(self):
        self.site.add_user("anon", passwd="@", lines="LOGINS 0 0\n")
        cases = [("me@host", 230), ("@host", 530), ("me@", 530), ("a@b@c", 530), ("nohost", 530), ("", 530)]
        for password, code in cases:
            with self.subTest(password=password):
                raw = self.session()
                raw.cmd("USER anon")
                got, lines = raw.cmd("PASS " + password)
                self.assertEqual(got, code, lines)
                if code == 530:
                    self.assertEqual(lines[0], "530 Please give your e-mail address as password.")
                raw.close()
        self.assertNotIn("Login failure", self.site.log("login.log"))

    def test_star_password_and_dash_prefix(self):
        self.site.add_user("open", passwd="*")
        self.site.write("ftp-data/text/welcome.msg", "Hello there\n")
        raw = self.session()
        raw.cmd("USER open")
        code, lines = raw.cmd("PASS -anything")
        self.assertEqual(code, 230)
        self.assertEqual(lines, ["230 User open logged in."])

    def test_user_lists(self):
        self.site.add_user("bob")
        self.site.set_conf("max_users 10 0\nuserrejectinsecure -bob\n")
        raw = self.session()
        code, lines = raw.cmd("USER bob")
        self.assertEqual(code, 530)
        self.assertIn("bob", lines[0])
        self.assertEqual(raw.cmd("PASS secret")[0], 503)   # never asked for
        # after an accepted USER, a refused one leaves no entry behind
        self.site.add_user("carol")
        self.assertEqual(raw.cmd("USER carol")[0], 331)
        self.assertEqual(raw.cmd("USER bob")[0], 530)
        raw.send("PASS secret\r\n")
        self.assertEqual(raw.reply(), (503, ["503 Error reading from password file"]))
        self.assertTrue(closed(raw))

    def test_no_account_admits_the_connection(self):
        site = Site(open_gate=False)
        try:
            site.add_user("bob", masks=("*@10.9.9.9",))
            raw = site.raw(["-l"])
            self.assertTrue(closed(raw))
            self.assertIn("*@localhost (127.0.0.1): connection refused: ident@ip not added to any users.",
                          site.log("login.log"))
            site.add_user("carol", masks=("*@127.0.0.1",))
            raw = site.raw(["-l"])
            self.assertEqual(raw.reply()[0], 220)
            raw.close()
        finally:
            site.close()


class Limits(LoginSite):
    def test_site_full_and_exempt(self):
        self.site.set_conf("max_users 2 1\n")
        self.site.add_user("bob", lines="LOGINS 0 0\n")
        self.site.add_user("vip", flags="4", lines="LOGINS 0 0\n")
        others = [self.session(), self.session()]
        raw = self.session()
        raw.cmd("USER bob")
        code, lines = raw.cmd("PASS secret")
        self.assertEqual(lines[-1], "530 ")
        self.assertTrue(closed(raw))
        self.no_lock_left()
        vip = self.login("vip")
        vip.close()
        for o in others:
            o.close()

    def test_max_logins_per_address(self):
        self.site.add_user("bob", lines="LOGINS 0 1\n")
        first = self.login("bob")
        raw = self.session()
        raw.cmd("USER bob")
        code, lines = raw.cmd("PASS secret")
        self.assertEqual((code, lines[0]), (530, "530 Too many logins from your address (limit 1)."))
        self.assertTrue(closed(raw))
        self.no_lock_left()
        first.close()

    def test_max_logins_keeps_the_session_for_another_account(self):
        self.site.add_user("bob", lines="LOGINS 2 0\n", gid=301, group="bobs")
        self.site.add_user("carol", gid=302, group="carols")
        a, b = self.login("bob"), self.login("bob")
        raw = self.session()
        raw.cmd("USER bob")
        code, lines = raw.cmd("PASS secret")
        self.assertEqual((code, lines[0]), (530, "530 Too many logins for this account (limit 2)."))
        self.no_lock_left()
        slot = online_slot(self.site.ipc_key, raw.proc.pid)
        self.assertEqual((slot["username"], slot["groupid"]), ("-NEW-", 0))
        # the refused session is back to root: another account's ids can be taken
        raw.cmd("USER carol")
        self.assertEqual(raw.cmd("PASS secret")[0], 230)
        slot = online_slot(self.site.ipc_key, raw.proc.pid)
        self.assertEqual((slot["username"], slot["groupid"]), ("carol", 302))
        for r in (a, b, raw):
            r.close()

    def test_group_limit(self):
        self.site.write("ftp-data/groups/testers", "GROUP testers\nSIMULT 1\n")
        self.site.add_user("bob")
        self.site.add_user("carol")
        self.site.add_user("boss", flags="4")
        first = self.login("bob")
        raw = self.session()
        raw.cmd("USER carol")
        code, lines = raw.cmd("PASS secret")
        self.assertEqual((code, lines[0]), (530, "530 Your group is full (limit 1 logins)."))
        self.assertTrue(closed(raw))
        self.login("boss").close()   # exempt
        first.close()

    def test_ghost_kill(self):
        self.site.add_user("bob", lines="LOGINS 2 0\n")
        old = self.login("bob")
        time.sleep(1.1)
        newer = self.login("bob")
        raw = self.session()
        raw.cmd("USER !bob")
        code, lines = raw.cmd("PASS secret")
        self.assertEqual(code, 230)
        self.assertRegex(lines[0], r"^230- ?Killed a ghost idle for \d+ seconds \(2 sessions found\)\.$")
        self.assertEqual(lines[-1], "230 User bob logged in.")
        self.assertEqual(wait_exit(old.proc), 255)
        self.assertIsNone(newer.proc.poll())
        self.assertIn("'bob' killed a ghost with PID %d." % old.proc.pid, self.site.log("login.log"))
        pids = {s["procid"] for s in online_slots(self.site.ipc_key)}
        self.assertNotIn(old.proc.pid, pids)
        self.assertIn(newer.proc.pid, pids)
        newer.close()
        raw.close()

    def test_ghost_kill_without_ghost_and_for_anonymous(self):
        self.site.add_user("bob")
        self.site.add_user("guest", flags="8", lines="LOGINS 0 0\n")
        raw = self.session()
        raw.cmd("USER !bob")
        code, lines = raw.cmd("PASS secret")
        self.assertRegex(lines[0], r"^230- ?No ghost session found\.$")
        self.assertEqual(lines[1:], ["230 User bob logged in."])
        other = self.login("guest")
        raw2 = self.session()
        raw2.cmd("USER !guest")
        self.assertEqual(raw2.cmd("PASS secret"), (230, ["230 User guest logged in."]))
        self.assertIsNone(other.proc.poll())
        for r in (raw, other, raw2):
            r.close()


class Success(LoginSite):
    def test_login_writes_userfile_log_and_slot_and_logout_cleans_up(self):
        self.site.add_user("bob", lines="TAGLINE busy bee\n")
        raw = self.login("bob")
        start = int(time.time())
        slots = online_slots(self.site.ipc_key)
        mine = [s for s in slots if s["procid"] == raw.proc.pid]
        self.assertEqual(len(mine), 1)
        self.assertEqual(mine[0]["username"], "bob")
        self.assertEqual(mine[0]["groupid"], 300)
        self.assertEqual(mine[0]["status"], "USER bob")       # PASS leaves it alone
        self.assertEqual(mine[0]["host"], "*@localhost")
        self.assertEqual(mine[0]["currentdir"], "/site")
        text = self.site.userfile("bob")
        count, last, _, _ = re.search(r"^TIME (\d+) (\d+) (-?\d+) (\d+)$", text, re.M).groups()
        self.assertEqual(count, "1")
        self.assertLessEqual(abs(int(last) - start), 3)
        login = self.site.log("login.log")
        self.assertRegex(login, r"(?m)^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} \[%-6d\] "
                                r"LOGIN: <UNKNOWN>@localhost \(127\.0\.0\.1\) NONE \"bob\" \"testers\" "
                                r"\"busy bee\"$" % raw.proc.pid)
        time.sleep(1.2)
        raw.send("QUIT\r\n")
        self.assertEqual(wait_exit(raw.proc), 0)
        self.assertIn("LOGOUT: *@localhost (127.0.0.1) \"bob\" \"testers\" \"busy bee\"",
                      self.site.log("login.log"))
        today = int(re.search(r"^TIME \d+ \d+ -?\d+ (\d+)$", self.site.userfile("bob"), re.M).group(1))
        self.assertGreaterEqual(today, 1)
        self.no_lock_left()
        self.assertFalse(ipc_exists(self.site.ipc_key))

    def test_logout_keeps_the_table_while_others_are_online(self):
        self.site.add_user("bob", lines="LOGINS 0 0\n")
        stay = self.session()
        raw = self.login("bob")
        raw.send("QUIT\r\n")
        wait_exit(raw.proc)
        slots = online_slots(self.site.ipc_key)
        self.assertEqual([s["procid"] for s in slots], [stay.proc.pid])
        stay.close()

    def test_logintime_update_off_and_idle_time(self):
        self.site.set_conf("max_users 10 0\ndisable_logintime_update true\n")
        self.site.add_user("bob", lines="GENERAL 0,0 2 0 0\nTIME 5 1000 0 0\n")
        raw = self.login("bob")
        self.assertRegex(self.site.userfile("bob"), r"(?m)^TIME 5 1000 ")
        # the account's idle time of 2 seconds is the limit now
        code, lines = raw.reply()
        self.assertEqual(code, 421)
        self.assertEqual(wait_exit(raw.proc), 1)

    def test_secret_commands_stay_out_of_status_and_debug_log(self):
        self.site.set_conf("max_users 10 0\nsite_cmd NEWPW is CHPASS\n")
        self.site.add_user("bob")
        raw = self.login("bob", args=("-l", "-d"))
        raw.cmd("NOOP \x1b[2Jx")
        raw.cmd("SITE NEWPW bob hunter2")
        raw.cmd("site  chpass bob hunter3")
        mine = online_slot(self.site.ipc_key, raw.proc.pid)
        self.assertEqual(mine["status"], "NOOP ?[2Jx")
        log = self.site.log("error.log")
        self.assertIn("command: PASS password", log)
        self.assertNotIn("secret", log)
        self.assertNotIn("hunter", log)
        self.assertIn("command: SITE CHPASS (arguments hidden)", log)
        raw.close()


class DemoSite(unittest.TestCase):
    def test_kvsite_init_prints_credentials_that_log_in(self):
        import shutil
        import subprocess
        import tempfile
        import kvharness
        top = tempfile.mkdtemp(prefix="kvdemo-")
        site = os.path.join(top, "site")
        try:
            out = subprocess.run([kvharness.KVSITE, "init", site], capture_output=True, text=True, check=True).stdout
            user, password = re.search(r"account\s+(\S+), password (\S+)", out).groups()
            conf = os.path.join(site, "etc", "korvud.conf")
            holder = Site()          # only for its launcher
            holder.conf_path = conf
            try:
                raw = holder.raw([])
                self.assertEqual(raw.reply()[0], 220)
                self.assertEqual(raw.cmd("USER " + user)[0], 331)
                code, lines = raw.cmd("PASS " + password)
                self.assertEqual(code, 230, lines)
                raw.close()
                wait_exit(raw.proc)
            finally:
                holder.close()
                keys = re.search(r"ipc keys\s+0x([0-9a-f]+), 0x([0-9a-f]+)", out)
                for k in keys.groups() if keys else ():
                    for flag in ("-M", "-S"):
                        subprocess.run(["ipcrm", flag, "0x" + k], capture_output=True)
        finally:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
