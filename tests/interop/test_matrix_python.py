"""Interop matrix, Python's ftplib (FTP, FTP_TLS, and FTP_TLS over an
implicit FTPS port): IPv4 and IPv6, clear, explicit and implicit, passive
and active mode; LIST, MLSD, RETR, resumed RETR (REST), STOR, resumed STOR
(REST), a mirror down walked with MLSD and a mirror up."""

import ftplib
import io
import os
import socket
import ssl
import unittest

from matrix import MIB, PASSWORD, USER, MatrixCase, combos


class ImplicitFTP_TLS(ftplib.FTP_TLS):
    """FTP_TLS on a port where TLS starts before the greeting."""

    def connect(self, host="", port=0, timeout=-999, source_address=None):
        self.host, self.port = host, port
        if timeout != -999:
            self.timeout = timeout
        sock = socket.create_connection((host, port), self.timeout)
        self.af = sock.family
        self.sock = self.context.wrap_socket(sock, server_hostname=host)
        self.file = self.sock.makefile("r", encoding=self.encoding)
        self.welcome = self.getresp()
        return self.welcome


def session(row):
    ctx = ssl.create_default_context(cafile=row.m.site.cert)
    ctx.check_hostname = False           # the certificate names localhost; the chain is still verified
    if row.security == "clear":
        f = ftplib.FTP(timeout=30)
    elif row.security == "explicit":
        f = ftplib.FTP_TLS(context=ctx, timeout=30)
    else:
        f = ImplicitFTP_TLS(context=ctx, timeout=30)
    f.connect(row.host, row.port)
    f.login(USER, PASSWORD)              # FTP_TLS sends AUTH TLS first
    if row.security != "clear":
        f.prot_p()
    f.set_pasv(row.mode == "passive")
    return f


def mirror_down(f, remote, local):
    os.makedirs(local, exist_ok=True)
    for name, facts in f.mlsd(remote):
        if facts["type"] == "dir":
            mirror_down(f, remote + "/" + name, os.path.join(local, name))
        elif facts["type"] == "file":
            with open(os.path.join(local, name), "wb") as out:
                f.retrbinary("RETR %s/%s" % (remote, name), out.write)


def bye(f):
    # a logged-in session without goodbye_msg ends at QUIT without a 221
    # (ftplib's quit() would take that for a lost connection)
    f.putcmd("QUIT")
    try:
        f.getresp()
    except EOFError:
        pass


class Ftplib(MatrixCase):
    def test_every_combination(self):
        for fam, sec, mode in combos():
            with self.subTest(family=fam, security=sec, mode=mode):
                row = self.m.row("ftplib", fam, sec, mode)
                f = session(row)
                try:
                    lines = []
                    f.retrlines("LIST /pub", lines.append)
                    self.assertTrue(any(l.endswith(" pack.bin") for l in lines), lines)
                    facts = dict(f.mlsd("/pub"))
                    self.assertEqual((facts["pack.bin"]["size"], facts["pack.bin"]["modify"]),
                                     (str(MIB + 17), "20231114221327"))
                    with open(row.path("get.bin"), "wb") as out:
                        f.retrbinary("RETR /pub/pack.bin", out.write)
                    with open(row.part_file, "ab") as out:
                        f.retrbinary("RETR /pub/pack.bin", out.write, rest=os.path.getsize(row.part_file))
                    f.cwd(row.remote)
                    with open(row.src_file, "rb") as src:
                        f.storbinary("STOR src.bin", src)
                    have = f.size("part.bin")
                    f.storbinary("STOR part.bin", io.BytesIO(row.src[have:]), rest=have)
                    mirror_down(f, "/pub/tree", row.down)
                    for name in sorted(os.listdir(row.path("flat"))):
                        with open(row.path("flat", name), "rb") as src:
                            f.storbinary("STOR flat/" + name, src)
                    bye(f)
                finally:
                    f.close()
                    self.m.settle()
                row.check_download(self, row.path("get.bin"))
                row.check_resumed_download(self)
                row.check_upload(self)
                row.check_resumed_upload(self)
                row.check_mirror_down(self)
                row.check_mirror_up(self)


class FileOperations(MatrixCase):
    def test_mkd_rmd_dele_rename_and_a_tree_up(self):
        for fam, sec, mode in combos(modes=("passive",)):
            with self.subTest(family=fam, security=sec):
                row = self.m.row("ftplib", fam, sec, mode)
                f = session(row)
                try:
                    f.cwd(row.remote)
                    self.assertTrue(f.mkd("made").endswith("made"))
                    f.mkd("gone")
                    f.rmd("gone")
                    with open(row.src_file, "rb") as src:
                        f.storbinary("STOR made/x.bin", src)
                    f.rename("made/x.bin", "made/y.bin")
                    f.delete("part.bin")
                    f.mkd("tree")
                    f.mkd("tree/deeper")
                    for name in sorted(os.listdir(row.path("flat"))):
                        with open(row.path("flat", name), "rb") as src:
                            f.storbinary("STOR tree/deeper/" + name, src)
                    self.assertEqual(dict(f.mlsd("tree"))["deeper"]["type"], "dir")
                    bye(f)
                finally:
                    f.close()
                    self.m.settle()
                self.assertFalse(os.path.exists(os.path.join(row.disk, "gone")))
                self.assertFalse(os.path.exists(row.partial_up))
                self.assertFalse(os.path.exists(os.path.join(row.disk, "made/x.bin")))
                row.check_upload(self, "made/y.bin")
                row.check_mirror_up(self, "tree/deeper")


if __name__ == "__main__":
    unittest.main()
