#!/bin/bash
# Installs the Debian packages of the named sets (see README.md, "Set-up"):
#   run    building the program and running it: compiler, Qt, Blender, ffmpeg, killall
#   test   the tests, on top of run: network namespaces, Python, Chromium, a D-Bus daemon,
#          nftables (lost SYNs)
#   bench  the benchmarks, on top of test: nginx
#   fuzz   the fuzz targets: clang and its fuzzer runtime
#   soak   the chaos soak, on top of test: VDE's switch and wirefilter
# As root it installs what is missing; otherwise it prints the command to run.
# usage: install-deps.sh SET...
set -euo pipefail

packages=()
for set in "$@"; do
    case "$set" in
    run) packages+=(build-essential cmake qtbase5-dev qtbase5-dev-tools libqt5webkit5-dev zlib1g-dev libzstd-dev pkg-config blender ffmpeg psmisc) ;;
    test) packages+=(iproute2 util-linux python3 chromium dbus-daemon nftables) ;;
    bench) packages+=(nginx) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    soak) packages+=(vde2) ;;
    *)
        echo "install-deps.sh: unknown set '$set' (run, test, bench, fuzz or soak)" >&2
        exit 2
        ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Some packages are missing. Run this as root, then try again:"
    echo "  apt-get install -y ${missing[*]}"
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
