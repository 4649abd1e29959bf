"""Builds a small test scene for the render farm.

Run inside Blender:
    blender -b --factory-startup --python make_scene.py -- --output scene.blend
            [--width 64] [--height 36] [--samples 4] [--start 1] [--end 24]
            [--threads 0] [--stereo] [--no-camera] [--colour R,G,B]
            [--heavy-frame N --heavy-samples S] [--animated]
            [--ballast N] [--compress]

The scene renders with Cycles on the CPU and without denoising (Debian's
Blender has no denoiser). A moving cube makes every frame differ. With
--stereo the scene renders two views whose files end in "_left" and
"_right", each saved as a file of its own. --colour fills the background
with one colour (linear RGB, 0 to 1, shown without tone mapping), so that
a frame tells by its pixels which scene it came from. --heavy-frame renders
that one frame with S samples instead, so that it takes far longer than
the others. --animated keys the cube's colour over the frames and gives
every frame a seed of its own. --ballast keeps in the file a mesh of N x N
random heights that no object shows: with --compress (the file saved
compressed) it stays large, about 70 MB for N = 1400, as random data hardly
compresses, so Blender takes seconds to load a scene that renders in a
fraction of that.
"""

import argparse
import random
import sys

import bpy


def parse_arguments():
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    parser = argparse.ArgumentParser(prog="make_scene.py")
    parser.add_argument("--output", required=True, help="path of the .blend file to write")
    parser.add_argument("--width", type=int, default=64)
    parser.add_argument("--height", type=int, default=36)
    parser.add_argument("--samples", type=int, default=4)
    parser.add_argument("--start", type=int, default=1, help="first frame of the scene")
    parser.add_argument("--end", type=int, default=24, help="last frame of the scene")
    parser.add_argument("--threads", type=int, default=0, help="render threads, 0 for all cores")
    parser.add_argument("--stereo", action="store_true", help="left and right views")
    parser.add_argument("--no-camera", action="store_true", help="leave the camera out")
    parser.add_argument("--colour", type=colour, help="background colour R,G,B")
    parser.add_argument("--heavy-frame", type=int, help="a frame rendered with --heavy-samples")
    parser.add_argument("--heavy-samples", type=int, default=20000)
    parser.add_argument("--animated", action="store_true", help="keyed colour and a seed per frame")
    parser.add_argument("--ballast", type=int, help="a hidden mesh of N x N random heights")
    parser.add_argument("--compress", action="store_true", help="save the file compressed")
    return parser.parse_args(argv)


def colour(text):
    parts = [float(part) for part in text.split(",")]
    if len(parts) != 3 or not all(0.0 <= part <= 1.0 for part in parts):
        raise argparse.ArgumentTypeError("three numbers from 0 to 1: R,G,B")
    return parts


def set_background(scene, rgb):
    world = scene.world or bpy.data.worlds.new("World")
    scene.world = world
    world.use_nodes = True
    background = world.node_tree.nodes["Background"]
    background.inputs["Color"].default_value = (*rgb, 1.0)
    background.inputs["Strength"].default_value = 1.0
    scene.view_settings.view_transform = "Standard"
    scene.view_settings.look = "None"


def make_frame_heavy(scene, frame, samples, normal_samples):
    """Samples keyed with constant steps: only `frame` renders with `samples`."""
    cycles = scene.cycles
    for number, count in ((frame - 1, normal_samples), (frame, samples), (frame + 1, normal_samples)):
        cycles.samples = count
        cycles.keyframe_insert(data_path="samples", frame=number)
    for curve in scene.animation_data.action.fcurves:
        for key in curve.keyframe_points:
            key.interpolation = "CONSTANT"
    cycles.samples = normal_samples


def add_ballast(subdivisions):
    bpy.ops.mesh.primitive_grid_add(x_subdivisions=subdivisions, y_subdivisions=subdivisions, size=8.0)
    grid = bpy.context.active_object
    vertices = grid.data.vertices
    coordinates = [0.0] * (3 * len(vertices))
    vertices.foreach_get("co", coordinates)
    generator = random.Random(subdivisions)
    for index in range(2, len(coordinates), 3):
        coordinates[index] = generator.uniform(0.0, 0.05)
    vertices.foreach_set("co", coordinates)
    grid.data.use_fake_user = True
    bpy.data.objects.remove(grid, do_unlink=True)


def clear_scene():
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)


def build(args):
    scene = bpy.context.scene
    clear_scene()

    bpy.ops.mesh.primitive_cube_add(size=1.0, location=(0.0, 0.0, 0.0))
    cube = bpy.context.active_object
    material = bpy.data.materials.new("CubeColour")
    material.diffuse_color = (0.8, 0.3, 0.1, 1.0)
    cube.data.materials.append(material)
    cube.location = (-1.5, 0.0, 0.0)
    cube.keyframe_insert(data_path="location", frame=args.start)
    cube.location = (1.5, 0.0, 0.0)
    cube.keyframe_insert(data_path="location", frame=args.end)
    if args.animated:
        material.keyframe_insert(data_path="diffuse_color", frame=args.start)
        material.diffuse_color = (0.1, 0.3, 0.8, 1.0)
        material.keyframe_insert(data_path="diffuse_color", frame=args.end)

    bpy.ops.object.light_add(type="SUN", location=(2.0, -2.0, 4.0))
    bpy.context.active_object.data.energy = 3.0

    if not args.no_camera:
        bpy.ops.object.camera_add(location=(0.0, -6.0, 1.5), rotation=(1.35, 0.0, 0.0))
        scene.camera = bpy.context.active_object

    scene.frame_start = args.start
    scene.frame_end = args.end

    render = scene.render
    render.engine = "CYCLES"
    render.resolution_x = args.width
    render.resolution_y = args.height
    render.resolution_percentage = 100
    render.use_persistent_data = False
    if args.threads > 0:
        render.threads_mode = "FIXED"
        render.threads = args.threads

    cycles = scene.cycles
    cycles.device = "CPU"
    cycles.samples = args.samples
    cycles.use_adaptive_sampling = False
    cycles.use_denoising = False
    cycles.use_animated_seed = args.animated
    for view_layer in scene.view_layers:
        view_layer.cycles.use_denoising = False

    if args.colour:
        set_background(scene, args.colour)
    if args.heavy_frame is not None:
        make_frame_heavy(scene, args.heavy_frame, args.heavy_samples, args.samples)

    if args.stereo:
        render.use_multiview = True
        render.views_format = "STEREO_3D"
        render.views["left"].file_suffix = "_left"
        render.views["right"].file_suffix = "_right"
        render.image_settings.views_format = "INDIVIDUAL"

    if args.ballast:
        add_ballast(args.ballast)

    bpy.ops.wm.save_as_mainfile(filepath=args.output, compress=args.compress)


build(parse_arguments())
