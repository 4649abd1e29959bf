"""Hosts of a render farm on one machine: network namespaces on a bridge.

Every host is a network namespace with one veth link to a bridge that lives
in the caller's own network namespace; the caller is expected to run inside
a private one (`unshare -n`, as tests/netns-run.sh gives) and inside its own
PID namespace, since a worker's stop order runs "killall blender".

The farm is described by a state file (farm.json in the run directory), so
that a program running on one of the hosts can start workers on the others
through `farm.py start-worker`.
"""

import ctypes
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time
import traceback
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
SCENE_SCRIPT = SOURCE_DIR / "tests" / "scenes" / "make_scene.py"
SUBNET = "10.232.0"
SERVER_ADDRESS = f"{SUBNET}.1"
BRIDGE = "farmbr0"
# Hosts beyond a router: a second bridge, which the server's broadcasts do
# not reach.
FAR_SUBNET = "10.233.0"
FAR_BRIDGE = "farmbr1"
ROUTER_NEAR = f"{SUBNET}.254"
ROUTER_FAR = f"{FAR_SUBNET}.254"
NETNS_DIR = "/run/netns"
# Set in the child of the PID namespace's first process (run_as_reaper),
# whose namespace also has a private mount namespace (unshare --mount-proc).
in_own_pid_namespace = False


def log(message):
    print(f"[farm {time.strftime('%H:%M:%S')}] {message}", flush=True)


def run(*command, check=True, **kwargs):
    return subprocess.run(list(command), check=check, **kwargs)


def worker_address(index):
    return f"{SUBNET}.{10 + index}"


def far_worker_address(index):
    return f"{FAR_SUBNET}.{10 + index}"


