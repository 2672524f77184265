"""Command lines read from a plain control connection in pieces: several
commands in one segment, a command split over segments, a line feed that is
a Telnet option byte, and a line longer than the line buffer followed by a
command, each answered in order."""

import time
import unittest

from kvharness import Site

IAC, WILL, DONT = 255, 251, 254


class ControlReading(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.raw = self.site.raw()
        self.assertEqual(self.raw.reply()[0], 220)

    def tearDown(self):
        self.raw.close()
        self.site.close()

    def codes(self, count):
        return [self.raw.reply()[0] for _ in range(count)]

    def test_pieces(self):
        cases = [
            ("three commands in one segment", [b"NOOP\r\nSYST\r\nNOOP\r\n"], [200, 215, 200]),
            ("one command over three segments", [b"NO", b"O", b"P\r\n"], [200]),
            # the option byte 10 is no line end: the command goes on after it
            ("a line feed as a Telnet option", [bytes([IAC, WILL, 10]) + b"NOOP\r\nSYST\r\n"], [None, 200, 215]),
        ]
        for label, pieces, want in cases:
            with self.subTest(label):
                for p in pieces:
                    self.raw.send(p)
                    time.sleep(0.05)
                if want[0] is None:
                    # the refusal of the option comes before the replies
                    data = b""
                    while len(data) < 3:
                        data += self.raw.sock.recv(3 - len(data))
                    self.assertEqual(data, bytes([IAC, DONT, 10]))
                    want = want[1:]
                self.assertEqual(self.codes(len(want)), want)

    def test_long_line_then_command(self):
        # a line past the buffer is cut; what follows it is read as lines again
        # (1023 bytes a line: three pieces, each refused before the login)
        self.raw.send(b"NOOP " + b"x" * 3000 + b"\r\nSYST\r\n")
        self.assertEqual(self.codes(4), [530, 530, 530, 215])


if __name__ == "__main__":
    unittest.main()
