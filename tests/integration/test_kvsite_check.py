"""kvsite check reads a configuration with the server's reader and reports,
with the file and line, unknown keywords, arguments that do not fit their
form, files missing inside the root and settings that contradict each other;
it exits 1 when anything is wrong and 0 for a clean site."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import kvharness

SITE_DATA = os.path.join(kvharness.SOURCE, "site")


def kvsite(*args, timeout=30):
    return subprocess.run([kvharness.KVSITE] + list(args), capture_output=True, text=True, timeout=timeout)


# One bad line each (appended to a fresh site's configuration), and a piece
# of the report that must be given for that line.
BAD_LINES = (
    ("unknown keyword", "max_user 20", "unknown keyword 'max_user'"),
    ("number", "login_timeout abc", "login_timeout: argument 1 'abc' is not a whole number"),
    ("negative number", "free_space -5", "free_space: argument 1 '-5' is not a whole number (0 or more)"),
    ("signed number", "dl_incomplete 1x", "dl_incomplete: argument 1 '1x' is not a whole number"),
    ("missing argument", "secure_ip 2 1", "secure_ip: argument 3 (num) is missing"),
    ("too many arguments", "empty_nuke 100 200", "empty_nuke: 1 argument too many, from '200' on"),
    ("text of several words", "login_prompt Hello there", "login_prompt: 1 argument too many, from 'there' on "
     "(a text is one argument: write [:space:] for a blank)"),
    ("reversed port range", "pasv_ports 5000-4000", "'5000-4000' is a reversed port range"),
    ("port out of range", "pasv_ports 70000", "'70000' is not a port (1 to 65535)"),
    ("port range text", "pasv_ports 10-x", "'10-x' is not a port range"),
    ("IPv4 address", "valid_ip 10.0.0.300", "valid_ip: argument 1 '10.0.0.300' is not an IPv4 address"),
    ("IPv6 address", "pasv_addr6 fd00::zz", "pasv_addr6: argument 1 'fd00::zz' is not an IPv6 address"),
    ("host name", "pasv_addr bad_host!", "pasv_addr: argument 1 'bad_host!' is not a host name or an address"),
    ("switch", "ipv6 yes", "ipv6: argument 1 'yes' is not 0 or 1"),
    ("yes or no", "allow_fxp no maybe yes *", "allow_fxp: argument 2 'maybe' is not yes or no"),
    ("choice", "use_dir_size G /site", "use_dir_size: argument 1 'G' is not one of B|K|M"),
    ("true or false", "disable_logintime_update 1", "'1' is not true or false"),
    ("hex key", "ipc_key_dirlog 12zz", "ipc_key_dirlog: argument 1 '12zz' is not a hexadecimal key"),
    ("key zero", "ipc_key_dirlog 0", "'0' is key 0"),
    ("permission token", "download /site/* ?", "download: argument 2 '?' is not a permission token"),
    ("one flag per token", "denydatauncrypted 12", "'12' is not a permission token: one flag per token"),
    ("empty user token", "-who -", "-who: argument 1 '-' names no user or group"),
    ("path rule without list", "makedir /site/*", "makedir: the permission list is missing"),
    ("relative path", "privpath site/private 1", "privpath: argument 1 'site/private' is not an absolute path"),
    ("missing file", "welcome_msg /ftp-data/text/none.msg *",
     "welcome_msg: file /ftp-data/text/none.msg does not exist inside the root"),
    ("missing script", "pre_check /bin/nothing.sh /site/*",
     "pre_check: file /bin/nothing.sh does not exist inside the root"),
    ("missing directory", "cdpath /site/none", "cdpath: directory /site/none does not exist inside the root"),
    ("missing custom file", "site_cmd RULES TEXT /ftp-data/text/rules.txt",
     "site_cmd RULES: file /ftp-data/text/rules.txt does not exist inside the root"),
    ("regular expression", "path-filter * /ftp-data/text/welcome.msg ^[a",
     "path-filter: argument 3 '^[a' is not a regular expression"),
    ("cipher list", "CIPHERS_FOR_DATA NOTHING:KNOWN", "'NOTHING:KNOWN' names no cipher"),
    ("unreadable include", "include /nonexistent/other.conf", "include: argument 1 '/nonexistent/other.conf' is not a readable file"),
    ("include without name", "include", "include: argument 1 (hostfile) is missing"),
    ("second first-line setting", "max_users 40 5", "max_users was set on line {max_users} of {conf} already"),
    ("elseip alone", "elseip", "elseip without ifip"),
    ("too many arguments for the reader", "noretrieve " + " ".join("f%d" % i for i in range(60)),
     "more than 49 arguments"),
)


def line_of(text, keyword):
    for n, line in enumerate(text.splitlines(), 1):
        if re.match(r"%s\s" % re.escape(keyword), line):
            return n
    raise AssertionError("no %s line" % keyword)


class KvsiteCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvsite-check-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.root = os.path.join(self.tmp, "site")
        r = kvsite("init", self.root, "--site-data", SITE_DATA)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.conf = os.path.join(self.root, "etc", "korvud.conf")
        with open(self.conf) as f:
            self.text = f.read()
        self.variant = os.path.join(self.tmp, "variant.conf")

    def check(self, text):
        with open(self.variant, "w") as f:
            f.write(text)
        return kvsite("check", self.variant)

    def test_fresh_site_checks_clean(self):
        for args in (["check", self.conf], ["-r", self.conf, "check"]):
            r = kvsite(*args)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout.strip(), "%s: ok" % self.conf)

    def test_each_bad_line_is_reported_with_its_line_number(self):
        base = self.text if self.text.endswith("\n") else self.text + "\n"
        bad_line = base.count("\n") + 1
        fields = {"max_users": line_of(base, "max_users"), "conf": self.variant}
        for name, line, expect in BAD_LINES:
            with self.subTest(name):
                r = self.check(base + line + "\n")
                self.assertEqual(r.returncode, 1, (r.stdout, r.stderr))
                head = "%s:%d: problem: " % (self.variant, bad_line)
                found = [l for l in r.stdout.splitlines() if ": problem: " in l]
                self.assertTrue(any(l.startswith(head) and expect.format(**fields) in l for l in found), found)
                # every problem found is on that line: the rest stays clean
                self.assertTrue(all(l.startswith(head) for l in found), found)

    def test_keywords_are_found_whatever_their_case(self):
        r = self.check(self.text.replace("\ncolor_mode ", "\nCOLOR_MODE "))
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_contradicting_settings(self):
        base = self.text + "\n"
        n = base.count("\n") + 1
        cases = (
            ("same ipc keys", re.sub(r"(?m)^ipc_key_dirlog\s.*$", "ipc_key_dirlog " + re.search(
                r"(?m)^ipc_key\s+(\S+)", base).group(1), base), line_of(base, "ipc_key_dirlog"),
             "ipc_key_dirlog is the same as ipc_key"),
            ("port ranges overlap", base + "pasv_ports 50000-50100\nactive_ports 50050-50200\n", n + 1,
             "active_ports overlap the pasv_ports of line %d" % n),
            ("nobody can log in", base + "userrejectsecure *\nuserrejectinsecure *\n", n + 1,
             "userrejectsecure and userrejectinsecure both reject everybody"),
            ("eleven sections", base + "\n".join("stat_section S%d /s%d/* no" % (i, i) for i in range(10)) + "\n",
             n + 9, "stat_section: an 11th stat_section line: at most 10 are allowed"),
            ("section named twice", base + "stat_section DEFAULT /x/* no\n", n,
             "stat_section DEFAULT is named on line %d already" % line_of(base, "stat_section")),
            ("failure limit without window", re.sub(r"(?m)^login_failure_limit\s.*$", "login_failure_limit 5 0 300",
                                                     base), line_of(base, "login_failure_limit"),
             "login_failure_limit: 5 failures with a window or block of 0 seconds"),
            ("no sessions", re.sub(r"(?m)^max_users\s.*$", "max_users 0", base), line_of(base, "max_users"),
             "max_users 0: the first value must be at least 1"),
            ("slots below no limit", re.sub(r"(?m)^sim_xfers\s.*$", "sim_xfers -2 1", base),
             line_of(base, "sim_xfers"), "sim_xfers: -2 is below -1"),
        )
        for name, text, line, expect in cases:
            with self.subTest(name):
                r = self.check(text)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("%s:%d: problem: %s" % (self.variant, line, expect), r.stdout)

    def test_ifip_branches_may_set_a_first_line_keyword_each(self):
        n = self.text.count("\n") + 1
        text = self.text + ("ifip 10.*\npasv_ports 50000-50010\nelseip\npasv_ports 50020-50030\nendifip\n"
                            "ifip 192.168.*\nlogin_prompt x\nendifip\nlogin_prompt y\n")
        r = self.check(text)
        self.assertEqual(r.returncode, 1, r.stdout)
        problems = [l for l in r.stdout.splitlines() if ": problem: " in l]
        # the two branches of one block never meet; the line after the block does
        self.assertEqual(problems, ["%s:%d: problem: login_prompt was set on line %d of %s already; only that line "
                                    "counts" % (self.variant, n + 8, n + 6, self.variant)])
        r = self.check(self.text + "ifip 10.*\ntimezone 2\n")
        self.assertIn("an ifip block is not closed with endifip", r.stdout)

    def test_an_included_file_is_reported_by_its_own_lines(self):
        inc = os.path.join(self.tmp, "extra.conf")
        with open(inc, "w") as f:
            f.write("# extra settings\noneliners 10\nbogus_word 1\n")
        r = self.check(self.text + "include %s\n" % inc)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("%s:3: problem: unknown keyword 'bogus_word'" % inc, r.stdout)
        self.assertNotIn("oneliners", r.stdout)

    def test_warnings_alone_do_not_fail(self):
        r = self.check(self.text + "pasv_addr6 fd00::2\n")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("warning: pasv_addr6 has no effect without \"ipv6 1\"", r.stdout)
        self.assertIn("0 problems, 1 warning", r.stdout)

    def test_site_problems(self):
        drop = lambda t, kw: re.sub(r"(?m)^%s\s.*\n" % re.escape(kw), "", t)
        r = self.check(drop(self.text, "datapath"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("%s: problem: no datapath" % self.variant, r.stdout)
        r = self.check(re.sub(r"(?m)^rootpath\s.*$", "rootpath %s/none" % self.tmp, self.text))
        self.assertIn("rootpath: argument 1 '%s/none' is not a directory" % self.tmp, r.stdout)

        os.unlink(os.path.join(self.root, "bin", "kvstrings.bin"))
        os.unlink(os.path.join(self.root, "etc", "passwd"))
        os.unlink(os.path.join(self.root, "ftpd.pem"))
        r = kvsite("check", self.conf)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("no strings file", r.stdout)
        self.assertRegex(r.stdout, r":%d: problem: pwd_path: file /etc/passwd does not exist inside the root"
                         % line_of(self.text, "pwd_path"))
        self.assertIn("RSA_CERT_FILE: argument 1 '%s/ftpd.pem' is not a readable file" % self.root, r.stdout)

        r = kvsite("check", os.path.join(self.tmp, "absent.conf"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot read the configuration", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
