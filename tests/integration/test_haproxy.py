# HAProxy (Debian's package) in front of two daemons that serve one shared directory, all on loopback: the
# control port balanced with send-proxy-v2, each daemon's passive range forwarded to it with send-proxy-v2
# too, the daemons announcing the balancer's address. lftp and curl, from an address of their own, upload and
# download through the balancer; both daemons serve sessions, and their transfer logs name the client's
# address, not the balancer's.

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import clients
from ftps_harness import Daemon, free_port, listening, read_file, wait_until, write_file

BALANCER, CLIENT = "127.0.0.5", "127.0.0.9"  # the balancer's source address; the clients'
BACKENDS = ("127.0.0.2", "127.0.0.3")


def free_range(n):
    # n consecutive ports free on loopback, below the kernel's ephemeral ports, which the parallel tests'
    # connections take and give back all the time.
    for base in range(20000, 32000, 97):
        try:
            for s in [socket.create_server(("127.0.0.1", p)) for p in range(base, base + n)]:
                s.close()
            return base
        except OSError:
            pass
    raise RuntimeError("no free port range")


class HaproxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert shutil.which("haproxy"), "haproxy is not installed: run `make setup`"
        cls.shared = tempfile.mkdtemp(prefix="ftps-shared")
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        cls.port = free_port()
        first = free_range(20)
        cls.daemons = []
        control = ["frontend control", "  bind 127.0.0.1:%d" % cls.port, "  default_backend control",
                   "backend control", "  balance roundrobin", "  source %s" % BALANCER]
        passive = []
        for i, host in enumerate(BACKENDS):
            low = first + 10 * i
            d = Daemon(extra_platform={"ftp.profile": "standard", "storage.flash": cls.shared,
                                       "ftp.passive_address": "127.0.0.1", "ftp.passive_ports": "%d-%d" % (low, low + 9),
                                       "ftp.proxy_from": BALANCER, "log.transfer_log": "xfer.log"})
            cls.daemons.append(d.start_for(cls))
            control += ["  server d%d %s:%d send-proxy-v2" % (i, host, d.port)]
            passive += ["frontend pasv%d" % i, "  bind 127.0.0.1:%d-%d" % (low, low + 9), "  default_backend pasv%d" % i,
                       "backend pasv%d" % i, "  source %s" % BALANCER, "  server d%d %s send-proxy-v2" % (i, host)]
        config = ["defaults", "  mode tcp", "  timeout connect 5s", "  timeout client 60s", "  timeout server 60s"]
        cls.work = tempfile.mkdtemp(prefix="ftps-ha-client")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cfg = write_file(os.path.join(cls.work, "haproxy.cfg"), "\n".join(config + control + passive) + "\n")
        for _ in range(5):  # a port that another test holds for a moment makes haproxy exit: again
            cls.proxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            wait_until(lambda: listening(cls.port) or cls.proxy.poll() is not None)
            if cls.proxy.poll() is None:
                break
            time.sleep(1)
        cls.addClassCleanup(lambda: (cls.proxy.terminate(), cls.proxy.wait(timeout=10)))
        assert listening(cls.port) and cls.proxy.poll() is None, "haproxy did not listen"

    def run_client(self, argv):
        r = subprocess.run(argv, cwd=self.work, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, (argv, r.stdout[-2000:], r.stderr[-2000:]))
        return r.stdout

    def test_clients_through_the_balancer_reach_both_daemons(self):
        data = os.urandom(3 << 20)
        up = write_file(os.path.join(self.work, "up.bin"), data)
        url = "ftp://alice:secret1@127.0.0.1:%d/" % self.port
        curl = [clients.binary("curl"), "-sS", "--interface", CLIENT]
        lftp = [clients.binary("lftp"), "-c", "set net:socket-bind-ipv4 %s; open %s; " % (CLIENT, url)]
        for i in range(2):
            self.run_client(curl + ["-T", up, url + "curl%d.bin" % i])
            self.assertEqual(self.run_client(curl + [url + "curl%d.bin" % i]), data)
            self.run_client(lftp[:2] + [lftp[2] + "put -O / up.bin -o lftp%d.bin; get lftp%d.bin -o back%d.bin" % (i, i, i)])
            self.assertEqual(read_file(os.path.join(self.work, "back%d.bin" % i)), data)
        # Both daemons served transfers, and logged the client, never the balancer.
        for d in self.daemons:
            log = read_file(os.path.join(d.dir, "xfer.log")).decode()
            self.assertIn(" %s " % CLIENT, log, log)
            self.assertNotIn(" %s " % BALANCER, log)


if __name__ == "__main__":
    unittest.main()
