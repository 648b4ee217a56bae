#!/usr/bin/env python3
"""How far two 16-bit WAV files of the same length lie apart, sample by sample.

    bench/lsb_diff.py old.wav new.wav [more pairs ...]

Prints per pair the sample count, how many samples differ by 1 and by more, and the largest
difference; the last line sums all pairs. Exit status 1 when a pair has a different shape or a
sample more than 1 apart.
"""
import sys
import wave
from array import array


def samples(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16-bit")
        a = array("h")
        a.frombytes(w.readframes(w.getnframes()))
        if sys.byteorder == "big":
            a.byteswap()
        return (w.getnchannels(), w.getframerate()), a


def main(args):
    if len(args) < 2 or len(args) % 2:
        raise SystemExit(__doc__)
    total = one = more = 0
    bad = False
    for old, new in zip(args[0::2], args[1::2]):
        (fo, a), (fn, b) = samples(old), samples(new)
        if fo != fn or len(a) != len(b):
            print(f"{new}: shape differs from {old}")
            bad = True
            continue
        d1 = dm = largest = 0
        for x, y in zip(a, b):
            if x != y:
                d = abs(x - y)
                largest = max(largest, d)
                if d == 1:
                    d1 += 1
                else:
                    dm += 1
        total += len(a)
        one += d1
        more += dm
        bad = bad or dm > 0
        print(f"{new}: {len(a)} samples, {d1} off by 1, {dm} off by more, largest {largest}")
    share = 100.0 * (total - one - more) / total if total else 100.0
    print(f"all: {total} samples, {one} off by 1, {more} off by more, {share:.5f} % identical")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
