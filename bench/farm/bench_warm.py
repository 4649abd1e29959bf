#!/usr/bin/env python3
"""A worker that keeps Blender loaded beside one that starts it per frame.

    bench_warm.py --build BUILD_DIR [--frames 10] [--memory-frames 200]
                  [--only cycle|memory] [--cold-memory] [--headless-memory]

Runs inside a private network namespace and a PID namespace of its own
(bench/farm/bench-farm.sh --warm starts it so). Each job runs on a server host and
one worker host, and prints:

  frame cycle  for a tiny scene and for a ~70 MB compressed scene that loads
               slowly (tests/scenes/make_scene.py --ballast): the time from the
               sending of a task to its stored result, for the frames after
               the first (the worker holds the scene), median and range, cold
               (--cold-blender) and warm, and warm over cold
  memory       the resident memory of the worker program and of its Blender
               over a job of 200 frames rendered warm: the peak until the
               first frame was stored, then the peak of every fifth of the
               job, and the highest after the first frame over the first
               frame's peak; with --headless-memory the worker runs without
               its window, whose consoles hold up to their line limit. The
               Blender that renders is the worker's oldest; the spare
               Blenders started beside it for a next scene are shown on
               their own and are not in "both"
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "farm"))
import farmnet  # noqa: E402
from farmnet import Farm, log  # noqa: E402

# A hidden mesh of random heights that makes the scene file about 70 MB compressed.
BALLAST = ("--ballast", "1400", "--compress")
SAMPLE_INTERVAL_S = 0.05


def rss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_time(pid):
    """Clock ticks from boot to the process's start."""
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return 0


def children(pid):
    try:
        tasks = Path(f"/proc/{pid}/task").iterdir()
        found = []
        for task in tasks:
            found += [int(child) for child in (task / "children").read_text().split()]
        return found
    except OSError:
        return []


def descendants(pid):
    found, queue = [], children(pid)
    while queue:
        child = queue.pop()
        found.append(child)
        queue += children(child)
    return found


class MemorySampler(threading.Thread):
    """The worker's resident memory and that of everything it started, in KiB."""

    def __init__(self, worker_pid):
        super().__init__(daemon=True)
        self.worker_pid = worker_pid
        self.samples = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            started = sorted(descendants(self.worker_pid), key=start_time)
            blender = rss_kib(started[0]) if started else 0
            spare = sum(rss_kib(pid) for pid in started[1:])
            self.samples.append((time.time() * 1000, rss_kib(self.worker_pid), blender, spare))
            self.done.wait(SAMPLE_INTERVAL_S)


def run_job(args, scene, frames, run_dir, worker_arguments, sample=False):
    report = run_dir / "report.json"
    sampler = None
    with Farm(run_dir, workers=1, worker_executable=str(Path(args.build).resolve() / "brenvik-renderfarm")) as farm:
        server_dir = Path(farm.hosts["server"]["dir"])
        runner = server_dir / "farm_job"
        shutil.copy2(Path(args.build).resolve() / "tests" / "farm" / "farm_job", runner)
        with open(server_dir / "server.log", "wb") as console:
            server = farm.exec_on_server([str(runner), "--scene", str(scene), "--first", "1", "--last", str(frames),
                                          "--workers", "1", "--report", str(report), "--timeout", "1500"],
                                         stdout=console, stderr=subprocess.STDOUT)
            time.sleep(1)
            worker = farm.start_worker("w1", worker_arguments)
            if sample:
                sampler = MemorySampler(worker)
                sampler.start()
            status = farmnet.wait_for(server, time.monotonic() + 1800)
            if sampler:
                sampler.done.set()
                sampler.join()
        if status != 0 or not report.exists():
            log(f"the job failed; server console:\n{farmnet.tail(server_dir / 'server.log')}")
            return None, None
    return json.loads(report.read_text()), sampler


def cycles_ms(measured):
    """Task sent to result stored, for every frame but the first."""
    sent = {}
    for sending in measured["sendings"]:
        sent[sending["frame"]] = sending["sent_ms"]
    return [stored["stored_ms"] - sent[stored["frame"]] for stored in measured["stored"]
            if stored["frame"] != 1 and stored["frame"] in sent]


