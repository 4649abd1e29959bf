#!/bin/sh
# Blender on a worker whose installation is broken: every run fails at once.
echo "Error: this Blender cannot render on this machine"
exit 1
