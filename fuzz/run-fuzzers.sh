#!/bin/bash
# Runs every fuzz target of a fuzz build (FARM_FUZZ) for a bounded time, one
# after the other, each in a network namespace of its own (the server's window
# broadcasts from the moment it is built), and in a process namespace too
# where the target list asks for one. Each target's corpus lives in the
# build folder, seeded from fuzz/seeds/<target>/; the fuzzer also starts from
# the target's regression inputs and uses fuzz/dictionaries/<target>.dict
# where there is one. Prints each target's run count; fails when a target
# found a crash, a leak or a hang. Its input and the log are then left in
# BUILD_DIR/fuzz/artifacts/<target>/ and BUILD_DIR/fuzz/logs/<target>.log.
#
# usage: run-fuzzers.sh BUILD_DIR SECONDS
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
fuzz_build=$build/fuzz

# A hang is an input that takes this long; far beyond any real datagram or
# record of the sizes libFuzzer tries.
input_timeout=10
rss_limit_mb=2048

export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS=suppressions=$here/lsan.supp

failed=()
while read -r target target_options; do
    [ -n "$target" ] || continue
    namespaces=()
    fuzzer_options=()
    for option in $target_options; do
        case $option in
        --pid) namespaces+=(--pid) ;;
        *) fuzzer_options+=("$option") ;;
        esac
    done
    corpus=$fuzz_build/corpus/$target
    artifacts=$fuzz_build/artifacts/$target
    log=$fuzz_build/logs/$target.log
    mkdir -p "$corpus" "$artifacts" "$fuzz_build/logs"
    if [ -d "$source_dir/fuzz/seeds/$target" ]; then
        cp -n "$source_dir/fuzz/seeds/$target/"* "$corpus/"
    fi
    inputs=("$corpus")
    if [ -d "$source_dir/fuzz/regressions/$target" ]; then
        inputs+=("$source_dir/fuzz/regressions/$target")
    fi
    # The target's own output is closed (libpng, for one, prints every
    # broken picture); libFuzzer's and the sanitizers' reports still come.
    # Running the target on one input shows that input's output.
    options=(-max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb="$rss_limit_mb"
        -artifact_prefix="$artifacts/" -print_final_stats=1 -close_fd_mask=3 "${fuzzer_options[@]}")
    if [ -f "$here/dictionaries/$target.dict" ]; then
        options+=(-dict="$here/dictionaries/$target.dict")
    fi
    echo "fuzz_$target: ${seconds} s, corpus $corpus"
    # As the tests do, the program runs as a link in its working folder,
    # where netns-run.sh lays the assets the window reads.
    "$source_dir/tests/netns-run.sh" "${namespaces[@]}" "$fuzz_build/work/$target" \
        /bin/sh -c 'ln -f "$0" . 2>/dev/null || cp "$0" . || exit 1; exec "./${0##*/}" "$@"' \
        "$fuzz_build/bin/fuzz_$target" "${options[@]}" "${inputs[@]}" >"$log" 2>&1
    status=$?
    done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second\(s\)' "$log" | tail -n 1)
    if [ $status -ne 0 ] || [ -z "$done_line" ]; then
        echo "fuzz_$target: FAILED (exit $status), see $log"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -n 20
        failed+=("$target")
    else
        echo "fuzz_$target: $done_line, corpus $(find "$corpus" -type f | wc -l) inputs"
    fi
done <"$fuzz_build/targets.txt"

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz targets that found a fault: ${failed[*]}"
    exit 1
fi
echo "no fuzz target found a fault"
