#!/bin/bash
# make bench-scale: the farm at scale (bench_scale.py) in a private network
# namespace and a PID namespace of its own.
# usage: bench/scale/bench-scale.sh BUILD_DIR [bench_scale.py options]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "make bench-scale needs root: it builds the farm's hosts as network namespaces. Run it as root." >&2
    exit 1
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:?usage: bench-scale.sh BUILD_DIR}" && pwd)
shift
exec "$source_dir/tests/netns-run.sh" --pid "$build_dir/bench-scale" \
    python3 "$source_dir/bench/scale/bench_scale.py" --build "$build_dir" "$@"
