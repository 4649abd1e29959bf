#!/bin/bash
# make soak: the chaos soak (soak.py) in a private network namespace and a PID
# namespace of its own; SOAK_MINUTES (default 20) bounds the whole of it.
# usage: soak/soak.sh BUILD_DIR [soak.py options]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "make soak needs root: it builds the farm's hosts as network namespaces. Run it as root." >&2
    exit 1
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:?usage: soak.sh BUILD_DIR}" && pwd)
shift
minutes=${SOAK_MINUTES:-20}
# The soak stops by itself; this is the bound beyond it.
limit=$(awk -v minutes="$minutes" 'BEGIN { printf "%d", minutes * 60 + 300 }')
exec timeout --kill-after=30 "$limit" "$source_dir/tests/netns-run.sh" --pid "$build_dir/soak-run" \
    python3 "$source_dir/soak/soak.py" --build "$build_dir" --minutes "$minutes" "$@"
