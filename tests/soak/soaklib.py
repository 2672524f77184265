"""Shared pieces of the soak and fault tests: the site they run on, a
client-side ledger of what the sessions did, and readers of every shared
file (userfiles, groupfiles, password and group files, dirlog, dupefile,
nukelog) written here independently of the server, with the checks that
hold after a run."""

import ftplib
import io
import os
import re
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

from kvharness import SOURCE, Site  # noqa: E402

KIB = 1024
MIB = 1024 * 1024

USERS = ["u%d" % i for i in range(8)]
ADMINS = ["a0", "a1"]
# group: gid; every one of them has a groupfile with SLOTS_START slots
GROUPS = {"testers": 300, "g1": 310, "g2": 320, "g3": 330}
ADMIN_GROUP = ("admins", 400)
SLOTS_START = 1000
CREDITS_START = 10_000_000
ALLUP_START = (1000, 1_000_000, 100_000)      # files, KiB, seconds
DIRS = ["R%02d" % i for i in range(24)]

CONF = """max_users 120
max_prelogin_per_ip 0
upload * *
download * *
resume * *
delete * *
makedir * *
dirlog /site/* *
dupe_check 7
nuke /site/* *
nukedir_style NUKED-%N 2 0
multiplier_max 10
empty_nuke 500
-nuke 1
-unnuke 1
-chgrp 1
-give *
-dirs *
"""


def ratio_of(user):
    return 1 + int(user[1:]) % 3 if user in USERS else 0


def build_site():
    """The soak site: eight users with ratios 1 to 3 and large credits and
    upload statistics (so that no take-back reaches 0), two site operators,
    four groups with groupfiles and finite slots, and /site for the
    release directories."""
    site = Site(CONF)
    group_lines = "".join("%s:soak group:%d:\n" % (g, gid) for g, gid in GROUPS.items())
    site.write("etc/group", group_lines + "%s:operators:%d:\n" % ADMIN_GROUP)
    for g in GROUPS:
        site.write("ftp-data/groups/" + g, "GROUP %s\nSLOTS %d 0 0 0\nGROUPNFO soak\nSIMULT 0\n" % (g, SLOTS_START))
    stats = "".join("%s %d %d %d\n" % ((k,) + ALLUP_START) for k in ("ALLUP", "DAYUP", "WKUP", "MONTHUP"))
    for u in USERS:
        site.add_user(u, gid=GROUPS["testers"], group="testers",
                      lines="LOGINS 0 0\nCREDITS %d\nRATIO %d\n%s" % (CREDITS_START, ratio_of(u), stats))
    for a in ADMINS:
        site.add_user(a, flags="1", gid=ADMIN_GROUP[1], group=ADMIN_GROUP[0], lines="LOGINS 0 0\nRATIO 0\n")
    os.chmod(os.path.join(site.root, "site"), 0o777)
    return site


def login(site, user, timeout=60):
    f = site.ftp(timeout=timeout)
    f.login(user, "secret")
    return f


def logout(f, timeout=60):
    """QUIT (without a goodbye text the server closes silently) and wait
    until the session process has finished its logout."""
    f.putcmd("QUIT")
    try:
        while f.getline():
            pass
    except (EOFError, OSError):
        pass
    f.close()
    f.proc.wait(timeout)


def answer(f, line):
    """(code, whole reply text) of one command line, refusals included."""
    try:
        text = f.sendcmd(line)
    except ftplib.error_perm as e:
        text = str(e)
    except ftplib.error_temp as e:
        text = str(e)
    except ftplib.error_reply as e:
        text = str(e)
    last = text.splitlines()[-1] if text else ""
    m = re.match(r"(\d{3})", last)
    return (int(m.group(1)) if m else 0), text


def make_dirs(site, names=DIRS):
    """The release directories, made with MKD by the first operator so that
    each has its dirlog record; open to every uploader."""
    f = login(site, ADMINS[0])
    for d in names:
        f.sendcmd("MKD " + d)
        os.chmod(os.path.join(site.root, "site", d), 0o777)
    logout(f)


# ---------------------------------------------------------------------------
# The ledger: what the clients did, from the replies they got

