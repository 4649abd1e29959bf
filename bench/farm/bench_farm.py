#!/usr/bin/env python3
"""Farm efficiency: one job of 16 frames on 1, 2, 4 and 8 workers.

    bench_farm.py --build BUILD_DIR [--before OLD_BUILD_DIR] [--frames 16]
                  [--workers 1,2,4,8]

Runs inside a private network namespace and a PID namespace of its own
(bench/farm/bench-farm.sh starts it so). For every farm size it builds a
server host and the worker hosts on a bridge, runs the job and prints:

  wall       submission to the last stored frame
  frames/min frames over the wall time
  efficiency sum of Blender's own render times ("Time:" in its console)
             / (workers x wall time)

The job is submitted once every worker's spare Blender has warmed up (the
workers of a running farm have theirs loaded): Blender's start is paid
once a worker, not once a job, and is left out.

With --before (or BEFORE_BUILD in the environment) the farm_job program and
the program of that build (an older version) run the same job on the same
hosts right after this build's run, and their figures stand beside this
build's with the ratio wall(this build) / wall(before).

Beside each wall time stands the bound that the protocol's fixed timings
allow for the same Blender runs. The server calls the workers at the end of
every hub tick (every 2500 ms) while tasks are out; a worker that has
finished answers free, and a free answer gets the worker its next task at
once. So a worker that got a task at one tick gets its next one at the first
tick after its Blender run has ended. The old protocol (the build before)
gave a worker one task per listing: it was listed by its answer to the call
that ends the first tick after its run, and got its next task at the tick
after that. Each bound replays each worker's measured Blender runs (wall time
of the process, start-up included) on its schedule, from the first tick
after the submission; the gap is what the implementation adds on top (the
result's upload, which may miss a tick, and the task's transfer). Beside the
comparison stands a third bound, "at once": the same runs back to back, as
if each worker's free answer left as soon as its run ended instead of at the
server's next call.
"""

import argparse
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

# The source tree stays as it is: no compiled module beside farmnet.py.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "farm"))
import farmnet  # noqa: E402
from farmnet import Farm, log  # noqa: E402

HUB_TICK_MS = 2500
RENDER_TIME = re.compile(r"^ Time: (?:(\d+):)?(\d+):(\d+(?:\.\d+)?)", re.MULTILINE)
RUN_STAMP = re.compile(r"^run-(start|end) (\d+)$", re.MULTILINE)
SPARE_WAITING = "@warm-waiting-"


def blender_runs(log_path):
    """Blender's own render times and the wall times of its runs, in ms."""
    text = log_path.read_text(errors="replace") if log_path.exists() else ""
    renders = [1000 * (int(h or 0) * 3600 + int(m) * 60 + float(s)) for h, m, s in RENDER_TIME.findall(text)]
    runs, started = [], None
    for kind, stamp in RUN_STAMP.findall(text):
        if kind == "start":
            started = int(stamp)
        elif started is not None:
            runs.append(int(stamp) - started)
            started = None
    if "@warm-ready-" in text:
        # One process kept loaded renders all the worker's frames: a frame's
        # run is Blender's time for it.
        runs = list(renders)
    return renders, runs


def protocol_bound(runs_per_worker, frames, first_tick_ms, listing_ticks):
    """Wall time of the job if every worker's runs took what they took and the
    farm waited for nothing but the protocol's ticks: a worker's next task
    leaves `listing_ticks` ticks after the first tick at or after the end of
    its run (0 when its free answer gets it a task, 1 when the answer only
    lists it)."""
    everything = [run for runs in runs_per_worker for run in runs]
    fallback = statistics.mean(everything) if everything else 0
    queues = [list(runs) for runs in runs_per_worker]
    next_tick = [0] * len(queues)
    finished, dispatched, tick = [], 0, 0
    while dispatched < frames:
        for worker, queue in enumerate(queues):
            if next_tick[worker] == tick and dispatched < frames:
                run = queue.pop(0) if queue else fallback
                finished.append(tick * HUB_TICK_MS + run)
                next_tick[worker] = tick + max(1, math.ceil(run / HUB_TICK_MS)) + listing_ticks
                dispatched += 1
        tick += 1
    return first_tick_ms + max(finished)


