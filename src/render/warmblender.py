"""Keeps Blender loaded with the worker's scene and renders one frame per
command read from standard input, the way a command line of its own would:

    <frame>\t<output pattern>\n

The first line read is the process's token. Every marker this script prints
carries it, so that no text the scene prints can pass for one:

    @warm-ready-<token>    the scene is loaded, commands are read
    @warm-begin-<token>    a command was taken, its frame is rendering
    @warm-end-<token>      the frame is rendered and saved
    @warm-failed-<token>   the frame could not be rendered (Blender has
                           printed its reason)

End of input ends the process.
"""

import ctypes
import os
import sys

import bpy

LONGEST_COMMAND = 8192


def main():
    libc = ctypes.CDLL(None)
    commands = sys.stdin.buffer
    token = commands.readline(LONGEST_COMMAND).strip().decode("ascii", "replace")

    def mark(kind):
        # Blender's own lines must reach the pipe before the marker.
        sys.stdout.flush()
        libc.fflush(None)
        os.write(1, ("\n@warm-%s-%s\n" % (kind, token)).encode("ascii"))

    mark("ready")
    while True:
        line = commands.readline(LONGEST_COMMAND)
        if not line:
            return
        fields = line.rstrip(b"\n").split(b"\t")
        if len(fields) != 2 or not fields[0].lstrip(b"-").isdigit():
            mark("failed")
            continue
        frame = int(fields[0])
        mark("begin")
        scene = bpy.context.scene
        scene.render.filepath = os.fsdecode(fields[1])
        scene.render.image_settings.file_format = "JPEG"
        scene.render.use_file_extension = True
        # The frame is not set: the animation render reaches it from the
        # range as a fresh process would, simulations included.
        scene.frame_start = frame
        scene.frame_end = frame
        try:
            bpy.ops.render.render(animation=True)
        except RuntimeError:
            mark("failed")
            continue
        mark("end")


main()
