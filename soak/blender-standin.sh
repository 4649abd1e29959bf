#!/bin/bash
# Plays Blender for the soak: takes the worker's Blender command line, works
# 1 to 10 s a frame, writes a real JPEG where Blender would and prints
# Blender's lines on the way (progress, "Saved:", "Time:"). Crashes in 1 of 50
# runs and hangs until killed in 1 of 100.
#
# Started the way the worker keeps Blender loaded (a --python script on its
# command line), it speaks that script's protocol instead: the token on the
# first line of its input, then one "<frame>\t<output pattern>" line per
# frame, each answered with the token's markers; started ahead without a
# scene ("-- spare"), it first waits for "open\t<scene>\t<scripts>". A crash
# or a hang then ends or stalls the whole process, as it would a loaded
# Blender.
#
# What a run of a frame does follows from the seed, the scene, the frame and
# how often the farm has run that frame of that scene before (a file per
# frame in SOAK_RUNS), so the faulted run meets the same renders as the
# baseline. SOAK_DOOMED names frames ("scene:frame", blank-separated) whose
# first three runs crash: frames that fail until their job retries them.
#
# With SOAK_REAL_BLENDER, the path of the real Blender, it plays only the
# doomed runs and hands every other run to the real Blender as it came (a
# loaded one through soak/realwarm.py, which asks "--decide" per frame).
#
#   blender-standin.sh --decide SCENE FRAME   prints "<outcome> <ms>" and counts the run
#
# Environment: SOAK_SEED, SOAK_RUNS (a folder shared by all workers),
# SOAK_SCENES (lines "md5 name"), SOAK_HANG_SECONDS (the longest hang: the
# run's end), SOAK_DOOMED, SOAK_REAL_BLENDER, SOAK_HOST (the host's name,
# beside each run in the records: pids are the host's own).
set -u
arguments=("$@")

scene=""
pattern=""
frame=0
warm=0
decide=0
while [ $# -gt 0 ]; do
    case "$1" in
        --decide) decide=1 ;;
        --python) warm=1; shift ;;
        -o) pattern=$2; shift ;;
        -s) frame=$2; shift ;;
        -*) ;;
        *) if [ -z "$scene" ]; then scene=$1; elif [ "$decide" -eq 1 ]; then frame=$1; fi ;;
    esac
    shift
done

# The soak's name of the scene, from its digest.
identify_scene() {
    local digest
    digest=$(md5sum "$scene" 2>/dev/null | cut -d' ' -f1)
    name=$(awk -v digest="$digest" '$1 == digest { print $2; exit }' "${SOAK_SCENES:?}")
    name=${name:-unknown}
}

# Counts this run of the frame and sets outcome and duration_ms.
draw_run() {
    local frame=$1 runs_file attempt draw crash hang doomed
    runs_file="${SOAK_RUNS:?}/$name-$frame"
    echo "$$ $(date +%s%3N) ${SOAK_HOST:-}" >> "$runs_file"
    attempt=$(wc -l < "$runs_file")
    draw=$(printf '%s' "${SOAK_SEED:-1}:$name:$frame:$attempt" | md5sum)
    duration_ms=$((1000 + 0x${draw:0:6} % 9001))
    crash=$((0x${draw:6:6} % 50 == 0))
    hang=$((0x${draw:12:6} % 100 == 0))
    case " ${SOAK_DOOMED:-} " in
        *" $name:$frame "*) doomed=$((attempt <= 3)) ;;
        *) doomed=0 ;;
    esac
    [ "$doomed" -eq 1 ] && crash=1
    if [ -n "${SOAK_REAL_BLENDER:-}" ]; then
        crash=$doomed
        hang=0
    fi
    outcome=ok
    [ "$hang" -eq 1 ] && outcome=hang
    [ "$crash" -eq 1 ] && outcome=crash
    echo "$name $frame $attempt $outcome $duration_ms $$ ${SOAK_HOST:-}" >> "$SOAK_RUNS/runs.log"
}

render_frame() {
    local frame=$1 pattern=$2 padded output samples step started sample colour elapsed
    printf -v padded '%06d' "$frame"
    output="${pattern%'######'}$padded.jpg"
    samples=4
    step=$(awk -v ms="$duration_ms" -v steps="$samples" 'BEGIN { printf "%.3f", ms / 1000 / steps }')
    started=$(date +%s%3N)
    for ((sample = 1; sample <= samples; ++sample)); do
        sleep "$step"
        echo "Fra:$frame Mem:12.00M (Peak 12.00M) | Time:00:0$sample.00 | Mem:1.00M, Peak:1.00M | Scene, ViewLayer | Sample $sample/$samples"
        if [ "$sample" -eq 2 ] && [ "$outcome" = crash ]; then
            echo "Segmentation fault (core dumped)"
            kill -s SEGV $$
        fi
        if [ "$sample" -eq 2 ] && [ "$outcome" = hang ]; then
            exec sleep "${SOAK_HANG_SECONDS:-3600}"
        fi
    done
    colour=$(printf '%s' "$name:$frame" | md5sum | cut -c1-6)
    ffmpeg -loglevel error -nostdin -y -f lavfi -i "color=c=0x$colour:s=64x36" -frames:v 1 -q:v 2 "$output"
    echo "Saved: '$output'"
    elapsed=$(($(date +%s%3N) - started))
    printf ' Time: 00:%02d.%02d (Saving: 00:00.01)\n\n' $((elapsed / 1000)) $((elapsed % 1000 / 10))
}

if [ "$warm" -eq 1 ] && [ "${arguments[-1]}" = spare ]; then
    # Started ahead without a scene: it learns its scene from an open command.
    scene=""
fi
[ -n "$scene" ] && identify_scene

if [ "$decide" -eq 1 ]; then
    draw_run "$frame"
    echo "$outcome $duration_ms"
    exit 0
fi

if [ "$warm" -eq 1 ]; then
    if [ -n "${SOAK_REAL_BLENDER:-}" ]; then
        exec python3 "$(dirname "$0")/realwarm.py" "$0" "$SOAK_REAL_BLENDER" "$scene" "${arguments[@]}"
    fi
    read -r token
    if [ -z "$scene" ]; then
        IFS=$'\t' read -r command scene _ || exit 0
        [ "$command" = open ] || exit 1
        printf '\n@warm-opening-%s\n' "$token"
        identify_scene
    fi
    echo "Blender 3.4.1"
    echo "Read blend: \"$scene\""
    printf '\n@warm-ready-%s\n' "$token"
    while IFS=$'\t' read -r frame pattern; do
        printf '\n@warm-begin-%s\n' "$token"
        draw_run "$frame"
        render_frame "$frame" "$pattern"
        printf '\n@warm-end-%s\n' "$token"
    done
    exit 0
fi

draw_run "$frame"
if [ -n "${SOAK_REAL_BLENDER:-}" ] && [ "$outcome" = ok ]; then
    exec "$SOAK_REAL_BLENDER" "${arguments[@]}"
fi
echo "Blender 3.4.1"
echo "Read blend: \"$scene\""
render_frame "$frame" "$pattern"
echo "Blender quit"