def back_to_back_bound(runs_per_worker, frames, first_tick_ms):
    """Wall time of the job if every worker got its next task the moment its
    Blender run ended: the farm once a worker answers free unasked."""
    everything = [run for runs in runs_per_worker for run in runs]
    fallback = statistics.mean(everything) if everything else 0
    queues = [list(runs) for runs in runs_per_worker]
    free_at = [0.0] * len(queues)
    for _ in range(frames):
        worker = free_at.index(min(free_at))
        free_at[worker] += queues[worker].pop(0) if queues[worker] else fallback
    return first_tick_ms + max(free_at)


def wait_for_spares(farm, workers, deadline):
    """True once every worker's spare Blender has warmed up and waits for a
    scene, as on a farm that has been running for a while."""
    logs = [Path(farm.hosts[f"w{index}"]["dir"]) / "blender.log" for index in range(1, workers + 1)]
    while time.monotonic() < deadline:
        if all(SPARE_WAITING in (path.read_text(errors="replace") if path.exists() else "") for path in logs):
            return True
        time.sleep(0.1)
    return False


def run_farm(args, build, workers, scene, run_dir):
    report = run_dir / "report.json"
    go = run_dir / "go"
    with Farm(run_dir, workers=workers, worker_executable=build.worker, blender_log=True) as farm:
        server_dir = Path(farm.hosts["server"]["dir"])
        runner = server_dir / "farm_job"
        shutil.copy2(build.job_runner, runner)
        command = [str(runner), "--scene", str(scene), "--first", "1", "--last", str(args.frames),
                   "--workers", str(workers), "--report", str(report), "--timeout", "900"]
        if build.spares:
            command += ["--submit-when", str(go)]
        with open(server_dir / "server.log", "wb") as console:
            server = farm.exec_on_server(command, stdout=console, stderr=subprocess.STDOUT)
            time.sleep(1)
            for index in range(1, workers + 1):
                farm.start_worker(f"w{index}")
            if build.spares:
                if not wait_for_spares(farm, workers, time.monotonic() + 120):
                    log(f"the spare Blender of a worker of {build.name} did not warm up within 120 s")
                go.touch()
            status = farmnet.wait_for(server, time.monotonic() + 1200)
        if status != 0 or not report.exists():
            log(f"the job of {build.name} on {workers} workers failed; server console:\n"
                f"{farmnet.tail(server_dir / 'server.log')}")
            return None
        measured = json.loads(report.read_text())
        renders, runs_per_worker = [], []
        for index in range(1, workers + 1):
            worker_renders, worker_runs = blender_runs(Path(farm.hosts[f"w{index}"]["dir"]) / "blender.log")
            renders += worker_renders
            runs_per_worker.append(worker_runs)
    return measured, renders, runs_per_worker


def figures(args, build, workers, measured, renders, runs_per_worker):
    submitted = measured["submitted_ms"]
    wall = max(stored["stored_ms"] for stored in measured["stored"]) - submitted
    first_tick = min(min(sending["sent_ms"] for sending in measured["sendings"]) - submitted, HUB_TICK_MS)
    bound = protocol_bound(runs_per_worker, args.frames, first_tick, build.listing_ticks)
    at_once = back_to_back_bound(runs_per_worker, args.frames, first_tick)
    work = sum(renders)
    runs = [run for worker_runs in runs_per_worker for run in worker_runs]
    return {
        "workers": workers,
        "wall": wall / 1000, "bound": bound / 1000, "at_once": at_once / 1000,
        "fpm": args.frames * 60000 / wall, "fpm_bound": args.frames * 60000 / bound,
        "eff": work / (workers * wall), "eff_bound": work / (workers * bound),
        "gap": wall / bound - 1,
        "render": statistics.mean(renders) / 1000 if renders else 0,
        "run": statistics.mean(runs) / 1000 if runs else 0,
        "frames_rendered": len(renders),
    }


def print_table(rows, frames):
    print()
    print(f"Farm efficiency, one job of {frames} frames (bound: the protocol's fixed timings "
          f"for the same Blender runs)")
    print(f"{'workers':>7} | {'wall s':>7} {'bound':>7} {'gap':>6} | {'frames/min':>10} {'bound':>7} | "
          f"{'efficiency':>10} {'bound':>7} | {'Blender time':>12} {'Blender run':>11} {'runs':>5}")
    for row in rows:
        print(f"{row['workers']:>7} | {row['wall']:>7.1f} {row['bound']:>7.1f} {100 * row['gap']:>5.1f}% | "
              f"{row['fpm']:>10.1f} {row['fpm_bound']:>7.1f} | "
              f"{100 * row['eff']:>9.1f}% {100 * row['eff_bound']:>6.1f}% | "
              f"{row['render']:>10.2f} s {row['run']:>9.2f} s {row['frames_rendered']:>5}")
    print("Blender time: mean of Blender's own render time per frame; Blender run: mean wall time of one "
          "Blender process (start-up, render, saving); goal: gap at most 10 %.")


