#!/bin/bash
# make demo: a server and three workers on this machine, each host a network
# namespace on one bridge, render a sample scene of 24 frames made by Blender
# and make its video. The frames and the video stay in BUILD_DIR/demo.
# usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "make demo needs root: it builds the farm's four hosts as network namespaces. Run it as root." >&2
    exit 1
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
exec "$source_dir/tests/netns-run.sh" --pid "$build_dir/demo" \
    python3 "$source_dir/tests/farm/farm.py" demo \
    --job-runner "$build_dir/tests/farm/farm_job" --worker "$build_dir/brenvik-renderfarm"
