"""Directory listings read by the parsers of real clients: libcurl's FTP
wildcard lister (the parser behind CURLOPT_WILDCARDMATCH) and lftp's cls,
which shows the fields it took from each LIST line (MLSD turned off: lftp
would list with it where the site offers it)."""

import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import time
import unittest

from kvbrowse import DAY, Listener, browse_site


def load_libcurl():
    for name in ("libcurl.so.4", ctypes.util.find_library("curl")):
        if not name:
            continue
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    return None


LIBCURL = load_libcurl()

# libcurl's option numbers and its file information record
CURLOPT_URL, CURLOPT_WRITEFUNCTION, CURLOPT_FTP_USE_EPSV = 10002, 20011, 85
CURLOPT_WILDCARDMATCH, CURLOPT_CHUNK_BGN_FUNCTION = 197, 20198
CHUNK_SKIP = 2
FILETYPE_FILE, FILETYPE_DIRECTORY, FILETYPE_SYMLINK = 0, 1, 2


class CurlStrings(ctypes.Structure):
    _fields_ = [("time", ctypes.c_char_p), ("perm", ctypes.c_char_p), ("user", ctypes.c_char_p),
                ("group", ctypes.c_char_p), ("target", ctypes.c_char_p)]


class CurlFileInfo(ctypes.Structure):
    _fields_ = [("filename", ctypes.c_char_p), ("filetype", ctypes.c_int), ("time", ctypes.c_long),
                ("perm", ctypes.c_uint), ("uid", ctypes.c_int), ("gid", ctypes.c_int), ("size", ctypes.c_longlong),
                ("hardlinks", ctypes.c_long), ("strings", CurlStrings), ("flags", ctypes.c_uint)]


CHUNK_BGN = ctypes.CFUNCTYPE(ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)
WRITE = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p)


def curl_wildcard_entries(url):
    """Every entry libcurl's parser took from the listing of url (a
    directory ending in "/*"); no file is downloaded."""
    lib = LIBCURL
    lib.curl_easy_init.restype = ctypes.c_void_p
    lib.curl_easy_setopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    lib.curl_easy_perform.argtypes = [ctypes.c_void_p]
    lib.curl_easy_cleanup.argtypes = [ctypes.c_void_p]
    found = {}

    def begin(info, _data, _remains):
        fi = ctypes.cast(info, ctypes.POINTER(CurlFileInfo)).contents
        s = fi.strings
        found[fi.filename.decode()] = {
            "type": fi.filetype, "perm": fi.perm, "size": fi.size, "links": fi.hardlinks,
            "user": (s.user or b"").decode(), "group": (s.group or b"").decode(),
            "target": (s.target or b"").decode() if fi.filetype == FILETYPE_SYMLINK else None}
        return CHUNK_SKIP

    begin_cb = CHUNK_BGN(begin)
    write_cb = WRITE(lambda _p, size, n, _d: size * n)
    h = lib.curl_easy_init()
    try:
        for opt, value in ((CURLOPT_URL, ctypes.c_char_p(url.encode())), (CURLOPT_WILDCARDMATCH, ctypes.c_void_p(1)),
                           (CURLOPT_CHUNK_BGN_FUNCTION, ctypes.cast(begin_cb, ctypes.c_void_p)),
                           (CURLOPT_WRITEFUNCTION, ctypes.cast(write_cb, ctypes.c_void_p)),
                           (CURLOPT_FTP_USE_EPSV, ctypes.c_void_p(0))):
            assert lib.curl_easy_setopt(h, opt, value) == 0, opt
        code = lib.curl_easy_perform(h)
    finally:
        lib.curl_easy_cleanup(h)
    return code, found


