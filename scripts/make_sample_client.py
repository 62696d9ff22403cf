#!/usr/bin/env python3
"""Writes a deterministic sample game client for the demo and the benchmarks.

Usage: make_sample_client.py OUT [--files N] [--size BYTES] [--seed S]
                             [--large-files K] [--extras]

OUT is created (it must not exist, or be empty). The client has the release's
folders (system_en with l2.exe, Maps, Textures, Sounds, ...) and the secondary
launcher at the top. Sizes follow a long-tailed spread around a small median;
from 512 MiB on, a few files of 50-200 MiB are part of the total unless
--large-files says otherwise. Contents mix text, low-entropy binary with
repeats (what zstd squeezes) and random bytes (already compressed media), so
that compression does the kind of work a real client asks of it. A few files
share their content, as real clients do.

--extras also writes files a release must leave out: the game's own settings
and logs, a "Logs" folder, backups.

The same arguments give the same bytes, on any machine.
"""
import argparse
import math
import os
import random
import sys

MIB = 1 << 20
CHUNK = 64 << 10

# Folder, share of the small files, extensions, kind of content.
FOLDERS = [
    ("system_en", 0.22, [".dll", ".u", ".int", ".ini", ".dat", ".bin"], "mixed"),
    ("Maps", 0.14, [".unr"], "binary"),
    ("Textures", 0.20, [".utx"], "binary"),
    ("StaticMeshes", 0.10, [".usx"], "binary"),
    ("Animations", 0.08, [".ukx"], "binary"),
    ("Sounds", 0.08, [".uax"], "random"),
    ("music", 0.03, [".ogg"], "random"),
    ("Voice", 0.05, [".ogg"], "random"),
    ("SysTextures", 0.04, [".utx"], "binary"),
    ("L2text", 0.04, [".htm"], "text"),
    ("L2text_classic", 0.02, [".htm"], "text"),
]
LARGE_FOLDERS = [("Maps", ".unr"), ("Textures", ".utx"), ("StaticMeshes", ".usx"), ("Animations", ".ukx")]

WORDS = (
    "the of and to in is you that it he was for on are as with his they at be this have from or one had by "
    "word but not what all were we when your can said there use an each which she do how their if will up "
    "other about out many then them these so some her would make like him into time has look two more write "
    "go see number no way could people my than first water been call who oil its now find long down day did "
    "get come made may part quest npc item skill castle clan siege giran aden dion oren gludio heine goddard "
    "rune schuttgart talking island elven dark orc dwarf kamael sword shield armor potion scroll"
).split()


def parse_size(text):
    units = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
    text = text.strip().lower()
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def low_entropy(rng, size):
    # 16 symbols with skewed frequencies: about half of the bytes survive Huffman.
    table = bytes((b * b) >> 12 for b in range(256))
    return rng.randbytes(size).translate(table)


