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
# with scripts/make_sample_client.py under DIR/clients/ (default
# bench-work/ under the repository, which must be on a disk, not tmpfs) and
# reused by later runs with the same size, count and seed, and by
# bench/check_vs_peers.sh.
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
usage="usage: $0 BUILD_FOLDER [--size 1.5G] [--files 3400] [--seed 7] [--work DIR] [--runs 3]"
if [ $# -lt 1 ]; then
    echo "$usage" >&2
    exit 2
fi
quorl=$(bench_quorl "$1")
shift
size=1.5G files=3400 seed=7 work=$bench_repo/bench-work runs=3
bench_options "$usage" size files seed work runs -- "$@"
bench_require_tools zstd hyperfine python3
work=$(bench_work_folder "$work")
client=$(bench_client "$work" "$files" "$size" "$seed")

# A throw-away seed: the benchmark signs nothing that leaves this folder.
if [ ! -f "$work/seed.hex" ]; then
    "$quorl" keygen --seed-file "$work/seed.hex" >/dev/null
fi
QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex")
export QUORL_SIGNING_SEED_HEX

bench_halves "$client" "$work/half" lines

zstd_half() { shell_quote zstd -9 -T1 -q -f --filelist "$1" --output-dir-mirror "$work/peer"; }
peer="cd $(shell_quote "$client") && { $(zstd_half "$work/half.0") & $(zstd_half "$work/half.1") & wait; }"
ours=$(shell_quote "$quorl" publish --client "$client" --out "$work/publish" --base-url "")

# Rounds of one run of each, alternating, so that a machine whose load
# changes over time (other jobs, the disk's write-back) weighs on both alike.
rm -f "$work"/round-*.json
for round in $(seq "$runs"); do
    warmup=0
    [ "$round" -eq 1 ] && warmup=1
    # bash, not sh, reads the strings: shell_quote may write $'...'.
    hyperfine --shell bash --style basic --warmup "$warmup" --runs 1 --export-json "$work/round-$round.json" \
        --prepare "rm -rf $(shell_quote "$work/publish")" -n "quorl publish" "$ours" \
        --prepare "rm -rf $(shell_quote "$work/peer")" -n "2 x zstd -9 -T1" "$peer" | grep -E '^(Benchmark|  Time)'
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
