#!/usr/bin/env python3
"""Jobs across the farm: one server host and three worker hosts on a bridge
(farmnet.py). A copy of the test driver runs on the server host; it cancels a
job while the workers render it, and runs further copies of itself as a
server that it kills mid-job and starts again.

    farm_jobs.py --driver PROGRAM [--worker PROGRAM]
        the test (ctest runs this through tst_farm_jobs, inside
        tests/netns-run.sh --pid)
    farm_jobs.py start-worker STATE_FILE NAME
        starts the worker NAME of the running farm; used by the driver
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

WORKERS = 3
# The cancelled job's frames take seconds each, so that its frames are
# stored, out and waiting at once for a while, also on workers that keep
# Blender loaded and started ahead.
CANCELLED = ("--samples", "6000", "--threads", "2")
# The restarted server's job renders each frame for a few seconds, so that
# frames are still in Blender's hands when the server is killed, also on a
# worker that keeps Blender loaded.
RESTART = ("--samples", "6000", "--threads", "2", "--end", "8")


def worker_program(args):
    if args.worker:
        return args.worker
    executable = os.environ.get("FARM_EXECUTABLE")
    if not executable:
        raise SystemExit("FARM_EXECUTABLE names no program: give --worker")
    return executable


def run(args):
    farmnet.require_tools("ip", "blender", "killall")
    deadline = time.monotonic() + args.budget
    run_dir = Path.cwd() / "farm"
    shutil.rmtree(run_dir, ignore_errors=True)
    code = 1
    try:
        with Farm(run_dir, workers=WORKERS, worker_executable=worker_program(args)) as farm:
            scenes = run_dir / "scenes"
            scenes.mkdir()
            log("making the scenes with Blender")
            farmnet.make_scene(scenes / "scene.blend")
            farmnet.make_scene(scenes / "cancelled.blend", *CANCELLED)
            # The job beside the cancelled one has a scene of its own.
            farmnet.make_scene(scenes / "other.blend", "--end", "3")
            farmnet.make_scene(scenes / "restart.blend", *RESTART)
            # The server keeps its frames and its journal beside its
            # executable: a copy of the driver in the server's directory.
            driver = Path(farm.hosts["server"]["dir"]) / Path(args.driver).name
            shutil.copy2(args.driver, driver)
            process = farm.exec_on_server([str(driver)], env={"FARM_RUN_DIR": str(run_dir)})
            status = farmnet.wait_for(process, deadline)
            code = 1 if status is None else status
            if code != 0:
                for name, path in farm.worker_logs().items():
                    log(f"last lines of worker {name} ({farm.hosts[name]['address']}):\n{farmnet.tail(path, 25)}")
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    log("farm torn down" + ("" if code == 0 else f"; the driver failed ({code})"))
    return code


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "start-worker":
        return farmnet.start_worker_command()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--worker")
    parser.add_argument("--budget", type=float, default=240, help="seconds for the whole test")
    args = parser.parse_args()
    return farmnet.run_as_reaper(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
