#!/usr/bin/env bash
# Installs what building the plug-in needs, when missing, builds the plug-in and the render tool
# (the "release" preset, without its tests and benchmarks) and installs the VST3 bundle into
# ~/.vst3, where Linux DAWs look for it. scripts/test.sh builds the rest in the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh plugin

# The test libraries are not installed here, so their suites are left out of the configuration.
bash scripts/configure.sh release -DONDRELIX_BUILD_TESTS=OFF -DONDRELIX_BUILD_BENCH=OFF
cmake --build --preset release --target VeskOndrelix_VST3 ondrelix-render

bundle_dir="build/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3"
if [ -d "$bundle_dir" ]; then
    mkdir -p "$HOME/.vst3"
    rm -rf "$HOME/.vst3/Vesk Ondrelix.vst3"
    cp -R "$bundle_dir" "$HOME/.vst3/"
    echo "Installed: $HOME/.vst3/Vesk Ondrelix.vst3"
fi
