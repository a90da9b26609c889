#!/usr/bin/env bash
# Builds static mingw-w64 libpng and libjpeg for the Windows module and prints the install prefix
# (the last line of stdout). Debian's JUCE links the system's libpng and libjpeg instead of its own
# copies, and Debian ships no mingw build of either, so both come from Debian's own source packages
# at the versions of the native -dev packages, which keeps the two builds of the module on the
# same library versions.
#
# The result is cached under ${ONDRELIX_MINGW_CACHE:-~/.cache/ondrelix-mingw}, keyed by the source
# versions, the cross compiler's version and this script with the toolchain file, so a repeated
# build neither downloads nor compiles anything.
#
# Source entries are made up at run time from the machine's own apt sources (the "deb" entries of
# this Debian release, turned into "deb-src"), in a private apt state folder: the system's apt
# configuration is neither read for deb-src nor changed.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
cache_root="${ONDRELIX_MINGW_CACHE:-$HOME/.cache/ondrelix-mingw}"
triple=x86_64-w64-mingw32
sysroot="/usr/$triple"
jobs="$(nproc)"

log() { echo "[mingw-deps] $*" >&2; }

installed_source_version() {
    dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}

png_version="$(installed_source_version libpng-dev)"
jpeg_version="$(installed_source_version libjpeg62-turbo-dev)"
gcc_version="$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || true)"
if [ -z "$png_version" ] || [ -z "$jpeg_version" ] || [ -z "$gcc_version" ]; then
    log "libpng-dev, libjpeg62-turbo-dev and g++-mingw-w64-x86-64-posix must be installed"
    log "(scripts/install-deps.sh installs them)"
    exit 1
fi

recipe_hash="$(cat "$0" "$repo/scripts/apt_sources.py" "$toolchain" | sha256sum | cut -c1-12)"
sanitise() { echo "$1" | sed 's/[^A-Za-z0-9.-]/_/g'; }
key="png-$(sanitise "$png_version")_jpeg-$(sanitise "$jpeg_version")_gcc-$(sanitise "$gcc_version")_$recipe_hash"
prefix="$cache_root/$key"

if [ -f "$prefix/.complete" ]; then
    log "cached: $prefix"
    echo "$prefix"
    exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/ondrelix-mingw-deps.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log "building into $prefix (work folder $work)"

# --- Private apt state with deb-src entries derived from the system's deb entries -------------
aptdir="$work/apt"
mkdir -p "$aptdir/sources.list.d" "$aptdir/state/lists/partial" "$aptdir/cache/archives/partial"
: > "$aptdir/sources.list"
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"

/usr/bin/python3 - "$repo/scripts" "$codename" "$aptdir/sources.list.d" <<'PY'
import os, sys

sys.dont_write_bytecode = True  # nothing written into the checkout
sys.path.insert(0, sys.argv[1])
from apt_sources import release_entries

codename, outdir = sys.argv[2], sys.argv[3]
one_line, stanzas = [], []

# Each entry again as a source entry, written as it was, its options and fields kept.
for entry in release_entries(codename):
    if "fields" in entry:
        renamed = {"types": "deb-src", "suites": " ".join(entry["suites"])}
        stanzas.append("\n".join(f"{k}: {renamed.get(k.lower(), v)}" for k, v in entry["fields"].items()))
    else:
        one_line.append(f"deb-src {entry['options']}{entry['uris'][0]} {entry['suites'][0]} {' '.join(entry['components'])}")

with open(os.path.join(outdir, "derived.list"), "w") as f:
    f.write("\n".join(one_line) + "\n")
with open(os.path.join(outdir, "derived.sources"), "w") as f:
    f.write("\n\n".join(stanzas) + "\n")
if not one_line and not stanzas:
    sys.exit("no apt entries for this release found in /etc/apt")
PY

apt_private=(
    -o "Dir::Etc::sourcelist=$aptdir/sources.list"
    -o "Dir::Etc::sourceparts=$aptdir/sources.list.d"
    -o "Dir::State=$aptdir/state"
    -o "Dir::Cache=$aptdir/cache"
    -o "APT::Sandbox::User=root"
)
log "apt-get update (private state, source indexes only)"
apt-get "${apt_private[@]}" -qq update >&2

