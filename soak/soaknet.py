"""The soak's hosts: network namespaces on one bridge, with faults on the links.

Runs inside a private network namespace and a PID namespace of its own
(soak/soak.sh starts it so): the bridge, the taps and the switches live
there and vanish with it. Every host has one veth link. Without faults its
other end is on the farm's bridge. With faults a worker's link reaches the
bridge through a bridge of its own and two taps: a hub switch on the first
tap, a wirefilter that delays every frame both ways, and a second switch on
the tap that is on the farm's bridge; nftables in the host drops a share of
its packets both ways, and the server's link is rate-limited by tbf.
"""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

SUBNET = "10.233.0"
SERVER_ADDRESS = f"{SUBNET}.1"
# The soak's own end on the bridge, from which it reads the status page.
OBSERVER_ADDRESS = f"{SUBNET}.254"
BRIDGE = "soakbr0"
NETNS_DIR = "/run/netns"


def log(message):
    print(f"[soak {time.strftime('%H:%M:%S')}] {message}", flush=True)


def run(*command, check=True, **kwargs):
    return subprocess.run([str(part) for part in command], check=check, **kwargs)


def mac_of(index):
    return f"02:53:4b:00:00:{index:02x}"


class Links:
    """What the faults add to the links: loss, delay and the server's rate."""

    def __init__(self, loss_percent=5, delay_ms=30, jitter_ms=20, server_rate="100mbit"):
        self.loss_percent = loss_percent
        self.delay_ms = delay_ms
        self.jitter_ms = jitter_ms
        self.server_rate = server_rate


class SoakNet:
    """The bridge and its hosts; close() takes everything down again."""

    def __init__(self, run_dir, names, links=None):
        """names: the hosts, the server first. links: None for clean links."""
        self.run_dir = Path(run_dir)
        self.links = links
        self.namespaces = []
        self.devices = []
        self.daemons = []
        self.hosts = {}
        for index, name in enumerate(names):
            address = SERVER_ADDRESS if index == 0 else f"{SUBNET}.{10 + index}"
            self.hosts[name] = {"index": index, "ns": f"soak-{name}", "address": address, "mac": mac_of(index + 1),
                                "link": f"sl{index}"}

    def __enter__(self):
        try:
            self.open()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def open(self):
        Path(NETNS_DIR).mkdir(parents=True, exist_ok=True)
        if not os.path.ismount(NETNS_DIR):
            run("mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "soaknetns", NETNS_DIR)
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        self.devices.append(BRIDGE)
        run("ip", "addr", "add", f"{OBSERVER_ADDRESS}/24", "dev", BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")
        for name, host in self.hosts.items():
            self.add_host(name, host)
        self.fix_neighbours()
        if self.links:
            self.limit_server_rate()

    def add_host(self, name, host):
        namespace, link = host["ns"], host["link"]
        run("ip", "netns", "add", namespace)
        self.namespaces.append(namespace)
        run("ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", namespace)
        self.devices.append(link)
        run("ip", "-n", namespace, "link", "set", "eth0", "address", host["mac"])
        run("ip", "-n", namespace, "link", "set", "lo", "up")
        run("ip", "-n", namespace, "addr", "add", f"{host['address']}/24", "dev", "eth0")
        run("ip", "-n", namespace, "link", "set", "eth0", "up")
        # The limited broadcast 255.255.255.255 leaves by the default route.
        run("ip", "-n", namespace, "route", "add", "default", "dev", "eth0")
        if self.links and host["index"] > 0:
            self.delay_link(host)
            self.lose_packets(host)
        else:
            run("ip", "link", "set", link, "master", BRIDGE, "up")

    def delay_link(self, host):
        index = host["index"]
        own_bridge, near, far = f"sb{index}", f"st{index}a", f"st{index}b"
        run("ip", "link", "add", own_bridge, "type", "bridge")
        self.devices.append(own_bridge)
        run("ip", "link", "set", own_bridge, "up")
        run("ip", "link", "set", host["link"], "master", own_bridge, "up")
        for tap, bridge in ((near, own_bridge), (far, BRIDGE)):
            run("ip", "tuntap", "add", "dev", tap, "mode", "tap")
            self.devices.append(tap)
            run("ip", "link", "set", tap, "master", bridge, "up")
        sockets = self.run_dir / "vde"
        sockets.mkdir(parents=True, exist_ok=True)
        near_socket, far_socket = sockets / f"{near}.ctl", sockets / f"{far}.ctl"
        self.daemon(["vde_switch", "--hub", "-s", near_socket, "-t", near])
        self.daemon(["vde_switch", "--hub", "-s", far_socket, "-t", far])
        self.wait_for_socket(near_socket)
        self.wait_for_socket(far_socket)
        self.daemon(["wirefilter", "-v", f"{near_socket}:{far_socket}",
                     "-d", f"{self.links.delay_ms}+{self.links.jitter_ms}"])

    def lose_packets(self, host):
        share = self.links.loss_percent
        rules = ("table inet soakloss {\n"
                 f"  chain input {{ type filter hook input priority 0; numgen random mod 100 < {share} drop; }}\n"
                 f"  chain output {{ type filter hook output priority 0; numgen random mod 100 < {share} drop; }}\n"
                 "}\n")
        run("ip", "netns", "exec", host["ns"], "nft", "-f", "-", input=rules.encode())

    def limit_server_rate(self):
        server = self.hosts[next(iter(self.hosts))]
        rate = self.links.server_rate
        for where in (["ip", "netns", "exec", server["ns"], "tc", "qdisc", "add", "dev", "eth0"],
                      ["tc", "qdisc", "add", "dev", server["link"]]):
            run(*where, "root", "tbf", "rate", rate, "burst", "128kb", "latency", "100ms")

    def fix_neighbours(self):
        """Static entries: with many hosts behind lossy, delayed links an ARP
        answer lost now and then would stall a connection for seconds."""
        for host in self.hosts.values():
            for other in self.hosts.values():
                if other is not host:
                    run("ip", "-n", host["ns"], "neigh", "replace", other["address"], "lladdr", other["mac"],
                        "nud", "permanent", "dev", "eth0")

    def daemon(self, command):
        # A switch in the foreground reads commands from its standard input and
        # ends at its end: the pipe stays open as long as the soak runs.
        process = subprocess.Popen([str(part) for part in command], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.daemons.append(process)
        return process

    @staticmethod
    def wait_for_socket(path, seconds=10):
        deadline = time.monotonic() + seconds
        while not Path(path).exists():
            if time.monotonic() > deadline:
                raise SystemExit(f"the switch did not open {path}")
            time.sleep(0.05)

    def cut_off(self, name, off):
        """Takes a host's link down (off) or up again."""
        run("ip", "link", "set", self.hosts[name]["link"], "down" if off else "up")

    def exec_command(self, name, command):
        return ["ip", "netns", "exec", self.hosts[name]["ns"], *[str(part) for part in command]]

    def close(self):
        for namespace in reversed(self.namespaces):
            listed = run("ip", "netns", "pids", namespace, check=False, capture_output=True, text=True)
            for pid in listed.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for process in self.daemons:
            process.kill()
            process.wait()
        self.daemons.clear()
        for namespace in reversed(self.namespaces):
            run("ip", "netns", "del", namespace, check=False)
        self.namespaces.clear()
        for device in reversed(self.devices):
            run("ip", "link", "del", device, check=False, stderr=subprocess.DEVNULL)
        self.devices.clear()
        shutil.rmtree(self.run_dir / "vde", ignore_errors=True)
