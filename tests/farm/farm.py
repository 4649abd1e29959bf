#!/usr/bin/env python3
"""The render farm on this machine: one server host and worker hosts.

    farm.py e2e --driver PROGRAM [--worker PROGRAM]
        the end-to-end test: a copy of the test driver runs on the server
        host and starts the workers it needs (ctest runs this through
        tst_farm, inside tests/netns-run.sh --pid)
    farm.py demo --job-runner PROGRAM --worker PROGRAM [--frames N]
        a server and three workers render a sample scene (make demo)
    farm.py start-worker STATE_FILE NAME [BLENDER_PROGRAM]
        starts the worker NAME of a running farm, optionally with a program
        of its own in Blender's place; used by the driver

Run inside a private network namespace and a PID namespace of its own
(tests/netns-run.sh --pid does both): the farm's bridge then stays private,
and a worker's "killall blender" reaches only the farm's own Blender.
"""

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

# The source tree stays as it is: no compiled module beside farmnet.py.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import farmnet  # noqa: E402
from farmnet import Farm, log  # noqa: E402

SCENE_COPIES = ("lost.blend", "fault.blend", "second.blend", "broken.blend")
# nuke.blend, a scene of its own that no worker holds yet, renders each frame
# for a few seconds: the kill button finds its frames in Blender's hands.
NUKE = ("--samples", "6000", "--threads", "2", "--end", "6")
# The two colours of the background in red.blend and blue.blend.
RED = "0.8,0.05,0.05"
BLUE = "0.05,0.05,0.8"
# Frame 1 of heavy.blend renders for about ten seconds on two threads, the
# others in about one: long past twice the job's longest render time.
HEAVY = ("--heavy-frame", "1", "--heavy-samples", "36000", "--threads", "2")


def default_worker(near):
    """The program under test: FARM_EXECUTABLE, else the one at the top of the
    build tree that holds `near`."""
    executable = os.environ.get("FARM_EXECUTABLE")
    if executable:
        return executable
    for directory in Path(near).resolve().parents:
        if (directory / "brenvik-renderfarm").is_file():
            return str(directory / "brenvik-renderfarm")
    raise SystemExit(f"no brenvik-renderfarm above {near}: give --worker")


def server_copy(farm, program):
    """The server writes its output tree beside its executable: a copy of the
    program in the server's directory keeps that tree inside the run."""
    target = Path(farm.hosts["server"]["dir"]) / Path(program).name
    shutil.copy2(program, target)
    return str(target)


def report_failure(farm):
    for name, path in farm.worker_logs().items():
        if path.exists():
            log(f"last lines of worker {name} ({farm.hosts[name]['address']}):\n{farmnet.tail(path, 25)}")


def end_to_end(args):
    farmnet.require_tools("ip", "blender", "ffmpeg", "ffprobe", "killall")
    deadline = time.monotonic() + args.budget
    run_dir = Path.cwd() / "farm"
    worker = args.worker or default_worker(args.driver)
    code = 1
    try:
        with Farm(run_dir, workers=4, worker_executable=worker) as farm:
            scenes = run_dir / "scenes"
            scenes.mkdir()
            log("making the scenes with Blender")
            farmnet.make_scenes([(scenes / "scene.blend", ()),
                                 (scenes / "stereo.blend", ("--stereo",)),
                                 (scenes / "red.blend", ("--colour", RED, "--end", "6")),
                                 (scenes / "blue.blend", ("--colour", BLUE, "--end", "6")),
                                 (scenes / "heavy.blend", HEAVY + ("--end", "4")),
                                 (scenes / "nuke.blend", NUKE),
                                 (scenes / "nocamera.blend", ("--no-camera",))])
            for name in SCENE_COPIES:
                shutil.copy2(scenes / "scene.blend", scenes / name)
            driver = farm.exec_on_server([server_copy(farm, args.driver)], env={"FARM_RUN_DIR": str(run_dir)})
            status = farmnet.wait_for(driver, deadline)
            code = 1 if status is None else status
            if code != 0:
                report_failure(farm)
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    log("farm torn down" + ("" if code == 0 else f"; the driver failed ({code})"))
    return code


def demo(args):
    farmnet.require_tools("ip", "blender", "ffmpeg", "ffprobe", "killall")
    deadline = time.monotonic() + args.budget
    run_dir = Path.cwd() / "farm"
    shutil.rmtree(run_dir, ignore_errors=True)
    code = 1
    with Farm(run_dir, workers=3, worker_executable=args.worker) as farm:
        scene = run_dir / "scenes" / "sample.blend"
        scene.parent.mkdir()
        log("Blender makes the sample scene")
        farmnet.make_scene(scene, "--width", "320", "--height", "180", "--end", str(args.frames))
        with open(Path(farm.hosts["server"]["dir"]) / "server.log", "wb") as server_log:
            server = farm.exec_on_server([server_copy(farm, args.job_runner), "--scene", str(scene), "--first", "1",
                                          "--last", str(args.frames), "--workers", "3", "--video"],
                                         stderr=server_log)
            log(f"server {farm.hosts['server']['address']}, its console in {server_log.name}; "
                f"workers' consoles in {run_dir}/w*/worker.log")
            # The workers start in Auto Select and find the server in one cycle.
            time.sleep(1)
            for name in ("w1", "w2", "w3"):
                farm.start_worker(name)
            status = farmnet.wait_for(server, deadline)
        code = 1 if status is None else status
        if code != 0:
            report_failure(farm)
    log("farm stopped; the frames and the video stay in " + str(run_dir / "server"))
    return code


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "start-worker":
        return farmnet.start_worker_command()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    test = modes.add_parser("e2e")
    test.add_argument("--driver", required=True)
    test.add_argument("--worker")
    test.add_argument("--budget", type=float, default=540, help="seconds for the whole test")
    show = modes.add_parser("demo")
    show.add_argument("--job-runner", required=True)
    show.add_argument("--worker", required=True)
    show.add_argument("--frames", type=int, default=24)
    show.add_argument("--budget", type=float, default=900)
    args = parser.parse_args()
    run = {"e2e": end_to_end, "demo": demo}[args.mode]
    return farmnet.run_as_reaper(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
