#!/usr/bin/env bash
# Configures one of the presets of CMakePresets.json; extra arguments go to cmake.
#   scripts/configure.sh <release|exact|asan|tsan|windows> [-D...]
# A folder that another generator made (before the presets, the builds used make) cannot be
# configured again with Ninja, so such a folder is started afresh.
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:?usage: $0 <preset> [cmake arguments]}"
shift

case "$preset" in
    release) dir=build ;;
    windows) dir=build-win ;;
    *)       dir="build-$preset" ;;
esac

if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    echo "$dir was made by another generator: starting it afresh"
    rm -rf "$dir"
fi

cmake --preset "$preset" "$@"
