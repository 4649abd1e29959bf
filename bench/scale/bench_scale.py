#!/usr/bin/env python3
"""The farm at scale: one server host and N worker hosts on one bridge.

    bench_scale.py --build BUILD_DIR [--workers 8,16,32,64] [--seconds 2]
                   [--frames-per-worker 20] [--keep] [--server-nice -10]

Runs inside a private network namespace and a PID namespace of its own
(bench/scale/bench-scale.sh starts it so). Every worker host runs the real
program; its Blender is a stand-in (blender-standin.sh) that works R seconds
and leaves a 1920x1080 JPEG, rendered once by the real Blender, where Blender
would. The server host runs scale_server, the real window in Server mode,
with a job of 20 x N frames. For each N it prints:

  wall        submission to the last stored frame
  frames/min  the job's frames over the wall time, beside the bound
              N x 60 / (R + U) and their ratio; R is the stand-in's measured
              run (wall time of the process), U the measured turnaround of a
              worker: from the end of one run to the start of its next run on
              the same worker, averaged over every such pair. U is split as
              upload (run end to the server's stored result, i.e. loading the
              JPEG, the result record's upload, decoding and storing), wait
              (stored result to the next task's sending: the worker's free
              answer comes at the server's next call) and send (sending to
              the stand-in's start: the task's transfer and Blender's start).
              Beside it "at once", N x 60 / (R + upload + send): the bound if
              the free answer left right after the upload
  window late the longest and the 99th percentile lateness of a 10 ms timer
              on the server window's thread during the job
  page        99th percentile and longest latency of GET / on port 8080 from
              the server host, every 100 ms during the job (failures counted)
  lost, dup   frames of the job not stored, and stores beyond one per frame
              (the server's figures and the files in its output tree)

Below the table: where the window's thread spent its processor time over
the job (a stack per 2 ms of it, by the program's outermost function in it:
the handler of the event), and for stalls over 100 ms how much of them the
thread ran, waited ready for a processor or was blocked, with the stacks
taken every 10 ms while the stall went on.
"""

import argparse
import collections
import json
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
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "farm"))
import farmnet  # noqa: E402
from farmnet import Farm, log  # noqa: E402

JOIN_TIMEOUT_S = 150
# 20 runs of 2 s with a turnaround of a few seconds each, twice over.
JOB_TIMEOUT_S = 300
# The server program's own limits, and the farm's start and end on top.
FARM_DEADLINE_S = JOIN_TIMEOUT_S + JOB_TIMEOUT_S + 60
STALL_GOAL_MS = 100
PROBE_INTERVAL_MS = 10
RUN_STAMP = re.compile(r"^run-(start|end) (\d+)$")
FRAME_LINE = re.compile(r"^Fra:(\d+) ")


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def stand_in_runs(log_path):
    """(start_ms, end_ms, frame) of every run of the stand-in, in order."""
    runs, started, frame = [], None, None
    text = log_path.read_text(errors="replace") if log_path.exists() else ""
    for line in text.splitlines():
        stamp = RUN_STAMP.match(line)
        if stamp:
            if stamp.group(1) == "start":
                started, frame = int(stamp.group(2)), None
            elif started is not None:
                runs.append((started, int(stamp.group(2)), frame))
                started = None
            continue
        numbered = FRAME_LINE.match(line)
        if numbered and started is not None and frame is None:
            frame = int(numbered.group(1))
    return runs


