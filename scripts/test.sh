#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Each build is a preset of
# CMakePresets.json, so any step can be repeated by hand with `cmake --workflow --preset <name>`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"

bash scripts/configure.sh release
cmake --build --preset release
ctest --preset release --parallel "$jobs"
echo "VST3 validator on the Linux bundle: $(cat build/tests/bundle/vst3-validator.txt.summary 2> /dev/null || echo 'no summary')"

# The model again on the C math library, where the fast chain must match the straightforward
# one bit for bit
bash scripts/configure.sh exact
cmake --build --preset exact
ctest --preset exact --parallel "$jobs"

# The whole suite again under AddressSanitizer + UBSan, the concurrent host under
# ThreadSanitizer, and the fuzz targets for a bounded time
bash scripts/test-sanitizers.sh

# Windows module: mingw-w64 cross build, checked under Wine against the Linux bundle above
ONDRELIX_LINUX_BUNDLE="$PWD/build/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3" \
    bash scripts/test-windows.sh

# The README's first command on a bare Debian 12 root, where nothing that this machine happens
# to have can hide a package missing from scripts/install-deps.sh. Last and on its own: its
# build takes every core, and the timed tests above must not share them.
bash scripts/test-fresh-debian.sh
