#!/usr/bin/env python3
"""The chaos soak: the whole farm under sustained faults, beside a baseline.

    soak.py --build BUILD_DIR [--minutes 20] [--seed 1] [--keep]

Runs inside a private network namespace and a PID namespace of its own
(soak/soak.sh starts it so). The farm is one server host, eight worker hosts
whose Blender is a stand-in (soak/blender-standin.sh: 1 to 10 s a frame, a
real JPEG, a crash in 1 of 50 runs, a hang in 1 of 100) and one worker host
with the real Blender; every host runs the real program, headless. The same
jobs (scenes made now by Blender, submitted at the same times, one cancelled
when half of it is stored, one whose failed frames are retried) run twice with
the same seed: first on clean links without host faults (the baseline), then
with the faults:

  links  5 % of the packets lost both ways on every worker's link (nftables),
         30 +- 20 ms delay both ways on it (a hub switch and wirefilter), the
         server's link at 100 Mbit (tbf)
  hosts  a worker SIGKILLed every 90 s and started again 20 s later; one worker
         off the network for 60 s; the server's data folder (a filesystem of
         its own) full for 30 s; the server SIGKILLed once and started again,
         resuming its jobs

Of the minutes, 36 % go to the baseline and 56 % to the faulted run at most;
the jobs are sized so that the baseline needs about 35 % of them. Both runs
stop when every job has ended or their time is up, and the soak prints the
figures of both side by side.
"""

import argparse
import shutil
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE / "tests" / "farm"))
import farmnet  # noqa: E402
from farmrun import FarmRun, Job, md5_of  # noqa: E402
from figures import figures, print_report  # noqa: E402
from soaknet import log  # noqa: E402

STAND_IN_WORKERS = 8
BASELINE_SHARE = 0.36
FAULTED_SHARE = 0.56
WORK_SHARE = 0.35
# Frames a second the baseline farm stores, as measured: eight stand-ins at
# 5.5 s a frame and a moment between frames, the real worker at about 2 s a
# frame, less the frames that crash or hang and go out again.
FRAMES_PER_SECOND = 1.45
# (share of the frames, submission as a share of the expected work, priority)
PLAN = [(0.20, 0.00, "high"), (0.15, 0.08, "high"), (0.20, 0.16, "low"),
        (0.15, 0.30, "high"), (0.15, 0.45, "low"), (0.15, 0.60, "high")]
CANCELLED, RETRIED = 2, 1
# Small, but with samples enough that the real worker's loaded Blender takes
# about 2 s a frame, as the frames per second above count on.
REAL_SCENE = ("--threads", "2", "--width", "160", "--height", "90", "--samples", "1000")
COLOURS = ["0.8,0.2,0.2", "0.2,0.8,0.2", "0.2,0.2,0.8", "0.8,0.8,0.2", "0.2,0.8,0.8", "0.8,0.2,0.8"]


def make_scenes(folder):
    folder.mkdir(parents=True)
    scenes = [folder / f"soak-{chr(ord('a') + index)}.blend" for index in range(len(PLAN))]
    farmnet.make_scenes([(scene, REAL_SCENE + ("--colour", colour)) for scene, colour in zip(scenes, COLOURS)])
    (folder / "digests.txt").write_text("".join(f"{md5_of(scene)} {scene.stem}\n" for scene in scenes))
    return scenes


def jobs_for(scenes, work_s):
    total = max(len(PLAN) * 4, int(FRAMES_PER_SECOND * work_s))
    return [Job(scene, max(4, int(share * total)), offset * work_s, priority,
                cancel=index == CANCELLED, retry=index == RETRIED)
            for index, (scene, (share, offset, priority)) in enumerate(zip(scenes, PLAN))]


def soak(args):
    farmnet.require_tools("ip", "nft", "tc", "vde_switch", "wirefilter", "blender", "ffmpeg", "dd")
    root = Path.cwd() / "soak"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    seconds = args.minutes * 60
    work_s = WORK_SHARE * seconds
    baseline_s, faulted_s = BASELINE_SHARE * seconds, FAULTED_SHARE * seconds
    scenes = make_scenes(root / "scenes")
    doomed = " ".join(f"{scenes[RETRIED].stem}:{frame}" for frame in (3, 4, 5))
    program = Path(args.build).resolve() / "brenvik-renderfarm"
    standin = HERE / "blender-standin.sh"
    expected = 1.25 * work_s
    fault_times = {"cut_off": 0.2 * expected, "disk_full": 0.4 * expected, "server_kill": 0.55 * expected}
    results = []
    for name, limit, faults in (("baseline", baseline_s, False), ("faults", faulted_s, True)):
        log(f"{name}: at most {limit:.0f} s")
        run = FarmRun(name, root / name, program, standin, STAND_IN_WORKERS, args.seed, jobs_for(scenes, work_s),
                      limit, faults, fault_times, doomed)
        run.play()
        results.append(figures(run))
    split = (f"baseline at most {baseline_s:.0f} s, faulted run at most {faulted_s:.0f} s, jobs sized for "
             f"{work_s:.0f} s of the baseline; seed {args.seed}")
    print_report(results[0], results[1], args.minutes, split)
    if args.keep:
        print(f"The runs' consoles, journals and frames are kept in {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build directory")
    parser.add_argument("--minutes", type=float, default=20.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the consoles, journals and frames")
    args = parser.parse_args()
    started = time.monotonic()
    code = farmnet.run_as_reaper(lambda: soak(args))
    log(f"the soak took {time.monotonic() - started:.0f} s")
    return code


if __name__ == "__main__":
    sys.exit(main())
