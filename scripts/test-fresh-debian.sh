#!/usr/bin/env bash
# Checks what the README promises of scripts/setup.sh: that it works on a fresh Debian 12
# machine with nothing but this repository. Developer and CI machines have many packages that
# a new user's machine lacks (patch came with build-essential, and setup.sh failed without it
# while every test passed), so the promise is only checked on a machine that has nothing:
#
#   1. debootstrap makes a bare Debian 12 root (variant minbase);
#   2. the tree that git tracks is copied in, with nothing built;
#   3. scripts/setup.sh runs there as root, as a new user would run it;
#   4. the render tool that it built renders plucked notes through the bundle that it
#      installed into the root's ~/.vst3, and the render must be finite and not silent.
#
# The tree is the files that git tracks, as they stand in the working tree: an edit can be
# checked before it is committed; untracked files and build folders never reach the root.
#
# Packages come from the machine's own apt sources: its Debian 12 entries become the root's
# sources, and the first one of the plain bookworm suite is debootstrap's mirror. The bare root
# is kept as a tarball, taken straight after debootstrap, so it never holds anything that
# setup.sh installs and a package missing from scripts/install-deps.sh still fails here. It
# lives in ${ONDRELIX_FRESH_DEBIAN_CACHE:-~/.cache/ondrelix-fresh-debian}, one per mirror, suite,
# architecture and debootstrap version.
#
# Needs root (debootstrap, chroot, mounts) and debootstrap. Without them it skips, with one line
# saying why; under CI (CI=true) it fails instead, so that CI never passes without the check.
# setup.sh's output goes to build-fresh-debian.log.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
cache_root="${ONDRELIX_FRESH_DEBIAN_CACHE:-$HOME/.cache/ondrelix-fresh-debian}"
suite=bookworm
variant=minbase
log_file="$repo/build-fresh-debian.log"
python=/usr/bin/python3
started=$SECONDS

say() { echo "[fresh-debian] $*"; }

unavailable() {
    if [ "${CI:-}" = true ]; then
        echo "[fresh-debian] FAILED: the check cannot run here, and CI must not pass without it: $*" >&2
        exit 1
    fi
    echo "[fresh-debian] skipped: $*"
    exit 0
}

[ "$(id -u)" -eq 0 ] || unavailable "needs root (debootstrap, chroot and mounts); run it as root or with sudo"
command -v debootstrap > /dev/null || unavailable "debootstrap is not installed (scripts/install-deps.sh installs it)"
[ -x "$python" ] || unavailable "$python is not installed (scripts/install-deps.sh installs it)"
git -C "$repo" rev-parse --verify -q HEAD > /dev/null 2>&1 \
    || unavailable "$repo is not a git checkout with a commit, so built files cannot be told from the tree"

work="$(mktemp -d "${TMPDIR:-/var/tmp}/ondrelix-fresh-debian.XXXXXX")"
# As the kernel names it in /proc, where mounts and chrooted processes are looked up.
root="$(cd "$work" && pwd -P)/root"

