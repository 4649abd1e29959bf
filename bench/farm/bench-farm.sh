#!/bin/bash
# make bench-farm: the farm efficiency benchmark (bench_farm.py) in a private
# network namespace and a PID namespace of its own. BEFORE_BUILD=DIR (or
# --before DIR) runs an older build beside this one. With --warm first, the
# same for make bench-warm (bench_warm.py: frame cycle and memory of a worker
# that keeps Blender loaded).
# usage: bench/farm/bench-farm.sh BUILD_DIR [--warm] [options of the script]
set -euo pipefail
bench=bench-farm
if [ "${2:-}" = "--warm" ]; then
    bench=bench-warm
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "make $bench needs root: it builds the farm's hosts as network namespaces. Run it as root." >&2
    exit 1
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:?usage: bench-farm.sh BUILD_DIR [--warm]}" && pwd)
shift
[ "$bench" = bench-warm ] && shift
exec "$source_dir/tests/netns-run.sh" --pid "$build_dir/$bench" \
    python3 "$source_dir/bench/farm/${bench//-/_}.py" --build "$build_dir" "$@"
