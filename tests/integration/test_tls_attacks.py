# Attackers and unlucky clients of explicit FTPS against the real daemon: a stranger at the
# client's own address that reaches a protected data port first neither takes nor supplies the
# file (nor on a later try resuming what its refused handshake left); clients that keep the TLS
# session of the handshake after AUTH TLS (wget, netkit's ftp-ssl) transfer once logged in and
# nobody else can use that session; a handshake flood does not cost a logged-in TLS 1.2 client its
# resumption; a protected upload cut by a bare FIN without the closing alert is refused (strict)
# or taken (lenient); a client flooding TLS 1.3 KeyUpdates before its login and then holding the
# connection keeps the daemon neither busy nor beyond the login time-out.

import contextlib
import ctypes.util
import fcntl
import ftplib
import hashlib
import hmac
import io
import os
import socket
import ssl
import struct
import subprocess
import termios
import time
import unittest

import clients
from ftps_harness import (SANITIZED, Daemon, ResumingFTP, client_context, ends, expect, greeted,
                          in_parallel, read_file)

USERS = {"alice": "secret1", "bob": "secret2"}
SECRET = b"the victim's file " * 4000
OLD = b"the target as it was\n"


def tls_session(port, ctx=None, user="alice", keep=False):
    # keep: the TLS session is kept once the first reply after the handshake has come (TLS 1.3
    # hands its ticket out after the handshake).
    ftp = ResumingFTP(context=ctx or client_context(), timeout=30)
    ftp.connect("127.0.0.1", port)
    ftp.auth()
    ftp.sendcmd("USER " + user)
    if keep:
        ftp.kept = ftp.sock.session
    ftp.sendcmd("PASS " + USERS[user])
    ftp.prot_p()
    return ftp


def final_reply(ftp):
    # A refusal included.
    try:
        return ftp.getresp()[:3]
    except ftplib.Error as e:
        return str(e)[:3]


def protected_data(ftp, verb, ctx=None, session=None):
    # The data connection of verb after EPSV, first on the port and at the client's address: the
    # client's own, resuming its session, or with ctx a stranger's, with session (if any) of its own.
    address = ftplib.parse229(ftp.sendcmd("EPSV"), ftp.sock.getpeername())
    ftp.putcmd(verb)
    sock = socket.create_connection(address, timeout=30)
    assert final_reply(ftp) == "150"
    if ctx is None:
        ctx, session = ftp.context, ftp.sock.session
    try:
        return ctx.wrap_socket(sock, session=session)
    except (ssl.SSLError, OSError):
        sock.close()
        raise


def stranger_first(ftp, verb, ctx, session=None):
    # A stranger at the client's address, first on the client's protected data port, takes what
    # verb sends or supplies bytes of its own: what it took, its TLS session if it got one, and the
    # client's final reply.
    taken, kept = b"", None
    try:
        with protected_data(ftp, verb, ctx, session) as data:
            kept = data.session
            if verb.startswith("RETR"):
                taken = data.makefile("rb").read()
            else:
                data.sendall(b"the stranger's bytes " * 1000)
                data.unwrap()
    except (ssl.SSLError, OSError):
        pass
    return taken, kept, final_reply(ftp)


def cut_upload(ftp, name, part):
    # STOR of part ended by a bare FIN, the TLS layer going first without its closing alert: the
    # final reply. (With the alert it is any protected upload.)
    with protected_data(ftp, "STOR " + name) as data:
        data.sendall(part)
        data.shutdown(socket.SHUT_WR)
        return final_reply(ftp)


def retrieved(ftp, name):
    got = io.BytesIO()
    ftp.retrbinary("RETR " + name, got.write)
    return got.getvalue()


def bare_handshake(port, ctx):
    c = greeted(port)
    expect(c.cmd("AUTH TLS"), b"234 ")
    ctx.wrap_socket(c.sock).close()


def cpu_seconds(pid):
    fields = read_file("/proc/%d/stat" % pid).decode().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def unread(sock):
    # Sent and not read by the server yet: in our send queue or the server's receive queue.
    waiting = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
    ours = "%08X:%04X" % (socket.htonl(0x7F000001), sock.getsockname()[1])
    return waiting + sum(int(fields[4].split(":")[1], 16) for fields in
                         map(str.split, read_file("/proc/net/tcp").decode().splitlines()[1:]) if fields[2] == ours)


