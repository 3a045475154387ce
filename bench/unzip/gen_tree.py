#!/usr/bin/env python3
"""Writes the benchmark tree: 2,000 files of 1-64 KiB and 8 of 5-20 MiB, about 157 MB, of which
roughly 39 % is random (incompressible) and the rest word text. Seeded, so every run is alike."""
import os
import random
import sys

root = sys.argv[1]
rng = random.Random(20261217)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
         for _ in range(5000)]


def text(size):
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choices(words, k=rng.randint(4, 16))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def random_bytes(size):
    return rng.randbytes(size)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


for i in range(2000):
    size = rng.randint(1024, 64 * 1024)
    data = random_bytes(size) if i % 5 < 2 else text(size)
    write(os.path.join(root, "small", f"d{i % 40:02d}", f"f{i:04d}.dat"), data)
for i in range(8):
    # Not a whole number of 256 KiB blocks: bsdtar 3.6 fails such Zstandard entries.
    size = rng.randint(4, 17) * 1024 * 1024 + rng.randint(1, 65535)
    data = random_bytes(size) if i % 8 < 3 else text(size)
    write(os.path.join(root, "large", f"big{i}.bin"), data)
