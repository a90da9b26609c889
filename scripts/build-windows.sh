#!/usr/bin/env bash
# Cross-builds the 64-bit Windows VST3 module with Debian's mingw-w64 (posix threads), from the
# same sources and the same JUCE 7.0.5 as the Linux build. The result, to be copied into a
# Windows machine's "Common Files\VST3" folder:
#   build-win/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3
#
# The "windows" preset of CMakePresets.json, in build-win. Environment: ONDRELIX_MINGW_CACHE (where
# the static libpng/libjpeg are kept, default ~/.cache/ondrelix-mingw), ONDRELIX_SKIP_INSTALL_DEPS=1
# to skip the package check.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

if [ "${ONDRELIX_SKIP_INSTALL_DEPS:-0}" != 1 ]; then
    bash scripts/install-deps.sh
fi

build_dir=build-win

# Asked for on every run, not only the first configure: a new libpng, libjpeg or cross compiler
# gets its own cached build.
deps_prefix="$(bash scripts/build-mingw-deps.sh | tail -n1)"

bash scripts/configure.sh windows -DONDRELIX_MINGW_DEPS="$deps_prefix" > "$build_dir.configure.log" 2>&1 \
    || { cat "$build_dir.configure.log" >&2; exit 1; }

cmake --build --preset windows

bundle="$build_dir/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3"
module="$bundle/Contents/x86_64-win/Vesk Ondrelix.vst3"
if [ ! -f "$module" ]; then
    echo "the build left no module at $module" >&2
    exit 1
fi
echo "Windows VST3 bundle: $repo/$bundle"