def key_updates(cipher, secret, count):
    # TLS 1.3 KeyUpdate(update_requested) records, each under the key the one before put in force
    # (RFC 8446 7.2), made from the client's traffic secret with libcrypto: ssl cannot send them.
    assert cipher in ("TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"), cipher
    digest, key_len = (hashlib.sha384, 32) if cipher.endswith("SHA384") else (hashlib.sha256, 16)

    def label(secret, name, length):
        # HKDF-Expand-Label with an empty context: one block is enough for every length here.
        full = b"tls13 " + name
        return hmac.new(secret, struct.pack(">HB", length, len(full)) + full + b"\x00\x01", digest).digest()[:length]

    lib = ctypes.CDLL(ctypes.util.find_library("crypto"))
    lib.EVP_CIPHER_CTX_new.restype = lib.EVP_aes_256_gcm.restype = lib.EVP_aes_128_gcm.restype = ctypes.c_void_p
    ctx = ctypes.c_void_p(lib.EVP_CIPHER_CTX_new())
    aead = lib.EVP_aes_256_gcm() if key_len == 32 else lib.EVP_aes_128_gcm()
    lib.EVP_EncryptInit_ex(ctx, ctypes.c_void_p(aead), None, None, None)
    # The record header; KeyUpdate, update_requested, and the inner content type handshake.
    header, inner = b"\x17\x03\x03\x00\x16", b"\x18\x00\x00\x01\x01\x16"
    out, tag, n, made = ctypes.create_string_buffer(16), ctypes.create_string_buffer(16), ctypes.c_int(), []
    for _ in range(count):
        # Each record is the first (sequence number 0) under its key.
        lib.EVP_EncryptInit_ex(ctx, None, None, label(secret, b"key", key_len), label(secret, b"iv", 12))
        lib.EVP_EncryptUpdate(ctx, None, ctypes.byref(n), header, len(header))
        lib.EVP_EncryptUpdate(ctx, out, ctypes.byref(n), inner, len(inner))
        lib.EVP_EncryptFinal_ex(ctx, out, ctypes.byref(n))
        lib.EVP_CIPHER_CTX_ctrl(ctx, 0x10, 16, tag)  # EVP_CTRL_GCM_GET_TAG
        made.append(header + out.raw[:len(inner)] + tag.raw)
        secret = label(secret, b"traffic upd", digest().digest_size)
    return b"".join(made)


def key_update_flood(raw, keylog, count):
    # After the greeting on raw: AUTH TLS, a TLS 1.3 handshake, and count KeyUpdate requests to send.
    raw.recv(512)
    raw.sendall(b"AUTH TLS\r\n")
    assert raw.recv(512) == b"234 AUTH TLS OK.\r\n"
    ctx = client_context()
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.keylog_filename = keylog
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            raw.sendall(outgoing.read())
            incoming.write(raw.recv(65536))
    raw.sendall(outgoing.read())  # the client's Finished
    secret = [bytes.fromhex(line.split()[2]) for line in read_file(keylog).decode().splitlines()
              if line.startswith("CLIENT_TRAFFIC_SECRET_0 ")][0]
    return key_updates(tls.cipher()[0], secret, count)


class TlsCase(unittest.TestCase):
    tls_settings = {}

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(extra_platform=dict({"ftp.profile": "standard"}, **cls.tls_settings), tls=True, startup=[
            "ftp-server username alice password secret1", "ftp-server username bob password secret2",
            "ftp-server max-user-connect 20", "ftp-server login timeout 1"]).start_for(cls)

    def cut_upload_over_target(self, taken):
        part = b"only the first part " * 3000
        self.d.put("cut.bin", OLD)
        victim = tls_session(self.d.port)
        self.assertEqual((cut_upload(victim, "cut.bin", part), read_file(os.path.join(self.d.flash, "cut.bin"))),
                         ("226", part) if taken else ("426", OLD))
        victim.quit()


