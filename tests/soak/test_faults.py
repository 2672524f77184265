"""Fault injection: a session is killed with SIGKILL at a random system call
of an upload, a download's userfile update, a group change (userfile,
groupfile and password file), a password change, an account creation, a
nuke or an unnuke. strace, attached to the logged-in session, delivers the
signal at the chosen call. Afterwards every shared file must parse and hold
the old or the new state of the operation, and the next session of the
same kind must get every lock (breaking the dead one's) and succeed.

    python3 tests/soak/test_faults.py [--rounds N] [--seed N]

Run by unittest it does a short series (about half a minute)."""

import argparse
import io
import os
import random
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import soaklib as sl  # noqa: E402
from soaklib import KIB, USERS  # noqa: E402
from kvharness import Site  # noqa: E402

# The calls at which a session changes shared state.
CALLS = "openat,write,pwrite64,rename,unlink,link,close,fchown,fchmod,chmod,mkdir,rmdir,fcntl,semtimedop"


def traced_calls(proc, action):
    """Runs action() with strace attached to the session and returns how
    many of CALLS it made (the range a kill point is drawn from)."""
    out = "/tmp/kvfault-%d.trace" % proc.pid
    st = subprocess.Popen(["strace", "-p", str(proc.pid), "-o", out, "-e", "trace=" + CALLS],
                          stderr=subprocess.PIPE, text=True)
    st.stderr.readline()      # "Process N attached"
    try:
        action()
    finally:
        time.sleep(0.2)
        st.terminate()
        st.wait(10)
    with open(out) as f:
        calls = [l.split("(", 1)[0] for l in f if l.split("(", 1)[0] in CALLS.split(",")]
    os.unlink(out)
    return calls


def kill_at(proc, calls, n):
    """Attaches strace so that the session gets SIGKILL on entering the
    n-th call (from 1) of the list calls (strace counts each system call
    on its own: the k-th call of that name)."""
    name = calls[n - 1]
    k = calls[:n].count(name)
    st = subprocess.Popen(["strace", "-p", str(proc.pid), "-o", "/dev/null", "-e", "trace=" + name,
                           "-e", "inject=%s:signal=SIGKILL:when=%d" % (name, k)], stderr=subprocess.PIPE, text=True)
    st.stderr.readline()      # "Process N attached"
    return st