class ClientParsers(unittest.TestCase):
    def setUp(self):
        self.site = browse_site()
        self.addCleanup(self.site.close)
        self.site.write("site/incoming/with space.zip", "abc")
        os.chown(os.path.join(self.site.home, "incoming/with space.zip"), 2001, 400)
        self.listener = Listener(self.site)
        self.addCleanup(self.listener.close)

    @unittest.skipUnless(LIBCURL, "libcurl not found")
    def test_curl_wildcard_parser(self):
        code, found = curl_wildcard_entries("ftp://alice:secret@127.0.0.1:%d/incoming/*" % self.listener.port)
        self.assertEqual(code, 0)
        self.assertEqual(sorted(found), ["Release.One", "a.zip", "b.zip", "c.rar", "cur", "notes.nfo",
                                         "with space.zip"])
        a = found["a.zip"]
        self.assertEqual((a["type"], a["perm"], a["size"], a["links"], a["user"], a["group"]),
                         (FILETYPE_FILE, 0o644, 10, 1, "alice", "testers"))
        self.assertEqual((found["with space.zip"]["size"], found["with space.zip"]["user"],
                          found["with space.zip"]["group"]), (3, "bob", "crew"))
        self.assertEqual(found["Release.One"]["type"], FILETYPE_DIRECTORY)
        self.assertEqual((found["cur"]["type"], found["cur"]["target"]), (FILETYPE_SYMLINK, "../archive/0101"))

    @unittest.skipUnless(shutil.which("lftp"), "lftp not installed")
    def test_lftp_cls(self):
        script = ("set ftp:ssl-allow no; set ftp:use-mlsd no; set net:max-retries 1; set net:timeout 10; "
                  "open -u alice,secret -p %d 127.0.0.1; "
                  "cls -1 -s --block-size=1 --filesize --date --time-style=%%Y-%%m-%%d --user --group --perms --links "
                  "-F --sort=name; cls -1 -s --block-size=1 --filesize --user --group --perms --links -F incoming/"
                  % self.listener.port)
        r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {}
        for line in r.stdout.splitlines():
            m = re.match(r"^(\S{10}) (\S+) +(\S+) +(\d*) +(?:(\d{4}-\d\d-\d\d) )?(.+?)(?: -> (.*))?$", line)
            self.assertTrue(m, line)
            perms, user, group, size, date, name, target = m.groups()
            rows[name] = (perms, user, group, size, date, target)
        old = time.strftime("%Y-%m-%d", time.gmtime(os.stat(os.path.join(self.site.home, "old.txt")).st_mtime))
        self.assertEqual(rows["b.txt"][:4], ("-rw-r--r--", "alice", "testers", "100"))
        self.assertEqual(rows["old.txt"][4], old)
        self.assertEqual(rows["bob.dat"][1:4], ("bob", "crew", "4"))
        self.assertEqual(rows["archive/"][0][0], "d")
        self.assertEqual(rows["today@"][5], "/site/archive/0101", r.stdout)
        self.assertEqual(rows["incoming/with space.zip"][:4], ("-rw-r--r--", "bob", "crew", "3"))
        self.assertEqual(rows["incoming/cur@"][5], "../archive/0101")
        self.assertNotIn("private/", rows)
        self.assertTrue(time.time() - os.stat(os.path.join(self.site.home, "old.txt")).st_mtime > 199 * DAY)


    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl_lists_in_both_modes(self):
        url = "ftp://alice:secret@127.0.0.1:%d/incoming/" % self.listener.port
        # passive with PASV (curl reads only the address-free EPSV form), active with EPRT and with PORT
        for mode in ([], ["--disable-epsv"], ["--ftp-port", "127.0.0.1"], ["--ftp-port", "127.0.0.1", "--disable-eprt"]):
            r = subprocess.run(["curl", "-sS"] + mode + [url], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, (mode, r.stderr))
            names = [l.split()[-1] for l in r.stdout.splitlines() if not l.startswith("total")]
            self.assertEqual(names, ["Release.One", "a.zip", "b.zip", "c.rar", "../archive/0101", "notes.nfo", "space.zip"],
                             mode)

    @unittest.skipUnless(shutil.which("lftp"), "lftp not installed")
    def test_lftp_lists_in_both_modes(self):
        for passive in ("on", "off"):
            script = ("set ftp:ssl-allow no; set ftp:use-mlsd no; set net:max-retries 1; set net:timeout 10; set ftp:passive-mode %s; "
                      "open -u alice,secret -p %d 127.0.0.1; cd incoming/Release.One; cd ..; pwd; cls -1"
                      % (passive, self.listener.port))
            r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.splitlines()
            self.assertTrue(out[0].endswith("/incoming"), out)
            self.assertEqual(out[1:], ["Release.One/", "a.zip", "b.zip", "c.rar", "cur@", "notes.nfo", "with space.zip"])


if __name__ == "__main__":
    unittest.main()