class Ledger:
    """Expected state after a run, kept by the clients from the replies of
    the server. Every change of one user's figures goes through add()."""

    def __init__(self, site):
        self.lock = threading.Lock()
        self.users = {}
        for u in USERS + ADMINS:
            self.users[u] = {"credits": CREDITS_START if u in USERS else 0,
                             "up_files": ALLUP_START[0] if u in USERS else 0,
                             "up_kib": ALLUP_START[1] if u in USERS else 0,
                             "dn_files": 0, "dn_kib": 0, "nukes": 0, "nuked_mib": 0, "logins": 0}
        # group membership: the parity of the successful toggles decides
        self.groups = {u: {"testers"} for u in USERS}
        self.dirs = {d: {"live": True, "files": {}, "status": 0, "nuke": None} for d in DIRS}
        self.dir_locks = {d: threading.Lock() for d in DIRS}
        self.nukes = []             # (dir, multiplier, {user: (files, bytes)}, nuker, unnuked)
        self.counts = {}
        self.serial = 0

    def add(self, user, **delta):
        with self.lock:
            for k, v in delta.items():
                self.users[user][k] += v

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def next_name(self, user):
        with self.lock:
            self.serial += 1
            return "%s-%05d.bin" % (user, self.serial)


# ---------------------------------------------------------------------------
# Readers of the shared files (exact formats, strict)

class Damaged(Exception):
    pass


def parse_userfile(text, sections=1):
    """Strict reading of a userfile as the server writes it: every line
    known, the per-section lines with their value count, a final line
    feed. Returns {keyword: [values]} with GROUP as a list of names."""
    if not text.endswith("\n"):
        raise Damaged("userfile not ended by a line feed")
    order = ["USER", "GENERAL", "LOGINS", "TIMEFRAME", "FLAGS", "TAGLINE", "DIR", "ADDED", "EXPIRES", "CREDITS",
             "RATIO", "ALLUP", "ALLDN", "WKUP", "WKDN", "DAYUP", "DAYDN", "MONTHUP", "MONTHDN", "NUKE", "TIME"]
    per_section = {"CREDITS": 1, "RATIO": 1, "NUKE": 3}
    out = {"GROUP": [], "PRIVATE": [], "masks": []}
    lines = text[:-1].split("\n")
    head = [l.split(" ", 1)[0] for l in lines[:len(order)]]
    if head != order:
        raise Damaged("userfile lines out of order: %s" % head)
    for line in lines:
        word, _, rest = line.partition(" ")
        if word == "ADDED":
            rest = rest.split(" ", 1)[0]
        if word in ("USER", "TAGLINE", "FLAGS", "DIR", "PRIVATE"):
            out[word] = rest
            continue
        vals = rest.split()
        if word == "GROUP":
            if len(vals) != 2:
                raise Damaged("GROUP line %r" % line)
            out["GROUP"].append(vals[0])
            continue
        if word in ("IP", "DNS"):
            out["masks"].append(rest)
            continue
        if word not in order:
            raise Damaged("unknown userfile line %r" % line)
        try:
            nums = [int(v) for v in re.split(r"[ ,]", rest.strip())]
        except ValueError:
            raise Damaged("userfile line %r" % line)
        want = per_section.get(word, 3 if word.endswith("UP") or word.endswith("DN") else None)
        if want is not None and len(nums) != want * sections:
            raise Damaged("userfile line %r: %d values" % (line, len(nums)))
        out[word] = nums
    return out


def read_userfile(site, name):
    with open(os.path.join(site.data, "users", name)) as f:
        return parse_userfile(f.read())


def parse_groupfile(text):
    lines = text.split("\n")
    if not text.endswith("\n") or [l.split(" ", 1)[0] for l in lines[:-1]] != ["GROUP", "SLOTS", "GROUPNFO", "SIMULT"]:
        raise Damaged("groupfile %r" % text)
    slots = [int(v) for v in lines[1].split()[1:]]
    if len(slots) != 4:
        raise Damaged("SLOTS line %r" % lines[1])
    return {"slots": slots[0], "simult": int(lines[3].split()[1])}


def read_groupfile(site, name):
    with open(os.path.join(site.data, "groups", name)) as f:
        return parse_groupfile(f.read())


def read_colon_file(site, rel, fields):
    """Lines of etc/passwd or etc/group: each with exactly fields fields;
    {name: [fields]}; a damaged or doubled line raises."""
    out = {}
    with open(os.path.join(site.root, rel)) as f:
        text = f.read()
    if text and not text.endswith("\n"):
        raise Damaged("%s not ended by a line feed" % rel)
    for line in text.splitlines():
        parts = line.split(":")
        if len(parts) != fields or parts[0] in out:
            raise Damaged("%s line %r" % (rel, line))
        out[parts[0]] = parts
    return out


