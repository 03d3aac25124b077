"""The standard profile's transfers: REST offsets for binary RETR and STOR, APPE, and uploads that
replace their target only once complete, so that no failure or race leaves a partial file under
the target's name. Beside it, the device profile still writes its target in place."""

import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ftps_harness import Daemon, logged_in, reset, start_upload, transfer, wait_until  # noqa: E402

DATA = os.urandom(300_000)
OLD = b"the old version\n" * 1000
N = 100_000
BINARY = b"150 Opening BINARY mode data connection.\r\n"
SENT = BINARY + b"226 Closing data connection.\r\n"
STORED = BINARY + b"226 Transfer complete.\r\n"
ASCII_STORED = b"150 Opening ASCII mode data connection.\r\n226 Transfer complete.\r\n"
REST_IN_ASCII = b"504 Restart is not supported in ASCII type.\r\n"
BEYOND_END = b"554 Requested action not taken: invalid REST parameter.\r\n"
ABORTED = b"426 Data Connection.\r\n"


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class ProfileCase(unittest.TestCase):
    profile = "standard"

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(extra_platform={"ftp.profile": cls.profile}).start()

    @classmethod
    def tearDownClass(cls):
        cls.d.stop_checked()

    def path(self, name):
        return os.path.join(self.d.flash, name)

    def put(self, name, data):
        if data is not None:
            with open(self.path(name), "wb") as f:
                f.write(data)

    def content(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def hidden(self):
        return [n for n in os.listdir(self.d.flash) if n.startswith(".")]


class StandardTransferTest(ProfileCase):
    def test_offsets_and_appends(self):
        cases = [
            # type, REST offset, verb, file before, bytes sent, replies, bytes received, file after
            ("I", N, "RETR", DATA, None, SENT, DATA[N:], DATA),
            ("I", len(DATA), "RETR", DATA, None, SENT, b"", DATA),
            ("I", len(DATA) + 1, "RETR", DATA, None, BEYOND_END, b"", DATA),
            ("A", N, "RETR", DATA, None, REST_IN_ASCII, b"", DATA),
            ("I", N, "STOR", DATA[:N], DATA[N:], STORED, b"", DATA),
            # Restarted below the end, the file ends where the client's bytes end.
            ("I", N, "STOR", DATA, DATA[N:N + 10], STORED, b"", DATA[:N + 10]),
            # A gap the client never sent is refused; the client starts over.
            ("I", N + 1, "STOR", DATA[:N], DATA[N:], BEYOND_END, b"", DATA[:N]),
            ("I", N, "STOR", None, DATA[N:], BEYOND_END, b"", None),
            ("A", N, "STOR", DATA[:N], DATA[N:], REST_IN_ASCII, b"", DATA[:N]),
            ("I", None, "APPE", DATA[:N], DATA[N:], STORED, b"", DATA),
            ("I", None, "APPE", None, DATA, STORED, b"", DATA),
            ("A", None, "APPE", b"one\n", b"two\r\n", ASCII_STORED, b"", b"one\ntwo\n"),
            # APPE writes at the end whatever REST said.
            ("I", 2, "APPE", b"abc", b"def", STORED, b"", b"abcdef"),
        ]
        for i, (type_, offset, verb, before, upload, replies, received, after) in enumerate(cases):
            with self.subTest(case=i, verb=verb, type=type_, offset=offset):
                name = "offset%d.bin" % i
                self.put(name, before)
                c = logged_in(self.d.port)
                c.cmd("TYPE " + type_)
                if offset is not None:
                    self.assertTrue(c.cmd("REST %d" % offset).startswith(b"350 "))
                self.assertEqual(transfer(c, "%s %s" % (verb, name), upload), (replies, received))
                self.assertEqual(self.content(name), after)
                self.assertEqual(self.hidden(), [])
                c.close()

    def test_curl_resumes_and_ranges(self):
        url = "ftp://alice:secret1@127.0.0.1:%d/" % self.d.port
        with tempfile.TemporaryDirectory() as work:
            local = os.path.join(work, "whole.bin")
            with open(local, "wb") as f:
                f.write(DATA)
            self.put("resumed.bin", DATA[:N])
            self.put("ranged.bin", DATA)
            for args, out in ((["-C", "-", "-T", local, url + "resumed.bin"], b""),
                              (["-r", "1000-1999", url + "ranged.bin"], DATA[1000:2000])):
                with self.subTest(args=args[:2]):
                    r = subprocess.run(["curl", "-sS", "--max-time", "60", *args], capture_output=True, timeout=90)
                    self.assertEqual((r.returncode, r.stdout), (0, out), r.stderr.decode(errors="replace"))
        self.assertEqual(self.content("resumed.bin"), DATA)

    def test_failed_upload_leaves_the_old_target(self):
        def reset_data(c, data):
            reset(data)
            return c.reply()

        def disable(c, data):
            self.assertEqual(self.d.cli("no ftp-server enable"), (0, ""))
            r = c.reply()
            data.close()
            self.assertEqual(self.d.cli("ftp-server enable"), (0, ""))
            self.assertTrue(wait_until(self.d.port_open))
            return r

        for name, interrupt in (("reset", reset_data), ("disable", disable)):
            with self.subTest(name):
                self.put("keep.bin", OLD)
                c = logged_in(self.d.port)
                data = start_upload(c, "keep.bin", DATA[:N])
                # Meanwhile the bytes go to a hidden file: the target is as it was.
                self.assertTrue(wait_until(lambda: len(self.hidden()) == 1), os.listdir(self.d.flash))
                self.assertEqual(self.content("keep.bin"), OLD)
                # The temporary file is gone before the failure reply.
                self.assertEqual(interrupt(c, data), ABORTED)
                self.assertEqual((self.content("keep.bin"), self.hidden()), (OLD, []))
                c.close()
        # A data connection that cannot be made: dataconn replies, then the temporary file goes.
        c = logged_in(self.d.port)
        port = closed_port()
        self.assertTrue(c.cmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255)).startswith(b"200 "))
        self.assertEqual(c.cmd("STOR keep.bin"), b"425 Can't build data connection.\r\n")
        self.assertTrue(wait_until(lambda: self.hidden() == []), self.hidden())
        self.assertEqual(self.content("keep.bin"), OLD)
        c.close()

    def test_temporary_name_that_does_not_fit_is_refused(self):
        # The target's real path fits its 512-byte buffer; the temporary name beside it would not.
        rel = "/".join(("d" * 200, "e" * 200, "f" * (490 - len(self.d.flash) - 403)))
        os.makedirs(self.path(rel))
        c = logged_in(self.d.port)
        c.cmd("TYPE I")
        self.assertTrue(transfer(c, "STOR /%s/x" % rel, b"x")[0].startswith(b"553 "))
        self.assertEqual(os.listdir(self.path(rel)), [])
        c.close()

    def test_simultaneous_uploads_of_one_name(self):
        self.put("race.bin", OLD)
        versions = (DATA, DATA[:N] + b"B" * 50_000)
        clients = [logged_in(self.d.port) for _ in versions]
        conns = [start_upload(c, "race.bin", v[:N]) for c, v in zip(clients, versions)]
        # Both are held mid-transfer, each in its own temporary file.
        self.assertTrue(wait_until(lambda: len(self.hidden()) == 2), os.listdir(self.d.flash))
        self.assertEqual(self.content("race.bin"), OLD)
        for conn, v in zip(conns, versions):
            conn.sendall(v[N:])
            conn.close()
        self.assertEqual([c.reply() for c in clients], [b"226 Transfer complete.\r\n"] * 2)
        self.assertIn(self.content("race.bin"), versions)
        self.assertEqual(self.hidden(), [])
        for c in clients:
            c.close()


class DeviceTransferTest(ProfileCase):
    profile = "device"

    def test_upload_writes_the_target_in_place(self):
        self.put("inplace.bin", OLD)
        inode = os.stat(self.path("inplace.bin")).st_ino
        c = logged_in(self.d.port)
        data = start_upload(c, "inplace.bin", DATA[:N])
        self.assertTrue(wait_until(lambda: self.content("inplace.bin") == DATA[:N]))
        data.sendall(DATA[N:])
        data.close()
        self.assertEqual(c.reply(), b"226 Transfer complete.\r\n")
        self.assertEqual((self.content("inplace.bin"), os.stat(self.path("inplace.bin")).st_ino), (DATA, inode))
        # Opened, and so emptied, before the data connection that then fails.
        port = closed_port()
        c.cmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))
        self.assertEqual(c.cmd("STOR inplace.bin"), b"425 Can't build data connection.\r\n")
        self.assertEqual((self.content("inplace.bin"), self.hidden()), (b"", []))
        c.close()


if __name__ == "__main__":
    unittest.main()