def bench_cycle(args, run_root):
    tiny = run_root / "scenes" / "tiny.blend"
    large = run_root / "scenes" / "large.blend"
    farmnet.make_scenes([(tiny, ("--end", str(args.frames))),
                         (large, ("--end", str(args.frames), "--width", "192", "--height", "108",
                                  "--samples", "8") + BALLAST)])
    rows = []
    for name, scene in (("tiny", tiny), ("70 MB compressed", large)):
        figures = {}
        for mode, arguments in (("cold", ["--cold-blender"]), ("warm", [])):
            log(f"frame cycle: {name} scene, {mode}")
            measured, _ = run_job(args, scene, args.frames, run_root / f"cycle-{scene.stem}-{mode}", arguments)
            if measured is None:
                return 1
            figures[mode] = cycles_ms(measured)
        rows.append((name, scene.stat().st_size, figures))
    print()
    print(f"Frame cycle, task sent to result stored, scene held by the worker ({args.frames - 1} frames each)")
    print(f"{'scene':>17} {'MB':>6} | {'cold median':>11} {'range':>13} | {'warm median':>11} {'range':>13} | "
          f"{'warm/cold':>9}")
    for name, size, figures in rows:
        cold, warm = figures["cold"], figures["warm"]
        print(f"{name:>17} {size / 1e6:>6.1f} | {statistics.median(cold) / 1000:>9.2f} s "
              f"{min(cold) / 1000:>5.2f}-{max(cold) / 1000:<5.2f} s | {statistics.median(warm) / 1000:>9.2f} s "
              f"{min(warm) / 1000:>5.2f}-{max(warm) / 1000:<5.2f} s | "
              f"{statistics.median(warm) / statistics.median(cold):>9.2f}")
    print("goals: warm/cold at most 0.40 (tiny) and 0.30 (70 MB compressed)")
    return 0


def bench_memory(args, run_root):
    scene = run_root / "scenes" / "memory.blend"
    farmnet.make_scene(scene, "--end", str(args.memory_frames))
    mode = "cold" if args.cold_memory else "warm"
    arguments = (["--cold-blender"] if args.cold_memory else []) + (["--headless"] if args.headless_memory else [])
    if args.headless_memory:
        mode += ", worker headless"
    log(f"memory: {args.memory_frames} frames {mode}")
    measured, sampler = run_job(args, scene, args.memory_frames, run_root / "memory", arguments, sample=True)
    if measured is None:
        return 1
    stored = sorted(stored["stored_ms"] for stored in measured["stored"])
    first_stored = stored[0]
    samples = sampler.samples

    def peaks(start_ms, end_ms):
        window = [sample[1:] for sample in samples if start_ms <= sample[0] <= end_ms]
        if not window:
            return 0, 0, 0, 0
        return (max(worker for worker, _, _ in window), max(blender for _, blender, _ in window),
                max(worker + blender for worker, blender, _ in window), max(spare for _, _, spare in window))

    def row(frames, figures):
        worker, blender, both, spare = figures
        print(f"{frames:>11} | {worker / 1024:>7.1f} {blender / 1024:>8.1f} {both / 1024:>7.1f} | "
              f"{spare / 1024:>6.1f}")

    print()
    print(f"Worker memory over {len(stored)} frames rendered {mode} (resident, MiB; sampled every "
          f"{int(SAMPLE_INTERVAL_S * 1000)} ms)")
    print(f"{'frames':>11} | {'worker':>7} {'Blender':>8} {'both':>7} | {'spare':>6}")
    first = peaks(samples[0][0], first_stored)
    row("1", first)
    fifth = max(1, len(stored) // 5)
    for start in range(1, len(stored), fifth):
        end = min(start + fifth, len(stored)) - 1
        row(f"{start + 1}-{end + 1}", peaks(stored[start - 1], stored[end]))
    later = peaks(first_stored + 1, stored[-1])
    print(f"highest after the first frame over the first frame's peak: worker {later[0] / max(1, first[0]):.3f}, "
          f"Blender {later[1] / max(1, first[1]):.3f}, both {later[2] / max(1, first[2]):.3f} (goal: at most 1.05)")
    print("Blender: the worker's oldest Blender, the one that renders; spare: the Blenders started beside it, "
          "warmed up for a next scene (not in both)")
    return 0


def bench(args):
    farmnet.require_tools("ip", "blender", "killall")
    run_root = Path.cwd() / "warm"
    shutil.rmtree(run_root, ignore_errors=True)
    (run_root / "scenes").mkdir(parents=True)
    outcome = 0
    if args.only in (None, "cycle"):
        outcome = bench_cycle(args, run_root)
    if outcome == 0 and args.only in (None, "memory"):
        outcome = bench_memory(args, run_root)
    shutil.rmtree(run_root, ignore_errors=True)
    return outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build directory")
    parser.add_argument("--frames", type=int, default=10, help="frames of each frame-cycle job")
    parser.add_argument("--memory-frames", type=int, default=200)
    parser.add_argument("--only", choices=("cycle", "memory"))
    parser.add_argument("--cold-memory", action="store_true",
                        help="the memory job with a Blender per frame, to set the worker's own growth apart")
    parser.add_argument("--headless-memory", action="store_true",
                        help="the memory job with the worker headless, to set its window's consoles apart")
    args = parser.parse_args()
    for program in ("brenvik-renderfarm", "tests/farm/farm_job"):
        if not (Path(args.build) / program).is_file():
            raise SystemExit(f"no {program} in {args.build}: build it first")
    return farmnet.run_as_reaper(lambda: bench(args))


if __name__ == "__main__":
    sys.exit(main())
