"""One run of the soak's farm: the hosts, the programs, the jobs and the faults.

A run starts the server host and the worker hosts, waits until every worker
has joined, then plays the same schedule of jobs in every run (submissions at
fixed times, a cancel when half of one job is stored, a retry of the failed
frames of the job whose frame is doomed) and, when it has faults, the schedule
of host faults. It samples the status page and /proc every second and stops
when every job has ended or its time is up.
"""

import collections
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

from soaknet import SERVER_ADDRESS, Links, SoakNet, log, run

STATUS_URL = f"http://{SERVER_ADDRESS}:8080/status.json"
JOIN_TIMEOUT_S = 120
SERVER_START_TIMEOUT_S = 60
COMMAND_TIMEOUT_S = 20
SAMPLE_INTERVAL_S = 1.0
# The server refuses a submitted scene that would leave less than its reserve
# free (256 MiB): the folder holds that, the scenes, their copies and the frames.
SERVER_FOLDER_MIB = 768
WORKER_KILL_EVERY_S = 90
WORKER_KILL_FIRST_S = 45
WORKER_DOWN_S = 20
CUT_OFF_S = 60
DISK_FULL_S = 30
SERVER_DOWN_S = 5
PROGRAM_PID_TIMEOUT_S = 10
# Every host has processes of its own: a worker's "killall blender" ends the
# Blender of its host, not those of the others. The program is not the
# namespace's first process, which ignores the signals it has no handler for;
# when it ends, the first process ends and takes the host's Blender with it.
HOST_PROCESSES = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                  "/bin/sh", "-c", '"$@" & wait $!', "sh"]
ENDED_STATES = {"finished", "failed", "cancelled"}


class Job:
    def __init__(self, scene, frames, offset_s, priority="normal", cancel=False, retry=False):
        self.scene = Path(scene)
        self.frames = frames
        self.offset_s = offset_s
        self.priority = priority
        self.cancel = cancel
        self.retry = retry
        self.id = None
        self.submitted_at = None
        self.cancelled = False
        self.retried = False
        # What the server said when it last refused the job; None while it never did.
        self.refusal = None

    @property
    def label(self):
        return self.scene.stem


