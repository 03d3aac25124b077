# Explicit FTPS in the standard profile against clients that break its rules.
#
# A client that sends USER in clear text is refused before its password leaves it. Hostile input (garbage
# instead of a ClientHello, a plain-text data connection under PROT P) gets a clear reply or a closed
# connection, and the daemon's memory and descriptors return to where they were. A handshake cut short:
# test_stalled_transfer.py; foreign data connections and handshake floods: test_tls_attacks.py. Also: require = all with require_reuse = no, SIGHUP taking up a
# new certificate, and a certificate that cannot be loaded stopping start-up. Real clients over FTPS:
# test_real_clients.py; the device profile answering AUTH 502 whatever the platform file says:
# test_standard_profile.py.

import ftplib
import io
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

import clients
from ftps_harness import (Daemon, DaemonTestCase, ResumingFTP, client_context, ends, ftp_session, greeted,
                          in_parallel, make_certificate, pasv_port, tls_handshake, wait_until)

TLS_PROFILE = {"ftp.profile": "standard"}


class TlsDaemonCase(DaemonTestCase):
    daemon_kwargs = {"extra_platform": TLS_PROFILE, "tls": True}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        assert cls.d.cli("debug ftp-server pro")[0] == 0

    def tls_in_use(self):
        return self.d.memory_in_use().get("TLS")

    def settled(self, fds, tls):
        # Descriptors and TLS allocations back where they were once the sessions have ended.
        ok = wait_until(lambda: self.d.descriptors() == fds and self.tls_in_use() == tls, timeout=20)
        self.assertTrue(ok, "descriptors %d (was %d), TLS in use %s (was %s)"
                        % (self.d.descriptors(), fds, self.tls_in_use(), tls))
        memory = {k: v for k, v in self.d.memory_in_use().items() if k != "TLS"}
        self.assertEqual([k for k, v in memory.items() if v != 0], [], memory)


class RequiredLogin(TlsDaemonCase):
    # The defaults with a certificate: require = login, require_reuse = yes.

    def baseline(self):
        # The library sets up its tables on first use, some only once handshakes overlap: a
        # protected session with a data connection and a burst of handshakes come first. A session
        # thread's own TLS state goes when the thread has ended.
        ftp = ftp_session(self.d.port, cls=ResumingFTP)
        ftp.nlst()
        ftp.quit()
        in_parallel(lambda _: [tls_handshake(self.d.port) for _ in range(5)], 4)
        time.sleep(1)
        return self.d.descriptors(), self.tls_in_use()

    def test_clear_text_login_is_refused_before_the_password(self):
        c = greeted(self.d.port)
        feat = c.cmd("FEAT").decode()
        for line in (" AUTH TLS\r\n", " PBSZ\r\n", " PROT\r\n"):
            self.assertIn(line, feat)
        self.assertEqual(c.cmd("USER alice"), b"530 Log in over TLS: send AUTH TLS first.\r\n")
        self.assertEqual(c.cmd("PBSZ 0"), b"503 PBSZ needs AUTH TLS first.\r\n")
        c.close()
        # A stock client stops at the refusal: its password never crosses the network.
        mark = len(self.d.logtext())
        r = subprocess.run([clients.binary("curl"), "-sS", "ftp://alice:topsecret9@127.0.0.1:%d/" % self.d.port],
                           capture_output=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        log = self.d.logtext()[mark:]
        self.assertIn("(RECV)   USER alice", log)
        self.assertNotIn("topsecret9", log)

    def test_hostile_input_leaves_the_daemon_as_it_was(self):
        fds, tls = self.baseline()
        with self.subTest(case="garbage instead of a ClientHello"):
            c = greeted(self.d.port)
            self.assertEqual(c.cmd("AUTH TLS"), b"234 AUTH TLS OK.\r\n")
            c.send(b"GET / HTTP/1.1\r\n\r\n" + os.urandom(300))
            self.assertTrue(ends(c.sock))
            c.close()
        with self.subTest(case="plain data connection under PROT P"):
            ftp = ftp_session(self.d.port, cls=ResumingFTP)
            ftp.sock.settimeout(30)
            port = pasv_port(ftp.sendcmd("PASV").encode())
            ftp.putcmd("LIST")
            plain = socket.create_connection(("127.0.0.1", port), timeout=10)
            self.assertEqual(ftp.getresp()[:3], "150")
            plain.sendall(b"not a handshake\r\n" * 20)
            with self.assertRaises(ftplib.error_temp) as cm:
                ftp.getresp()
            self.assertTrue(str(cm.exception).startswith("425"), cm.exception)
            plain.close()
            self.assertEqual(ftp.voidcmd("NOOP")[:3], "200")
            ftp.quit()
        with self.subTest(case="the daemon goes on"):
            ftp_session(self.d.port, cls=ResumingFTP).quit()
        self.settled(fds, tls)

    def test_sighup_takes_up_a_new_certificate(self):
        before = tls_handshake(self.d.port)
        cert, key = make_certificate(self.d.dir, "renewed", cn="renewed")
        shutil.copy(cert, self.d.cert)
        shutil.copy(key, self.d.key)
        self.d.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: tls_handshake(self.d.port) != before, timeout=10))
        self.assertIsNone(self.d.proc.poll())


class RequiredAll(TlsDaemonCase):
    # require = all with require_reuse = no: stock ftplib, whose data connections start new TLS sessions,
    # works; clear data connections do not.

    daemon_kwargs = {"extra_platform": dict(TLS_PROFILE, **{"tls.require": "all", "tls.require_reuse": "no"}),
                     "tls": True}

    def test_every_data_connection_protected(self):
        ftp = ftplib.FTP_TLS(context=client_context(), timeout=30)
        ftp.connect("127.0.0.1", self.d.port)
        ftp.login("alice", "secret1")
        ftp.voidcmd("PBSZ 0")
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.voidcmd("PROT C")
        self.assertEqual(str(cm.exception), "534 PROT C refused: data connections must be protected.")
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.nlst()
        self.assertTrue(str(cm.exception).startswith("521"), cm.exception)
        ftp.prot_p()
        ftp.storbinary("STOR stock.bin", io.BytesIO(b"x" * 70000))
        self.assertEqual(ftp.nlst(), ["stock.bin"])
        ftp.quit()


class StartUp(unittest.TestCase):
    def test_unloadable_key_stops_start_up(self):
        d = Daemon(extra_platform=dict(TLS_PROFILE, **{"tls.key": "/nonexistent/missing.key"}), tls=True)
        self.addCleanup(d.cleanup)
        d.start(wait=False)
        d.proc.wait(timeout=30)
        err = d.proc.stderr.read().decode()
        for part in ("platform.conf:", ": key 'key': ", "missing.key"):
            self.assertIn(part, err)


if __name__ == "__main__":
    unittest.main()
