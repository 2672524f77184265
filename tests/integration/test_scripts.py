"""Outside scripts run by the command reader, inside the changed root with
the site's own static shell: pre-command scripts that refuse or pass a
command, post-command scripts, and custom SITE commands (EXEC and TEXT) with
their arguments, environment, identity and descriptors."""

import ftplib
import io
import os
import re
import unittest

from kvharness import Site, wait_exit

CONF = """\
download * *
-stat *
stat_section MP3 /site/mp3/* no
cscript SYST pre /bin/refuse.sh
cscript SYST post /bin/post.sh
cscript MODE pre /bin/quiet.sh
cscript STRU pre /bin/killed.sh
cscript NOOP pre /bin/note.sh
cscript USER pre /bin/refuse.sh
cscript SIZE pre /bin/args.sh
cscript CWD post /bin/post.sh
cscript PWD post /bin/post.sh
site_cmd ENV EXEC /bin/env.sh fixed-arg
site_cmd FDS EXEC /bin/fds.sh
site_cmd FAIL EXEC /bin/fail.sh
site_cmd SILENT EXEC /bin/silent.sh
site_cmd KILLED EXEC /bin/killed.sh
site_cmd PLAIN EXEC /bin/plain.sh
site_cmd GONE EXEC /bin/gone.sh
site_cmd RUNAWAY EXEC /bin/runaway.sh
site_cmd RULES TEXT /ftp-data/text/rules.txt
site_cmd GRANT EXEC /bin/grant.sh
site_cmd VIP TEXT /ftp-data/text/rules.txt
custom-env *
custom-fds *
custom-fail *
custom-silent *
custom-killed *
custom-plain *
custom-gone *
custom-runaway *
custom-rules *
custom-grant *
custom-vip 1
max_sitecmd_lines 100
"""

SCRIPTS = {
    # two reply lines, then a refusal: the last line is the final reply
    "bin/refuse.sh": 'echo "550-seen $1|$2|$3"\necho "550 refused by the script"\nexit 1\n',
    # a refusal without output
    "bin/quiet.sh": "exit 3\n",
    # ends by a signal after one line: a failure, never a success
    "bin/killed.sh": 'echo "550-dying"\nkill -9 $$\necho "550 not reached"\n',
    # lets the command pass, its line goes out before the command's reply
    "bin/note.sh": 'echo "200-noted $1"\nexit 0\n',
    # reports each argument it got on a line of its own, then refuses
    "bin/args.sh": 'echo "550-count $#"\nfor a in "$@"; do echo "550-[$a]"; done\necho "550 done"\nexit 1\n',
    # after the command: what it was run with and as whom; its output is dropped
    "bin/post.sh": 'echo "$1|$2|$3|$(id -u)" >> /site/post.out\necho "999 must not reach the client"\n',
    "bin/env.sh": 'echo "count $#"\nfor a in "$@"; do echo "[$a]"; done\n'
                  'echo "uid $(id -u) gid $(id -g) groups $(id -G)"\nenv\n',
    # which of the descriptors 0..9 can be written to (the shell's
    # complaints about the others come through too); then 7 opened on
    # purpose, which the same probe must see
    "bin/fds.sh": 'probe() { for n in 0 1 2 3 4 5 6 7 8 9; do\n'
                  '  if eval "echo -n >&$n"; then printf "%s " $n; fi; done; echo; }\n'
                  'echo "open $(probe)"\nexec 7>&1\necho "control $(probe)"\n',
    "bin/fail.sh": "echo one line\nexit 4\n",
    "bin/silent.sh": "exit 4\n",
    "bin/plain.sh": 'i=1\nwhile [ $i -le 105 ]; do echo "line $i"; i=$((i + 1)); done\n',
    "bin/runaway.sh": "while true; do echo more; done\n",
    # what a site's own account script does: changes the user's file
    "bin/grant.sh": 'printf "USER test account\\nFLAGS 1\\nGROUP testers 0\\nIP *@127.0.0.1\\n" '
                    '> /ftp-data/users/tester\necho granted\n',
}


class ScriptSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site(CONF)
        cls.uid = cls.site.add_user("tester", "secret", lines="CREDITS 100000\n")
        cls.site.add_user("rootish", "secret", uid=0)
        for rel, body in SCRIPTS.items():
            cls.site.add_script(rel, body)
        cls.site.add_script("bin/noexec.sh", "echo never\n", mode=0o644)
        cls.site.set_conf(CONF + "site_cmd NOEXEC EXEC /bin/noexec.sh\ncustom-noexec *\n")
        cls.site.write("ftp-data/text/rules.txt", "Rule one.\nRule two.\n")
        os.chown(os.path.join(cls.site.root, "site"), cls.uid, -1)
        os.makedirs(os.path.join(cls.site.root, "site/mp3"), exist_ok=True)
        song = cls.site.write("site/mp3/song.mp3", os.urandom(256 * 1024))
        os.chown(song, cls.uid, -1)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        # each test starts from the account as the fixture wrote it
        self.site.write("ftp-data/users/tester",
                        "USER test account\nFLAGS \nGROUP testers 0\nIP *@127.0.0.1\nCREDITS 100000\n")
        os.chown(os.path.join(self.site.data, "users", "tester"), self.uid, -1)
        self.post_out = os.path.join(self.site.root, "site/post.out")
        if os.path.exists(self.post_out):
            os.unlink(self.post_out)

    def end(self, f):
        # the site admits one session at a time: the next test's session
        # is refused while this one is still on its way out
        f.close()
        wait_exit(f.proc)

    def login(self):
        f = self.site.ftp()
        self.addCleanup(self.end, f)
        f.login("tester", "secret")
        return f

    def refused(self, f, line):
        """The reply lines of a command that must be refused."""
        with self.assertRaises(ftplib.Error) as cm:
            f.sendcmd(line)
        return str(cm.exception).split("\n")

    def post_lines(self):
        if not os.path.exists(self.post_out):
            return []
        with open(self.post_out) as fh:
            return fh.read().splitlines()

    def site_lines(self, f, command):
        """SITE command's reply: (continuation texts, final line)."""
        lines = f.sendcmd("SITE " + command).split("\n")
        return [l[5:] for l in lines[:-1]], lines[-1]

    # ---- pre- and post-command scripts ---------------------------------

    def test_pre_scripts(self):
        f = self.login()
        # a refusing script: its lines are the reply, the last one final;
        # run with the line, the user and the group
        self.assertEqual(self.refused(f, "SYST"),
                         ["550- -seen SYST|tester|testers", "550  refused by the script"])
        # a refusing script without output
        self.assertEqual(self.refused(f, "MODE S"), ["500 Command refused by the site."])
        # killed by a signal: refuses with the line it got out
        self.assertEqual(self.refused(f, "STRU F"), ["550 -dying"])
        # a passing script: its line goes out, then the command's own reply
        lines = f.sendcmd("NOOP").split("\n")
        self.assertEqual(lines[0], "200- -noted NOOP")
        self.assertRegex(lines[-1], r"^200 ")
        self.assertEqual(len(lines), 2)

    def test_pre_script_not_before_login(self):
        f = self.site.ftp()
        self.addCleanup(self.end, f)
        f.login("tester", "secret")          # USER has a refusing script
        self.assertEqual(self.refused(f, "USER other"),
                         ["550- -seen USER other|tester|testers", "550  refused by the script"])

    def test_command_line_is_one_literal_argument(self):
        f = self.login()
        name = "a  b ;$(id) `id` c"
        self.assertEqual(self.refused(f, "SIZE " + name),
                         ["550- -count 3", "550- -[SIZE %s]" % name, "550- -[tester]", "550- -[testers]",
                          "550  done"])

    def test_post_scripts(self):
        f = self.login()
        f.sendcmd("PWD")
        f.cwd("mp3")
        self.refused(f, "CWD /no/such/dir")       # failed: no post script
        self.refused(f, "SYST")                   # refused by its pre script: none either
        # the next command's reply is the command's own: post output never shows
        self.assertRegex(f.sendcmd("TYPE I"), r"^200 ")
        self.assertEqual(self.post_lines(),
                         ["PWD|tester|testers|%d" % self.uid, "CWD mp3|tester|testers|%d" % self.uid])

    # ---- custom SITE commands ------------------------------------------

    def env_of(self, f, args=""):
        texts, final = self.site_lines(f, "ENV" + args)
        self.assertEqual(final, "200 Command successful.")
        env = dict(t.split("=", 1) for t in texts if re.match(r"^[A-Z_][A-Z0-9_]*=", t))
        return texts, env

    def test_site_exec_environment(self):
        f = self.login()
        texts, env = self.env_of(f)
        self.assertEqual((env["USER"], env["GROUP"], env["HOME"], env["SECTION"]),
                         ("tester", "testers", "/site", "DEFAULT"))
        self.assertNotIn("SPEED", env)
        f.cwd("mp3")
        buf = io.BytesIO()
        f.retrbinary("RETR song.mp3", buf.write)
        self.assertEqual(len(buf.getvalue()), 256 * 1024)
        texts, env = self.env_of(f)
        self.assertEqual(env["SECTION"], "MP3")
        self.assertRegex(env.get("SPEED", ""), r"^[1-9][0-9]*$")

    def test_site_exec_arguments_and_identity(self):
        f = self.login()
        texts, _ = self.env_of(f, "  a   b ;$(id) `id`  c ")
        # split at blanks, never through a shell
        self.assertEqual(texts[:7], ["count 6", "[fixed-arg]", "[a]", "[b]", "[;$(id)]", "[`id`]", "[c]"])
        self.assertEqual(texts[7], "uid %d gid 300 groups 300" % self.uid)

    def test_never_as_root(self):
        # an account whose user id is 0 gets no script run at all: the
        # runner refuses before the program starts, so nothing is printed
        f = self.site.ftp()
        self.addCleanup(self.end, f)
        f.login("rootish", "secret")
        self.assertEqual(self.refused(f, "SITE ENV"), ["530 Site command failed."])
        self.assertEqual(self.refused(f, "SYST"), ["500 Command refused by the site."])

    def test_site_exec_descriptors(self):
        f = self.login()
        f.sendcmd("PASV")                        # the session now holds a listening socket
        texts, final = self.site_lines(f, "FDS")
        self.assertEqual(final, "200 Command successful.")
        self.assertEqual([t for t in texts if t.startswith(("open", "control"))], ["open 1 2 ", "control 1 2 7 "])

    def test_site_exec_results(self):
        f = self.login()
        cases = (
            # command, continuation texts, final line
            ("FAIL", ["one line"], "200 Site command failed."),
            ("SILENT", [], "530 Site command failed."),
            ("KILLED", ["550-dying"], "200 Site command failed."),
            ("GONE", [], "530 Site command failed."),       # no such script
            ("NOEXEC", [], "530 Site command failed."),     # not executable
            # max_sitecmd_lines 100; a script that never ends is stopped there too
            ("PLAIN", ["line %d" % i for i in range(1, 101)] + ["*** Truncated ***"], "200 Command successful."),
            ("RUNAWAY", ["more"] * 100 + ["*** Truncated ***"], "200 Command successful."),
        )
        for command, texts, final in cases:
            with self.subTest(command=command):
                try:
                    lines = f.sendcmd("SITE " + command).split("\n")
                except ftplib.Error as e:
                    lines = str(e).split("\n")
                self.assertEqual(([l[5:] for l in lines[:-1]], lines[-1]), (texts, final))
        self.assertEqual(f.sendcmd("NOOP").split("\n")[-1][:4], "200 ")

    def test_site_text_and_rights(self):
        f = self.login()
        # the text file's lines come from the text display; the reply closes with record 7
        self.assertEqual(f.sendcmd("SITE RULES").split("\n")[-1], "200 Command successful.")
        self.assertEqual(f.sendcmd("SITE VIP"), "200 Permission denied.")   # custom-vip needs flag 1

    def test_user_file_read_again_after_site_exec(self):
        f = self.login()
        self.assertEqual(f.sendcmd("SITE VIP"), "200 Permission denied.")
        texts, final = self.site_lines(f, "GRANT")
        self.assertEqual((texts, final), (["granted"], "200 Command successful."))
        self.assertEqual(f.sendcmd("SITE VIP").split("\n")[-1], "200 Command successful.")


if __name__ == "__main__":
    unittest.main()