# Everything mounted below the root, deepest first, from the kernel's own table.
mounts_under_root() {
    awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

# The long steps run as background jobs that the script waits for: bash runs a trap only once
# a foreground command has ended, and an interrupted check must clean up at once. Their output
# is sent to the log inside the job: a redirection of the whole call would take the trap's
# messages with it.
child=
partial_tarball=
run_child() { # log command...
    local status=0 log="$1"
    shift
    "$@" > "$log" 2>&1 &
    child=$!
    wait "$child" || status=$?
    child=
    return "$status"
}

cleanup() {
    local status=$? pid left
    trap - EXIT INT TERM
    if [ -n "$child" ]; then
        kill -TERM "$child" 2> /dev/null || true
        wait "$child" 2> /dev/null || true
    fi
    [ -z "$partial_tarball" ] || rm -f "$partial_tarball"
    # Whatever setup.sh or the render left running in the root (a daemon that a package
    # started, a stuck build) would keep its mounts busy.
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        if [ "$(readlink "/proc/$pid/root" 2> /dev/null)" = "$root" ]; then
            kill -KILL "$pid" 2> /dev/null || true
        fi
    done
    for mount_point in $(mounts_under_root); do
        umount "$mount_point" 2> /dev/null || umount --lazy "$mount_point" || true
    done
    left="$(mounts_under_root)"
    if [ -n "$left" ]; then
        # Removing the root now would reach through the mounts into the machine's own /dev.
        echo "[fresh-debian] still mounted, so $work is left in place: $left" >&2
        status=1
    else
        local removing=$SECONDS
        rm -rf --one-file-system "$work"
        say "root removed: $((SECONDS - removing))s"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$root"

# --- The machine's Debian 12 apt entries: the root's sources and debootstrap's mirror ------
mirror="$("$python" - "$repo/scripts" "$suite" "$work/debian.sources" <<'PY'
import sys

sys.dont_write_bytecode = True  # nothing written into the checkout
sys.path.insert(0, sys.argv[1])
from apt_sources import release_entries

suite, out = sys.argv[2], sys.argv[3]
entries = [e for e in release_entries(suite) if e["uris"]]
mirrors = [e["uris"][0] for e in entries if suite in e["suites"]]
if not mirrors:
    sys.exit(f"no '{suite}' entry in the machine's apt sources")

# As a fresh installation has them: the archive's keys come with the root's
# debian-archive-keyring, so no Signed-By that points into the machine.
with open(out, "w") as f:
    f.write("\n".join(
        f"Types: deb\nURIs: {' '.join(e['uris'])}\nSuites: {' '.join(e['suites'])}\nComponents: {' '.join(e['components'])}\n"
        for e in entries))
print(mirrors[0])
PY
)" || unavailable "the machine's apt sources name no Debian 12 ($suite) mirror"

arch="$(dpkg --print-architecture)"
debootstrap_version="$(dpkg-query -W -f='${Version}' debootstrap 2> /dev/null || echo unknown)"
debootstrap_args=(--variant="$variant" --arch="$arch" "$suite")
key="$(printf '%s\n' "$mirror" "$debootstrap_version" "${debootstrap_args[@]}" | sha256sum | cut -c1-16)"
tarball="$cache_root/$suite-$variant-$arch-$key.tar.gz"

# --- 1. The bare root: from the cache, or made and then cached as it is -------------------
step_started=$SECONDS
if [ -f "$tarball" ]; then
    tar -xzpf "$tarball" -C "$root" --numeric-owner
    root_source="cached $(basename "$tarball")"
else
    say "debootstrap $variant $suite ($arch) from the machine's mirror"
    if ! run_child "$work/debootstrap.log" debootstrap "${debootstrap_args[@]}" "$root" "$mirror"; then
        tail -n 30 "$work/debootstrap.log" >&2
        echo "[fresh-debian] FAILED: debootstrap" >&2
        exit 1
    fi
    # debootstrap copies in the machine's name server and host name: they are not part of a
    # fresh system and stay out of the cache (the name server is set again for every run).
    rm -f "$root/etc/resolv.conf" "$root/etc/hostname"
    mkdir -p "$cache_root"
    partial_tarball="$tarball.tmp.$$"
    tar -czpf "$partial_tarball" -C "$root" --numeric-owner .
    mv "$partial_tarball" "$tarball"
    partial_tarball=
    root_source="made by debootstrap $debootstrap_version, cached as $(basename "$tarball")"
fi
root_seconds=$((SECONDS - step_started))
say "bare root ($root_source): ${root_seconds}s"

# --- The root as a fresh machine on this network ------------------------------------------
rm -f "$root/etc/apt/sources.list"
cp "$work/debian.sources" "$root/etc/apt/sources.list.d/debian.sources"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# A machine whose mirror is an archive snapshot turns off apt's expiry check; the root reads
# the same mirror, so it needs the same setting, which is taken from the machine's own apt.
eval "$(apt-config shell check_valid_until Acquire::Check-Valid-Until)"
if [ -n "${check_valid_until:-}" ]; then
    echo "Acquire::Check-Valid-Until \"$check_valid_until\";" > "$root/etc/apt/apt.conf.d/50machine-mirror"
fi
# Nothing boots in the root, so the services that packages bring are not started there.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

mount -t proc proc "$root/proc" 2> /dev/null \
    || unavailable "cannot mount proc into a chroot here (a container without that right?)"
mount --rbind /dev "$root/dev"
# Unmounting the root's /dev must never reach the machine's.
mount --make-rslave "$root/dev"

# --- 2. The tree, nothing built ------------------------------------------------------------
tree_note="HEAD $(git -C "$repo" rev-parse --short HEAD)"
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
    tree_note="$tree_note with the working tree's edits to tracked files"
fi
mkdir "$root/root/vesk-ondrelix"
git -C "$repo" ls-files -z \
    | (cd "$repo" && tar --null --no-recursion --ignore-failed-read -T - -cf -) \
    | tar -xf - -C "$root/root/vesk-ondrelix"
say "tree: $tree_note"

in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "$1"
}

