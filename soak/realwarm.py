"""Stands between the worker and a loaded real Blender on the soak's real
worker, so that its doomed runs crash there as they do on the stand-ins.

    realwarm.py STANDIN REAL_BLENDER SCENE BLENDER_ARGUMENTS...

Starts the real Blender with the worker's arguments and hands it the worker's
input line by line. Before each frame it asks the stand-in ("--decide") what
this run of the frame does: a run that must crash is played here, with the
markers and lines of a Blender that crashed mid-frame; every other frame goes
to the real Blender as it came. A Blender started ahead (SCENE empty) learns
its scene from the worker's open command.
"""

import os
import signal
import subprocess
import sys
import threading

LONGEST_LINE = 8192


def outcome(standin, scene, frame):
    """What this run of the frame does, as the stand-in draws it."""
    decided = subprocess.run([standin, "--decide", scene, frame], capture_output=True, text=True, check=False)
    return (decided.stdout.split() or ["ok"])[0]


def end_with(blender):
    """Ends this process the way the real Blender ended (a killall of any host
    of the soak reaches it too), so that the worker sees its Blender end."""
    code = blender.wait()
    if code < 0:
        os.kill(os.getpid(), -code)
        code = 128 - code
    os._exit(code)


def main():
    standin, real_blender, scene = sys.argv[1:4]
    blender = subprocess.Popen([real_blender, *sys.argv[4:]], stdin=subprocess.PIPE)
    threading.Thread(target=end_with, args=(blender,), daemon=True).start()
    commands = sys.stdin.buffer
    token = commands.readline(LONGEST_LINE)
    blender.stdin.write(token)
    blender.stdin.flush()
    token = token.strip().decode("ascii", "replace")
    while True:
        line = commands.readline(LONGEST_LINE)
        if not line:
            break
        fields = line.rstrip(b"\n").split(b"\t")
        if fields[0] == b"open" and len(fields) == 3:
            # A Blender started ahead learns its scene.
            scene = os.fsdecode(fields[1])
        elif fields[0].isdigit() and scene and outcome(standin, scene, fields[0].decode("ascii")) == "crash":
            os.write(1, f"\n@warm-begin-{token}\nSegmentation fault (core dumped)\n".encode())
            blender.kill()
            blender.wait()
            os.kill(os.getpid(), signal.SIGSEGV)
        blender.stdin.write(line)
        blender.stdin.flush()
    blender.stdin.close()
    blender.wait()


if __name__ == "__main__":
    main()
