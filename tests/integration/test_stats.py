"""Statistics reports through a real client: every user and group top list
ranks its own counter with equal totals in the order of the users
directory (and of the group file), the max_ustats / max_gstats caps, the
group filter only for those allowed, sections by name and number with
their template prefix, NUKETOP, and TRAFFIC; a site without any transfers
prints every report without error. Expected rankings and sums are worked
out here from the userfiles written by the test."""

import ftplib
import os
import re
import unittest

from kvharness import Site

SECTIONS = "stat_section DEFAULT * no\nstat_section MP3 /site/mp3/* no\n"
RIGHTS = ("-stats *\n-traffic *\n-grpstats -ann\nmax_users 20\n"
          "site_cmd TOPS TEXT /ftp-data/text/tops.txt\ncustom-tops *\n")
CAPS = "max_ustats 3 -ann\nmax_ustats -1 -bob\nmax_ustats 4 *\nmax_gstats 2 -ann\n"

# counters in userfile order
COUNTERS = ("ALLUP", "ALLDN", "WKUP", "WKDN", "DAYUP", "DAYDN", "MONTHUP", "MONTHDN")
USER_REPORTS = {"ALUP": "ALLUP", "ALDN": "ALLDN", "WKUP": "WKUP", "WKDN": "WKDN", "DAYUP": "DAYUP",
                "DAYDN": "DAYDN", "MONTHUP": "MONTHUP", "MONTHDN": "MONTHDN"}
GROUP_REPORTS = {"GPAL": ("gpal", "ALLUP"), "GPAD": ("gpad", "ALLDN"), "GPWK": ("gpwk", "WKUP"),
                 "GPWD": ("gpwd", "WKDN"), "GPMONTHUP": ("gpmu", "MONTHUP"), "GPMONTHDN": ("gpmd", "MONTHDN")}
STEMS = {"ALUP": "alup", "ALDN": "aldn", "WKUP": "wkup", "WKDN": "wkdn", "DAYUP": "dayup", "DAYDN": "daydn",
         "MONTHUP": "monthup", "MONTHDN": "monthdn", "NUKETOP": "nuketop"}
STEMS.update({k: v[0] for k, v in GROUP_REPORTS.items()})

# name: (primary group or None, flags, gadmin of it)
USERS = {"ann": ("staff", "", 0), "bob": ("staff", "", 0), "cat": ("other", "", 0), "dan": ("staff", "2", 1),
         "eve": ("other", "", 0), "fay": ("crew", "", 0), "gil": (None, "", 0)}
NUKES = {"ann": (3, 1500), "bob": (3, 2500), "cat": (1, 1000000)}
KIB_UNIT = 1024 * 1500   # a step of 1,500 MB


def triple(i, k):
    """files, KiB, seconds of user number i, counter k, section 0: many
    equal totals and some zeros; eve's seconds are 0."""
    v = (i * 7 + k * 3) % 4
    return (i + k + 1, v * KIB_UNIT, 0 if i == 4 else (i + 1) * (k + 1))


def grouped(n):
    return "{:,}".format(n)


