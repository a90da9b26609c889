#!/usr/bin/env bash
# Builds the Windows module (scripts/build-windows.sh) and checks it: exports, imports and version
# resource read back from the DLL; under Wine, the project's VST3 module test and a render that
# must match the Linux module's to within 1e-6. Ends with CTest's summary.
#
# The Linux bundle to compare with: ONDRELIX_LINUX_BUNDLE (scripts/test.sh passes the one it has
# just built); without it a Linux build of the plug-in is made in build-win-native.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
jobs="$(nproc)"

bash scripts/install-deps.sh
ONDRELIX_SKIP_INSTALL_DEPS=1 bash scripts/build-windows.sh

windows_bundle="$repo/build-win/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3"

linux_bundle="${ONDRELIX_LINUX_BUNDLE:-}"
if [ -z "$linux_bundle" ]; then
    cmake -S . -B build-win-native -DCMAKE_BUILD_TYPE=Release \
        -DONDRELIX_BUILD_PLUGIN=ON -DONDRELIX_BUILD_TESTS=OFF -DONDRELIX_BUILD_BENCH=OFF \
        > /dev/null
    cmake --build build-win-native --target VeskOndrelix_VST3 --parallel "$jobs"
    linux_bundle="$repo/build-win-native/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3"
fi
linux_bundle="$(cd "$linux_bundle" && pwd)"

# The renderer for the Linux side, then the Windows programs and the tests.
cmake -S tests/windows -B build-win-linux -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-win-linux --parallel "$jobs"

cmake -S tests/windows -B build-win-checks -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DONDRELIX_WINDOWS_BUNDLE="$windows_bundle" \
    -DONDRELIX_LINUX_BUNDLE="$linux_bundle" \
    -DONDRELIX_NATIVE_MODULE_RENDER="$repo/build-win-linux/ondrelix-module-render" > /dev/null
cmake --build build-win-checks --parallel "$jobs"

ctest --test-dir build-win-checks --output-on-failure --timeout 600
echo "VST3 validator on the Windows module: $(cat build-win-checks/vst3-validator.txt.summary 2> /dev/null || echo 'no summary')"