class FarmRun:
    def __init__(self, name, run_dir, program, standin, stand_in_workers, seed, jobs, limit_s, faults,
                 fault_times=None, doomed=""):
        self.name = name
        self.run_dir = Path(run_dir)
        self.program = Path(program)
        self.standin = Path(standin)
        self.seed = seed
        self.jobs = jobs
        self.limit_s = limit_s
        self.faults = faults
        self.fault_times = fault_times or {}
        self.doomed = doomed
        self.hosts = ["server"] + [f"w{index}" for index in range(1, stand_in_workers + 1)] + ["real"]
        self.processes = {}
        # The program's pid on each host, as seen from here.
        self.pids = {}
        self.samples = []
        self.fd_counts = []
        # What the server's descriptors are open on, at some of those counts.
        self.fd_listings = {}
        self.events = []
        self.idle = {"seconds": 0.0, "worker": None, "at": None}
        self.waiting_since_ms = None
        self.last_status = None
        self.t0 = None
        self.ended_at = None
        self.has_submit = b"--submit" in subprocess.run([str(self.program), "--help"], capture_output=True).stdout

    # -- the hosts ---------------------------------------------------------

    def host_dir(self, name):
        return self.run_dir / name

    def environment(self, name):
        environment = dict(os.environ)
        environment["QT_QPA_PLATFORM"] = "offscreen"
        environment["XDG_RUNTIME_DIR"] = str(self.run_dir / "xdg")
        environment["SOAK_SEED"] = str(self.seed)
        environment["SOAK_RUNS"] = str(self.run_dir / "runs")
        environment["SOAK_SCENES"] = str(self.run_dir.parent / "scenes" / "digests.txt")
        environment["SOAK_HANG_SECONDS"] = str(int(self.limit_s) + 60)
        environment["SOAK_DOOMED"] = self.doomed
        environment["SOAK_HOST"] = name
        if name == "real":
            environment["SOAK_REAL_BLENDER"] = shutil.which("blender")
        return environment

    def prepare_hosts(self):
        source = Path(__file__).resolve().parents[1]
        (self.run_dir / "xdg").mkdir(parents=True, mode=0o700)
        (self.run_dir / "runs").mkdir()
        for name in self.hosts:
            folder = self.host_dir(name)
            folder.mkdir()
            if name == "server":
                # A filesystem of its own, so that it can be filled.
                run("mount", "-t", "tmpfs", "-o", f"size={SERVER_FOLDER_MIB}m,mode=755", "soakserver", folder)
                shutil.copy2(self.program, folder / self.program.name)
            else:
                os.link(self.program, folder / self.program.name)
            for data in ("assets", "htdocs"):
                shutil.copytree(source / data, folder / data)

    def command(self, name):
        program = self.host_dir(name) / self.program.name
        if name == "server":
            return [program, "--headless", "--mode", "server", "--resume"]
        if name == "real":
            return [program, "--headless", "--mode", "auto", "--blender", self.standin]
        return [program, "--headless", "--mode", "auto", "--blender", self.standin]

    def start(self, name):
        folder = self.host_dir(name)
        with open(folder / "console.log", "ab") as console:
            process = subprocess.Popen(self.net.exec_command(name, HOST_PROCESSES + self.command(name)),
                                       cwd=folder, env=self.environment(name), stdin=subprocess.DEVNULL,
                                       stdout=console, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes[name] = process
        self.pids[name] = program_pid(process)
        self.event(f"{name} started (pid {self.pids[name]})")
        return process

    def kill(self, name, said=True):
        process = self.processes.pop(name, None)
        if process is None:
            return
        signal_program(self.pids.pop(name), signal.SIGKILL)
        process.kill()
        process.wait()
        if said:
            self.event(f"{name} SIGKILLed")

    def stop_all(self):
        server = self.processes.get("server")
        if server is not None:
            signal_program(self.pids.get("server"), signal.SIGTERM)
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                signal_program(self.pids.get("server"), signal.SIGKILL)
                server.kill()
                server.wait()
            self.processes.pop("server")
            self.pids.pop("server")
        for name in list(self.processes):
            self.kill(name, said=False)

    def event(self, text):
        at = self.elapsed()
        self.events.append((at, text))
        log(f"{self.name} {at:7.1f} s  {text}")

    def elapsed(self):
        return 0.0 if self.t0 is None else time.monotonic() - self.t0

    # -- the server's interfaces ------------------------------------------

    def status(self):
        try:
            with urllib.request.urlopen(STATUS_URL, timeout=3) as answer:
                return json.loads(answer.read())
        except (OSError, ValueError):
            return None

    def farm_command(self, *arguments):
        """The program's job commands, run on the server host against its status port."""
        command = self.net.exec_command("server", [self.program, *arguments, "--server", "127.0.0.1:8080"])
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S,
                                  env=self.environment("server"))
        except subprocess.TimeoutExpired:
            return False, "timed out"
        return done.returncode == 0, (done.stdout + done.stderr).strip()

    def journal_jobs(self):
        """The jobs of the journal, each with whether it has ended there."""
        jobs = {}
        try:
            lines = (self.host_dir("server") / "jobs.journal").read_text(errors="replace").splitlines()
        except OSError:
            return jobs
        for line in lines:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("event") == "submitted":
                jobs[entry["job"]] = False
            elif entry.get("event") in ("finished", "cancelled") and entry.get("job") in jobs:
                jobs[entry["job"]] = True
        return jobs

    def preload_journal(self):
        """Without job commands the jobs go into the journal before the server
        starts, which resumes them: all are submitted at once."""
        now = int(time.time() * 1000)
        lines = [json.dumps({"event": "started", "at": now}, separators=(",", ":"))]
        for number, job in enumerate(self.jobs):
            job.id = f"{now + number}{job.scene.name}"
            lines.append(json.dumps({"event": "submitted", "job": job.id, "scene": str(job.scene),
                                     "digest": md5_of(job.scene), "start": 1, "end": job.frames,
                                     "priority": 0, "cpu": True, "stereo": False, "video": False,
                                     "at": now + number}, separators=(",", ":")))
        (self.host_dir("server") / "jobs.journal").write_text("\n".join(lines) + "\n")

    # -- the run -----------------------------------------------------------

    def play(self):
        links = Links() if self.faults else None
        with SoakNet(self.run_dir, self.hosts, links) as net:
            self.net = net
            try:
                self.prepare_hosts()
                if not self.has_submit:
                    self.preload_journal()
                    log(f"{self.name}: this build has no --submit: the jobs are given in the journal at start")
                self.start("server")
                if not self.wait_for(lambda: self.status() is not None, SERVER_START_TIMEOUT_S):
                    raise SystemExit(f"{self.name}: the server's status page did not answer")
                self.fd_counts.append(("start", self.fd_count("server")))
                self.fd_listings["start"] = self.fd_targets("server")
                for name in self.hosts[1:]:
                    self.start(name)
                joined = self.wait_for(lambda: len((self.status() or {}).get("workers", [])) >= len(self.hosts) - 1,
                                       JOIN_TIMEOUT_S)
                log(f"{self.name}: {len((self.status() or {}).get('workers', []))} workers joined"
                    + ("" if joined else f" (of {len(self.hosts) - 1}: going on without the others)"))
                self.loop()
                self.fd_counts.append(("end", self.fd_count("server")))
                self.fd_listings["end"] = self.fd_targets("server")
                self.stop_all()
            finally:
                self.stop_all()
                self.keep_server_folder()

    def keep_server_folder(self):
        """The figures read the server's folder after its filesystem is gone."""
        folder = self.host_dir("server")
        kept = self.run_dir / "server.kept"
        shutil.copytree(folder, kept, ignore=shutil.ignore_patterns(self.program.name, "filler"))
        run("umount", "-l", folder, check=False)
        folder.rmdir()
        kept.rename(folder)

    def wait_for(self, condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.5)
        return False

    def loop(self):
        self.t0 = time.monotonic()
        plan = self.fault_plan() if self.faults else []
        deadline = self.t0 + self.limit_s
        while time.monotonic() < deadline:
            started = time.monotonic()
            now = self.elapsed()
            while plan and plan[0][0] <= now:
                _, action = plan.pop(0)
                action()
            status = self.status()
            self.sample(status)
            if self.has_submit:
                self.drive_jobs(status, now)
            if self.all_ended(status):
                self.ended_at = now
                self.event("every job has ended")
                return
            time.sleep(max(0.0, SAMPLE_INTERVAL_S - (time.monotonic() - started)))
        self.event(f"time is up after {self.limit_s:.0f} s: jobs left unended")
        for _, action in plan:
            if getattr(action, "undo", False):
                action()

    def drive_jobs(self, status, now):
        known = self.journal_jobs()
        for job in self.jobs:
            if job.id is None and now >= job.offset_s:
                if job.submitted_at is None:
                    ok, said = self.farm_command("--submit", job.scene, "--frames", f"1-{job.frames}",
                                                 "--priority", job.priority)
                    if ok:
                        job.submitted_at = now
                        printed = said.split()[-1] if said else ""
                        job.id = printed if printed in known or printed.endswith(job.scene.name) else None
                        self.event(f"submitted {job.label} as {printed}")
                    elif said != job.refusal:
                        job.refusal = said
                        self.event(f"{job.label} not taken: {said}")
                if job.id is None and job.submitted_at is not None:
                    job.id = next((jid for jid in known if jid.endswith(job.scene.name)), None)
        if status is None:
            return
        by_id = {entry["id"]: entry for entry in status.get("jobs", [])}
        for job in self.jobs:
            entry = by_id.get(job.id)
            if entry is None:
                continue
            if job.cancel and not job.cancelled and entry["stored"] * 2 >= entry["total"]:
                ok, said = self.farm_command("--cancel", job.id)
                job.cancelled = ok
                self.event(f"cancel {job.label} at {entry['stored']} of {entry['total']} stored: {said}")
            if job.retry and not job.retried and entry["state"] == "failed":
                ok, said = self.farm_command("--retry-failed", job.id)
                job.retried = ok
                self.event(f"retry the failed frames of {job.label}: {said}")

    def all_ended(self, status):
        if status is None:
            return False
        if any(job.id is None for job in self.jobs):
            return False
        entries = {entry["id"]: entry for entry in status.get("jobs", [])}
        if self.has_submit and any(job.retry and not job.retried and entries.get(job.id, {}).get("state") == "failed"
                                   for job in self.jobs):
            return False
        # A restarted server lists only the jobs it resumed; the others ended before.
        journal = self.journal_jobs()
        return all(entries[job.id]["state"] in ENDED_STATES and entries[job.id]["out"] == 0
                   and entries[job.id]["waiting"] == 0 if job.id in entries else journal.get(job.id, False)
                   for job in self.jobs)

    # -- what is measured --------------------------------------------------

    def sample(self, status):
        now = self.elapsed()
        memory = {name: rss_kib(pid) for name, pid in self.pids.items()}
        self.samples.append({"t": now, "rss": memory, "fds": {"server": self.fd_count("server")},
                             "pids": dict(self.pids)})
        if status is None:
            self.waiting_since_ms = None
            return
        self.last_status = status
        generated = status.get("generated", 0)
        waiting = any(entry["waiting"] > 0 and entry["state"] not in ENDED_STATES for entry in status.get("jobs", []))
        if not waiting:
            self.waiting_since_ms = None
            return
        if self.waiting_since_ms is None:
            self.waiting_since_ms = generated
        for worker in status.get("workers", []):
            if worker["state"] != "free":
                continue
            idle = (generated - max(worker["since"], self.waiting_since_ms)) / 1000
            if idle > self.idle["seconds"]:
                self.idle = {"seconds": idle, "worker": worker["address"], "at": now}

    def fd_count(self, name):
        try:
            return len(os.listdir(f"/proc/{self.pids[name]}/fd"))
        except (OSError, KeyError, TypeError):
            return None

    def fd_targets(self, name):
        """What each descriptor is open on: a file by its path in the host's
        folder, anything else by its kind (socket, pipe, eventfd...); and the
        program's threads, each of which with an event loop has an eventfd."""
        targets = collections.Counter()
        folder = f"{self.host_dir(name)}/"
        try:
            pid = self.pids[name]
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith(folder):
                    target = target[len(folder):]
                elif not target.startswith("/"):
                    target = re.sub(r"[:\[].*", "", target.replace("anon_inode:", "").strip("[]"))
                targets[target] += 1
        except (OSError, KeyError, TypeError):
            pass
        try:
            status = Path(f"/proc/{self.pids[name]}/status").read_text()
            targets["threads"] = int(re.search(r"^Threads:\s+(\d+)", status, re.MULTILINE).group(1))
        except (OSError, KeyError, TypeError, AttributeError):
            pass
        return targets

    # -- the host faults ---------------------------------------------------

    def fault_plan(self):
        plan = []
        victims = self.hosts[1:]
        at, turn = WORKER_KILL_FIRST_S, 0
        while at < self.limit_s:
            victim = victims[turn % len(victims)]
            plan.append((at, lambda name=victim: self.kill_worker(name)))
            plan.append((at + WORKER_DOWN_S, lambda name=victim: self.restart(name)))
            at += WORKER_KILL_EVERY_S
            turn += 1
        cut = self.fault_times.get("cut_off")
        if cut is not None:
            cut_host = victims[len(victims) // 2]
            plan.append((cut, lambda: self.cut_off(cut_host, True)))
            plan.append((cut + CUT_OFF_S, undoing(lambda: self.cut_off(cut_host, False))))
        full = self.fault_times.get("disk_full")
        if full is not None:
            plan.append((full, self.fill_server_folder))
            plan.append((full + DISK_FULL_S, undoing(lambda: self.empty_server_folder())))
        crash = self.fault_times.get("server_kill")
        if crash is not None:
            plan.append((crash, self.kill_server))
            plan.append((crash + SERVER_DOWN_S, undoing(lambda: self.restart_server())))
        plan.sort(key=lambda step: step[0])
        return plan

    def kill_worker(self, name):
        if name in self.processes:
            self.kill(name)

    def restart(self, name):
        if name not in self.processes:
            self.start(name)

    def cut_off(self, name, off):
        self.net.cut_off(name, off)
        self.event(f"{name} {'cut off the network' if off else 'back on the network'}")

    def filler(self):
        return self.host_dir("server") / "filler"

    def fill_server_folder(self):
        """Writes until the filesystem refuses: the server writes meanwhile, so
        no size taken beforehand fills it."""
        free = shutil.disk_usage(self.host_dir("server")).free
        for block in ("1M", "4k", "512"):
            run("dd", "if=/dev/zero", f"of={self.filler()}", f"bs={block}", "oflag=append", "conv=notrunc",
                check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        left = shutil.disk_usage(self.host_dir("server")).free
        self.event(f"the server's data folder full ({free // 1024} KiB taken, {left // 1024} KiB left)")

    def empty_server_folder(self):
        if self.filler().exists():
            self.filler().unlink()
            self.event("the server's data folder has room again")

    def kill_server(self):
        self.fd_counts.append(("before the kill", self.fd_count("server")))
        self.kill("server")

    def restart_server(self):
        if "server" in self.processes:
            return
        self.start("server")
        if self.wait_for(lambda: self.status() is not None, SERVER_START_TIMEOUT_S):
            self.fd_counts.append(("after the restart", self.fd_count("server")))


def undoing(action):
    """A step that must run even when time runs out first."""
    action.undo = True
    return action


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The name in parentheses may hold blanks; the parent's pid follows the state.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


def program_pid(process):
    """The pid of the program under the host's first process (ip netns exec
    becomes unshare, whose child is the shell that starts the program)."""
    deadline = time.monotonic() + PROGRAM_PID_TIMEOUT_S
    while time.monotonic() < deadline and process.poll() is None:
        for shell in children_of(process.pid):
            programs = children_of(shell)
            if programs:
                return programs[0]
        time.sleep(0.01)
    return None


def signal_program(pid, number):
    if pid is None:
        return
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


def rss_kib(pid):
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    match = re.search(r"^VmRSS:\s+(\d+) kB", text, re.MULTILINE)
    return int(match.group(1)) if match else None


def md5_of(path):
    return hashlib.md5(Path(path).read_bytes()).hexdigest()
