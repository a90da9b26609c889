#!/usr/bin/env bash
# Runs one Windows program under Wine in a private prefix: headless (no X display), without
# Wine's debug output and without the prompts to install Mono and Gecko.
#   wine-run.sh <prefix> <program.exe> [arguments...]
set -euo pipefail
prefix="$1"
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
unset WAYLAND_DISPLAY
exec "${ONDRELIX_WINE:-/usr/lib/wine/wine64}" "$@"
