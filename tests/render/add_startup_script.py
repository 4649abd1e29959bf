# Gives the scene that Blender has open a script that runs whenever the file
# is loaded with scripts allowed: it writes the marker file named below.
#
#   blender -b scene.blend --python add_startup_script.py -- --marker PATH --output OUT.blend
import argparse
import sys

import bpy

arguments = argparse.ArgumentParser()
arguments.add_argument("--marker", required=True)
arguments.add_argument("--output", required=True)
options = arguments.parse_args(sys.argv[sys.argv.index("--") + 1:])

script = bpy.data.texts.new("startup_marker.py")
script.write("open(%r, 'w').write('scene script ran')\n" % options.marker)
script.use_module = True
bpy.ops.wm.save_as_mainfile(filepath=options.output)
