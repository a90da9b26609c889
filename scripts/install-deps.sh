#!/usr/bin/env bash
# Installs the Debian packages that are missing, for one of two purposes:
#   scripts/install-deps.sh plugin   building the plug-in and the render tool (scripts/setup.sh)
#   scripts/install-deps.sh          that, and everything the tests, the sanitizer builds,
#                                    the fuzzers, the benchmarks and the Windows module need
set -euo pipefail

# Every program that a build or a test runs is named here, by the package that ships it, even
# when another package happens to pull it in: a bare Debian 12 (debootstrap's minbase) has none
# of them, and scripts/test-fresh-debian.sh checks the plug-in's list on one.
plugin_packages=(
    cmake ninja-build g++ make pkg-config
    # applies the project's fixes to JUCE's VST3 client (cmake/OndrelixVst3Client.cmake)
    patch
    # JUCE 7 with its CMake support, juceaide and its copy of the VST3 SDK
    juce-modules-source
)

test_packages=(
    # tests and benchmarks; addr2line names the frames of the realtime traps' stacks
    googletest libgtest-dev libgmock-dev libbenchmark-dev binutils
    # editor tests under a virtual display (xvfb-run, which calls xauth)
    xvfb xauth
    # sanitizers and fuzzing; llvm-symbolizer gives their stacks file and line
    clang libclang-rt-14-dev llvm-14
    # Windows module: posix-thread cross compilers and binutils (windres), zlib, apt-get source
    # with dpkg-source for libpng/libjpeg, Wine, and python3 with a PE reader for the checks
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    libz-mingw-w64-dev dpkg-dev wine64 python3 python3-pefile
    # the bare-Debian check of scripts/setup.sh: a minimal root, the committed tree from git
    debootstrap git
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