def make_frame_image(run_root):
    """A 1920x1080 JPEG as Blender renders it, made once by the real Blender."""
    scene = run_root / "image" / "frame.blend"
    scene.parent.mkdir(parents=True)
    farmnet.make_scene(scene, "--width", "1920", "--height", "1080", "--samples", "8", "--end", "1")
    farmnet.run("blender", "-b", str(scene), "-o", str(scene.parent / "frame_####"), "-F", "JPEG", "-x", "1",
                "-f", "1", stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    image = scene.parent / "frame_0001.jpg"
    if not image.is_file():
        raise SystemExit("Blender did not render the benchmark's frame image")
    return image


def output_files(server_dir, scene_name):
    return {int(match.group(1)) for path in (server_dir / scene_name / "render2d").glob("render*.jpg")
            if (match := re.fullmatch(r"render(\d+)\.jpg", path.name))}


def before_workers(pid, nice):
    """On one machine the workers compete with the server for its processors,
    as they would not on a farm of their own. Each worker runs in a session of
    its own, and the scheduler shares the processors among sessions first: the
    server's session gets the nice value too, not only its threads."""
    try:
        Path(f"/proc/{pid}/autogroup").write_text(str(nice))
    except OSError as error:
        log(f"the server's session keeps its share of the processors: {error}")


def run_farm(args, workers, scene, run_dir):
    frames = args.frames_per_worker * workers
    report_path = run_dir / "report.json"
    page_path = run_dir / "page.json"
    with Farm(run_dir, workers=workers, worker_executable=args.worker, blender_log=True,
              blender=HERE / "blender-standin.sh") as farm:
        server_dir = Path(farm.hosts["server"]["dir"])
        runner = server_dir / "scale_server"
        shutil.copy2(args.server, runner)
        with open(server_dir / "server.log", "wb") as console:
            niced = ["nice", "-n", str(args.server_nice)] if args.server_nice else []
            server = farm.exec_on_server([*niced, str(runner), "--scene", str(scene), "--frames", str(frames),
                                          "--workers", str(workers), "--join-timeout", str(JOIN_TIMEOUT_S),
                                          "--timeout", str(JOB_TIMEOUT_S), "--report", str(report_path)],
                                         stdout=console, stderr=subprocess.STDOUT)
            if args.server_nice:
                before_workers(server.pid, args.server_nice)
            poller = farm.exec_on_server([sys.executable, str(HERE / "page_poller.py"), "--out", str(page_path),
                                          "--seconds", str(FARM_DEADLINE_S)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            time.sleep(1)
            for index in range(1, workers + 1):
                farm.start_worker(f"w{index}")
            status = farmnet.wait_for(server, time.monotonic() + FARM_DEADLINE_S)
            poller.terminate()
            farmnet.wait_for(poller, time.monotonic() + 15)
        if status is None or not report_path.exists():
            console_tail = farmnet.tail(server_dir / "server.log")
            return None, f"the server program ended without figures; its console:\n{console_tail}"
        report = json.loads(report_path.read_text())
        runs = {f"w{index}": stand_in_runs(Path(farm.hosts[f"w{index}"]["dir"]) / "blender.log")
                for index in range(1, workers + 1)}
        addresses = {name: farm.hosts[name]["address"] for name in runs}
        on_disk = output_files(server_dir, scene.name)
        page = json.loads(page_path.read_text()) if page_path.exists() else []
    if not report["finished"]:
        return None, (f"the job did not finish within {JOB_TIMEOUT_S} s: {len(report['stored'])} of "
                      f"{frames} frames stored")
    return figures(report, runs, addresses, on_disk, page), None


def turnaround(report, runs, addresses):
    """Run lengths, and the pieces of every gap between two runs of a worker."""
    stored = collections.defaultdict(list)
    for result in report["stored"]:
        stored[(result["worker"], result["frame"])].append(result["stored_ms"])
    sent = collections.defaultdict(list)
    for sending in report["sendings"]:
        sent[(sending["worker"], sending["frame"])].append(sending["sent_ms"])
    lengths, gaps, uploads, waits, sends = [], [], [], [], []
    for name, worker_runs in runs.items():
        address = addresses[name]
        lengths += [end - start for start, end, _ in worker_runs]
        for (_, end, frame), (start_next, _, frame_next) in zip(worker_runs, worker_runs[1:]):
            gaps.append(start_next - end)
            stored_at = [at for at in stored.get((address, frame), []) if end <= at <= start_next]
            sent_at = [at for at in sent.get((address, frame_next), []) if at <= start_next]
            if stored_at and sent_at:
                uploads.append(stored_at[0] - end)
                waits.append(max(sent_at) - stored_at[0])
                sends.append(start_next - max(sent_at))
    mean = lambda values: statistics.mean(values) / 1000 if values else 0.0  # noqa: E731
    return {"R": mean(lengths), "U": mean(gaps), "upload": mean(uploads), "wait": mean(waits),
            "send": mean(sends), "runs": len(lengths)}


def figures(report, runs, addresses, on_disk, page):
    workers, frames = report["workers"], report["frames"]
    submitted, finished = report["submitted_ms"], report["finished_ms"]
    wall = (max(result["stored_ms"] for result in report["stored"]) - submitted) / 1000
    parts = turnaround(report, runs, addresses)
    bound = workers * 60 / (parts["R"] + parts["U"]) if parts["R"] + parts["U"] > 0 else 0.0
    # Without the wait for the server's next call.
    at_once = workers * 60 / (parts["R"] + parts["upload"] + parts["send"]) if parts["R"] > 0 else 0.0
    fpm = frames * 60 / wall
    distinct = {result["frame"] for result in report["stored"]}
    during = [request for request in page if submitted <= request["at_ms"] <= finished]
    latencies = [request["ms"] for request in during]
    runnable = [request["runnable"] for request in during if request.get("runnable", -1) >= 0]
    lateness = report["lateness_ms"]
    return {
        "workers": workers, "frames": frames, "wall": wall, "fpm": fpm, "bound": bound,
        "of_bound": fpm / bound if bound else 0.0, "at_once": at_once, **parts,
        "late_max": max(lateness, default=0), "late_p99": percentile(lateness, 0.99),
        "late_over": sum(1 for late in lateness if late > STALL_GOAL_MS),
        "page_p99": percentile(latencies, 0.99), "page_max": max(latencies, default=0.0),
        "page_n": len(during), "page_failed": sum(1 for request in during if request["status"] != 200),
        "page_failures": collections.Counter(str(request["status"]) for request in during
                                             if request["status"] != 200),
        "lost": len(set(range(1, frames + 1)) - (distinct & on_disk)),
        "dup": len(report["stored"]) - len(distinct),
        "stalls": report["stalls"], "stacks": report["stacks"], "profile": report["profile"],
        "profile_interval_ms": report["profile_interval_ms"],
        "window_cpu": report["window_cpu_ms"] / (finished - submitted),
        "server_cpu": report["process_cpu_ms"] / (finished - submitted),
        "machine_busy": report["machine_busy_ms"] / (finished - submitted),
        "machine_stolen": report["machine_stolen_ms"] / (finished - submitted),
        "runnable_mean": statistics.mean(runnable) if runnable else 0.0,
        "runnable_p99": percentile(runnable, 0.99),
        "machine_cpus": report["machine_cpus"],
    }


# Frames of the event loop, Qt's dispatch and this benchmark's own program:
# the same in every stack, they tell nothing about a stall.
PLUMBING = re.compile(r"^(main|MeasuredApplication::notify|QMetaObject::activate|QMetaCallEvent::placeMetaCall|"
                      r"QObject::event|QCoreApplication|QApplication|QEventLoop|QEventDispatcherGlib|QSocketNotifier|"
                      r"QTimer|QWidget::event|QDialog::event|g_main_context|__libc_start|_start|QtPrivate::)|"
                      r"::qt_static_metacall|::qt_metacall|^scale_server \[")
OWN = re.compile(r"\[scale_server\]$")


def handler_of(frames):
    """The outermost code of the program that a stack passes through (the
    handler of the event), or else the outermost named frame of a library."""
    named = [frame for frame in frames if " [" in frame and not PLUMBING.search(frame)]
    own = [frame for frame in named if OWN.search(frame)]
    if own:
        return own[-1]
    return f"(Qt only: {named[-1]})" if named else "(the event loop itself)"


def callee_of(frames, handler):
    """The named frame just inside the handler."""
    named = [frame for frame in frames if " [" in frame and not PLUMBING.search(frame)]
    handler = handler.removeprefix("(Qt only: ").removesuffix(")")
    if handler in named:
        inner = named.index(handler)
        return named[inner - 1] if inner > 0 else "(itself)"
    return "(itself)"


def where(sample):
    """The handler of a stall's stack and its innermost frame (what ran)."""
    frames = sample["frames"]
    innermost = frames[0] if frames else "?"
    if sample["event_ms"] < 0:
        return "(between events: the event loop itself)", innermost
    return handler_of(frames), innermost


def profile_summary(row, limit=6):
    """Where the window thread's processor time went over the whole job."""
    handlers = collections.Counter()
    callees = collections.defaultdict(collections.Counter)
    for stack in row["profile"]:
        handler = handler_of(stack["frames"])
        handlers[handler] += stack["count"]
        callees[handler][callee_of(stack["frames"], handler)] += stack["count"]
    total = sum(handlers.values())
    if not total:
        return []
    lines = [f"  N = {row['workers']}: {total * row['profile_interval_ms'] / 1000:.2f} s of processor time:"]
    for handler, count in handlers.most_common(limit):
        inner = ", ".join(f"{100 * seen / count:.0f} % {callee}" for callee, seen in callees[handler].most_common(3))
        lines.append(f"    {100 * count / total:>4.1f} % {handler}  (inside: {inner})")
    return lines


def stack_summary(row, limit=8):
    """The stalls over the goal: how much of them the window's thread spent on
    the processor, and the stacks taken during them by the handler they were in."""
    stalls = [stall for stall in row["stalls"] if stall["late_ms"] > STALL_GOAL_MS]
    if not stalls:
        return []
    late = sum(stall["late_ms"] + PROBE_INTERVAL_MS for stall in stalls)
    cpu = sum(stall["cpu_ms"] for stall in stalls)
    waiting = sum(stall["run_queue_ms"] for stall in stalls)
    events = sum(stall["events"] for stall in stalls)
    # A stall shows when it ends; its stacks were taken before, while it went on.
    windows = [(stall["at_ms"] - stall["late_ms"] - PROBE_INTERVAL_MS, stall["at_ms"]) for stall in stalls]
    handlers = collections.Counter()
    innermost = collections.defaultdict(collections.Counter)
    taken = 0
    for sample in row["stacks"]:
        if not any(begin <= sample["at_ms"] <= end for begin, end in windows):
            continue
        taken += 1
        handler, frame = where(sample)
        handlers[handler] += 1
        innermost[handler][frame] += 1
    lines = [f"  N = {row['workers']}: {len(stalls)} stalls over {STALL_GOAL_MS} ms, longest "
             f"{max(stall['late_ms'] for stall in stalls)} ms, {late / 1000:.1f} s in all. Of that time the "
             f"window's thread ran on a processor {100 * cpu / late:.0f} %, waited ready for one "
             f"{100 * waiting / late:.0f} %, was blocked the rest; {events / len(stalls):.0f} events per stall. "
             f"{taken} stacks taken in them, by handler [innermost frames]:"]
    for handler, count in handlers.most_common(limit):
        inner = ", ".join(f"{frame} {seen}" for frame, seen in innermost[handler].most_common(3))
        lines.append(f"    {count:>4} x {handler}  [{inner}]")
    return lines


def print_table(rows, args):
    print()
    niced = f"; the server program at nice {args.server_nice}" if args.server_nice else ""
    print(f"Farm at scale: {args.frames_per_worker} frames per worker, a Blender stand-in of {args.seconds:g} s "
          f"leaving a 1920x1080 JPEG; bound = N x 60 / (R + U){niced}")
    print(f"{'N':>3} {'frames':>6} | {'wall s':>6} | {'frames/min':>10} {'bound':>6} {'ratio':>6} "
          f"{'at once':>7} | "
          f"{'R s':>5} {'U s':>5} = {'upload':>6} {'wait':>5} {'send':>5} | "
          f"{'late max':>8} {'p99':>4} {'>100':>4} | {'page p99':>8} {'max':>6} {'n':>5} {'fail':>4} | "
          f"{'lost':>4} {'dup':>3}")
    for row in rows:
        print(f"{row['workers']:>3} {row['frames']:>6} | {row['wall']:>6.1f} | "
              f"{row['fpm']:>10.1f} {row['bound']:>6.1f} {100 * row['of_bound']:>5.1f}% {row['at_once']:>7.1f} | "
              f"{row['R']:>5.2f} {row['U']:>5.2f} = {row['upload']:>6.2f} {row['wait']:>5.2f} {row['send']:>5.2f} | "
              f"{row['late_max']:>5} ms {row['late_p99']:>4} {row['late_over']:>4} | "
              f"{row['page_p99']:>5.1f} ms {row['page_max']:>6.1f} {row['page_n']:>5} {row['page_failed']:>4} | "
              f"{row['lost']:>4} {row['dup']:>3}")
    failures = [f"N = {row['workers']}: " + ", ".join(f"{count} x {reason}" for reason, count in
                                                   row["page_failures"].most_common())
                for row in rows if row["page_failures"]]
    if failures:
        print("Failed page requests (status or error): " + "; ".join(failures))
    print("Processor time during the job (window thread: share of one core; server: its whole process; "
          "machine: every program on it; ready: threads running or ready to run, sampled every 100 ms):")
    for row in rows:
        print(f"  N = {row['workers']:>2}: window thread {100 * row['window_cpu']:.0f} %, server "
              f"{row['server_cpu']:.1f} cores, machine {row['machine_busy']:.1f} of {row['machine_cpus']} cores "
              f"busy and {row['machine_stolen']:.1f} stolen by its host, ready threads mean "
              f"{row['runnable_mean']:.0f}, p99 {row['runnable_p99']}")
    print("at once: N x 60 / (R + upload + send), the bound if a worker's free answer left right after its "
          "upload instead of at the server's next call.")
    print(f"Goals: frames/min at least 90 % of the bound at N = 32 and 64; the window's thread never late by more "
          f"than {STALL_GOAL_MS} ms; page p99 under 100 ms; 0 lost.")
    print("Where the window's thread spent its processor time during the job, by handler (one stack per "
          f"{rows[0]['profile_interval_ms']:g} ms of it):")
    print("\n".join(line for row in rows for line in profile_summary(row)))
    summary = [line for row in rows for line in stack_summary(row)]
    if summary:
        print("Where the window's thread was during its stalls (innermost code first):")
        print("\n".join(summary))


def bench(args):
    farmnet.require_tools("ip", "blender")
    run_root = Path.cwd() / "scale"
    shutil.rmtree(run_root, ignore_errors=True)
    run_root.mkdir(parents=True)
    scene = run_root / "scenes" / "scale.blend"
    scene.parent.mkdir(parents=True)
    farmnet.make_scene(scene)
    os.environ["SCALE_RENDER_SECONDS"] = str(args.seconds)
    os.environ["SCALE_FRAME_IMAGE"] = str(make_frame_image(run_root))
    rows, failure = [], None
    for workers in args.workers:
        log(f"{args.frames_per_worker * workers} frames on {workers} workers")
        started = time.monotonic()
        row, failure = run_farm(args, workers, scene, run_root / f"farm{workers}")
        if row is None:
            log(f"N = {workers} failed after {time.monotonic() - started:.0f} s: {failure}")
            break
        rows.append(row)
        log(f"  {row['wall']:.1f} s wall, {row['fpm']:.1f} frames/min of {row['bound']:.1f}, "
            f"window late at most {row['late_max']} ms ({time.monotonic() - started:.0f} s in all)")
    if rows:
        print_table(rows, args)
    if failure is None:
        if args.keep:
            print(f"The farms' consoles and figures are kept in {run_root}")
        else:
            shutil.rmtree(run_root, ignore_errors=True)
        return 0
    print(f"Stopped at N = {workers}; its farm is kept in {run_root / f'farm{workers}'}")
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build directory")
    parser.add_argument("--workers", default="8,16,32,64", help="farm sizes, comma-separated")
    parser.add_argument("--seconds", type=float, default=2.0, help="the stand-in's render time R")
    parser.add_argument("--frames-per-worker", type=int, default=20)
    parser.add_argument("--keep", action="store_true", help="keep the farms' consoles, logs and figures")
    parser.add_argument("--server-nice", type=int, default=0,
                        help="run the server program and its session at this nice value "
                             "(negative: before the workers)")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    args.server = str(build / "bench" / "scale" / "scale_server")
    args.worker = str(build / "brenvik-renderfarm")
    args.workers = [int(count) for count in args.workers.split(",")]
    return farmnet.run_as_reaper(lambda: bench(args))


if __name__ == "__main__":
    sys.exit(main())