class Faults:
    """The operations, each with its check of old-or-new state."""

    def __init__(self, rng):
        self.rng = rng
        self.site = sl.build_site()
        self.site.set_conf(sl.CONF + "-chpass 1\n-adduser 1\nsecure_pass 0\n")
        sl.make_dirs(self.site, sl.DIRS[:4])
        self.site.write("ftp-data/users/default.user", "USER new account\nLOGINS 0 0\nRATIO 3\n")
        for u in USERS + sl.ADMINS:      # every userfile in the server's own form
            sl.logout(sl.login(self.site, u))
        self.serial = 0
        self.kills = 0
        self.done = {}
        self.last = None
        self.residue = set()

    def close(self):
        self.site.close()

    def state(self):
        return sl.parse_everything(self.site)

    # --- the operations: (actor, action(f), check(before, after)) ---------

    def op_upload(self, again=False):
        self.serial += 1
        name, size = "f%04d.bin" % self.serial, self.rng.randint(1, 300) * KIB + self.rng.randint(0, 1023)
        u = self.last[0] if again else self.rng.choice(USERS)
        live = [x for x in sl.DIRS[:4] if os.path.isdir(os.path.join(self.site.root, "site", x))]
        d = self.rng.choice(live or sl.DIRS[:4])
        self.last = (u,)

        def act(f):
            f.storbinary("STOR %s/%s" % (d, name), io.BytesIO(b"u" * size))

        def check(b, a):
            cb, ca = b["users"][u]["CREDITS"][0], a["users"][u]["CREDITS"][0]
            assert ca in (cb, cb + sl.ratio_of(u) * size // KIB), (cb, ca)
            assert a["users"][u]["ALLUP"][:2] in (b["users"][u]["ALLUP"][:2],
                                                  [b["users"][u]["ALLUP"][0] + 1, b["users"][u]["ALLUP"][1] + size // KIB])
            rb = [r for r in b["dirlog"] if r["dirname"] == "/site/" + d][0]
            ra = [r for r in a["dirlog"] if r["dirname"] == "/site/" + d][0]
            assert (ra["files"], ra["bytes"]) in ((rb["files"], rb["bytes"]), (rb["files"] + 1, rb["bytes"] + size)), ra
            assert len(a["dupefile"]) - len(b["dupefile"]) in (0, 1)
            p = os.path.join(self.site.root, "site", d, name)
            assert not os.path.exists(p) or os.path.getsize(p) <= size
        return u, act, check

    def op_download(self, again=False):
        u = self.last[0] if again else self.rng.choice(USERS)
        self.last = (u,)
        live = [x for x in sl.DIRS[:4] if os.path.isdir(os.path.join(self.site.root, "site", x))]
        if not live:
            return self.op_upload(again)
        d = self.rng.choice(live)
        files = [n for n in os.listdir(os.path.join(self.site.root, "site", d)) if n.endswith(".bin")]
        if not files:
            return self.op_upload(again)
        name = self.rng.choice(files)
        size = os.path.getsize(os.path.join(self.site.root, "site", d, name))

        def act(f):
            f.retrbinary("RETR %s/%s" % (d, name), lambda b: None)

        def check(b, a):
            cb, ca = b["users"][u]["CREDITS"][0], a["users"][u]["CREDITS"][0]
            assert ca in (cb, cb - size // KIB), (cb, ca, size)
        return u, act, check

    def op_chgrp(self, again=False):
        u, g = self.last if again else (self.rng.choice(USERS), self.rng.choice(sorted(sl.GROUPS)))
        self.last = (u, g)

        def act(f):
            sl.answer(f, "SITE CHGRP %s %s" % (u, g))

        def check(b, a):
            gb, ga = b["users"][u]["GROUP"], a["users"][u]["GROUP"]
            assert set(ga) in (set(gb), set(gb) ^ {g}), (gb, ga)
            sb, sa = b["groups"][g]["slots"], a["groups"][g]["slots"]
            assert sa in (sb, sb - 1 if g not in gb else sb + 1), (sb, sa)
            pb, pa = b["passwd"][u], a["passwd"][u]
            # the password line holds its old or its new group id; a kill
            # between the password file and the userfile may leave them
            # apart (each file whole), which the next CHGRP puts right
            assert pa[:3] + pa[4:] == pb[:3] + pb[4:] and int(pa[3]) in set(sl.GROUPS.values()) | {100}, (pb, pa)
        return "a0", act, check

    def op_chpass(self, again=False):
        u = self.last[0] if again else self.rng.choice(USERS)
        self.last = (u,)

        def act(f):
            sl.answer(f, "SITE CHPASS %s secret" % u)

        def check(b, a):
            pb, pa = b["passwd"], a["passwd"]
            assert set(pa) == set(pb)
            for name in pb:
                if name != u:
                    assert pa[name] == pb[name], name
            assert pa[u][2:] == pb[u][2:] and pa[u][1].startswith("$"), pa[u]
        return "a1", act, check

    def op_adduser(self, again=False):
        self.serial += 1
        new = "n%04d" % self.serial

        def act(f):
            code, text = sl.answer(f, "SITE ADDUSER %s secret *@127.0.0.1" % new)
            assert "added" in text, text

        def check(b, a):
            # either no trace of the account or a whole one (its userfile
            # parses; parse_everything has read it)
            path = os.path.join(self.site.data, "users", new)
            assert (new in a["users"]) == os.path.exists(path)
            for name in b["passwd"]:
                assert a["passwd"][name] == b["passwd"][name], name
        return "a0", act, check

    def op_nuke(self, again=False):
        top = os.path.join(self.site.root, "site")

        def usable(x):
            # nuked, or live with bytes in its files: one whose files total
            # 0 bytes (a killed upload leaves an empty file) is an empty
            # nuke, which deletes the directory
            if os.path.isdir(os.path.join(top, "NUKED-" + x)):
                return True
            live = os.path.join(top, x)
            return os.path.isdir(live) and sum(os.path.getsize(os.path.join(live, n))
                                               for n in os.listdir(live) if n.endswith(".bin")) > 0
        dirs = [x for x in sl.DIRS[:4] if usable(x)]
        if not dirs:
            return self.op_upload()
        d = self.last[0] if again and self.last[0] in dirs else self.rng.choice(dirs)
        self.last = (d,)
        live = os.path.isdir(os.path.join(self.site.root, "site", d))
        mult = self.rng.randint(1, 3)

        def act(f):
            sl.answer(f, ("SITE NUKE %s %d fault" % (d, mult)) if live else "SITE UNNUKE %s back" % d)

        def check(b, a):
            for u in USERS:
                cb, ca = b["users"][u]["CREDITS"][0], a["users"][u]["CREDITS"][0]
                nb, na = b["users"][u]["NUKE"][1], a["users"][u]["NUKE"][1]
                # credits and the nuke count change in one write (an unnuke
                # cannot take a count of 0 lower)
                assert ca == cb or na != nb or nb == 0, (u, cb, ca, nb, na)
            assert len(a["nukelog"]) >= len(b["nukelog"])
            names = os.listdir(os.path.join(self.site.root, "site"))
            assert (d in names) or ("NUKED-" + d in names), names
        return "a1", act, check

    OPS = ("op_upload", "op_download", "op_chgrp", "op_chpass", "op_adduser", "op_nuke")

    # --- one round -------------------------------------------------------

    def round(self, kind):
        actor, act, check = getattr(self, kind)()
        before = self.state()
        f = sl.login(self.site, actor)
        # How many calls the operation makes, from a traced dry run of the
        # same kind (the state it leaves becomes the new 'before').
        if kind not in self.done:
            self.done[kind] = traced_calls(f.proc, lambda: act(f))
            sl.logout(f)
            actor, act, check = getattr(self, kind)()
            before = self.state()
            f = sl.login(self.site, actor)
        n = self.rng.randint(1, len(self.done[kind]))
        st = kill_at(f.proc, self.done[kind], n)
        try:
            act(f)
        except Exception:
            pass
        try:
            killed = f.proc.wait(3) == -9
        except subprocess.TimeoutExpired:
            killed = False
        st.terminate()
        st.wait(10)
        if not killed:
            sl.logout(f)
            return None
        try:
            f.close()
        except OSError:
            pass
        self.kills += 1
        after = self.state()          # every file parses (raises Damaged otherwise)
        check(before, after)
        self.recover(kind)
        return n

    def recover(self, kind):
        """The next sessions succeed: the same kind of operation, then one
        that takes each lock still left (a login takes the account's
        userfile lock, a group change the group's lock, a password change
        the password-file lock). The dead session's locks are broken on the
        way and no lock or temporary file is left."""
        actor, act, check = getattr(self, kind)(again=True)
        before = self.state()
        f = sl.login(self.site, actor)
        act(f)
        sl.logout(f)
        check(before, self.state())
        for path in sl.leftovers(self.site):
            name = os.path.basename(path)
            f = sl.login(self.site, "a0")
            if name == "passwd.lock":
                sl.answer(f, "SITE CHPASS u0 secret")
            elif "/groups/" in path and name.endswith(".lock"):
                for _ in range(2):
                    sl.answer(f, "SITE CHGRP u0 %s" % name[:-5])
            elif "/users/" in path and name.endswith(".lock") and name.startswith("n"):
                for _ in range(2):     # a new account: its userfile lock
                    sl.answer(f, "SITE CHGRP %s g1" % name[:-5])
            sl.logout(f)
            if "/users/" in path and name.endswith(".lock") and not name.startswith("n"):
                sl.logout(sl.login(self.site, name[:-5]))
        self.state()
        left = []
        for path in sl.leftovers(self.site):
            # The temporary file of an account creation killed between its
            # creation and its link: nobody's lock names it, so it stays
            # (counted and reported; it holds a whole or a partial text and
            # is no account, having no password line).
            m = re.search(r"/users/n\d+\.(\d+)$", path)
            if m and not os.path.exists("/proc/" + m.group(1)):
                self.residue.add(path)
                continue
            left.append(path)
        assert not left, left


def run(rounds, seed=None, verbose=False):
    seed = random.randrange(1 << 30) if seed is None else seed
    rng = random.Random(seed)
    faults = Faults(rng)
    try:
        per_kind = {}
        for i in range(rounds):
            kind = Faults.OPS[i % len(Faults.OPS)]
            n = faults.round(kind)
            if n is not None:
                per_kind[kind] = per_kind.get(kind, 0) + 1
            if verbose:
                print("round %d %s: %s of %d" % (i, kind, "killed at call %d" % n if n else "not killed", len(faults.done[kind])))
        per_kind['creation temps left'] = len(faults.residue)
        return faults.kills, per_kind, {k: len(v) for k, v in faults.done.items()}, seed
    finally:
        faults.close()


class FaultInjection(unittest.TestCase):
    def test_killed_sessions_leave_old_or_new_state(self):
        kills, per_kind, calls, seed = run(12)
        print("faults injected: %d %s; calls per operation %s; seed %d" % (kills, per_kind, calls, seed))
        self.assertGreaterEqual(kills, 6, (per_kind, seed))


class PasswordLockWait(unittest.TestCase):
    """A password-file lock held by a live process for a moment is waited
    for; one held for good makes the change fail, and nothing is written."""

    def test_short_hold_is_waited_for_long_hold_refused(self):
        site = Site("-chpass *\nsecure_pass 0\n")
        self.addCleanup(site.close)
        site.add_user("op", flags="1", lines="LOGINS 0 0\n")
        site.add_user("bob")
        lock = os.path.join(site.root, "etc", "passwd.lock")
        for hold, ok in ((0.5, True), (4.0, False)):
            with self.subTest(hold=hold):
                holder = subprocess.Popen(["sleep", str(hold)])
                with open(lock, "w") as f:
                    f.write(str(holder.pid))
                with open(os.path.join(site.root, "etc", "passwd")) as f:
                    before = f.read()
                f = sl.login(site, "op")
                threading_remove = subprocess.Popen(["sh", "-c", "sleep %s; rm -f %s" % (hold, lock)])
                code, text = sl.answer(f, "SITE CHPASS bob other")
                sl.logout(f)
                holder.wait()
                threading_remove.wait()
                with open(os.path.join(site.root, "etc", "passwd")) as pf:
                    after = pf.read()
                self.assertEqual(after != before, ok, text)
                self.assertEqual("Cannot lock the password file" in text, not ok, text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--seed", type=int)
    a = ap.parse_args()
    kills, per_kind, calls, seed = run(a.rounds, a.seed, verbose=True)
    print("faults injected: %d %s; calls per operation %s; seed %d" % (kills, per_kind, calls, seed))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main()
    else:
        unittest.main()
