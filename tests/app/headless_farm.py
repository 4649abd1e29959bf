#!/usr/bin/env python3
"""Farm machines without a desktop: one server host and one worker host on a
bridge (tests/farm/farmnet.py), and with --far-workers hosts on a second
bridge behind a router host. A copy of the test driver runs on the server
host; it starts the real program headless (a worker that renders a frame with
Blender for the driver's server, or a server and a worker that render the
jobs the driver submits).

    headless_farm.py --driver PROGRAM [--far-workers N]

Run inside a private network namespace and a PID namespace of its own
(tests/netns-run.sh --pid, as ctest does for tst_headless_farm).
"""

import argparse
import shutil
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "farm"))
import farmnet  # noqa: E402
from farmnet import Farm, log  # noqa: E402


def run(args):
    farmnet.require_tools("ip", "blender", "killall")
    deadline = time.monotonic() + args.budget
    run_dir = Path.cwd() / "farm"
    shutil.rmtree(run_dir, ignore_errors=True)
    code = 1
    try:
        with Farm(run_dir, workers=1, far_workers=args.far_workers, worker_executable=args.driver) as farm:
            scenes = run_dir / "scenes"
            scenes.mkdir()
            log("making the scene with Blender")
            farmnet.make_scene(scenes / "scene.blend")
            # The server keeps its frames beside its executable: a copy of
            # the driver in the server's directory.
            driver = Path(farm.hosts["server"]["dir"]) / Path(args.driver).name
            shutil.copy2(args.driver, driver)
            process = farm.exec_on_server([str(driver)], env={"FARM_RUN_DIR": str(run_dir)})
            status = farmnet.wait_for(process, deadline)
            code = 1 if status is None else status
            if code != 0:
                for name, worker_log in farm.worker_logs().items():
                    log(f"last lines of the headless worker {name}:\n" + farmnet.tail(worker_log))
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    return code


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--far-workers", type=int, default=0, help="worker hosts beyond a router")
    parser.add_argument("--budget", type=float, default=240, help="seconds for the whole test")
    args = parser.parse_args()
    return farmnet.run_as_reaper(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