def print_comparison(pairs, frames, before_dir):
    print()
    print(f"Farm efficiency, one job of {frames} frames: this build (after) beside {before_dir} (before); "
          f"bound: each protocol's fixed timings for the same Blender runs")
    print(f"{'workers':>7} | {'after s':>7} {'bound':>6} {'gap':>6} | {'before s':>8} {'bound':>6} {'gap':>6} | "
          f"{'after/before':>12} | {'at once':>7} {'/before':>7} | {'frames/min':>10} {'before':>6} | "
          f"{'efficiency':>10} {'before':>6} | {'Blender run':>11} {'before':>6}")
    for after, before in pairs:
        print(f"{after['workers']:>7} | {after['wall']:>7.1f} {after['bound']:>6.1f} {100 * after['gap']:>5.1f}% | "
              f"{before['wall']:>8.1f} {before['bound']:>6.1f} {100 * before['gap']:>5.1f}% | "
              f"{after['wall'] / before['wall']:>12.2f} | "
              f"{after['at_once']:>7.1f} {after['at_once'] / before['wall']:>7.2f} | "
              f"{after['fpm']:>10.1f} {before['fpm']:>6.1f} | "
              f"{100 * after['eff']:>9.1f}% {100 * before['eff']:>5.1f}% | "
              f"{after['run']:>9.2f} s {before['run']:>4.2f} s")
    print("at once: the bound if a worker got its next task as soon as its run ended (its free answer sent "
          "unasked, not at the next call), and that bound over the wall time before.")
    print("Blender run: mean wall time of one Blender process (start-up, render, saving); goals: gap at most "
          "10 %, after/before at most 0.50.")


def bench(args):
    farmnet.require_tools("ip", "blender", "killall")
    run_root = Path.cwd() / "farm"
    shutil.rmtree(run_root, ignore_errors=True)
    scene = run_root / "scenes" / "bench.blend"
    scene.parent.mkdir(parents=True)
    farmnet.make_scene(scene, "--width", "192", "--height", "108", "--samples", "32", "--end", str(args.frames))
    rows, pairs = [], []
    for workers in args.workers:
        measured = {}
        for build in args.builds:
            log(f"{args.frames} frames on {workers} worker{'s' if workers > 1 else ''} ({build.name})")
            outcome = run_farm(args, build, workers, scene, run_root / f"farm{workers}-{build.name}")
            if outcome is None:
                return 1
            measured[build.name] = figures(args, build, workers, *outcome)
            log(f"  {measured[build.name]['wall']:.1f} s wall, {measured[build.name]['bound']:.1f} s bound")
        rows.append(measured["after"])
        if "before" in measured:
            pairs.append((measured["after"], measured["before"]))
    if pairs:
        print_comparison(pairs, args.frames, args.before)
    else:
        print_table(rows, args.frames)
    shutil.rmtree(run_root, ignore_errors=True)
    return 0


class Build:
    """The programs of one build directory and the protocol they speak."""

    def __init__(self, name, directory, listing_ticks, spares):
        directory = Path(directory).resolve()
        self.name = name
        # Its workers start a spare Blender ahead, and its job runner can wait for them.
        self.spares = spares
        self.job_runner = str(directory / "tests" / "farm" / "farm_job")
        self.worker = str(directory / "brenvik-renderfarm")
        self.listing_ticks = listing_ticks
        for program in (self.job_runner, self.worker):
            if not Path(program).is_file():
                raise SystemExit(f"no {program}: build {directory} first")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build directory")
    parser.add_argument("--before", default=os.environ.get("BEFORE_BUILD") or None,
                        help="the build directory of an older version, run on the same scene and hosts "
                             "(default: $BEFORE_BUILD)")
    parser.add_argument("--frames", type=int, default=16)
    parser.add_argument("--workers", default="1,2,4,8", help="farm sizes, comma-separated")
    args = parser.parse_args()
    args.builds = [Build("after", args.build, listing_ticks=0, spares=True)]
    if args.before:
        args.builds.append(Build("before", args.before, listing_ticks=1, spares=False))
    args.workers = [int(count) for count in args.workers.split(",")]
    return farmnet.run_as_reaper(lambda: bench(args))


if __name__ == "__main__":
    sys.exit(main())
