#!/bin/bash
# Runs one test program in a network namespace of its own, so the fixed ports
# of two tests never collide and no datagram leaves this machine. The
# namespace gets a veth pair with a default route, which gives broadcasts to
# 255.255.255.255 a way out (and back to the sender's own sockets).
#
# usage: netns-run.sh [--pid] WORKDIR PROGRAM [ARGS...]
#   --pid     also a PID namespace of its own ("killall blender" then sees
#             only this test's processes)
#   WORKDIR   made afresh, with copies of the project's assets and htdocs
set -euo pipefail

pidns=()
if [ "${1:-}" = "--pid" ]; then
    pidns=(--pid --fork --mount-proc)
    shift
fi
workdir=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")

rm -rf "$workdir"
mkdir -p "$workdir"
cp -r "$source_dir/assets" "$source_dir/htdocs" "$workdir/"
cd "$workdir"

exec unshare --net "${pidns[@]}" -- /bin/bash -c '
set -e
ip link set lo up
ip link add veth0 type veth peer name veth1
ip addr add 10.231.0.1/24 dev veth0
ip link set veth0 up
ip link set veth1 up
ip route add default dev veth0
exec "$@"' netns-run "$@"