class Stats(unittest.TestCase):
    def setUp(self):
        self.site = Site(SECTIONS + RIGHTS + CAPS)
        self.addCleanup(self.site.close)
        self.site.write("etc/group", "staff:staff group:300:\nother:other group:310:\ncrew:crew group:320:\n"
                        "empty:nobody here:330:\n")
        self.site.write("ftp-data/groups/staff", "GROUP g\nSLOTS -1 0 0 0\nGROUPNFO Staff people\nSIMULT 0\n")
        self.data = {}
        for i, (name, (group, flags, gadmin)) in enumerate(USERS.items()):
            gid = {"staff": 300, "other": 310, "crew": 320, None: 330}[group]
            self.site.add_user(name, flags=flags, gid=gid, group=group or "staff")
            rows = {c: [triple(i, k), (0, 0, 0)] for k, c in enumerate(COUNTERS)}
            if name == "fay":
                rows["ALLUP"][1] = (9, 7 * KIB_UNIT, 7)
            self.data[name] = rows
            nukes, mib = NUKES.get(name, (0, 0))
            text = "USER test account\nLOGINS 0 0\nFLAGS %s\nTAGLINE tag %s\n" % (flags, name)
            for c in COUNTERS:
                text += c + " " + "".join("%d %d %d " % t for t in rows[c]) + "\n"
            text += "NUKE 0 %d %d 0 0 0 \n" % (nukes, mib)
            if group:
                text += "GROUP %s %d\n" % (group, gadmin)
            text += "IP *@127.0.0.1\n"
            self.site.write("ftp-data/users/" + name, text)
        # not accounts: a template, a lock file, an account parked by uid 99
        self.site.write("ftp-data/users/default.user", "ALLUP 999 99999999 1 \n")
        self.site.write("ftp-data/users/zed.lock", "1")
        parked = self.site.write("ftp-data/users/parked", "ALLUP 999 99999999 1 \nGROUP staff 0\n")
        os.chown(parked, 99, 99)
        for stem in set(STEMS.values()):
            self.site.write("ftp-data/text/%s.head" % stem, "HEAD %s\n" % stem)
            self.site.write("ftp-data/text/%s.foot" % stem, "FOOT %s\n" % stem)
        self.site.write("ftp-data/text/MP3alup.head", "HEAD mp3 alup\n")
        row = "ROW|%[%d]c|%[%s]Gu|%[%s]Gg|%[%s]Gf|%[%s]Gb|%[%s]Gs|%[%s]Gp|%[%s]Gt\n"
        for stem in USER_REPORTS:
            self.site.write("ftp-data/text/%s.body" % STEMS[stem], row)
        for stem, _ in GROUP_REPORTS.values():
            self.site.write("ftp-data/text/%s.body" % stem, "GROW|%[%d]c|%[%s]Gg|%[%s]Gm|%[%s]Gf|%[%s]GN|%[%s]Gd\n")
        self.site.write("ftp-data/text/nuketop.body", "NROW|%[%d]c|%[%s]Gu|%[%s]Gg|%[%s]GN|%[%s]Gn\n")
        self.order = [n for n in os.listdir(os.path.join(self.site.data, "users")) if n in USERS]

    def login(self, user="bob"):
        f = self.site.ftp()
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    @staticmethod
    def rows(text, tag):
        """The fields of each body line of the report."""
        return [tuple(l.rstrip("\r").split("|")[1:]) for l in text.split("\n") if re.match(r"200- ?%s\|" % tag, l)]

    def report(self, f, cmd):
        f.putcmd(cmd)
        text = f.getmultiline()
        self.assertTrue(text.rstrip().endswith("200 Command successful."), text)
        return text

    def user_ranking(self, counter, section=0, members=None):
        rows = [(n, self.data[n][counter][section]) for n in self.order if members is None or n in members]
        total = sum(t[1] for _, t in rows)
        ranked = sorted(rows, key=lambda r: -r[1][1])   # sorted() is stable: directory order on ties
        return [(n, t) for n, t in ranked if t[1] > 0], total

    def test_user_reports_rank_their_counter(self):
        f = self.login("bob")
        for cmd, counter in USER_REPORTS.items():
            with self.subTest(cmd=cmd):
                text = self.report(f, "SITE %s 20" % cmd)
                self.assertIn("HEAD %s" % STEMS[cmd], text)
                self.assertIn("FOOT %s" % STEMS[cmd], text)
                got = self.rows(text, "ROW")
                ranked, total = self.user_ranking(counter)
                want = []
                for pos, (n, (files, kib, secs)) in enumerate(ranked, 1):
                    speed = "%.0f" % (kib / secs) if secs else "0"
                    want.append((str(pos), n, USERS[n][0] or "", grouped(files), grouped(kib // 1024), speed,
                                 "%2.1f%%" % (kib * 100.0 / total), "tag " + n))
                self.assertEqual(got, want)
                self.assertTrue(ranked and len(ranked) < len(USERS), "the data must end the list at a zero")

    def test_top_lists_in_a_text_file(self):
        # The line commands of a site text run the same reports, without
        # their closing record, between the text's own lines.
        self.site.write("ftp-data/text/tops.txt", "before\n%ALLUP 2\n%GALLTOP 1\n%NUKETOP 1\nafter\n")
        f = self.login("bob")
        text = self.report(f, "SITE TOPS")
        lines = [l[5:] if l.startswith("200- ") else l for l in text.splitlines()]
        self.assertEqual(lines[0], "before")
        self.assertEqual(lines[-2:], ["after", "200 Command successful."])
        self.assertEqual(text.count("200 Command successful."), 1)
        ranked, _ = self.user_ranking("ALLUP")
        self.assertEqual([r[1] for r in self.rows(text, "ROW")], [n for n, _ in ranked[:2]])
        self.assertEqual(len(self.rows(text, "GROW")), 1)
        self.assertEqual(len(self.rows(text, "NROW")), 1)
        for part in ("HEAD alup", "FOOT alup", "HEAD gpal", "HEAD nuketop"):
            self.assertIn(part, text)

    def test_equal_totals_keep_directory_order(self):
        f = self.login("bob")
        text = self.report(f, "SITE ALUP")
        names = [r[1] for r in self.rows(text, "ROW")]
        ranked, _ = self.user_ranking("ALLUP")
        self.assertEqual(names, [n for n, _ in ranked])
        amounts = [t[1] for _, t in ranked]
        self.assertNotEqual(len(set(amounts)), len(amounts), "the data must hold equal totals")

    def test_row_caps(self):
        cases = (("ann", "SITE ALDN 20", 3), ("bob", "SITE ALDN 20", 20), ("cat", "SITE ALDN 20", 4),
                 ("cat", "SITE ALDN 2", 2), ("bob", "SITE ALDN", 10), ("bob", "SITE ALDN 0", 10),
                 ("ann", "SITE GPAD 20", 2), ("bob", "SITE GPAD 20", 20))
        for user, cmd, cap in cases:
            with self.subTest(user=user, cmd=cmd):
                text = self.report(self.login(user), cmd)
                counter = "ALLDN"
                if "GP" in cmd:
                    rows = self.rows(text, "GROW")
                    full = len(self.group_ranking(counter))
                else:
                    rows = self.rows(text, "ROW")
                    full = len(self.user_ranking(counter)[0])
                self.assertEqual(len(rows), min(cap, full))
                self.assertGreater(full, 2)

    def test_group_filter_only_when_allowed(self):
        staff = [n for n, u in USERS.items() if u[0] == "staff"]
        # (user, filter kept, row cap of the user)
        for user, filtered, cap in (("ann", True, 3), ("dan", True, 4), ("bob", False, 20)):
            with self.subTest(user=user):
                text = self.report(self.login(user), "SITE WKUP =staff 20")
                names = [r[1] for r in self.rows(text, "ROW")]
                ranked, _ = self.user_ranking("WKUP", members=staff if filtered else None)
                self.assertEqual(names, [n for n, _ in ranked][:cap])
                if not filtered:
                    self.assertTrue(set(names) - set(staff))

    def test_sections_by_name_and_number(self):
        f = self.login("bob")
        for cmd in ("SITE ALUP mp3", "SITE ALUP 5 1", "SITE ALUP MP3 5"):
            with self.subTest(cmd=cmd):
                text = self.report(f, cmd)
                self.assertIn("HEAD mp3 alup", text)
                self.assertEqual([r[1] for r in self.rows(text, "ROW")], ["fay"])
                self.assertNotIn("FOOT", text)   # the foot has the prefix too, and there is no MP3alup.foot
        text = self.report(f, "SITE ALUP 1")   # a first number is the count
        self.assertIn("HEAD alup", text)
        self.assertEqual(len(self.rows(text, "ROW")), 1)

    def group_ranking(self, counter):
        rows = {g: [0, 0, 0] for g in ("staff", "other", "crew", "empty", "NoGroup")}
        for n, (g, _, _) in USERS.items():
            files, kib, _ = self.data[n][counter][0]
            r = rows[g or "NoGroup"]
            r[0] += 1
            r[1] += files
            r[2] += kib
        # the connection gate account of the test site has no group and no stats
        rows["NoGroup"][0] += 1
        ranked = sorted(rows.items(), key=lambda r: -r[1][2])
        return [(g, r) for g, r in ranked if r[2] > 0]

    def test_group_reports(self):
        f = self.login("bob")
        desc = {"staff": "Staff people", "other": "other group", "crew": "crew group", "NoGroup": ""}
        for cmd, (stem, counter) in GROUP_REPORTS.items():
            with self.subTest(cmd=cmd):
                text = self.report(f, "SITE %s" % cmd)
                self.assertIn("HEAD %s" % stem, text)
                got = self.rows(text, "GROW")
                want = [(str(i), g, str(m), grouped(files), grouped(kib // 1024), desc[g])
                        for i, (g, (m, files, kib)) in enumerate(self.group_ranking(counter), 1)]
                self.assertEqual(got, want)

    def test_nuketop(self):
        text = self.report(self.login("bob"), "SITE NUKETOP")
        got = self.rows(text, "NROW")
        by_dir = [n for n in self.order if n in ("ann", "bob")]
        want = [(str(i), n, "staff", "3", grouped(NUKES[n][1])) for i, n in enumerate(by_dir, 1)]
        want.append(("3", "cat", "other", "1", "1,000,000"))
        self.assertEqual(got, want)

    def test_traffic(self):
        text = self.report(self.login("bob"), "SITE TRAFFIC")
        lines = re.findall(r"\| (\w+ \w+) +\| +(\d+) \| *(\d+) \| *(\d+) K/s", text)
        labels = {"Total Uploads": "ALLUP", "Total Downloads": "ALLDN", "Month Uploads": "MONTHUP",
                  "Month Downloads": "MONTHDN", "Week Uploads": "WKUP", "Week Downloads": "WKDN",
                  "Day Uploads": "DAYUP", "Day Downloads": "DAYDN"}
        self.assertEqual([l[0] for l in lines], list(labels))
        for label, files, mb, speed in lines:
            counter = labels[label]
            # the parked account counts here; the template and the lock file do not
            rows = [t for n in USERS for t in self.data[n][counter]] + ([(999, 99999999, 1)] if counter == "ALLUP" else [])
            want_mb = 1 + sum(t[1] // 1024 for t in rows)
            want_secs = 1 + sum(t[2] for t in rows)
            self.assertEqual((int(files), int(mb)), (sum(t[0] for t in rows), want_mb), label)
            self.assertEqual(speed, "%.0f" % (want_mb * 1024.0 / want_secs), label)


class ManyTies(unittest.TestCase):
    def test_forty_equal_totals_keep_directory_order(self):
        """Enough rows that an unstable sort would reorder equal ones."""
        site = Site(RIGHTS)
        self.addCleanup(site.close)
        site.write("ftp-data/text/alup.body", "ROW|%[%s]Gu\n")
        amounts = {}
        for i in range(44):
            name = "u%02d" % i
            amounts[name] = 5000 if i % 11 == 3 else 2048 if i % 3 else 1024
            site.add_user(name, lines="ALLUP 1 %d 1 \n" % amounts[name])
        f = site.ftp()
        f.login("u00", "secret")
        self.addCleanup(f.close)
        f.putcmd("SITE ALUP 100")
        text = f.getmultiline()
        names = [l.split("|")[1] for l in text.split("\n") if re.match(r"200- ?ROW\|", l)]
        order = [n for n in os.listdir(os.path.join(site.data, "users")) if n in amounts]
        self.assertEqual(names, sorted(order, key=lambda n: -amounts[n]))


class EmptySite(unittest.TestCase):
    def test_every_report_without_traffic(self):
        site = Site(RIGHTS)
        self.addCleanup(site.close)
        site.add_user("ann")
        site.add_user("bob", lines="ALLUP 0 0 0 \n")
        f = site.ftp()
        f.login("ann", "secret")
        self.addCleanup(f.close)
        for cmd in list(STEMS) + ["ALUP =nosuch 3 x", "GPAL junk words 7"]:
            with self.subTest(cmd=cmd):
                f.putcmd("SITE " + cmd)
                text = f.getmultiline()
                self.assertTrue(text.rstrip().endswith("200 Command successful."), text)
        f.putcmd("SITE TRAFFIC")
        text = f.getmultiline()
        lines = re.findall(r"\| +(\d+) \| *(\d+) \| *(\d+) K/s", text)
        self.assertEqual(lines, [("0", "1", "1024")] * 8)


if __name__ == "__main__":
    unittest.main()
