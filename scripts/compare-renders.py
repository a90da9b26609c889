#!/usr/bin/env python3
"""Compares two folders of renders bit for bit.

    scripts/compare-renders.py <dir-a> <dir-b>

Every file under either folder must exist under the other with the same bytes. For a WAV
file that differs, prints the largest absolute sample difference as well. Exit status 0
only when the two sets of files match and every file is identical; 1 otherwise; 2 on
wrong usage.
"""

import array
import math
import os
import struct
import sys

WAVE_FORMAT_PCM = 1
WAVE_FORMAT_IEEE_FLOAT = 3
WAVE_FORMAT_EXTENSIBLE = 0xFFFE


def relative_files(root):
    found = set()
    for folder, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def read_wav(path):
    """(channels, rate, samples as floats interleaved) of a float or 16/24/32-bit PCM WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV file")
    fmt = None
    samples = None
    pos = 12
    while pos + 8 <= len(data):
        chunk, size = struct.unpack_from("<4sI", data, pos)
        body = data[pos + 8: pos + 8 + size]
        if chunk == b"fmt ":
            tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if tag == WAVE_FORMAT_EXTENSIBLE:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, rate, bits)
        elif chunk == b"data":
            samples = body
        pos += 8 + size + (size & 1)  # chunks are padded to an even length
    if fmt is None or samples is None:
        raise ValueError("no fmt or data chunk")
    tag, channels, rate, bits = fmt
    if tag == WAVE_FORMAT_IEEE_FLOAT and bits == 32:
        values = array.array("f")
        values.frombytes(samples[: len(samples) // 4 * 4])
    elif tag == WAVE_FORMAT_IEEE_FLOAT and bits == 64:
        values = array.array("d")
        values.frombytes(samples[: len(samples) // 8 * 8])
    elif tag == WAVE_FORMAT_PCM and bits in (16, 24, 32):
        width = bits // 8
        scale = float(1 << (bits - 1))
        values = [int.from_bytes(samples[i: i + width], "little", signed=True) / scale
                  for i in range(0, len(samples) - width + 1, width)]
    else:
        raise ValueError("unsupported WAV format %d with %d bits" % (tag, bits))
    if sys.byteorder != "little" and isinstance(values, array.array):
        values.byteswap()
    return channels, rate, values


def describe_wav_difference(path_a, path_b):
    try:
        channels_a, rate_a, a = read_wav(path_a)
        channels_b, rate_b, b = read_wav(path_b)
    except (ValueError, struct.error) as error:
        return "cannot read as WAV (%s)" % error
    if (channels_a, rate_a) != (channels_b, rate_b):
        return "format differs: %d ch at %d Hz against %d ch at %d Hz" % (channels_a, rate_a, channels_b, rate_b)
    notes = []
    if len(a) != len(b):
        notes.append("length differs: %d against %d frames" % (len(a) // channels_a, len(b) // channels_b))
    largest = 0.0
    first = None
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y or math.copysign(1.0, x) != math.copysign(1.0, y):
            if first is None:
                first = i
            d = abs(x - y)
            if math.isnan(d):
                largest = d
            elif not math.isnan(largest) and d > largest:
                largest = d
    if first is not None:
        notes.append("largest absolute sample difference %.9g (%.1f dBFS), first at frame %d channel %d"
                     % (largest, 20 * math.log10(largest) if largest > 0 and not math.isnan(largest) else float("-inf"),
                        first // channels_a, first % channels_a))
    elif not notes:
        notes.append("same samples, other header bytes")
    return "; ".join(notes)


def main(argv):
    if len(argv) != 3 or not all(os.path.isdir(d) for d in argv[1:]):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    dir_a, dir_b = argv[1], argv[2]
    files_a, files_b = relative_files(dir_a), relative_files(dir_b)
    problems = 0
    differing = 0
    for name in sorted(files_a - files_b):
        print("only in %s: %s" % (dir_a, name))
        problems += 1
    for name in sorted(files_b - files_a):
        print("only in %s: %s" % (dir_b, name))
        problems += 1
    common = sorted(files_a & files_b)
    for name in common:
        path_a, path_b = os.path.join(dir_a, name), os.path.join(dir_b, name)
        with open(path_a, "rb") as fa, open(path_b, "rb") as fb:
            if fa.read() == fb.read():
                continue
        detail = describe_wav_difference(path_a, path_b) if name.lower().endswith(".wav") else "bytes differ"
        print("DIFFERS %s: %s" % (name, detail))
        differing += 1
        problems += 1
    print("%d files compared, %d identical, %d differ, %d in one folder only"
          % (len(common), len(common) - differing, differing, len(files_a ^ files_b)))
    # Two empty folders prove nothing.
    return 0 if problems == 0 and common else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
