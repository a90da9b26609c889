#!/usr/bin/env bash
# Installs the Debian packages that are missing, for one of two purposes:
#   scripts/install-deps.sh plugin   building the plug-in and the render tool (scripts/setup.sh)
#   scripts/install-deps.sh          that, and everything the tests, the sanitizer builds,
#                                    the fuzzers, the benchmarks and the Windows module need
set -euo pipefail

plugin_packages=(
    cmake ninja-build g++ make pkg-config
    # JUCE 7 with its CMake support, juceaide and its copy of the VST3 SDK
    juce-modules-source
)

test_packages=(
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # editor tests under a virtual display
    xvfb xauth
    # sanitizers and fuzzing
    clang libclang-rt-14-dev
    # Windows module: cross compiler, zlib, source packages for libpng/libjpeg, Wine, PE reader
    g++-mingw-w64-x86-64 libz-mingw-w64-dev dpkg-dev wine64 python3-pefile
)

case "${1:-all}" in
    plugin) packages=("${plugin_packages[@]}") ;;
    all)    packages=("${plugin_packages[@]}" "${test_packages[@]}") ;;
    *)      echo "usage: $0 [plugin|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
