#!/usr/bin/env bash
# Publishing a generated client with `quorl publish`, side by side with its
# best peer: two `zstd -9 -T1` processes over balanced halves of the same
# files (all cores busy, nothing but compression). Prints both times, the
# ratio ours / peer and the two compressed totals.
#
# Usage: bench/publish_vs_zstd.sh BUILD_FOLDER [--size 1.5G] [--files 3400]
#                                 [--seed 7] [--work DIR] [--runs 3]
# --runs counts rounds; each round times one run of each, one after the other.
# BUILD_FOLDER holds a built `quorl` (target quorl). The client is generated
# with scripts/make_sample_client.py into DIR/client (default
# bench-work/ under the repository, which must be on a disk, not tmpfs) and
# reused by later runs with the same size, count and seed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_FOLDER [--size 1.5G] [--files 3400] [--seed 7] [--work DIR] [--runs 3]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
size=1.5G files=3400 seed=7 work=$repo/bench-work runs=3
while [ $# -gt 0 ]; do
    case $1 in
        --size) size=$2; shift 2 ;;
        --files) files=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

quorl=$build/src/bin/quorl/quorl
[ -x "$quorl" ] || { echo "$quorl not found: build the target quorl first" >&2; exit 1; }
for tool in zstd hyperfine python3; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup installs it)" >&2; exit 1; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
fs_type=$(stat -f -c %T "$work")
if [ "$fs_type" = tmpfs ] || [ "$fs_type" = ramfs ]; then
    echo "error: $work is on $fs_type; the benchmark must read and write a disk" >&2
    exit 1
fi

client=$work/client
stamp="size=$size files=$files seed=$seed"
if [ ! -f "$work/client.stamp" ] || [ "$(cat "$work/client.stamp")" != "$stamp" ]; then
    rm -rf "$client" "$work/client.stamp"
    echo "generating the client ($stamp) ..."
    python3 "$repo/scripts/make_sample_client.py" "$client" --files "$files" --size "$size" --seed "$seed"
    echo "$stamp" >"$work/client.stamp"
fi

# A throw-away seed: the benchmark signs nothing that leaves this folder.
if [ ! -f "$work/seed.hex" ]; then
    "$quorl" keygen --seed-file "$work/seed.hex" >/dev/null
fi
QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex")
export QUORL_SIGNING_SEED_HEX

# Two halves of equal bytes (largest file first onto the lighter half), so
# the peer's two processes finish together.
python3 - "$client" "$work" <<'PY'
import os, sys
client, work = sys.argv[1], sys.argv[2]
paths = []
for folder, _, names in os.walk(client):
    for name in names:
        path = os.path.join(folder, name)
        paths.append((os.path.getsize(path), os.path.relpath(path, client)))
halves = [[], []]
totals = [0, 0]
for size, path in sorted(paths, reverse=True):
    lighter = 0 if totals[0] <= totals[1] else 1
    halves[lighter].append(path)
    totals[lighter] += size
for index, half in enumerate(halves):
    with open(os.path.join(work, f"half{index}.txt"), "w") as out:
        out.write("".join(p + "\n" for p in sorted(half)))
PY

peer="cd '$client' && { zstd -9 -T1 -q -f --filelist '$work/half0.txt' --output-dir-mirror '$work/peer' & zstd -9 -T1 -q -f --filelist '$work/half1.txt' --output-dir-mirror '$work/peer' & wait; }"
ours="'$quorl' publish --client '$client' --out '$work/publish' --base-url ''"

# Rounds of one run of each, alternating, so that a machine whose load
# changes over time (other jobs, the disk's write-back) weighs on both alike.
rm -f "$work"/round-*.json
for round in $(seq "$runs"); do
    warmup=0
    [ "$round" -eq 1 ] && warmup=1
    hyperfine --style basic --warmup "$warmup" --runs 1 --export-json "$work/round-$round.json" \
        --prepare "rm -rf '$work/publish'" -n "quorl publish" "$ours" \
        --prepare "rm -rf '$work/peer'" -n "2 x zstd -9 -T1" "$peer" | grep -E '^(Benchmark|  Time)'
done

python3 - "$work" <<'PY'
import glob, json, os, statistics, sys
work = sys.argv[1]
times = {"quorl publish": [], "2 x zstd -9 -T1": []}
for path in sorted(glob.glob(os.path.join(work, "round-*.json"))):
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
def summary(values):
    return {"mean": statistics.mean(values), "median": statistics.median(values),
            "stddev": statistics.stdev(values) if len(values) > 1 else 0.0}
ours, peer = summary(times["quorl publish"]), summary(times["2 x zstd -9 -T1"])
# Per manifest entry, as the peer compresses every file, duplicates included.
ours_bytes = sum(json.loads(line)["object_size"]
                 for line in open(os.path.join(work, "publish", "files_client.txt")))
peer_bytes = 0
for folder, _, names in os.walk(os.path.join(work, "peer")):
    peer_bytes += sum(os.path.getsize(os.path.join(folder, n)) for n in names)
source_bytes = sum(json.loads(line)["size"] for line in open(os.path.join(work, "publish", "files_client.txt")))
print()
print(f"source:            {source_bytes / 2**20:10.1f} MiB")
print(f"quorl publish:     {ours['mean']:8.2f} s ± {ours['stddev'] or 0:.2f}  (median {ours['median']:.2f} s)"
      f"  objects {ours_bytes / 2**20:10.1f} MiB")
print(f"2 x zstd -9 -T1:   {peer['mean']:8.2f} s ± {peer['stddev'] or 0:.2f}  (median {peer['median']:.2f} s)"
      f"  objects {peer_bytes / 2**20:10.1f} MiB")
print(f"time ratio (ours / peer, means): {ours['mean'] / peer['mean']:.3f}   (target: at most 1.000)")
print(f"time ratio (ours / peer, medians): {ours['median'] / peer['median']:.3f}")
print(f"size ratio (ours / peer):        {ours_bytes / peer_bytes:.4f}  (target: within 1 %)")
PY
