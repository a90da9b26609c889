#!/usr/bin/python3
"""Renders the same input through the Windows module (under Wine) and the Linux module, with the
same host calls (ondrelix-module-render, built for both from one source), and compares.

    compare_renders.py --wine-run <wine-run.sh> --prefix <wine prefix>
                       --windows-render <exe> --native-render <exe>
                       --windows-bundle <dir> --linux-bundle <dir> --work <dir>

The two builds share the sources, JUCE and the VST3 SDK but not the compiler and the C math
library (glibc against mingw-w64's), so the outputs may differ in the last bits of the float
samples; they must agree to within 1e-6.
"""

import argparse
import array
import math
import os
import subprocess
import sys

TOLERANCE = 1e-6
BYPASS_ID = "0x62797073"  # "byps", the bypass parameter that JUCE's VST3 client adds

# Each case: name, sample rate, block size, parameter changes (string ID or hex VST3 ID, then the
# normalised value, optionally "@frame"), and whether the module passes the input through.
CASES = [
    ("defaults", 48000, 512, [], False),
    ("high gain, tone moved mid-render", 48000, 480,
     ["gain=0.85", "character=0.7", "bass=0.3@30000", "treble=0.8@30000", "gain=0.95@50000"], False),
    ("low gain fade, 44.1 kHz, odd block", 44100, 333,
     ["gain=0.05", "volume=0.9", "focus=0.25"], False),
    ("boost, feel and gate", 96000, 1024,
     ["boost=0.6", "feel=0.8", "gate=0.7", "input=0.75"], False),
    ("bypass", 48000, 256, [BYPASS_ID + "=1"], True),
]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_input(path, rate):
    """A tenth of a second of silence, three plucked notes with harmonics and a little noise,
    then a quiet tail (for the gate): 1.5 s of interleaved stereo float."""
    frames = int(1.5 * rate)
    samples = array.array("f", bytes(8 * frames))
    notes = [(0.1, 82.41), (0.5, 110.0), (0.9, 146.83)]
    for start, hz in notes:
        first = int(start * rate)
        decay = math.exp(-3.0 / rate)
        envelope = 0.6
        for n in range(first, frames):
            age = (n - first) / rate
            w = 2.0 * math.pi * hz * age
            samples[2 * n] += envelope * (math.sin(w) + math.sin(2 * w) / 2 + math.sin(3 * w) / 3)
            samples[2 * n + 1] += envelope * math.sin(1.003 * w + 0.4)
            envelope *= decay
    seed = 20240611
    quiet = int(1.25 * rate)
    for n in range(int(0.1 * rate), frames):
        seed = (1103515245 * seed + 12345) & 0x7FFFFFFF
        noise = (seed / 0x7FFFFFFF - 0.5) * 2e-3
        scale = 0.01 if n >= quiet else 1.0
        samples[2 * n] = (samples[2 * n] + noise) * scale
        samples[2 * n + 1] = (samples[2 * n + 1] - noise) * scale
    with open(path, "wb") as f:
        f.write(samples.tobytes())
    return samples


def read_floats(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return samples


def run(command, log_path):
    """Runs a renderer with its output in a file, not a pipe (Wine's background programs would
    hold a pipe open after the renderer has ended). Returns "" or the failure's text."""
    with open(log_path, "w") as log:
        code = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT).returncode
    if code == 0:
        return ""
    with open(log_path) as log:
        return "exit code %d: %s" % (code, log.read().strip())


def render_args(case):
    _, rate, block, params, _ = case
    args = ["--rate", str(rate), "--block", str(block)]
    for p in params:
        args += ["--param", p]
    return args


def main():
    parser = argparse.ArgumentParser()
    for name in ("wine-run", "prefix", "windows-render", "native-render", "windows-bundle", "linux-bundle", "work"):
        parser.add_argument("--" + name, required=True)
    a = parser.parse_args()

    name = os.path.basename(a.linux_bundle.rstrip("/"))[:-len(".vst3")]
    linux_module = os.path.join(a.linux_bundle, "Contents", "x86_64-linux", name + ".so")
    windows_module = os.path.join(a.windows_bundle, "Contents", "x86_64-win", name + ".vst3")
    for path in (linux_module, windows_module):
        if not os.path.isfile(path):
            sys.exit("missing module " + path)
    os.makedirs(a.work, exist_ok=True)

    passed = failed = 0
    inputs = {}
    for case in CASES:
        label, rate, _, _, passes_through = case
        slug = "".join(c if c.isalnum() else "-" for c in label)
        if rate not in inputs:
            in_path = os.path.join(a.work, "input-%d.f32" % rate)
            inputs[rate] = (in_path, make_input(in_path, rate))
        in_path, source = inputs[rate]
        out_linux = os.path.join(a.work, slug + "-linux.f32")
        out_windows = os.path.join(a.work, slug + "-windows.f32")
        for stale in (out_linux, out_windows):
            if os.path.exists(stale):
                os.remove(stale)

        native = run([a.native_render, linux_module, in_path, out_linux] + render_args(case),
                     os.path.join(a.work, slug + "-linux.log"))
        wine = run([a.wine_run, a.prefix, a.windows_render, windows_path(windows_module),
                    windows_path(in_path), windows_path(out_windows)] + render_args(case),
                   os.path.join(a.work, slug + "-windows.log"))

        problems = []
        if native:
            problems.append("Linux render failed: " + native)
        if wine:
            problems.append("Windows render failed: " + wine)

        detail = ""
        if not problems:
            lin, win = read_floats(out_linux), read_floats(out_windows)
            if len(lin) != len(source) or len(win) != len(source):
                problems.append("output lengths %d/%d for %d input samples" % (len(lin), len(win), len(source)))
            elif not all(math.isfinite(x) for x in lin) or not all(math.isfinite(x) for x in win):
                problems.append("non-finite output")
            else:
                worst = max((abs(x - y), i) for i, (x, y) in enumerate(zip(lin, win)))
                peak = max(abs(x) for x in lin)
                detail = "max |windows - linux| = %.3g at sample %d, peak %.3f" % (worst[0], worst[1], peak)
                if worst[0] > TOLERANCE:
                    problems.append("outputs differ by more than %g" % TOLERANCE)
                if passes_through:
                    if lin != source or win != source:
                        problems.append("bypass does not return the input unchanged")
                else:
                    if peak == 0.0:
                        problems.append("silent output")
                    if lin == source:
                        problems.append("output equals input: nothing was processed")

        ok = not problems
        passed += ok
        failed += not ok
        print(("  ok    " if ok else "  FAIL  ") + label + (": " + detail if detail else ""))
        for p in problems:
            print("          " + p)

    print("renders: %d passed, %d failed" % (passed, failed))
    sys.exit(0 if failed == 0 else 1)


if __name__ == "__main__":
    main()