class Attacks(TlsCase):
    # The defaults with a certificate: require = login, require_reuse = yes, upload_eof = strict.

    def test_a_first_comer_neither_takes_nor_supplies_protected_data(self):
        for verb in ("RETR secret.bin", "STOR target.bin"):
            for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                with self.subTest(verb=verb, stranger=version.name):
                    self.d.put("secret.bin", SECRET)
                    self.d.put("target.bin", OLD)
                    victim = tls_session(self.d.port)
                    stranger, kept = client_context(version), None
                    # The stranger's second try resumes what its first handshake left, if anything.
                    for attempt in (1, 2):
                        taken, kept, reply = stranger_first(victim, verb, stranger, kept)
                        self.assertEqual((taken, reply), (b"", "425"), "attempt %d" % attempt)
                    self.assertEqual(read_file(os.path.join(self.d.flash, "target.bin")), OLD)
                    # The victim's own data connections are served as before.
                    self.assertEqual(retrieved(victim, "secret.bin"), SECRET)
                    victim.quit()

    def test_the_session_of_the_control_handshake_resumes_after_the_login(self):
        self.d.put("secret.bin", SECRET)
        for name, ctx in (("TLS 1.3", client_context()), ("TLS 1.2 tickets", client_context(ssl.TLSVersion.TLSv1_2)),
                          ("TLS 1.2 session identifiers", client_context(ssl.TLSVersion.TLSv1_2, tickets=False))):
            with self.subTest(client=name):
                alice = tls_session(self.d.port, ctx, keep=True)
                self.assertIsNotNone(alice.kept)
                alice.storbinary("STOR kept.bin", io.BytesIO(SECRET))
                self.assertEqual(retrieved(alice, "kept.bin"), SECRET)
                # Nobody else: bob, logged in from the same address, offers alice's sessions.
                for session in (alice.kept, alice.sock.session):
                    bob = tls_session(self.d.port, ctx, user="bob")
                    bob.kept = session
                    with self.assertRaises((ftplib.error_temp, ssl.SSLError, OSError)):
                        bob.retrbinary("RETR secret.bin", lambda b: self.fail("bob received alice's session's data"))
                    # The refusal is on the control connection whatever the client made of its side.
                    bob.sock.settimeout(10)
                    try:
                        bob.voidcmd("NOOP")
                    except ftplib.error_temp:
                        self.assertEqual(bob.voidcmd("NOOP")[:3], "200")
                    bob.quit()
                alice.quit()
        with self.subTest(client="wget -m"):
            self.d.put("mirror/sub/b.bin", SECRET)
            down = os.path.join(self.d.dir, "wget")
            r = subprocess.run([clients.binary("wget"), "-m", "-nH", "--no-check-certificate", "-P", down,
                                "ftps://alice:secret1@127.0.0.1:%d/mirror/" % self.d.port],
                               capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-2000:])
            self.assertEqual(read_file(os.path.join(down, "mirror/sub/b.bin")), SECRET)

    def test_a_handshake_flood_does_not_evict_a_logged_in_session(self):
        self.d.put("secret.bin", SECRET)
        for name, tickets in (("tickets", True), ("session identifiers", False)):
            with self.subTest(tls12=name):
                ctx = client_context(ssl.TLSVersion.TLSv1_2, tickets)
                victim = tls_session(self.d.port, ctx)
                self.assertEqual(victim.sock.version(), "TLSv1.2")
                self.assertIn("secret.bin", victim.nlst())
                in_parallel(lambda _: [bare_handshake(self.d.port, ctx) for _ in range(100)], 4)
                for _ in range(3):
                    self.assertEqual(retrieved(victim, "secret.bin"), SECRET)
                victim.quit()

    def test_a_cut_upload_is_refused(self):
        self.cut_upload_over_target(taken=False)

    def test_a_key_update_flood_before_login_neither_spins_nor_stays(self):
        # A small receive buffer: the daemon's answers soon fill it, and the daemon has to wait to
        # write while the flood still waits to be read.
        raw = socket.socket()
        self.addCleanup(raw.close)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(10)
        raw.connect(("127.0.0.1", self.d.port))
        flood = key_update_flood(raw, os.path.join(self.d.dir, "keys.log"), 150000)
        # Sent without reading a byte; a daemon that stops reading ends the sending.
        raw.settimeout(5)
        with contextlib.suppress(socket.timeout):
            for at in range(0, len(flood), 65536):
                raw.sendall(flood[at:at + 65536])
        # What arrived takes its time to be processed, until the daemon has read it all or has to
        # wait for the client to read; from then on the session must wait without working.
        deadline, last = time.time() + (180 if SANITIZED else 60), None
        while (now := unread(raw)) != last and time.time() < deadline:
            last = now
            time.sleep(1)
        self.assertEqual(now, last, "the daemon goes on reading")
        before = cpu_seconds(self.d.proc.pid)
        time.sleep(3)
        self.assertLess(cpu_seconds(self.d.proc.pid) - before, 0.15, "the daemon stays busy")
        self.assertTrue(ends(raw, 200 if SANITIZED else 100), "not dropped at the login time-out")


class LenientUploads(TlsCase):
    tls_settings = {"tls.upload_eof": "lenient"}

    def test_a_cut_upload_is_taken(self):
        self.cut_upload_over_target(taken=True)


if __name__ == "__main__":
    unittest.main()
