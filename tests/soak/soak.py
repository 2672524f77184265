"""Concurrency soak: many sessions of several accounts upload, download,
delete, give credits, nuke, unnuke and change groups at once for a bounded
time; afterwards every userfile, groupfile, password and group line,
dirlog, dupefile and nukelog record must agree with what the clients did,
and no lock or temporary file may be left.

    python3 tests/soak/soak.py [--sessions 50] [--seconds 120] [--seed N]

The unittest entry (SoakShort) runs a short version for the test command.
Clients work on a release directory one at a time (a client-side lock per
directory), so that what a nuke finds is known; the server processes still
meet on every shared file at once."""

import argparse
import ftplib
import io
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import soaklib as sl  # noqa: E402
from soaklib import ADMINS, DIRS, GROUPS, KIB, MIB, USERS  # noqa: E402


class Session(threading.Thread):
    """One client: logs in as its account, does random operations until the
    deadline, logging in again now and then."""

    def __init__(self, site, ledger, user, deadline, seed):
        super().__init__(daemon=True)
        self.site, self.ledger, self.user, self.deadline = site, ledger, user, deadline
        self.rng = random.Random(seed)
        self.errors = []
        self.f = None

    def connect(self):
        self.f = sl.login(self.site, self.user)
        self.ledger.add(self.user, logins=1)
        self.ledger.count("logins")

    def run(self):
        try:
            self.connect()
            left = self.rng.randint(5, 30)
            while time.monotonic() < self.deadline:
                if left == 0:
                    sl.logout(self.f)
                    self.connect()
                    left = self.rng.randint(5, 30)
                left -= 1
                self.step()
            sl.logout(self.f)
        except Exception as e:  # a failed session is reported, not hidden
            self.errors.append("%s: %r" % (self.user, e))

    def step(self):
        r = self.rng.random()
        if self.user in ADMINS:
            if r < 0.35:
                self.nuke()
            elif r < 0.6:
                self.unnuke()
            elif r < 0.9:
                self.chgrp()
            else:
                self.give()
        else:
            if r < 0.4:
                self.upload()
            elif r < 0.7:
                self.download()
            elif r < 0.85:
                self.delete()
            else:
                self.give()

    def pick_dir(self, live):
        d = self.rng.choice(DIRS)
        return d if self.ledger.dirs[d]["live"] == live else None

    # --- operations ----------------------------------------------------

    def upload(self):
        d = self.pick_dir(True)
        if not d:
            return
        with self.ledger.dir_locks[d]:
            if not self.ledger.dirs[d]["live"]:
                return
            name = self.ledger.next_name(self.user)
            size = self.rng.randint(1, 200) * KIB + self.rng.choice((0, 0, self.rng.randint(1, 1023)))
            try:
                self.f.storbinary("STOR %s/%s" % (d, name), io.BytesIO(b"\xa5" * size), blocksize=65536)
            except ftplib.Error as e:
                self.errors.append("%s STOR %s/%s: %s" % (self.user, d, name, e))
                return
            self.ledger.dirs[d]["files"][name] = (self.user, size)
            self.ledger.add(self.user, credits=sl.ratio_of(self.user) * size // KIB, up_files=1, up_kib=size // KIB)
            self.ledger.count("uploads")

    def download(self):
        d = self.pick_dir(True)
        if not d:
            return
        with self.ledger.dir_locks[d]:
            files = self.ledger.dirs[d]["files"]
            if not self.ledger.dirs[d]["live"] or not files:
                return
            name = self.rng.choice(sorted(files))
            size = files[name][1]
            got = [0]
            try:
                self.f.retrbinary("RETR %s/%s" % (d, name), lambda b: got.__setitem__(0, got[0] + len(b)))
            except ftplib.Error as e:
                self.errors.append("%s RETR %s/%s: %s" % (self.user, d, name, e))
                return
            if got[0] != size:
                self.errors.append("%s RETR %s/%s: %d bytes of %d" % (self.user, d, name, got[0], size))
                return
            self.ledger.add(self.user, credits=-(size // KIB), dn_files=1, dn_kib=size // KIB)
            self.ledger.count("downloads")

    def delete(self):
        d = self.pick_dir(True)
        if not d:
            return
        with self.ledger.dir_locks[d]:
            files = self.ledger.dirs[d]["files"]
            if not self.ledger.dirs[d]["live"] or not files:
                return
            name = self.rng.choice(sorted(files))
            owner, size = files[name]
            code, text = sl.answer(self.f, "DELE %s/%s" % (d, name))
            if code != 250:
                self.errors.append("%s DELE %s/%s: %s" % (self.user, d, name, text))
                return
            del files[name]
            self.ledger.add(owner, credits=-(sl.ratio_of(owner) * size // KIB), up_files=-1, up_kib=-(size // KIB))
            self.ledger.count("deletes")

    def give(self):
        target = self.rng.choice([u for u in USERS if u != self.user])
        amount = self.rng.randint(1, 500)
        code, text = sl.answer(self.f, "SITE GIVE %s %d soak" % (target, amount))
        if code == 502:
            self.ledger.count("gives not available")
            return
        if code != 200:
            self.errors.append("%s SITE GIVE %s %d: %s" % (self.user, target, amount, text))
            return
        self.ledger.add(target, credits=amount)
        if self.user not in ADMINS:
            self.ledger.add(self.user, credits=-amount)
        self.ledger.count("gives")

    def nuke(self):
        d = self.pick_dir(True)
        if not d:
            return
        with self.ledger.dir_locks[d]:
            state = self.ledger.dirs[d]
            if not state["live"] or not state["files"]:
                return
            mult = self.rng.randint(0, 3)
            code, text = sl.answer(self.f, "SITE NUKE %s %d soak test" % (d, mult))
            if code != 200:
                self.errors.append("%s SITE NUKE %s: %s" % (self.user, d, text))
                return
            who = {}
            for owner, size in state["files"].values():
                n, b = who.get(owner, (0, 0))
                who[owner] = (n + 1, b + size)
            for u, (n, b) in who.items():
                lost = (mult + sl.ratio_of(u) - 1) * (b // KIB) if mult else 0
                self.ledger.add(u, credits=-lost, up_files=-n, up_kib=-(b // KIB), nukes=1, nuked_mib=b // MIB)
            state.update(live=False, status=1, nuke=[d, mult, who, self.user, False])
            self.ledger.nukes.append(state["nuke"])
            self.ledger.count("nukes")

    def unnuke(self):
        d = self.pick_dir(False)
        if not d:
            return
        with self.ledger.dir_locks[d]:
            state = self.ledger.dirs[d]
            if state["live"]:
                return
            code, text = sl.answer(self.f, "SITE UNNUKE %s soak over" % d)
            if code != 200:
                self.errors.append("%s SITE UNNUKE %s: %s" % (self.user, d, text))
                return
            _, mult, who, _, _ = state["nuke"]
            for u, (n, b) in who.items():
                back = (mult + sl.ratio_of(u) - 1) * (b // KIB) if mult else 0
                with self.ledger.lock:
                    had = self.ledger.users[u]["nuked_mib"]
                self.ledger.add(u, credits=back, up_files=n, up_kib=b // KIB, nukes=-1,
                                nuked_mib=-min(had, b // MIB))
            state["nuke"][4] = True
            state.update(live=True, status=2, nuke=None)
            self.ledger.count("unnukes")

    def chgrp(self):
        user = self.rng.choice(USERS)
        group = self.rng.choice(sorted(GROUPS))
        # The toggle of one user is serialised on the client so that the
        # reply says which way it went; the server still sees the user's
        # own uploads and the other operator's toggles of other groups.
        with self.ledger.lock:
            lock = self.ledger.__dict__.setdefault("group_locks", {}).setdefault(user, threading.Lock())
        with lock:
            code, text = sl.answer(self.f, "SITE CHGRP %s %s" % (user, group))
            with self.ledger.lock:
                had = group in self.ledger.groups[user]
            said = ("%s removed from group %s." if had else "%s added to group %s.") % (user, group)
            if code != 200 or said not in text:
                self.errors.append("%s SITE CHGRP %s %s (member: %s): %s" % (self.user, user, group, had, text))
                return
            with self.ledger.lock:
                self.ledger.groups[user] ^= {group}
            self.ledger.count("group changes")


# ---------------------------------------------------------------------------
# After the run

def verify(site, ledger, day_changed=False):
    """Every check of the final state; returns the list of faults found."""
    faults = []
    try:
        st = sl.parse_everything(site)
    except sl.Damaged as e:
        return ["damaged file: %s" % e]

    # Userfiles: credits and statistics to the KiB, file counts exact.
    for u, want in ledger.users.items():
        got = st["users"].get(u)
        if got is None:
            faults.append("userfile of %s missing" % u)
            continue
        have = {"credits": got["CREDITS"][0], "up_files": got["ALLUP"][0], "up_kib": got["ALLUP"][1],
                "dn_files": got["ALLDN"][0], "dn_kib": got["ALLDN"][1], "nukes": got["NUKE"][1],
                "nuked_mib": got["NUKE"][2], "logins": got["TIME"][0]}
        for k, v in want.items():
            if have[k] != v:
                faults.append("%s %s: %d in the userfile, %d by the clients" % (u, k, have[k], v))
        if u in USERS and not day_changed:
            for k in ("DAYUP", "WKUP", "MONTHUP"):
                if got[k][:2] != got["ALLUP"][:2]:
                    faults.append("%s %s %s differs from ALLUP %s" % (u, k, got[k][:2], got["ALLUP"][:2]))
        if u in USERS:
            groups = got["GROUP"]
            if set(groups) != ledger.groups[u] or len(groups) != len(set(groups)):
                faults.append("%s groups %s, clients %s" % (u, groups, sorted(ledger.groups[u])))
            pw_gid = int(st["passwd"][u][3])
            if groups and pw_gid != GROUPS[groups[0]]:
                faults.append("%s password line gid %d, primary group %s" % (u, pw_gid, groups[0]))

    # Groupfiles: one slot per member gained through SITE CHGRP.
    for g in GROUPS:
        members = sum(1 for u in USERS if g in ledger.groups[u])
        start = len(USERS) if g == "testers" else 0
        want = sl.SLOTS_START - (members - start)
        if st["groups"][g]["slots"] != want:
            faults.append("group %s: %d slots, %d expected" % (g, st["groups"][g]["slots"], want))
    if set(st["passwd"]) != set(USERS + ADMINS) or set(st["group"]) != set(GROUPS) | {sl.ADMIN_GROUP[0]}:
        faults.append("password or group file lost or gained lines")

    # The tree and the dirlog: exact files and bytes per directory.
    by_name = {}
    for r in st["dirlog"]:
        if r["dirname"] in by_name:
            faults.append("two dirlog records of %s" % r["dirname"])
        by_name[r["dirname"]] = r
    if set(by_name) != {"/site/" + d for d in DIRS}:
        faults.append("dirlog names %s" % sorted(by_name))
    for d, state in ledger.dirs.items():
        on_disk = os.path.join(site.root, "site", d if state["live"] else "NUKED-" + d)
        want_files = {n: s for n, (_, s) in state["files"].items()}
        try:
            entries = os.listdir(on_disk)
        except FileNotFoundError:
            faults.append("%s missing" % on_disk)
            continue
        got_files = {n: os.path.getsize(os.path.join(on_disk, n)) for n in entries
                     if os.path.isfile(os.path.join(on_disk, n))}
        markers = [n for n in entries if n.startswith("NUKED ")]
        if got_files != want_files:
            faults.append("%s holds %d files, %d expected (%s)" % (
                d, len(got_files), len(want_files), sorted(set(got_files) ^ set(want_files))[:5]))
        if markers != ([] if state["live"] else [m for m in markers][:1]) or (not state["live"] and not markers):
            faults.append("%s nuke markers %s" % (d, markers))
        r = by_name.get("/site/" + d)
        if r and (r["files"], r["bytes"], r["status"]) != (len(want_files), sum(want_files.values()), state["status"]):
            faults.append("dirlog %s: %d files %d bytes status %d; %d files %d bytes status %d expected" % (
                d, r["files"], r["bytes"], r["status"], len(want_files), sum(want_files.values()), state["status"]))

    # The dupefile: every uploaded file still on the site once, nothing else.
    live = {}
    for r in st["dupefile"]:
        if r["timeup"]:
            if r["name"] in live:
                faults.append("dupefile holds %s twice" % r["name"])
            live[r["name"]] = r["uploader"]
    want_dupes = {n: o for s in ledger.dirs.values() for n, (o, _) in s["files"].items()}
    if live != want_dupes:
        diff = sorted(set(live.items()) ^ set(want_dupes.items()))
        faults.append("dupefile: %d live names, %d expected; differ: %s" % (len(live), len(want_dupes), diff[:5]))

    # The nukelog: one record per uploader of every nuke, in order.
    want_log = []
    for d, mult, who, nuker, unnuked in ledger.nukes:
        for u, (n, b) in sorted(who.items()):
            want_log.append(("/site/" + d, u, mult, nuker, 1 if unnuked else 0, b))
    got_log = sorted((r["directory"], r["nukee"], r["multiplier"], r["nuker"], r["status"], r["size"])
                     for r in st["nukelog"])
    if len(got_log) != len(want_log):
        faults.append("nukelog: %d records, %d expected" % (len(got_log), len(want_log)))
    else:
        for g, w in zip(got_log, sorted(want_log)):
            if g[:5] != w[:5] or abs(g[5] - w[5] / MIB) > max(1e-6, w[5] / MIB * 1e-6):
                faults.append("nukelog record %s, expected %s" % (g, w))
                break

    left = sl.leftovers(site)
    if left:
        faults.append("left behind: %s" % left)
    return faults


def run(sessions=50, seconds=120.0, seed=None, verbose=True):
    """Builds a site, runs the soak and verifies. Returns (faults, figures)."""
    seed = random.randrange(1 << 30) if seed is None else seed
    site = sl.build_site()
    try:
        sl.make_dirs(site)
        ledger = sl.Ledger(site)
        ledger.add(ADMINS[0], logins=1)     # make_dirs
        day = time.strftime("%Y%m%d")
        deadline = time.monotonic() + seconds
        accounts = (ADMINS * ((sessions + 9) // 10))[:max(1, sessions // 5)]
        accounts += [USERS[i % len(USERS)] for i in range(sessions - len(accounts))]
        threads = [Session(site, ledger, a, deadline, seed * 1000 + i) for i, a in enumerate(accounts)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 600)
        took = time.monotonic() - t0
        # Every session process must have ended by itself after QUIT.
        for p in site.procs:
            try:
                p.wait(30)
            except Exception:
                pass
        faults = [e for t in threads for e in t.errors]
        faults += ["session still running: %d" % p.pid for p in site.procs if p.poll() is None]
        faults += verify(site, ledger, day_changed=time.strftime("%Y%m%d") != day)
        forced = site.log("error.log").count("Forcing unlock")
        figures = dict(ledger.counts, sessions=len(threads), seconds=round(took, 1), seed=seed,
                       processes=len(site.procs), forced_unlocks=forced)
        figures["operations"] = sum(v for k, v in ledger.counts.items() if k != "logins")
        if verbose:
            print("soak:", ", ".join("%s %s" % kv for kv in sorted(figures.items())))
            for f in faults:
                print("FAULT:", f)
        return faults, figures
    finally:
        site.close()


class SoakShort(unittest.TestCase):
    """Ten sessions for about twenty seconds: a regression in the locking
    of any shared file shows as a fault here."""

    def test_short_soak(self):
        faults, figures = run(sessions=10, seconds=20, verbose=True)
        self.assertGreater(figures["uploads"], 0, figures)
        self.assertGreater(figures.get("nukes", 0) + figures.get("group changes", 0), 0, figures)
        self.assertEqual(faults, [], figures)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sessions", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--seed", type=int)
    a = ap.parse_args()
    faults, _ = run(a.sessions, a.seconds, a.seed)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
