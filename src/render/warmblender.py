"""Keeps Blender loaded with the worker's scene and renders one frame per
command read from standard input, the way a command line of its own would:

    <frame>\t<output pattern>\n

The first line read is the process's token. Every marker this script prints
carries it, so that no text the scene prints can pass for one:

    @warm-opening-<token>  an open command was taken, the scene is loading
    @warm-ready-<token>    the scene is loaded, commands are read
    @warm-begin-<token>    a command was taken, its frame is rendering
    @warm-end-<token>      the frame is rendered and saved
    @warm-failed-<token>   the frame could not be rendered (Blender has
                           printed its reason)

Started with "-- spare" after the script and no scene, it is a spare: it
renders a throw-away scene of its own once, with its console text dropped,
so that the first frame of a scene does not pay Blender's one-time render
set-up, prints @warm-waiting-<token> and then waits for the scene to load:

    open\t<scene path>\t<1 if the scene's scripts may run, else 0>\n

End of input ends the process.
"""

import ctypes
import os
import shutil
import sys
import tempfile

import bpy

LONGEST_COMMAND = 8192
WARM_UP_SCENE = "warm-up of the spare"


def spare_mode():
    arguments = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    return arguments == ["spare"]


def warm_up(libc):
    """Renders and saves a tiny scene that is not the worker's, none of its
    console text reaching the pipe: the worker shows only what its frames
    print."""
    sys.stdout.flush()
    libc.fflush(None)
    kept = os.dup(1)
    dropped = os.open(os.devnull, os.O_WRONLY)
    os.dup2(dropped, 1)
    folder = tempfile.mkdtemp()
    try:
        scene = bpy.data.scenes.new(WARM_UP_SCENE)
        camera = bpy.data.objects.new(WARM_UP_SCENE, bpy.data.cameras.new(WARM_UP_SCENE))
        scene.collection.objects.link(camera)
        camera.location = (0.0, -4.0, 0.0)
        camera.rotation_euler = (1.5708, 0.0, 0.0)
        mesh = bpy.data.meshes.new(WARM_UP_SCENE)
        mesh.from_pydata([(-1, 0, -1), (1, 0, -1), (0, 0, 1)], [], [(0, 1, 2)])
        scene.collection.objects.link(bpy.data.objects.new(WARM_UP_SCENE + " mesh", mesh))
        scene.camera = camera
        scene.render.engine = "CYCLES"
        scene.render.resolution_x = 8
        scene.render.resolution_y = 8
        scene.render.resolution_percentage = 100
        scene.cycles.device = "CPU"
        scene.cycles.samples = 1
        scene.cycles.use_denoising = False
        # Saved as a frame is, as the first save has a set-up of its own.
        scene.render.filepath = os.path.join(folder, "warm-up")
        scene.render.image_settings.file_format = "JPEG"
        bpy.ops.render.render(write_still=True, scene=scene.name)
    except (RuntimeError, AttributeError, TypeError):
        pass
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        sys.stdout.flush()
        libc.fflush(None)
        os.dup2(kept, 1)
        os.close(kept)
        os.close(dropped)


def main():
    libc = ctypes.CDLL(None)
    commands = sys.stdin.buffer
    token = commands.readline(LONGEST_COMMAND).strip().decode("ascii", "replace")

    def mark(kind):
        # Blender's own lines must reach the pipe before the marker.
        sys.stdout.flush()
        libc.fflush(None)
        os.write(1, ("\n@warm-%s-%s\n" % (kind, token)).encode("ascii"))

    spare = spare_mode()
    if spare:
        warm_up(libc)
        mark("waiting")
    else:
        mark("ready")
    while True:
        line = commands.readline(LONGEST_COMMAND)
        if not line:
            return
        fields = line.rstrip(b"\n").split(b"\t")
        if spare:
            if len(fields) != 3 or fields[0] != b"open":
                mark("failed")
                continue
            mark("opening")
            try:
                # The worker's setting decides, not the command line's default.
                bpy.ops.wm.open_mainfile(filepath=os.fsdecode(fields[1]), use_scripts=fields[2] == b"1")
            except RuntimeError:
                return
            spare = False
            mark("ready")
            continue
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