fetch_source() { # package version -> unpacks into $work/src
    # The installed version first; a point release or security update may have replaced it in
    # the archive, and a mirror may not carry every indexed version, so the offered versions
    # follow, newest first, until one downloads.
    local pkg="$1" installed="$2" v
    local -a versions=("$installed")
    while read -r v; do
        [ "$v" = "$installed" ] || versions+=("$v")
    done < <(apt-cache "${apt_private[@]}" showsrc "$pkg" 2>/dev/null \
                 | sed -n 's/^Version: //p' | sort -u \
                 | /usr/bin/python3 -c '
import functools, subprocess, sys
def cmp(a, b):
    if a == b: return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else 1
print("\n".join(sorted(sys.stdin.read().split(), key=functools.cmp_to_key(cmp), reverse=True)))')
    mkdir -p "$work/src/$pkg"
    for v in "${versions[@]}"; do
        if (cd "$work/src/$pkg" && apt-get "${apt_private[@]}" -qq source "$pkg=$v" > "$work/source-$pkg.log" 2>&1); then
            log "source $pkg $v"
            echo "$v"
            return 0
        fi
        log "source $pkg $v: not available here"
        rm -rf "${work:?}/src/$pkg"/*
    done
    cat "$work/source-$pkg.log" >&2
    return 1
}

png_built="$(fetch_source libpng1.6 "$png_version")"
jpeg_built="$(fetch_source libjpeg-turbo "$jpeg_version")"

png_src="$(find "$work/src/libpng1.6" -mindepth 1 -maxdepth 1 -type d | head -n1)"
jpeg_src="$(find "$work/src/libjpeg-turbo" -mindepth 1 -maxdepth 1 -type d | head -n1)"
[ -n "$png_src" ] && [ -n "$jpeg_src" ] || { log "source packages did not unpack"; exit 1; }

stage="$work/prefix"
common_cmake=(
    -G "Unix Makefiles"
    -DCMAKE_TOOLCHAIN_FILE="$toolchain"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$stage"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
)

# --- zlib-based libpng ----------------------------------------------------------------------
log "libpng from $(basename "$png_src")"
cmake -S "$png_src" -B "$work/build-png" "${common_cmake[@]}" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DPNG_HARDWARE_OPTIMIZATIONS=ON \
    -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include" \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON -DSKIP_INSTALL_FILES=ON \
    > "$work/png-configure.log" 2>&1 || { cat "$work/png-configure.log" >&2; exit 1; }
cmake --build "$work/build-png" --parallel "$jobs" > "$work/png-build.log" 2>&1 \
    || { tail -n 50 "$work/png-build.log" >&2; exit 1; }
cmake --install "$work/build-png" > /dev/null

# --- libjpeg (the libjpeg-turbo API, without its NASM SIMD code) ------------------------------
log "libjpeg from $(basename "$jpeg_src")"
cmake -S "$jpeg_src" -B "$work/build-jpeg" "${common_cmake[@]}" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=OFF -DWITH_JAVA=OFF \
    > "$work/jpeg-configure.log" 2>&1 || { cat "$work/jpeg-configure.log" >&2; exit 1; }
cmake --build "$work/build-jpeg" --parallel "$jobs" --target jpeg-static > "$work/jpeg-build.log" 2>&1 \
    || { tail -n 50 "$work/jpeg-build.log" >&2; exit 1; }
mkdir -p "$stage/lib" "$stage/include"
cp "$work/build-jpeg/libjpeg.a" "$stage/lib/libjpeg.a"
cp "$jpeg_src/jpeglib.h" "$jpeg_src/jmorecfg.h" "$jpeg_src/jerror.h" "$stage/include/"
cp "$work/build-jpeg/jconfig.h" "$stage/include/"
# JUCE's JPEG loader defines JPEG_INTERNALS and so reads libjpeg's internal header too.
cp "$jpeg_src/jpegint.h" "$stage/include/"

{
    echo "libpng1.6 source $png_built (native libpng-dev $png_version)"
    echo "libjpeg-turbo source $jpeg_built (native libjpeg62-turbo-dev $jpeg_version)"
    echo "g++-mingw-w64-x86-64-posix $gcc_version"
} > "$stage/VERSIONS"

mkdir -p "$cache_root"
rm -rf "$prefix.tmp"
cp -a "$stage" "$prefix.tmp"
touch "$prefix.tmp/.complete"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
log "done: $prefix"
echo "$prefix"