def text_block(rng, size):
    out = []
    length = 0
    while length < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(4, 14)))
        line = f"<p id=\"{rng.randint(1, 99999)}\">{line}</p>\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def content_chunks(rng, size, kind):
    """Yields the file's bytes chunk by chunk without holding it all."""
    recent = []
    written = 0
    while written < size:
        n = min(CHUNK, size - written)
        pick = kind if kind != "mixed" else rng.choice(["binary", "text", "random"])
        roll = rng.random()
        if pick == "random":
            chunk = rng.randbytes(n)
        elif pick == "text":
            chunk = text_block(rng, n) if n <= 16 << 10 or roll < 0.3 else None
            if chunk is None:
                base = text_block(rng, 16 << 10)
                chunk = (base * (n // len(base) + 1))[:n]
        elif recent and roll < 0.45:
            # A near repeat of an earlier chunk: what a match finder is for.
            source = rng.choice(recent)
            cut = rng.randrange(len(source))
            chunk = (source[cut:] + low_entropy(rng, 64) + source[:cut])[:n]
            if len(chunk) < n:
                chunk += low_entropy(rng, n - len(chunk))
        elif roll < 0.75:
            chunk = low_entropy(rng, n)
        else:
            chunk = rng.randbytes(n)
        recent.append(chunk)
        if len(recent) > 32:
            recent.pop(0)
        written += len(chunk)
        yield chunk


def small_sizes(rng, count, total):
    if count <= 0:
        return []
    weights = [math.exp(rng.gauss(0, 1.6)) for _ in range(count)]
    scale = total / sum(weights)
    sizes = [max(0, int(w * scale)) for w in weights]
    sizes[-1] += total - sum(sizes)
    if sizes[-1] < 0:
        sizes[-1] = 0
    return sizes


def plan(args):
    rng = random.Random(f"{args.seed}:plan")
    total = args.size
    large = args.large_files
    if large is None:
        large = 0 if total < 512 * MIB else max(1, round(total * 0.45 / (125 * MIB)))
    large_sizes = [rng.randint(50 * MIB, 200 * MIB) for _ in range(large)]
    if sum(large_sizes) > total * 0.8:
        scale = total * 0.8 / max(1, sum(large_sizes))
        large_sizes = [int(s * scale) for s in large_sizes]

    files = []  # (relative path, size, kind, content key)
    files.append(("system_en/l2.exe", min(4 * MIB, max(64 << 10, total // 200)), "mixed", "l2.exe"))
    files.append(("Launcher-Secundario.exe", 256 << 10, "mixed", "secundario"))
    for i, size in enumerate(large_sizes):
        folder, ext = LARGE_FOLDERS[i % len(LARGE_FOLDERS)]
        files.append((f"{folder}/large_{i:02d}{ext}", size, "binary", f"large{i}"))

    fixed = sum(f[1] for f in files)
    copies = 2
    count = max(0, args.files - len(files) - copies)
    sizes = small_sizes(rng, count, max(0, total - fixed))
    cumulative = []
    acc = 0.0
    for _, share, _, _ in FOLDERS:
        acc += share
        cumulative.append(acc)
    for i, size in enumerate(sizes):
        pick = rng.random() * acc
        folder, _, extensions, kind = next(f for f, c in zip(FOLDERS, cumulative) if pick <= c)
        depth = rng.random()
        sub = "" if depth < 0.5 else f"pack{rng.randint(0, 9)}/"
        name = f"{folder}/{sub}f{i:05d}{rng.choice(extensions)}"
        files.append((name, size, kind, f"small{i}"))

    # Equal contents, published as one object: a copy of two existing files.
    small = files[2 + len(large_sizes) :]
    for i, source in enumerate(small[: min(copies, len(small))]):
        folder = source[0].split("/")[0]
        files.append((f"{folder}/copy_{i}{os.path.splitext(source[0])[1]}", source[1], source[2], source[3]))
    return files


def write_extras(out):
    extras = {
        "system_en/option.ini": b"[Video]\nGamePlayViewportX=1920\n",
        "system_en/l2.log": b"Log: started\n",
        "Logs/launcher.log": b"run 1\n",
        "Maps/old_world.unr.bak": b"backup",
        "Maps/x.old": b"old",
        "readme.txt": b"Sample client made by make_sample_client.py\n",
    }
    for name, data in extras.items():
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--files", type=int, default=300, help="number of files (default 300)")
    parser.add_argument("--size", type=parse_size, default=parse_size("24M"),
                        help="total bytes, K/M/G suffixes allowed (default 24M)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the generator (default 1)")
    parser.add_argument("--large-files", type=int, default=None,
                        help="files of 50-200 MiB (default: 0 below 512 MiB, else about 45%% of the size)")
    parser.add_argument("--extras", action="store_true", help="also write files a release leaves out")
    args = parser.parse_args()

    if os.path.exists(args.out) and os.listdir(args.out):
        sys.exit(f"make_sample_client.py: {args.out} exists and is not empty")
    os.makedirs(args.out, exist_ok=True)

    total = 0
    files = plan(args)
    for name, size, kind, key in files:
        path = os.path.join(args.out, name)
        os.makedirs(os.path.dirname(path) or args.out, exist_ok=True)
        rng = random.Random(f"{args.seed}:{key}")
        with open(path, "wb") as f:
            for chunk in content_chunks(rng, size, kind):
                f.write(chunk)
        total += size
    if args.extras:
        write_extras(args.out)
    print(f"{len(files)} files, {total} bytes in {args.out}")


if __name__ == "__main__":
    main()
