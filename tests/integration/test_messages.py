"""Site messages through a real client: SITE MSG to one account, to a
group, to everybody and to a list; reading, keeping and removing them; many
senders at once; and the server's own messages of GIVE."""

import fcntl
import os
import re
import stat
import threading
import unittest

from kvharness import Site, wait_for

RULE = "-" * 74


def response(f, cmd):
    f.putcmd(cmd)
    return f.getmultiline()


def parse_messages(text):
    """(sender, [text lines]) per header of a message file, read the way a
    message file is laid out: optional blank line, header, rule, text lines."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^!HFrom: !C(\S+) !H\(!C(.{24})!H\)!0$", lines[i])
        if m:
            assert lines[i + 1] == RULE, lines[i + 1]
            body = []
            j = i + 2
            while j < len(lines) and lines[j].startswith("!H") and not lines[j].startswith("!HFrom: "):
                assert lines[j].endswith("!0"), lines[j]
                body.append(lines[j][2:-2])
                j += 1
            out.append((m.group(1), body))
            i = j
        else:
            assert lines[i] == "", "stray line %r" % lines[i]
            i += 1
    return out


class MessageCase(unittest.TestCase):
    def setUp(self):
        self.site = Site("max_users 40\n-msg *\n-msg* -alice\n-msg= -alice\n-msg{ -alice\n-give *\n")
        self.addCleanup(self.site.close)
        s = self.site
        s.add_user("alice", flags="1", lines="LOGINS 0 0\n")
        s.add_user("bob", group="crew", gid=400, lines="LOGINS 0 0\n")
        s.add_user("carol", group="crew", gid=400, lines="LOGINS 0 0\n")
        s.add_user("dave", lines="LOGINS 0 0\n")
        s.write("ftp-data/users/default.user", "USER template\n")
        s.write("ftp-data/users/carol.lock", "1\n")

    def login(self, user):
        f = self.site.ftp()
        f.login(user, "secret")
        self.addCleanup(f.close)
        return f

    def msgfile(self, name, suffix=""):
        path = os.path.join(self.site.data, "msgs", name + suffix)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()


class Sending(MessageCase):
    def test_recipients_by_form(self):
        cases = [
            # command, who gets it, the text they get, reply text expected
            ("SITE MSG bob hello bob", {"bob"}, "hello bob", "200 Message sent to bob."),
            ("SITE MSG =crew to the crew", {"bob", "carol"}, "to the crew", "200 Command successful."),
            ("SITE MSG * to everyone", {"alice", "bob", "carol", "dave", "anyclient"}, "to everyone",
             "200 Command successful."),
            ("SITE MSG {dave, carol} to two", {"carol", "dave"}, "to two", "200 Command successful."),
        ]
        for cmd, who, text, last in cases:
            with self.subTest(cmd=cmd):
                for n in os.listdir(os.path.join(self.site.data, "msgs")):
                    os.unlink(os.path.join(self.site.data, "msgs", n))
                f = self.login("alice")
                got = response(f, cmd)
                self.assertTrue(got.endswith(last), got)
                for n in ("alice", "bob", "carol", "dave", "anyclient"):
                    content = self.msgfile(n)
                    if n in who:
                        self.assertEqual(parse_messages(content), [("alice", [text])], n)
                        mode = stat.S_IMODE(os.stat(os.path.join(self.site.data, "msgs", n)).st_mode)
                        self.assertEqual(mode, 0o644, n)
                    else:
                        self.assertIsNone(content, n)
                # templates and lock files are passed over
                self.assertEqual(sorted(os.listdir(os.path.join(self.site.data, "msgs"))), sorted(who))
                f.close()

    def test_refusals(self):
        f = self.login("bob")
        cases = [
            ("SITE MSG nobody hi", "200 No such user."),
            ("SITE MSG ../users/alice hi", "200 Names may not contain / or :."),
            ("SITE MSG alice", "200 Please give a message."),
            ("SITE MSG * to all", "200 Permission denied."),
            ("SITE MSG =crew to crew", "200 Permission denied."),
            ("SITE MSG {alice} to list", "200 Permission denied."),
        ]
        for cmd, last in cases:
            with self.subTest(cmd=cmd):
                got = response(f, cmd)
                self.assertTrue(got.endswith(last), got)
        self.assertEqual(os.listdir(os.path.join(self.site.data, "msgs")), [])

    def test_second_message_continues_the_first(self):
        f = self.login("bob")
        self.assertTrue(response(f, "SITE MSG alice one").endswith("Message sent to alice."))
        self.assertTrue(response(f, "SITE MSG alice two").endswith("Message added to your last one to alice."))
        self.assertTrue(response(f, "SITE MSG carol other").endswith("Message sent to carol."))
        self.assertEqual(parse_messages(self.msgfile("alice")), [("bob", ["one", "two"])])

    def test_sender_waiting_on_the_lock_follows_a_read(self):
        # An outside reader holds the lock while it moves alice's messages
        # away; bob's message, waiting for the lock on the moved file, must
        # land in the new message file and not among the read ones.
        f = self.login("alice")
        response(f, "SITE MSG alice old news")
        path = os.path.join(self.site.data, "msgs", "alice")
        sender = self.login("bob")
        with open(path, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            sender.putcmd("SITE MSG alice fresh news")

            def waiting():
                fds = os.path.join("/proc", str(sender.proc.pid), "fd")
                return any(os.readlink(os.path.join(fds, n)).endswith("/msgs/alice") for n in os.listdir(fds))

            self.assertTrue(wait_for(waiting, bool))
            os.rename(path, path + ".purge")
        self.assertTrue(sender.getmultiline().endswith("200 Message sent to alice."))
        self.assertEqual([b for _, b in parse_messages(self.msgfile("alice"))], [["fresh news"]])
        self.assertEqual([b for _, b in parse_messages(self.msgfile("alice", ".purge"))], [["old news"]])

    def test_twenty_parallel_senders(self):
        sessions = [self.login(n) for n in ("bob", "carol", "dave", "alice") for _ in range(5)]
        barrier = threading.Barrier(len(sessions))
        replies = [None] * len(sessions)

        def send(i, f):
            barrier.wait()
            replies[i] = response(f, "SITE MSG bob message number %02d from %s" % (i, "x" * 40))

        threads = [threading.Thread(target=send, args=(i, f)) for i, f in enumerate(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in replies:
            self.assertRegex(r, r"^200 Message sent to bob\.$")
        got = parse_messages(self.msgfile("bob"))
        self.assertEqual(len(got), 20)
        bodies = sorted(b[0] for _, b in got)
        self.assertEqual(bodies, ["message number %02d from %s" % (i, "x" * 40) for i in range(20)])


class Reading(MessageCase):
    def test_read_save_and_delete(self):
        sender = self.login("bob")
        response(sender, "SITE MSG alice first note")
        f = self.login("alice")
        self.assertTrue(response(f, "SITE MSG save").endswith("200 No read messages to save."))
        self.assertTrue(response(self.login("dave"), "SITE MSG").endswith("200 You have no messages."))
        got = response(f, "SITE MSG")
        self.assertRegex(got, r"\n200- From: bob \(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\)\n200- -{74}\n200- first note\n")
        self.assertTrue(got.endswith("200 Messages marked as read. SITE MSG save keeps them."), got)
        self.assertIsNone(self.msgfile("alice"))
        self.assertIn("first note", self.msgfile("alice", ".purge"))
        # a message arriving after the read is kept when the read ones are saved
        response(sender, "SITE MSG alice second note")
        self.assertTrue(response(f, "SITE MSG save").endswith("200 Messages saved."))
        self.assertIsNone(self.msgfile("alice", ".purge"))
        self.assertEqual(sorted(b[0] for _, b in parse_messages(self.msgfile("alice"))),
                         ["first note", "second note"])
        # read again, then remove the read ones
        response(f, "SITE MSG")
        self.assertTrue(response(f, "SITE MSG del").endswith("200 Command successful."))
        self.assertIsNone(self.msgfile("alice", ".purge"))
        self.assertIsNone(self.msgfile("alice"))
        self.assertTrue(response(f, "SITE MSG").endswith("200 You have no messages."))

    def test_a_second_read_keeps_the_first_reads(self):
        sender = self.login("bob")
        f = self.login("alice")
        response(sender, "SITE MSG alice early")
        response(f, "SITE MSG")
        response(sender, "SITE MSG carol break the run")
        response(sender, "SITE MSG alice late")
        response(f, "SITE MSG")
        response(f, "SITE MSG save")
        self.assertEqual(sorted(b[0] for _, b in parse_messages(self.msgfile("alice"))), ["early", "late"])

    def test_give_sends_the_servers_message(self):
        self.site.write("ftp-data/users/alice", self.site.userfile("alice") + "CREDITS 5000\n")
        f = self.login("alice")
        self.assertTrue(response(f, "SITE GIVE bob 10 for the beer").endswith("200 Gave 10K of credits to bob."))
        self.assertEqual(parse_messages(self.msgfile("bob")),
                         [("Korvud", ["alice gave you 10K of credits saying: for the beer."])])


if __name__ == "__main__":
    unittest.main()
