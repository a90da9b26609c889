#!/usr/bin/env bash
# Sanitizer runs, with clang:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer (every finding fatal): the whole
#               test suite under CTest (model, plug-in, realtime and bundle tests; the bundle
#               is loaded by hosts of the same build, which carry the sanitizer runtime), and
#               the four libFuzzer targets of the same build (two on the processor, two
#               through the built VST3 module), each for a bounded time on a temporary copy of
#               its committed seed corpus.
#   build-tsan  ThreadSanitizer: only the concurrent-host test (an audio thread and the
#               message thread on one processor), so only what it needs is built.
# Prints CTest's closing summaries and exits non-zero if anything failed.
#
# Environment: ONDRELIX_JOBS (default: all cores), ONDRELIX_FUZZ_SECONDS (default 60),
# ONDRELIX_FUZZ_RUNS (cap on executions per fuzz target, default 5000000).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

jobs="${ONDRELIX_JOBS:-$(nproc)}"
fuzz_seconds="${ONDRELIX_FUZZ_SECONDS:-60}"
fuzz_runs="${ONDRELIX_FUZZ_RUNS:-5000000}"
asan_dir="$root/build-asan"
tsan_dir="$root/build-tsan"
include="$root/scripts/test-sanitizers.cmake"
started=$SECONDS
failures=()

generator=()
if command -v ninja > /dev/null 2>&1; then
    generator=(-G Ninja)
fi

step() {
    printf '\n=== %s  [%ds]\n' "$*" "$((SECONDS - started))"
}

fail() {
    failures+=("$1")
    printf '*** FAILED: %s\n' "$1"
}

# A build tree made by another generator cannot be reused.
configure() {
    local dir="$1"; shift
    if [[ -f "$dir/CMakeCache.txt" ]] && ! grep -q "CMAKE_GENERATOR:INTERNAL=${generator[1]:-Unix Makefiles}\$" "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    cmake -S "$root" -B "$dir" "${generator[@]}" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_PROJECT_INCLUDE="$include" \
        -DONDRELIX_BUILD_BENCH=OFF \
        "$@" > "$dir.configure.log" 2>&1 || { tail -40 "$dir.configure.log"; return 1; }
}

export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Stacks with file and line: clang's symbolizer, from PATH or clang's own directory.
for symbolizer in "$(command -v llvm-symbolizer 2> /dev/null)" /usr/lib/llvm-*/bin/llvm-symbolizer; do
    if [[ -x "$symbolizer" ]]; then
        export ASAN_SYMBOLIZER_PATH="$symbolizer"
        break
    fi
done

# ---- AddressSanitizer + UBSan: everything, fuzzers included ------------------------------
step "configure build-asan (ASan + UBSan, fuzzers)"
asan_built=0
if configure "$asan_dir" -DONDRELIX_SANITIZE=address -DONDRELIX_BUILD_FUZZERS=ON; then
    step "build build-asan"
    if cmake --build "$asan_dir" --parallel "$jobs" > "$asan_dir.build.log" 2>&1; then
        asan_built=1
    else
        grep -E "error|FAILED" "$asan_dir.build.log" | head -40
        fail "build-asan build (log: $asan_dir.build.log)"
    fi
else
    fail "build-asan configure"
fi

# ---- ThreadSanitizer build, in the background while the ASan tests and fuzzers run ------
step "configure and build build-tsan (TSan; ConcurrentHostTest only), in the background"
(
    configure "$tsan_dir" -DONDRELIX_SANITIZE=thread \
        && cmake --build "$tsan_dir" --parallel "$jobs" --target ConcurrentHostTest > "$tsan_dir.build.log" 2>&1
) &
tsan_build_pid=$!

if [[ $asan_built == 1 ]]; then
    step "ctest build-asan"
    ctest --test-dir "$asan_dir" --output-on-failure --parallel "$jobs" --timeout 900 \
        || fail "ctest build-asan"
fi

# ---- libFuzzer: all targets at once, each on a fresh copy of its corpus -----------------
if [[ $asan_built == 1 ]]; then
    step "fuzz ${fuzz_seconds}s each"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    artifacts="$asan_dir/fuzz-artifacts"
    mkdir -p "$artifacts"

    declare -A fuzz_pids
    # name:corpus:dictionary:largest input. The VST3 state target takes inputs of a few
    # hundred KB, so that deep nesting and huge counts in a saved state are within reach.
    for target in StateFuzzer:state:fuzz/state.dict: ActionFuzzer:actions:: \
                  Vst3StateFuzzer:vst3-state:fuzz/vst3/state.dict:400000 Vst3SessionFuzzer:vst3-session::512; do
        IFS=: read -r name corpus dict max_len <<< "$target"
        mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
        cp -R "fuzz/corpus/$corpus/." "$work/$name/corpus/"
        options=(-max_total_time="$fuzz_seconds" -runs="$fuzz_runs" -timeout=30 -rss_limit_mb=4096
                 -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/")
        [[ -n "$dict" ]] && options+=(-dict="$root/$dict")
        [[ -n "$max_len" ]] && options+=(-max_len="$max_len")
        "$asan_dir/fuzz/$name" "${options[@]}" "$work/$name/corpus" > "$work/$name.log" 2>&1 &
        fuzz_pids[$name]=$!
    done

    for name in "${!fuzz_pids[@]}"; do
        if wait "${fuzz_pids[$name]}"; then
            printf '%s: %s\n' "$name" "$(grep -E '^(Done|stat::number_of_executed_units)' "$work/$name.log" | tr '\n' ' ')"
        else
            grep -a -v -E '^#[0-9]+|^INFO:' "$work/$name.log" | tail -60
            cp -R "$work/$name/artifacts/." "$artifacts/" 2> /dev/null
            cp "$work/$name.log" "$artifacts/$name.log"
            fail "fuzzing $name (log and crash input in $artifacts)"
        fi
    done
fi

# ---- ThreadSanitizer: the concurrent-host test ------------------------------------------
step "wait for build-tsan"
if wait "$tsan_build_pid"; then
    step "ctest build-tsan -L threads"
    ctest --test-dir "$tsan_dir" -L threads --output-on-failure --timeout 900 \
        || fail "ctest build-tsan"
else
    [[ -f "$tsan_dir.build.log" ]] && grep -E "error|FAILED" "$tsan_dir.build.log" | head -40
    fail "build-tsan configure or build (logs: $tsan_dir.configure.log, $tsan_dir.build.log)"
fi

# ---- summary ------------------------------------------------------------------------------
step "done"
if [[ ${#failures[@]} -gt 0 ]]; then
    printf 'Sanitizer runs FAILED:\n'
    printf '  %s\n' "${failures[@]}"
    exit 1
fi
printf 'Sanitizer runs passed in %ds.\n' "$((SECONDS - started))"
