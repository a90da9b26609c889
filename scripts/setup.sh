#!/usr/bin/env bash
# Installs what is missing, builds the plug-in (Release) and installs the VST3 bundle into
# ~/.vst3, where Linux DAWs look for it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"

bundle_dir="build/source/plugin/VeskOndrelix_artefacts/Release/VST3/Vesk Ondrelix.vst3"
if [ -d "$bundle_dir" ]; then
    mkdir -p "$HOME/.vst3"
    rm -rf "$HOME/.vst3/Vesk Ondrelix.vst3"
    cp -R "$bundle_dir" "$HOME/.vst3/"
    echo "Installed: $HOME/.vst3/Vesk Ondrelix.vst3"
fi
