#!/bin/bash
# make bench-warm: the frame cycle and memory of a worker that keeps Blender
# loaded (bench_warm.py), in a private network namespace and a PID namespace
# of its own.
# usage: bench/farm/bench-warm.sh BUILD_DIR [bench_warm.py options]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "make bench-warm needs root: it builds the farm's hosts as network namespaces. Run it as root." >&2
    exit 1
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:?usage: bench-warm.sh BUILD_DIR}" && pwd)
shift
exec "$source_dir/tests/netns-run.sh" --pid "$build_dir/bench-warm" \
    python3 "$source_dir/bench/farm/bench_warm.py" --build "$build_dir" "$@"
