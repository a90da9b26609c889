#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$jobs"
ctest --test-dir build --output-on-failure --parallel "$jobs" --timeout 600

# The model again on the C math library, where the fast chain must match the straightforward
# one bit for bit
cmake -S . -B build-exact -DCMAKE_BUILD_TYPE=Release -DONDRELIX_BUILD_PLUGIN=OFF \
    -DONDRELIX_BUILD_BENCH=OFF -DONDRELIX_EXACT_MATH=ON
cmake --build build-exact --parallel "$jobs"
ctest --test-dir build-exact --output-on-failure --parallel "$jobs" --timeout 600

# The whole suite again under AddressSanitizer + UBSan, the concurrent host under
# ThreadSanitizer, and the fuzz targets for a bounded time
bash scripts/test-sanitizers.sh

# Windows module: mingw-w64 cross build, checked under Wine against the Linux bundle above
ONDRELIX_LINUX_BUNDLE="$PWD/build/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3" \
    bash scripts/test-windows.sh