def require_tools(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        raise SystemExit(f"missing programs: {' '.join(missing)} (scripts/install-deps.sh installs them)")


def die_with_parent():
    """The farm must not outlive whoever started it (ctest, make)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def run_as_reaper(main):
    """Runs main() in a child while this process reaps orphans.

    As the first process of a PID namespace this process adopts every orphan
    (a killed worker's Blender, the detached ffmpeg); when it returns, the
    kernel ends whatever is still running in the namespace.
    """
    global in_own_pid_namespace
    if os.getpid() != 1:
        return main()
    die_with_parent()
    child = os.fork()
    if child == 0:
        in_own_pid_namespace = True
        # Ends main() through its clean-up, not around it.
        signal.signal(signal.SIGTERM, lambda number, _frame: sys.exit(128 + number))
        code = 1
        try:
            code = main()
        except SystemExit as leaving:
            code = leaving.code if isinstance(leaving.code, int) else 1
            if not isinstance(leaving.code, int):
                print(leaving.code, file=sys.stderr)
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    for forwarded in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(forwarded, lambda number, _frame: os.kill(child, number))
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            return 1
        except InterruptedError:
            continue
        if pid == child:
            return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1


class Farm:
    """A bridge with a server host and worker hosts, torn down by close()."""

    def __init__(self, run_dir, workers, worker_executable, blender_log=False, blender=None, far_workers=0):
        """blender: with blender_log, the program the workers run in place of
        the installed Blender (a stand-in for a benchmark). far_workers: hosts
        "f1"... on a second bridge, joined to the first by a router host."""
        self.run_dir = Path(run_dir).resolve()
        self.tag = f"farm{os.getpid()}x{secrets.token_hex(3)}"
        self.worker_executable = str(Path(worker_executable).resolve())
        self.namespaces = []
        self.links = []
        self.private_netns_dir = False
        self.blender_log = blender_log
        self.blender = str(Path(blender).resolve()) if blender else None
        self.hosts = {"server": {"ns": f"{self.tag}-srv", "address": SERVER_ADDRESS,
                                 "dir": str(self.run_dir / "server")}}
        for index in range(1, workers + 1):
            name = f"w{index}"
            self.hosts[name] = {"ns": f"{self.tag}-{name}", "address": worker_address(index),
                                "dir": str(self.run_dir / name)}
        for index in range(1, far_workers + 1):
            name = f"f{index}"
            self.hosts[name] = {"ns": f"{self.tag}-{name}", "address": far_worker_address(index),
                                "dir": str(self.run_dir / name), "far": True}

    def __enter__(self):
        try:
            self.open()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    @property
    def state_file(self):
        return self.run_dir / "farm.json"

    def open(self):
        if not in_own_pid_namespace:
            raise SystemExit("the farm needs a PID namespace of its own: run it through tests/netns-run.sh --pid")
        # This PID namespace came with a private mount namespace: the files
        # that name the hosts' namespaces live and vanish with it.
        Path(NETNS_DIR).mkdir(parents=True, exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "farmnetns", NETNS_DIR)
        self.private_netns_dir = True
        self.run_dir.mkdir(parents=True, exist_ok=True)
        (self.run_dir / "xdg").mkdir(mode=0o700, exist_ok=True)
        self.write_state()
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        self.links.append(BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")
        if any(host.get("far") for host in self.hosts.values()):
            self.add_router()
        for index, (name, host) in enumerate(self.hosts.items()):
            self.add_host(name, host, index)
        if self.blender_log:
            self.write_blender_wrapper()
        log(f"bridge {BRIDGE} with hosts " + ", ".join(
            f"{name} {host['address']}" for name, host in self.hosts.items()))

    def add_router(self):
        """A host with a leg on each bridge that forwards between them."""
        namespace = f"{self.tag}-rtr"
        run("ip", "netns", "add", namespace)
        self.namespaces.append(namespace)
        run("ip", "link", "add", FAR_BRIDGE, "type", "bridge")
        self.links.append(FAR_BRIDGE)
        run("ip", "link", "set", FAR_BRIDGE, "up")
        run("ip", "-n", namespace, "link", "set", "lo", "up")
        for leg, (bridge, address) in enumerate(((BRIDGE, ROUTER_NEAR), (FAR_BRIDGE, ROUTER_FAR))):
            link = f"fr{leg}"
            run("ip", "link", "add", link, "type", "veth", "peer", "name", f"eth{leg}", "netns", namespace)
            self.links.append(link)
            run("ip", "link", "set", link, "master", bridge, "up")
            run("ip", "-n", namespace, "addr", "add", f"{address}/24", "dev", f"eth{leg}")
            run("ip", "-n", namespace, "link", "set", f"eth{leg}", "up")
        run("ip", "netns", "exec", namespace, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward")

    def add_host(self, name, host, index):
        namespace = host["ns"]
        far = host.get("far", False)
        link = f"fv{index}"
        run("ip", "netns", "add", namespace)
        self.namespaces.append(namespace)
        run("ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", namespace)
        self.links.append(link)
        run("ip", "link", "set", link, "master", FAR_BRIDGE if far else BRIDGE, "up")
        run("ip", "-n", namespace, "link", "set", "lo", "up")
        run("ip", "-n", namespace, "addr", "add", f"{host['address']}/24", "dev", "eth0")
        run("ip", "-n", namespace, "link", "set", "eth0", "up")
        # The limited broadcast 255.255.255.255 leaves by the default route.
        if far:
            run("ip", "-n", namespace, "route", "add", "default", "via", ROUTER_FAR, "dev", "eth0")
        else:
            run("ip", "-n", namespace, "route", "add", "default", "dev", "eth0")
            if FAR_BRIDGE in self.links:
                run("ip", "-n", namespace, "route", "add", f"{FAR_SUBNET}.0/24", "via", ROUTER_NEAR, "dev", "eth0")
        workdir = Path(host["dir"])
        workdir.mkdir(parents=True, exist_ok=True)
        for data in ("assets", "htdocs"):
            shutil.copytree(SOURCE_DIR / data, workdir / data, dirs_exist_ok=True)

    def write_blender_wrapper(self):
        """Real Blender (or the given stand-in), with its console and the wall
        time of each run kept in a log of the worker's own, for the benchmark."""
        real = self.blender or shutil.which("blender")
        wrapper_dir = self.run_dir / "bin"
        wrapper_dir.mkdir(exist_ok=True)
        wrapper = wrapper_dir / "blender"
        wrapper.write_text(
            "#!/bin/sh\n"
            'echo "run-start $(date +%s%3N)" >> "$FARM_BLENDER_LOG"\n'
            f'{real} "$@" | tee -a "$FARM_BLENDER_LOG"\n'
            'echo "run-end $(date +%s%3N)" >> "$FARM_BLENDER_LOG"\n')
        wrapper.chmod(0o755)

    def write_state(self):
        state = {"run_dir": str(self.run_dir), "hosts": self.hosts,
                 "worker_executable": self.worker_executable, "blender_log": self.blender_log}
        self.state_file.write_text(json.dumps(state, indent=1))

    def close(self):
        for name in self.hosts:
            stop_worker(self.run_dir, name)
        for namespace in reversed(self.namespaces):
            listed = run("ip", "netns", "pids", namespace, check=False, capture_output=True, text=True)
            for pid in listed.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run("ip", "netns", "del", namespace, check=False)
        self.namespaces.clear()
        for link in reversed(self.links):
            run("ip", "link", "del", link, check=False, stderr=subprocess.DEVNULL)
        self.links.clear()
        if self.private_netns_dir:
            run("umount", NETNS_DIR, check=False)
            self.private_netns_dir = False

    def start_worker(self, name, arguments=()):
        return start_worker(self.state_file, name, arguments=arguments)

    def exec_on_server(self, command, env=None, **kwargs):
        """Starts `command` on the server host with the server's directory as its
        working directory."""
        host = self.hosts["server"]
        environment = host_environment(self.run_dir)
        environment.update(env or {})
        return subprocess.Popen(["ip", "netns", "exec", host["ns"], *command],
                                cwd=host["dir"], env=environment, **kwargs)

    def worker_logs(self):
        return {name: Path(host["dir"]) / "worker.log" for name, host in self.hosts.items()
                if name != "server"}


def host_environment(run_dir):
    environment = dict(os.environ)
    environment["QT_QPA_PLATFORM"] = "offscreen"
    environment["XDG_RUNTIME_DIR"] = str(Path(run_dir) / "xdg")
    environment.pop("FARM_RUN_DIR", None)
    return environment


def pid_file(run_dir, name):
    return Path(run_dir) / f"{name}.pid"


def host_program(host_dir, program):
    """The program as a link in the host's directory: it keeps the received
    scene beside its executable, so each host needs a copy of its own."""
    target = Path(host_dir) / Path(program).name
    if not target.exists():
        try:
            os.link(program, target)
        except OSError:
            shutil.copy2(program, target)
    return str(target)


def start_worker(state_file, name, blender=None, arguments=()):
    """Starts the program (with `arguments`) on worker host `name`, in its own
    directory, its console in worker.log there. With `blender` the worker
    runs that program whenever it runs Blender. Returns its PID."""
    state = json.loads(Path(state_file).read_text())
    host = state["hosts"][name]
    run_dir = state["run_dir"]
    environment = host_environment(run_dir)
    if state["blender_log"]:
        environment["PATH"] = f"{run_dir}/bin:{environment['PATH']}"
        environment["FARM_BLENDER_LOG"] = str(Path(host["dir"]) / "blender.log")
    if blender:
        # The worker finds Blender by its name on the PATH.
        own_bin = Path(run_dir) / f"bin-{name}"
        own_bin.mkdir(exist_ok=True)
        link = own_bin / "blender"
        link.unlink(missing_ok=True)
        link.symlink_to(Path(blender).resolve())
        environment["PATH"] = f"{own_bin}:{environment['PATH']}"
    with open(Path(host["dir"]) / "worker.log", "ab") as console:
        program = host_program(host["dir"], state["worker_executable"])
        worker = subprocess.Popen(["ip", "netns", "exec", host["ns"], program, *arguments],
                                  cwd=host["dir"], env=environment, stdin=subprocess.DEVNULL,
                                  stdout=console, stderr=subprocess.STDOUT, start_new_session=True)
    pid_file(run_dir, name).write_text(str(worker.pid))
    return worker.pid


def stop_worker(run_dir, name):
    path = pid_file(run_dir, name)
    if not path.exists():
        return
    try:
        os.kill(int(path.read_text()), signal.SIGKILL)
    except (ProcessLookupError, ValueError):
        pass
    path.unlink()


def make_scene(path, *extra):
    """A scene made now by Blender from the project's scene script."""
    make_scenes([(path, extra)])


def make_scenes(scenes):
    """Scenes made now by Blender, all at once: (path, extra arguments) pairs."""
    makers = [subprocess.Popen(["blender", "-b", "--factory-startup", "--python", str(SCENE_SCRIPT), "--",
                                "--output", str(path), *extra],
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
              for path, extra in scenes]
    for maker in makers:
        maker.wait()
    for path, _ in scenes:
        if not Path(path).is_file():
            raise SystemExit(f"Blender did not write the scene {path}")


def wait_for(process, deadline):
    """Waits for `process` until `deadline` (time.monotonic()); kills it then."""
    try:
        return process.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        log("time is up: stopping the server program")
        process.kill()
        process.wait()
        return None


def tail(path, lines=40):
    try:
        content = Path(path).read_text(errors="replace").splitlines()
    except OSError:
        return ""
    return "\n".join(content[-lines:])


def start_worker_command():
    """`farm.py start-worker STATE NAME [BLENDER]`, run by a program on the
    server host."""
    if len(sys.argv) not in (4, 5):
        raise SystemExit("usage: farm.py start-worker STATE_FILE NAME [BLENDER_PROGRAM]")
    print(start_worker(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else None))
    return 0
