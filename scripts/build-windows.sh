#!/usr/bin/env bash
# Cross-builds the 64-bit Windows VST3 module with Debian's mingw-w64 (posix threads), from the
# same sources and the same JUCE 7.0.5 as the Linux build. The result, to be copied into a
# Windows machine's "Common Files\VST3" folder:
#   build-win/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3
#
# Environment: ONDRELIX_WIN_BUILD_DIR (default build-win), ONDRELIX_MINGW_CACHE (where the static
# libpng/libjpeg are kept, default ~/.cache/ondrelix-mingw), ONDRELIX_SKIP_INSTALL_DEPS=1 to skip
# the package check.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

if [ "${ONDRELIX_SKIP_INSTALL_DEPS:-0}" != 1 ]; then
    bash scripts/install-deps.sh
fi

build_dir="${ONDRELIX_WIN_BUILD_DIR:-build-win}"
jobs="$(nproc)"

# JUCE's CMake package from juce-modules-source; its native juceaide serves the cross build.
juce_config="$(dpkg -L juce-modules-source | grep '/JUCEConfig\.cmake$' | head -n1)"
if [ -z "$juce_config" ]; then
    echo "juce-modules-source has no JUCEConfig.cmake" >&2
    exit 1
fi
juce_dir="$(dirname "$juce_config")"

deps_prefix="$(bash scripts/build-mingw-deps.sh | tail -n1)"

mkdir -p "$build_dir"
cmake -S . -B "$build_dir" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PROJECT_INCLUDE="$repo/cmake/OndrelixWindowsCross.cmake" \
    -DJUCE_DIR="$juce_dir" \
    -DONDRELIX_MINGW_DEPS="$deps_prefix" \
    -DONDRELIX_BUILD_PLUGIN=ON \
    -DONDRELIX_BUILD_TESTS=OFF \
    -DONDRELIX_BUILD_BENCH=OFF > "$build_dir/ondrelix-configure.log" 2>&1 \
    || { cat "$build_dir/ondrelix-configure.log" >&2; exit 1; }

cmake --build "$build_dir" --target VeskOndrelix_VST3 --parallel "$jobs"

bundle="$build_dir/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3"
module="$bundle/Contents/x86_64-win/Vesk Ondrelix.vst3"
if [ ! -f "$module" ]; then
    echo "the build left no module at $module" >&2
    exit 1
fi
echo "Windows VST3 bundle: $repo/$bundle"
