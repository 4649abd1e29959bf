#!/bin/bash
# Plays Blender for the render engine's tests where the real one cannot be
# made to print what a test needs (old progress formats, warnings, crashes).
# It takes Blender's command line and acts as the environment tells it:
#
#   STANDIN_OUTPUT  files whose bytes go to standard output, one write each,
#                   separated by ":"; STANDIN_PAUSE seconds (default 0.3)
#                   between two of them
#   STANDIN_HOLD    a file: instead of the pause, the stand-in waits until
#                   the file exists (at most 60 s), so a test decides when the
#                   render goes on
#   STANDIN_IMAGES  "suffix=image" pairs separated by ":": the image is copied
#                   to the frame's output name with the suffix before ".jpg"
#                   ("=image" writes the plain 2D name)
#   STANDIN_END     "crash" kills the stand-in; otherwise the exit code (0)
#   STANDIN_ARGS    a file that receives the command line's arguments, one a line
set -u

# A spare (no scene, "-- spare" at the end) has nothing to play: it ends at once.
[ "${!#}" = spare ] && exit 0

[ -n "${STANDIN_ARGS:-}" ] && printf '%s\n' "$@" > "$STANDIN_ARGS"

pattern=""
frame=0
while [ $# -gt 0 ]; do
    case "$1" in
        -o) pattern=$2; shift ;;
        -s) frame=$2; shift ;;
    esac
    shift
done
printf -v padded '%06d' "$frame"
base="${pattern%'######'}$padded"

IFS=: read -r -a images <<< "${STANDIN_IMAGES:-}"
for pair in "${images[@]}"; do
    [ -n "$pair" ] && cp "${pair#*=}" "$base${pair%%=*}.jpg"
done

hold() {
    if [ -z "${STANDIN_HOLD:-}" ]; then
        sleep "${STANDIN_PAUSE:-0.3}"
        return
    fi
    for _ in $(seq 600); do
        [ -e "$STANDIN_HOLD" ] && return
        sleep 0.1
    done
}

IFS=: read -r -a outputs <<< "${STANDIN_OUTPUT:-}"
first=1
for file in "${outputs[@]}"; do
    [ $first -eq 1 ] || hold
    first=0
    cat "$file"
done

end=${STANDIN_END:-0}
if [ "$end" = crash ]; then
    sleep 0.2
    kill -KILL $$
fi
exit "$end"
