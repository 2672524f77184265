"""The strings file end to end: kvstrings builds and dumps it, and the real
server loads it and sends its records, with operator text never used as a
format for the C library."""

import os
import struct
import subprocess
import tempfile
import unittest

import kvharness
from kvharness import Site, wait_exit


def kvstrings(*args):
    return subprocess.run([kvharness.KVSTRINGS] + list(args), capture_output=True, timeout=30)


def read_records(data):
    """Independent reader of the file layout: 12-byte host-order headers."""
    out, pos = [], 0
    while len(data) - pos >= 12:
        number, length, lines = struct.unpack_from("=iii", data, pos)
        pos += 12
        out.append((number, lines, data[pos:pos + length]))
        pos += length
    return out, pos


class Tool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvstrings-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_build_layout_and_dump_round_trip(self):
        src = self.path("s.txt")
        with open(src, "w") as f:
            f.write("# comment\n\n@12\nYou have %d new messages.\n"
                    "@550\nline one %s\n\\#two\n\\@three %d\n@7\nDone.\n")
        r = kvstrings("build", src, self.path("s.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("s.bin"), "rb") as f:
            data = f.read()
        records, end = read_records(data)
        self.assertEqual(end, len(data))
        self.assertEqual(records, [(12, 1, b"You have %d new messages."),
                                   (550, 3, b"line one %s\n#two\n@three %d"),
                                   (7, 1, b"Done.")])

        r = kvstrings("dump", self.path("s.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("d.txt"), "wb") as f:
            f.write(r.stdout)
        self.assertEqual(kvstrings("build", self.path("d.txt"), self.path("d.bin")).returncode, 0)
        with open(self.path("d.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(kvstrings("dump", self.path("d.bin")).stdout, r.stdout)

    def test_default_catalogue_round_trips(self):
        self.assertEqual(kvstrings("build", kvharness.CATALOGUE, self.path("en.bin")).returncode, 0)
        dumped = kvstrings("dump", self.path("en.bin")).stdout
        with open(self.path("en.txt"), "wb") as f:
            f.write(dumped)
        self.assertEqual(kvstrings("build", self.path("en.txt"), self.path("en2.bin")).returncode, 0)
        with open(self.path("en.bin"), "rb") as a, open(self.path("en2.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_errors_name_the_source_line(self):
        src = self.path("bad.txt")
        with open(src, "w") as f:
            f.write("@1\nfine\n\n@oops\n")
        r = kvstrings("build", src, self.path("bad.bin"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(("%s:4: bad record header" % src).encode(), r.stderr)
        self.assertFalse(os.path.exists(self.path("bad.bin")))

        with open(self.path("broken.bin"), "wb") as f:
            f.write(struct.pack("=iii", 0, 1, 1) + b"x")
        r = kvstrings("dump", self.path("broken.bin"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"corrupted header", r.stderr)

        self.assertEqual(kvstrings().returncode, 2)
        self.assertEqual(kvstrings("frobnicate", "x").returncode, 2)


class Server(unittest.TestCase):
    def make_site(self, records):
        tmp = tempfile.mkdtemp(prefix="kvstr-")
        self.addCleanup(subprocess.run, ["rm", "-rf", tmp])
        path = os.path.join(tmp, "kvstrings.bin")
        kvharness.build_strings(records, path)
        self.site = Site(strings=path)
        self.addCleanup(self.site.close)
        return self.site

    def test_operator_formats_are_sent_as_text(self):
        # Placeholders without arguments, and ones printf would use to read
        # or write memory, come out as text; only the last line is filled in.
        site = self.make_site([
            (8, ["Please log in first %s %n %p %d %x%x%x%x %999999999s"]),
            (3, ["Password line %s %d", "Password for %s please %n"]),
        ])
        site.add_user("bob")
        raw = site.raw()
        raw.reply()
        raw.send("PWD\r\n")
        code, lines = raw.reply()
        self.assertEqual((code, lines), (530, ["530 Please log in first %s %n %p %d %x%x%x%x %999999999s"]))
        raw.send("USER bob\r\n")
        code, lines = raw.reply()
        self.assertEqual((code, lines), (331, ["331- Password line %s %d", "331 Password for bob please %n"]))
        raw.close()

    def test_missing_record(self):
        site = self.make_site([(7, ["Done."])])
        raw = site.raw()
        raw.reply()
        raw.send("PWD\r\n")
        self.assertEqual(raw.reply(), (530, ["530 No such string (number 8) found!"]))
        raw.close()

    def test_corrupted_file_ends_the_session(self):
        site = self.make_site([(7, ["Done."]), (20001, ["bad number"])])
        raw = site.raw()
        code, lines = raw.reply()
        self.assertEqual(code, 530)
        self.assertEqual(lines[-1], "530 Couldn't load strings file %s/bin/kvstrings.bin" % site.root)
        wait_exit(raw.proc)
        raw.close()
        log = site.log("error.log")
        self.assertIn("kvstrings record #20001 corrupted\n", log)


if __name__ == "__main__":
    unittest.main()
