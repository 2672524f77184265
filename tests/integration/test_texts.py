"""Site text files reach the client: the banner before the greeting, the
welcome text after the login and the goodbye text of QUIT, each with its
cookies, conditions and line commands expanded."""

import os
import unittest

from kvharness import Site, wait_exit


def body(reply, code):
    """The texts of the continuation lines of one multi-line reply."""
    prefix = "%d- " % code
    return [l[len(prefix):] for l in reply.split("\n") if l.startswith(prefix)]


class Texts(unittest.TestCase):
    def setUp(self):
        self.site = Site("sitename_long TestSite\n"
                         "banner /ftp-data/text/banner.txt\n"
                         "welcome_msg /ftp-data/text/welcome.txt *\n"
                         "goodbye_msg /ftp-data/text/goodbye.txt *\n")
        self.site.add_user("tester", "secret", flags="3", group="testers")
        self.site.add_user("boss", "secret", flags="1", group="testers")

    def tearDown(self):
        self.site.close()

    def test_banner_welcome_and_goodbye(self):
        s = self.site
        s.write("ftp-data/text/banner.txt", "Welcome to %[%s]S\n100%% private\n")
        s.write("ftp-data/text/welcome.txt",
                "Hello %[%s]Iu of %[%s]Iy\n%?1:You run this site:You are a user:?\n"
                "%=1/ftp-data/text/ops.txt\n%!/ftp-data/text/rules.txt\n")
        s.write("ftp-data/text/ops.txt", "Operator notes\n")
        s.write("ftp-data/text/rules.txt", "Rule one: %[%s]s\n")
        s.write("ftp-data/text/goodbye.txt", "Bye %[%s]Iu\n")

        for name, role, ops in (("tester", "You are a user", []), ("boss", "You run this site", ["Operator notes"])):
            with self.subTest(user=name):
                f = s.ftp()
                self.addCleanup(f.close)
                self.assertEqual(body(f.welcome, 220), ["Welcome to TestSite", "100% private"])
                self.assertTrue(f.welcome.split("\n")[-1].startswith("220 "), f.welcome)
                resp = f.login(name, "secret")
                self.assertEqual(body(resp, 230), ["Hello %s of testers" % name, role] + ops + ["Rule one: SITE"])
                resp = f.sendcmd("QUIT")
                self.assertEqual(body(resp, 221), ["Bye " + name])
                self.assertTrue(resp.endswith("221 "), resp)
                self.assertEqual(wait_exit(f.proc), 0)

    def test_who_line_of_the_welcome_text(self):
        """A %WHO line of the welcome text lists the sessions online where it
        stands; a session in a hideinwho directory is left out for users
        without the right to see hidden users, and shown to those with it."""
        s = self.site
        s.set_conf("max_users 5\nwelcome_msg /ftp-data/text/welcome.txt *\n"
                   "hideinwho /site/hidden/* *\n-showhiddenusers 1\n")
        s.add_user("plain", "secret", flags="3", group="testers")
        os.makedirs(os.path.join(s.root, "site/hidden"), exist_ok=True)
        s.write("ftp-data/text/welcome.txt", "Online:\n%WHO\nend of %[%s]Iu\n")
        s.write("ftp-data/text/who.body", "* %[%s]Wu\n")
        hidden = s.ftp()
        self.addCleanup(hidden.close)
        hidden.login("tester", "secret")
        hidden.cwd("/hidden")
        plain = s.ftp()
        self.addCleanup(plain.close)
        resp = plain.login("plain", "secret")
        self.assertEqual(body(resp, 230), ["Online:", "* plain", "end of plain"])
        boss = s.ftp()
        self.addCleanup(boss.close)
        resp = boss.login("boss", "secret")
        self.assertEqual(body(resp, 230), ["Online:", "* tester", "* plain", "* boss", "end of boss"])

    def test_directory_message_is_only_text(self):
        """A message file inside the served tree is shown, but its line
        commands neither show the site's other files nor run programs."""
        s = self.site
        s.set_conf("msgpath /site/* /site/up/.message *\n")
        os.makedirs(os.path.join(s.root, "site/up"), exist_ok=True)
        s.write("ftp-data/text/secret.txt", "secret text\n")
        s.add_script("bin/mark.sh", "echo ran > /site/marker\necho ran\n")
        os.chmod(os.path.join(s.root, "site"), 0o777)
        s.write("site/up/.message", "In %[%s]d\n%!/ftp-data/text/secret.txt\n%EXEC /bin/mark.sh\n")
        f = s.ftp()
        self.addCleanup(f.close)
        f.login("tester", "secret")
        resp = f.sendcmd("CWD /up")
        self.assertEqual(body(resp, 250), ["In up", "/ftp-data/text/secret.txt", "XEC /bin/mark.sh"])
        self.assertFalse(os.path.exists(os.path.join(s.root, "site/marker")))

    def test_exec_lines_of_site_texts(self):
        """A program named on a %EXEC line of a site text runs as the logged-in
        account, with its arguments split at blanks and no shell between, and
        its output lines are lines of the reply. Before the login there is no
        account to run it as, so the banner's program does not run."""
        s = self.site
        uid = s.add_user("runner", "secret", group="testers", uid=4711)
        s.add_script("bin/hello.sh", 'echo "count $# [$1] [$2]"\necho "uid $(id -u)"\necho "to stderr" >&2\n'
                                     'echo ran >> /site/ran\nexit 3\n')
        os.chmod(os.path.join(s.root, "site"), 0o777)
        s.write("ftp-data/text/banner.txt", "Hi\n%EXEC /bin/hello.sh banner\n")
        s.write("ftp-data/text/welcome.txt", "Hello\n%EXEC   /bin/hello.sh  a;b   $(id)\nBye\n")
        f = s.ftp()
        self.addCleanup(f.close)
        self.assertEqual(body(f.welcome, 220), ["Hi"])
        resp = f.login("runner", "secret")
        self.assertEqual(body(resp, 230), ["Hello", "count 2 [a;b] [$(id)]", "uid %d" % uid, "to stderr", "Bye"])
        self.assertTrue(resp.split("\n")[-1].startswith("230 "), resp)
        with open(os.path.join(s.root, "site/ran")) as fh:
            self.assertEqual(fh.read(), "ran\n")


if __name__ == "__main__":
    unittest.main()
