"""The super-server files of contrib/: the systemd socket and service pair
passes systemd's own check and, run by systemd-socket-activate as its units
say, serves a session per connection; the inetd and xinetd entries start the
server with the same arguments, which serve a session."""

import ftplib
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import unittest

import kvharness

CONTRIB = os.path.join(kvharness.SOURCE, "contrib")


def unit_settings(path):
    """key -> [values] of a systemd unit file, all sections together."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;[":
                continue
            key, _, value = line.partition("=")
            values.setdefault(key.strip(), []).append(value.strip())
    return values


def site_args(args, conf):
    """The server arguments with the configuration swapped for the test site's."""
    args = list(args)
    at = args.index("-r")
    args[at + 1] = conf
    return args


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class SuperServerFiles(unittest.TestCase):
    def setUp(self):
        self.socket_unit = os.path.join(CONTRIB, "systemd", "korvud.socket")
        self.service_unit = os.path.join(CONTRIB, "systemd", "korvud@.service")
        self.sock = unit_settings(self.socket_unit)
        self.service = unit_settings(self.service_unit)
        self.exec_start = shlex.split(self.service["ExecStart"][0])

    def site(self):
        site = kvharness.Site("max_users 5\ndownload /site/* *\n")
        self.addCleanup(site.close)
        site.add_user("alice")
        site.add_user("bob")
        site.write("site/hello.txt", "hello\n")
        return site

    def login(self, port, user):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=20)
        self.addCleanup(ftp.close)
        ftp.login(user, "secret")
        return ftp

    def test_units_fit_a_session_per_connection(self):
        self.assertEqual(self.sock["Accept"], ["yes"])
        self.assertEqual(self.service["StandardInput"], ["socket"])
        self.assertEqual(self.service["StandardOutput"], ["socket"])
        self.assertEqual(self.exec_start[0], "/usr/sbin/korvud")

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_accepts_the_units(self):
        # verify needs the program of ExecStart: the built one stands in
        tmp = tempfile.mkdtemp(prefix="kv-units-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        shutil.copy(self.socket_unit, tmp)
        with open(self.service_unit) as f:
            text = f.read().replace("/usr/sbin/korvud", os.path.abspath(kvharness.KORVUD))
        with open(os.path.join(tmp, "korvud@.service"), "w") as f:
            f.write(text)
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", os.path.join(tmp, "korvud.socket")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr.strip()), (0, ""), r.stdout)

    @unittest.skipUnless(shutil.which("systemd-socket-activate"), "systemd-socket-activate is not installed")
    def test_socket_activation_serves_each_connection(self):
        site = self.site()
        port = free_port()
        args = site_args(self.exec_start[1:], site.conf_path)
        # what the units ask for: Accept=yes is --accept, the socket as standard
        # input and output is --inetd
        cmd = ["systemd-socket-activate", "--listen", "127.0.0.1:%d" % port, "--accept", "--inetd",
               os.path.abspath(kvharness.KORVUD)] + args
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.terminate)
        line = proc.stderr.readline()
        self.assertIn("Listening on 127.0.0.1:%d" % port, line)
        # two sessions at once: a process each
        first, second = self.login(port, "alice"), self.login(port, "bob")
        pids = {s["procid"] for s in kvharness.online_slots(site.ipc_key) if s["procid"]}
        self.assertEqual(len(pids), 2, pids)
        lines = []
        second.retrlines("RETR hello.txt", lines.append)
        self.assertEqual(lines, ["hello"])
        # the first session lives on beside the second
        self.assertTrue(first.voidcmd("NOOP").startswith("200"))

    def inetd_entry(self):
        with open(os.path.join(CONTRIB, "inetd", "inetd.conf")) as f:
            lines = [l.split() for l in f if l.strip() and not l.startswith("#")]
        self.assertEqual(len(lines), 1, lines)
        service, socket_type, proto, wait, user, program = lines[0][:6]
        self.assertEqual((socket_type, proto, wait, user), ("stream", "tcp", "nowait", "root"))
        return program, lines[0][6:]

    def xinetd_entry(self):
        with open(os.path.join(CONTRIB, "xinetd", "korvud")) as f:
            text = f.read()
        fields = dict(re.findall(r"(?m)^\s*(\w+)\s*=\s*(.*?)\s*$", text))
        self.assertEqual((fields["socket_type"], fields["wait"], fields["user"], fields["disable"]),
                         ("stream", "no", "root", "no"))
        return fields["server"], shlex.split(fields["server_args"])

    def test_inetd_and_xinetd_start_the_same_server(self):
        program, argv = self.inetd_entry()
        self.assertEqual(argv[0], "korvud")     # inetd passes argv[0] itself
        server, server_args = self.xinetd_entry()
        self.assertEqual((program, argv[1:]), (self.exec_start[0], self.exec_start[1:]))
        self.assertEqual((server, server_args), (self.exec_start[0], self.exec_start[1:]))

        # those arguments serve a session, started as inetd does
        site = self.site()
        sock, proc = kvharness.launch(site_args(argv[1:], site.conf_path))
        site.procs.append(proc)
        ftp = ftplib.FTP()
        ftp.sock = sock
        ftp.file = sock.makefile("r", encoding="latin-1")
        ftp.af = sock.family
        ftp.welcome = ftp.getresp()
        self.addCleanup(ftp.close)
        ftp.login("alice", "secret")
        self.assertEqual(ftp.nlst(), ["hello.txt"])


if __name__ == "__main__":
    unittest.main()
