#!/bin/bash
# make bench-farm: the farm efficiency benchmark (bench_farm.py) in a private
# network namespace and a PID namespace of its own. BEFORE_BUILD=DIR (or
# --before DIR) runs an older build beside this one.
# usage: bench/farm/bench-farm.sh BUILD_DIR [bench_farm.py options]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "make bench-farm needs root: it builds the farm's hosts as network namespaces. Run it as root." >&2
    exit 1
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:?usage: bench-farm.sh BUILD_DIR}" && pwd)
shift
exec "$source_dir/tests/netns-run.sh" --pid "$build_dir/bench-farm" \
    python3 "$source_dir/bench/farm/bench_farm.py" --build "$build_dir" "$@"
