"""Installation and the Debian package: cmake --install lays out the programs,
the default site data and the manual pages so that the installed kvsite init
makes a site; the package built by cpack, unpacked into a temporary root
(never installed on this machine), makes a site that serves a session."""

import ftplib
import gzip
import io
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

import kvharness

MAN_PAGES = ("man5/korvud.conf.5.gz", "man8/korvud.8.gz", "man8/kvsite.8.gz")


def run(cmd, **kw):
    env = dict(os.environ)
    env.pop("KVSITE_DATA", None)
    env.pop("KORVUD_CONF", None)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env, **kw)


def serve_one(korvud, conf):
    """korvud started on one accepted connection, as inetd does; returns an
    ftplib client with the greeting read, and the process."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    holder = {}

    def accept():
        conn, _ = lsock.accept()
        holder["proc"] = subprocess.Popen([korvud, "-r", conf], stdin=conn.fileno(), stdout=conn.fileno(),
                                          stderr=subprocess.DEVNULL, close_fds=True)
        conn.close()

    t = threading.Thread(target=accept)
    t.start()
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", lsock.getsockname()[1], timeout=20)
    t.join()
    lsock.close()
    return ftp, holder["proc"]


class Packaging(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-pkg-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def remove_ipc(self, conf):
        with open(conf) as f:
            text = f.read()
        for kw in ("ipc_key", "ipc_key_dirlog"):
            key = re.search(r"(?m)^%s\s+(\S+)" % kw, text).group(1)
            for flag in ("-M", "-S"):
                subprocess.run(["ipcrm", flag, key], capture_output=True)

    def make_site(self, kvsite, name):
        """kvsite init without --site-data, then a clean check."""
        root = os.path.join(self.tmp, name)
        r = run([kvsite, "init", root])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        conf = os.path.join(root, "etc", "korvud.conf")
        self.addCleanup(self.remove_ipc, conf)
        r = run([kvsite, "check", conf])
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "%s: ok" % conf), r.stdout)
        return root, conf

    def check_man_pages(self, mandir):
        for page in MAN_PAGES:
            with gzip.open(os.path.join(mandir, page), "rt") as f:
                text = f.read()
            self.assertTrue(text.startswith(".TH "), page)
            self.assertNotIn("@KV_", text, page)            # every placeholder filled
        with gzip.open(os.path.join(mandir, "man5/korvud.conf.5.gz"), "rt") as f:
            conf_page = f.read()
        # the keyword list comes from the program's own table
        keywords = run([kvharness.KVSITE, "keywords"]).stdout.split("\n")
        for line in keywords[:5] + keywords[-5:]:
            if line.strip():
                self.assertIn(".B %s\n" % line.split()[0].replace("-", "\\-"), conf_page)

    def test_install_tree_makes_a_site(self):
        prefix = os.path.join(self.tmp, "inst")
        r = run(["cmake", "--install", kvharness.BUILD, "--prefix", prefix])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for rel in ("sbin/korvud", "sbin/kvsite", "bin/kvstrings"):
            self.assertTrue(os.access(os.path.join(prefix, rel), os.X_OK), rel)
        for rel in ("share/korvud/site/korvud.conf", "share/korvud/site/strings/english.txt",
                    "share/doc/korvud/examples/systemd/korvud.socket",
                    "share/doc/korvud/examples/systemd/korvud@.service",
                    "share/doc/korvud/examples/xinetd/korvud", "share/doc/korvud/examples/inetd/inetd.conf"):
            self.assertTrue(os.path.isfile(os.path.join(prefix, rel)), rel)
        self.check_man_pages(os.path.join(prefix, "share/man"))
        root, conf = self.make_site(os.path.join(prefix, "sbin/kvsite"), "site")
        with open(os.path.join(root, "etc/inetd.conf.sample")) as f:
            self.assertIn("\t%s\tkorvud -l -r %s" % (os.path.join(prefix, "sbin/korvud"), conf), f.read())

    def test_kvsite_finds_its_site_data_only_where_it_belongs(self):
        # from the build folder: the source tree's site/
        self.make_site(kvharness.KVSITE, "from-build")
        # a copy elsewhere has none beside it
        lone = os.path.join(self.tmp, "bin")
        os.makedirs(lone)
        shutil.copy(kvharness.KVSITE, lone)
        r = run([os.path.join(lone, "kvsite"), "init", os.path.join(self.tmp, "nowhere")])
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("no default site data found", r.stderr)

    @unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb"), "cpack or dpkg-deb missing")
    def test_debian_package_makes_a_working_site(self):
        out = os.path.join(self.tmp, "pkg")
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(kvharness.BUILD, "CPackConfig.cmake"), "-B", out])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (deb,) = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]

        fields = run(["dpkg-deb", "-f", deb, "Package", "Section", "Depends"]).stdout
        self.assertIn("Package: korvud", fields)
        self.assertRegex(fields, r"Depends: .*libssl3")
        files = run(["dpkg-deb", "-c", deb]).stdout
        for rel in ("./usr/sbin/korvud", "./usr/sbin/kvsite", "./usr/bin/kvstrings",
                    "./usr/share/korvud/site/korvud.conf") + tuple("./usr/share/man/" + p for p in MAN_PAGES):
            self.assertIn(rel, files)

        # unpacked into a temporary root: the machine's own /usr stays untouched
        unpacked = os.path.join(self.tmp, "root")
        r = run(["dpkg-deb", "-x", deb, unpacked])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_man_pages(os.path.join(unpacked, "usr/share/man"))
        kvsite = os.path.join(unpacked, "usr/sbin/kvsite")
        root, conf = self.make_site(kvsite, "site")
        r = run([kvsite, "-r", conf, "adduser", "alice", "Secret99x", "-m", "*@127.0.0.1"])
        self.assertEqual(r.returncode, 0, r.stderr)

        ftp, proc = serve_one(os.path.join(unpacked, "usr/sbin/korvud"), conf)
        self.addCleanup(proc.wait, 20)
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.welcome.startswith("220"), ftp.welcome)
        ftp.login("alice", "Secret99x")
        ftp.storbinary("STOR hello.txt", io.BytesIO(b"hello from the package\n"))
        got = io.BytesIO()
        ftp.retrbinary("RETR hello.txt", got.write)
        self.assertEqual(got.getvalue(), b"hello from the package\n")
        with open(os.path.join(root, "site", "hello.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello from the package\n")
        ftp.quit()


if __name__ == "__main__":
    unittest.main()