DIRLOG_FORMAT = "=HHiHHHHQ255s9s"
DUPE_FORMAT = "=256si28s"
NUKELOG_FORMAT = "=HHi12s12s12sHHf60s255s9s"


def _check_layouts():
    """The formats above against the static_asserts of the headers."""
    want = {"dirlog.h": ("dirlog_record", DIRLOG_FORMAT, 288),
            "dupe.h": ("dupe_record", DUPE_FORMAT, 288),
            "nukelog.h": ("nukelog_record", NUKELOG_FORMAT, 376)}
    for header, (struct_name, fmt, size) in want.items():
        with open(os.path.join(SOURCE, "src", "sitedb", header)) as f:
            text = f.read()
        assert re.search(r"%s_RECORD_SIZE\s*=\s*%d\b" % (header[:-2].upper(), size), text), header
        assert struct.calcsize(fmt) == size, header
        offsets = [int(o) for o in re.findall(r"offsetof\(%s,\s*\w+\)\s*==\s*(\d+)" % struct_name, text)]
        at, mine = 0, []
        for code in re.findall(r"\d*[a-zA-Z]", fmt[1:]):
            mine.append(at)
            at += struct.calcsize("=" + code)
        assert offsets == mine, "%s: header offsets %s, here %s" % (header, offsets, mine)


_check_layouts()


def _records(path, size):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return []
    if len(raw) % size:
        raise Damaged("%s: %d bytes is no whole number of records" % (path, len(raw)))
    return [raw[i:i + size] for i in range(0, len(raw), size)]


def _text(field):
    if b"\0" not in field and len(field) != 12:
        raise Damaged("text field without its NUL")
    return field.split(b"\0", 1)[0].decode("latin-1")


def read_dirlog(site):
    out = []
    for raw in _records(os.path.join(site.data, "logs", "dirlog"), 288):
        st, r1, up, uid, gid, files, r2, size, name, r3 = struct.unpack(DIRLOG_FORMAT, raw)
        if st > 3:
            raise Damaged("dirlog status %d" % st)
        out.append({"status": st, "uploader": uid, "group": gid, "files": files, "bytes": size,
                    "dirname": _text(name)})
    return out


def read_dupefile(site):
    out = []
    for raw in _records(os.path.join(site.data, "logs", "dupefile"), 288):
        name, when, uploader = struct.unpack(DUPE_FORMAT, raw)
        out.append({"name": _text(name), "timeup": when, "uploader": _text(uploader)})
    return out


def read_nukelog(site):
    out = []
    for raw in _records(os.path.join(site.data, "logs", "nukelog"), 376):
        v = struct.unpack(NUKELOG_FORMAT, raw)
        if v[0] > 1 or v[11] != b"\0" * 9:
            raise Damaged("nukelog record %r" % (v,))
        out.append({"status": v[0], "nuker": _text(v[3]), "unnuker": _text(v[4]), "nukee": _text(v[5]),
                    "multiplier": v[6], "size": v[8], "reason": _text(v[9]), "directory": _text(v[10])})
    return out


LEFTOVER = re.compile(r"(\.lock$|\.\d+$|[+]$|\.tmp$)")


def leftovers(site):
    """Lock and temporary files anywhere under the data directory and etc/."""
    found = []
    for top in (site.data, os.path.join(site.root, "etc")):
        for dirpath, _, files in os.walk(top):
            for n in files:
                if LEFTOVER.search(n):
                    found.append(os.path.join(dirpath, n))
    return found


def parse_everything(site):
    """Every shared file read strictly; raises Damaged at the first fault.
    Returns the decoded state."""
    state = {"users": {}, "groups": {}}
    for name in os.listdir(os.path.join(site.data, "users")):
        if name == "anyclient" or name.startswith("default.") or LEFTOVER.search(name):
            continue
        state["users"][name] = read_userfile(site, name)
    for name in os.listdir(os.path.join(site.data, "groups")):
        if not LEFTOVER.search(name):
            state["groups"][name] = read_groupfile(site, name)
    state["passwd"] = read_colon_file(site, "etc/passwd", 7)
    state["group"] = read_colon_file(site, "etc/group", 4)
    state["dirlog"] = read_dirlog(site)
    state["dupefile"] = read_dupefile(site)
    state["nukelog"] = read_nukelog(site)
    return state
