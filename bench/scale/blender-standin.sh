#!/bin/bash
# Plays Blender for the scale benchmark: takes Blender's command line, works
# for SCALE_RENDER_SECONDS without rendering anything and leaves the JPEG
# SCALE_FRAME_IMAGE where Blender would have written the frame, printing
# Blender's lines on the way (progress, "Saved:", "Time:").
set -u

scene=""
pattern=""
frame=0
while [ $# -gt 0 ]; do
    case "$1" in
        -b) scene=$2; shift ;;
        -o) pattern=$2; shift ;;
        -s) frame=$2; shift ;;
    esac
    shift
done
printf -v padded '%06d' "$frame"
output="${pattern%'######'}$padded.jpg"
seconds=${SCALE_RENDER_SECONDS:-2}
samples=4
step=$(awk -v total="$seconds" -v steps="$samples" 'BEGIN { printf "%.3f", total / steps }')

echo "Blender 3.4.1"
echo "Read blend: \"$scene\""
for ((sample = 1; sample <= samples; ++sample)); do
    sleep "$step"
    echo "Fra:$frame Mem:12.00M (Peak 12.00M) | Time:00:0$sample.00 | Mem:1.00M, Peak:1.00M | Scene, ViewLayer | Sample $sample/$samples"
done
cp "${SCALE_FRAME_IMAGE:?}" "$output"
echo "Saved: '$output'"
printf ' Time: 00:%05.2f (Saving: 00:00.01)\n\n' "$seconds"
echo "Blender quit"
