#!/usr/bin/env bash
# Renders a fixed battery through a built VST3 bundle, for bit-for-bit comparison of two
# builds with scripts/compare-renders.py:
#
#   scripts/render-battery.sh [--tool <ondrelix-render>] <bundle.vst3> <out-dir>
#
#   program-NN-<rate>-<in>to2.wav   factory program NN (00..11) on 7 s of plucked notes
#   automated-<rate>-<in>to<out>.wav  24 s of plucked notes, every control automated
#   automated-cycle-<rate>-<in>to2.wav  the same with block sizes that keep changing
#
# at 44100 and 96000 Hz; <in>to<out> is the channel layout (1to2: mono input, stereo
# output; 2to2: two different input channels; 1to1). Fixed blocks are 512 frames. Outputs
# are 32-bit float WAV files. out-dir must be empty or absent, so that a folder never mixes
# two runs.
#
# The render tool defaults to build/tools/ondrelix-render of this checkout; --tool or the
# environment variable ONDRELIX_RENDER_TOOL names another, since the bundle under test and
# the tool may come from different builds. Compare two bundles with one and the same tool.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${ONDRELIX_RENDER_TOOL:-$root/build/tools/ondrelix-render}"

usage() {
    sed -n '4,5p' "$0" | sed 's/^# *//' >&2
    exit 2
}

while [[ $# -gt 0 && "$1" == --* ]]; do
    case "$1" in
        --tool) [[ $# -ge 2 ]] || usage; tool="$2"; shift 2 ;;
        *) usage ;;
    esac
done
[[ $# -eq 2 ]] || usage
bundle="$1"
out="$2"

[[ -x "$tool" ]] || { echo "render-battery: no render tool at $tool (build target ondrelix-render, or give --tool)" >&2; exit 1; }
[[ -d "$bundle" ]] || { echo "render-battery: no bundle folder at $bundle" >&2; exit 1; }

mkdir -p "$out"
if [[ -n "$(ls -A "$out")" ]]; then
    echo "render-battery: $out is not empty" >&2
    exit 1
fi

rates=(44100 96000)
# Sizes that are odd, tiny, larger than the usual and back, so the controls and the blocks
# fall on ever other frames.
block_cycle=512,1,17,480,2048,33,255,1000
count=0

render() {
    local name="$1"
    shift
    "$tool" --plugin "$bundle" --out "$out/$name.wav" "$@"
    count=$((count + 1))
}

for rate in "${rates[@]}"; do
    for in in 1 2; do
        for program in $(seq 0 11); do
            render "$(printf 'program-%02d-%s-%sto2' "$program" "$rate" "$in")" \
                --in-plucks --seconds 7 --in-channels "$in" --out-channels 2 \
                --rate "$rate" --block 512 --program "$program"
        done
    done

    for layout in 1to1 1to2 2to2; do
        render "automated-$rate-$layout" \
            --in-plucks --seconds 24 --in-channels "${layout%to*}" --out-channels "${layout#*to}" \
            --rate "$rate" --block 512 --automate
    done
done

render automated-cycle-44100-2to2 --in-plucks --seconds 24 --in-channels 2 --out-channels 2 \
    --rate 44100 --block-cycle "$block_cycle" --automate
render automated-cycle-96000-1to2 --in-plucks --seconds 24 --in-channels 1 --out-channels 2 \
    --rate 96000 --block-cycle "$block_cycle" --automate

echo "render-battery: $count renders of $bundle in $out"