# --- 3. setup.sh, as a new user runs it ----------------------------------------------------
say "scripts/setup.sh in the root (output in $log_file)"
step_started=$SECONDS
if ! run_child "$log_file" in_root 'cd /root/vesk-ondrelix && ./scripts/setup.sh'; then
    tail -n 40 "$log_file" >&2
    echo "[fresh-debian] FAILED: scripts/setup.sh on a bare Debian 12 (whole output: $log_file)" >&2
    exit 1
fi
setup_seconds=$((SECONDS - step_started))
say "setup.sh: ${setup_seconds}s"

# --- 4. A render through what setup.sh installed -------------------------------------------
bundle="/root/.vst3/Vesk Ondrelix.vst3"
[ -d "$root$bundle" ] || { echo "[fresh-debian] FAILED: setup.sh installed no bundle at $bundle" >&2; exit 1; }
rate=48000
seconds=3
step_started=$SECONDS
if ! run_child "$work/render.log" in_root "/root/vesk-ondrelix/build/tools/ondrelix-render --plugin '$bundle' --in-plucks \
        --seconds $seconds --rate $rate --block 512 --out-channels 2 --out /root/fresh-render.wav"; then
    cat "$work/render.log" >&2
    echo "[fresh-debian] FAILED: the render tool that setup.sh built" >&2
    exit 1
fi
render_seconds=$((SECONDS - step_started))

"$python" - "$root/root/fresh-render.wav" 2 "$rate" $((rate * seconds)) <<'PY' || { echo "[fresh-debian] FAILED: the render" >&2; exit 1; }
import math, struct, sys

path, want_channels, want_rate, want_frames = sys.argv[1], *map(int, sys.argv[2:5])
data = open(path, "rb").read()
if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
    sys.exit(f"{path}: not a WAV file")

fmt = samples = None
pos = 12
while pos + 8 <= len(data):
    chunk, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
    body = data[pos + 8:pos + 8 + size]
    if chunk == b"fmt ":
        fmt = body
    elif chunk == b"data":
        samples = body
    pos += 8 + size + (size & 1)
if fmt is None or samples is None:
    sys.exit(f"{path}: no fmt or data chunk")

tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", fmt)
if tag == 0xFFFE:  # WAVE_FORMAT_EXTENSIBLE: the real tag leads the sub-format GUID
    tag = struct.unpack_from("<H", fmt, 24)[0]
if tag != 3 or bits != 32:
    sys.exit(f"{path}: format tag {tag}, {bits} bits; the render tool writes 32-bit float")
if channels != want_channels or rate != want_rate:
    sys.exit(f"{path}: {channels} channels at {rate} Hz, asked for {want_channels} at {want_rate} Hz")

values = struct.unpack(f"<{len(samples) // 4}f", samples[:len(samples) // 4 * 4])
frames = len(values) // channels
if frames != want_frames:
    sys.exit(f"{path}: {frames} frames, asked for {want_frames}")
if not all(math.isfinite(v) for v in values):
    sys.exit(f"{path}: samples that are not finite")

# Plucked notes through the default settings come out far above -60 dBFS on both channels;
# a chain that produces nothing, or only one channel, falls below it.
for c in range(channels):
    channel = values[c::channels]
    peak = max(abs(v) for v in channel)
    rms = math.sqrt(sum(v * v for v in channel) / frames)
    if peak < 1e-3:
        sys.exit(f"{path}: channel {c} is silent (peak {peak:.3g})")
    print(f"channel {c}: peak {20 * math.log10(peak):.1f} dBFS, rms {20 * math.log10(rms):.1f} dBFS")
PY

say "render: ${render_seconds}s"
say "passed: bare Debian 12 root ${root_seconds}s, setup.sh ${setup_seconds}s, render ${render_seconds}s, total $((SECONDS - started))s"
