"""kvsite who --json and kvsite stats --json give bots what the tables give
people: parsed here with json, and checked against the online table and the
userfiles they come from."""

import json
import os
import random
import subprocess
import time
import unittest

import kvharness


def kvsite(*args):
    return subprocess.run([kvharness.KVSITE] + list(args), capture_output=True, timeout=30)


class WhoJson(unittest.TestCase):
    def setUp(self):
        self.key = random.randint(0x10000000, 0x7ffffff0)
        self.table = kvharness.FakeOnlineTable(self.key, 3)
        self.addCleanup(self.table.remove)

    def test_sessions_as_json(self):
        now = int(time.time())
        # texts a JSON writer must escape: quotes, backslashes, bytes that are not UTF-8
        self.table.put(0, username=b"al\"ice", status=b'RETR /site/a\\b "x".iso', host=b"id@host",
                       currentdir=b"/site/\xc3\xa4\xff", groupid=100, tstart=(now - 3, 0), txfer=(now - 1, 0),
                       bytes_xfer=300 * 1024, procid=os.getpid())
        self.table.put(2, username=b"bob", status=b"PWD", tstart=(now - 10, 0), procid=os.getpid())
        out = kvsite("who", "--key", "%x" % self.key, "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        doc = json.loads(out.stdout.decode("utf-8"))
        self.assertEqual(doc["ipc_key"], "0x%08x" % self.key)
        self.assertEqual(doc["count"], 2)
        alice, bob = doc["sessions"]
        self.assertEqual(alice["user"], 'al"ice')
        self.assertEqual(alice["status"], 'RETR /site/a\\b "x".iso')
        # masked as in the tables (a byte that is not UTF-8 shows as "?")
        self.assertEqual(alice["dir"], "/site/\u00e4?")
        self.assertEqual((alice["host"], alice["group_id"], alice["pid"], alice["alive"]),
                         ("id@host", 100, os.getpid(), True))
        self.assertEqual((alice["direction"], alice["bytes"]), ("DL", 300 * 1024))
        self.assertGreater(alice["speed_kib"], 0)
        self.assertEqual((bob["user"], bob["direction"], bob["bytes"]), ("bob", None, 0))
        self.assertGreaterEqual(bob["idle"], 10)

        self.table.remove()
        out = kvsite("who", "--key", "%x" % self.key, "--json")
        self.assertEqual(json.loads(out.stdout), {"ipc_key": "0x%08x" % self.key, "count": 0, "sessions": []})

    def test_a_real_session(self):
        site = kvharness.Site("max_users 3\n")
        self.addCleanup(site.close)
        site.add_user("alice")
        c = site.raw()
        self.addCleanup(c.close)
        self.assertEqual(c.reply()[0], 220)
        self.assertEqual(c.cmd("USER alice")[0], 331)
        self.assertEqual(c.cmd("PASS secret")[0], 230)
        out = kvsite("-r", site.conf_path, "who", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        (row,) = json.loads(out.stdout)["sessions"]
        self.assertEqual((row["user"], row["pid"], row["status"]), ("alice", c.proc.pid, "USER alice"))


class StatsJson(unittest.TestCase):
    def setUp(self):
        # two stat sections: the userfiles carry two triples per counter
        self.site = kvharness.Site("stat_section DEFAULT * no\nstat_section FREE /site/free/* yes\n", open_gate=False)
        self.addCleanup(self.site.close)

    def add(self, name, group, allup, alldn, day=(0, 0, 0), flags="", credits="0 0", ratio="3 -1", others=()):
        lines = "CREDITS %s\nRATIO %s\n" % (credits, ratio)
        lines += "ALLUP %s\nALLDN %s\nDAYUP %s 0 0 0\n" % (" ".join(map(str, allup)), " ".join(map(str, alldn)),
                                                           " ".join(map(str, day)))
        lines += "".join("GROUP %s 0\n" % g for g in others)
        self.site.add_user(name, flags=flags, group=group, lines=lines)

    def test_totals_from_the_userfiles(self):
        self.site.write("ftp-data/groups/movies", "GROUPNFO Films\nSLOTS -1 0 0 0\n")
        self.site.write("ftp-data/groups/music", "GROUPNFO Songs\nSLOTS -1 0 0 0\n")
        self.add("alice", "movies", (2, 100, 5, 1, 10, 1), (1, 50, 2, 0, 0, 0), day=(1, 7, 1),
                 credits="1000 400", ratio="3 0", others=("music",))
        self.add("bob", "movies", (1, 20, 1, 0, 0, 0), (4, 400, 8, 2, 30, 3), credits="500 9999",
                 others=("staff",))
        # deleted accounts are not counted
        self.add("carol", "music", (50, 5000, 50, 0, 0, 0), (0, 0, 0, 0, 0, 0), flags="6")
        out = kvsite("-r", self.site.conf_path, "stats", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        doc = json.loads(out.stdout)
        self.assertEqual((doc["accounts"], doc["deleted"], doc["groups"]), (2, 1, 3))
        # alice's second section has credits of its own (ratio 0); bob's uses section 0's
        self.assertEqual(doc["credits_kib"], 1000 + 400 + 500)
        t = doc["totals"]
        self.assertEqual(t["alltime"]["up"], {"files": 2 + 1 + 1, "kib": 100 + 10 + 20, "seconds": 5 + 1 + 1})
        self.assertEqual(t["alltime"]["down"], {"files": 1 + 4 + 2, "kib": 50 + 400 + 30, "seconds": 2 + 8 + 3})
        self.assertEqual(t["day"]["up"], {"files": 1, "kib": 7, "seconds": 1})
        self.assertEqual(t["week"]["down"], {"files": 0, "kib": 0, "seconds": 0})
        groups = {g["name"]: g for g in doc["by_group"]}
        self.assertEqual(sorted(groups), ["movies", "music", "staff"])
        self.assertEqual(groups["movies"]["members"], 2)
        self.assertEqual(groups["movies"]["totals"]["alltime"]["up"]["kib"], 130)
        self.assertEqual((groups["music"]["members"], groups["music"]["groupfile"]), (1, True))
        self.assertEqual(groups["music"]["totals"]["alltime"]["down"]["files"], 1)
        self.assertEqual((groups["staff"]["members"], groups["staff"]["groupfile"]), (1, False))

        people = kvsite("-r", self.site.conf_path, "stats")
        self.assertEqual(people.returncode, 0, people.stderr)
        text = people.stdout.decode()
        self.assertIn("2 accounts (1 deleted not counted), 3 groups, 1900 KiB of credits", text)
        self.assertRegex(text, r"(?m)^alltime\s+4\s+130\s+7\s+7\s+480\s+13$")
        self.assertRegex(text, r"(?m)^movies\s+2\s+4\s+130\s+7\s+480$")

    def test_names_that_are_not_utf8_still_make_json(self):
        # a groupfile named in Latin-1, and a quote in another name
        with open(os.path.join(self.site.data, "groups").encode() + b"/caf\xe9", "w") as f:
            f.write("GROUPNFO x\n")
        self.site.write('ftp-data/groups/say"hi', "GROUPNFO y\n")
        out = kvsite("-r", self.site.conf_path, "stats", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        doc = json.loads(out.stdout.decode("utf-8"))
        self.assertEqual(sorted(g["name"] for g in doc["by_group"]), ["caf\ufffd", 'say"hi'])

    def test_bad_arguments(self):
        self.assertEqual(kvsite("-r", self.site.conf_path, "stats", "--bogus").returncode, 2)


if __name__ == "__main__":
    unittest.main()
