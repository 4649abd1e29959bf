"""A scene that is slow to load and quick to render: a small moving cube,
and in the file a mesh of random heights that no object shows, saved
compressed.

    blender -b --factory-startup --python make_large_scene.py -- --output big.blend
            [--subdivisions 1400] [--width 192 --height 108 --samples 8]

Random heights hardly compress, so the file stays large (about 70 MB with
the defaults) and Blender spends seconds reading and unpacking it for every
process, while each frame renders in a fraction of that.
"""

import argparse
import random
import sys

import bpy


def parse_arguments():
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    parser = argparse.ArgumentParser(prog="make_large_scene.py")
    parser.add_argument("--output", required=True)
    parser.add_argument("--subdivisions", type=int, default=1400)
    parser.add_argument("--width", type=int, default=192)
    parser.add_argument("--height", type=int, default=108)
    parser.add_argument("--samples", type=int, default=8)
    parser.add_argument("--end", type=int, default=250)
    return parser.parse_args(argv)


def build(args):
    scene = bpy.context.scene
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)

    bpy.ops.mesh.primitive_grid_add(x_subdivisions=args.subdivisions, y_subdivisions=args.subdivisions, size=8.0)
    grid = bpy.context.active_object
    vertices = grid.data.vertices
    coordinates = [0.0] * (3 * len(vertices))
    vertices.foreach_get("co", coordinates)
    generator = random.Random(21)
    for index in range(2, len(coordinates), 3):
        coordinates[index] = generator.uniform(0.0, 0.05)
    vertices.foreach_set("co", coordinates)
    grid.data.update()

    grid.data.use_fake_user = True
    bpy.data.objects.remove(grid, do_unlink=True)

    bpy.ops.mesh.primitive_cube_add(size=1.0, location=(-1.5, 0.0, 0.0))
    cube = bpy.context.active_object
    cube.keyframe_insert(data_path="location", frame=1)
    cube.location = (1.5, 0.0, 0.0)
    cube.keyframe_insert(data_path="location", frame=args.end)
    bpy.ops.object.light_add(type="SUN", location=(2.0, -2.0, 4.0))

    bpy.ops.object.camera_add(location=(0.0, -6.0, 1.5), rotation=(1.35, 0.0, 0.0))
    scene.camera = bpy.context.active_object

    scene.frame_start = 1
    scene.frame_end = args.end
    render = scene.render
    render.engine = "CYCLES"
    render.resolution_x = args.width
    render.resolution_y = args.height
    render.resolution_percentage = 100
    cycles = scene.cycles
    cycles.device = "CPU"
    cycles.samples = args.samples
    cycles.use_adaptive_sampling = False
    cycles.use_denoising = False
    for view_layer in scene.view_layers:
        view_layer.cycles.use_denoising = False

    bpy.ops.wm.save_as_mainfile(filepath=args.output, compress=True)


build(parse_arguments())
