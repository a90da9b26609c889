#!/usr/bin/env bash
# Creates (start) or shuts down (stop) the tests' private Wine prefix.
#   wine-prefix.sh start|stop <prefix>
#
# The prefix is made anew on every run. Its wineserver is started first, detached from every
# pipe, and Wine's background programs (services, explorer) come up during wineboot with their
# output in a log file: otherwise they would inherit a test's output pipe and hold it open, and
# every test would wait for them to exit. The server ends with "stop" or 30 s after its last
# client, whichever comes first.
set -euo pipefail
action="$1"
prefix="$2"
here="$(cd "$(dirname "$0")" && pwd)"
wineserver="${ONDRELIX_WINESERVER:-/usr/lib/wine/wineserver64}"

case "$action" in
    start)
        if [ -d "$prefix" ]; then
            WINEPREFIX="$prefix" "$wineserver" -k > /dev/null 2>&1 || true
            rm -rf "$prefix"
        fi
        mkdir -p "$prefix"
        WINEPREFIX="$prefix" "$wineserver" -p30 < /dev/null > /dev/null 2>&1
        if ! "$here/wine-run.sh" "$prefix" wineboot --init < /dev/null > "$prefix.log" 2>&1; then
            cat "$prefix.log" >&2
            exit 1
        fi
        echo "Wine prefix ready: $prefix ($("${ONDRELIX_WINE:-/usr/lib/wine/wine64}" --version))"
        ;;
    stop)
        WINEPREFIX="$prefix" "$wineserver" -k > /dev/null 2>&1 || true
        ;;
    *)
        echo "usage: wine-prefix.sh start|stop <prefix>" >&2
        exit 2
        ;;
esac
