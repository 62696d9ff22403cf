#!/usr/bin/env bash
# A patch release: the generated client is published once, one file of a copy
# of it is changed, and the changed client is then published in full and with
# `--previous` pointing at the first release, side by side in one run. Prints
# both times, the ratio with its spread, how many objects the patch release
# took from the first, how many share an inode with it (none may: the trees
# must be independent), whether both releases are the same tree, and the load
# average.
#
# Usage: bench/publish_previous.sh BUILD_FOLDER [--size 1.5G] [--files 3400]
#                                  [--seed 7] [--work DIR] [--runs 3]
# --runs counts rounds; each round times one run of each, one after the other.
# The client is the one bench/publish_vs_zstd.sh and bench/check_vs_peers.sh
# generate under DIR/clients/ (default bench-work/ under the repository, on a
# disk, not tmpfs), shared with them and only read: the changed copy is made
# of hard links, and its one changed file is a new file.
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
bench_require_tools hyperfine python3
work=$(bench_work_folder "$work")
client=$(bench_client "$work" "$files" "$size" "$seed")

# A throw-away seed: the benchmark signs nothing that leaves this folder.
if [ ! -f "$work/seed.hex" ]; then
    "$quorl" keygen --seed-file "$work/seed.hex" >/dev/null
fi
QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex")
export QUORL_SIGNING_SEED_HEX

state=$work/publish-previous
rm -rf "$state"
mkdir -p "$state"
echo "publishing the first release ..." >&2
"$quorl" publish --client "$client" --out "$state/first" --base-url "" >/dev/null

# The patch: one file of middling size gets a few bytes more.
cp -al "$client" "$state/client"
changed=$(cd "$state/client" && find . -type f -size +1M -size -20M | LC_ALL=C sort | head -n 1)
changed=${changed:-$(cd "$state/client" && find . -type f | LC_ALL=C sort | head -n 1)}
{ cat "$state/client/$changed"; echo "patched"; } >"$state/client/$changed.new"
mv -f "$state/client/$changed.new" "$state/client/$changed"
echo "changed: ${changed#./}" >&2

full=$(shell_quote "$quorl" publish --client "$state/client" --out "$state/full" --base-url "")
patch=$(shell_quote "$quorl" publish --client "$state/client" --out "$state/patch" --base-url "" \
    --previous "$state/first")

# Rounds of one run of each, alternating, so that a machine whose load
# changes over time weighs on both alike.
for round in $(seq "$runs"); do
    # bash, not sh, reads the strings: shell_quote may write $'...'.
    hyperfine --shell bash --style basic --runs 1 --export-json "$state/round-$round.json" \
        --prepare "rm -rf $(shell_quote "$state/full")" -n "full publish" "$full" \
        --prepare "rm -rf $(shell_quote "$state/patch")" -n "publish --previous" "$patch" \
        | grep -E '^(Benchmark|  Time)'
done

# Once more, outside the timing, for the count of objects taken and how
# many of them had to be compressed to be proved.
reused_line=$(eval "$patch" | grep '^reused:')
reused=$(sed -n 's/^reused: \([0-9]*\) objects.*/\1/p' <<<"$reused_line")
proved=$(sed -n 's/.* \([0-9]*\) without a record.*/\1/p' <<<"$reused_line")

# The index differs in the fields of the time of the run, and so do its
# signatures; the patch release adds its patches and their list. Everything
# else, the publisher's database included, must be the same bytes.
same=no
patch_list=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("patches", {}).get("list", ""))' \
    "$state/patch/files.txt")
diff -rq -x files.txt -x files.txt.sig -x files.txt.signatures -x files_patches.txt -x '*.patch' \
    -x "$(basename "${patch_list:-none}")" "$state/patch" "$state/full" >/dev/null \
    && python3 - "$state/patch/files.txt" "$state/full/files.txt" <<'PY' && same=yes
import json, sys
def fields(path):
    index = json.load(open(path))
    for run_time in ("build_id", "release", "expires", "patches"):
        index.pop(run_time, None)
    return index
sys.exit(fields(sys.argv[1]) != fields(sys.argv[2]))
PY

python3 - "$state" "$same" "$(cut -d' ' -f1-3 /proc/loadavg)" "$reused" "${proved:-0}" <<'PY'
import glob, json, math, os, statistics, sys
state, same, load, reused, proved = sys.argv[1:6]
times = {"full publish": [], "publish --previous": []}
for path in sorted(glob.glob(os.path.join(state, "round-*.json"))):
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
def summary(values):
    return {"mean": statistics.mean(values), "median": statistics.median(values),
            "stddev": statistics.stdev(values) if len(values) > 1 else 0.0}
full, patch = summary(times["full publish"]), summary(times["publish --previous"])
entries = [json.loads(line) for line in open(os.path.join(state, "patch", "files_client.txt"))]
objects = {entry["object"] for entry in entries}
shared = sum(1 for o in objects if os.path.exists(os.path.join(state, "first", o))
             and os.path.samefile(os.path.join(state, "patch", o), os.path.join(state, "first", o)))
ratio = patch["mean"] / full["mean"]
# The spread of a ratio of two means: their relative deviations added in quadrature.
spread = ratio * math.hypot(patch["stddev"] / patch["mean"], full["stddev"] / full["mean"])
print()
print(f"source:              {sum(e['size'] for e in entries) / 2**20:10.1f} MiB in {len(entries)} files")
print(f"full publish:        {full['mean']:8.2f} s ± {full['stddev']:.2f}  (median {full['median']:.2f} s)")
print(f"publish --previous:  {patch['mean']:8.2f} s ± {patch['stddev']:.2f}  (median {patch['median']:.2f} s)")
print(f"time ratio (--previous / full, means):   {ratio:.4f} ± {spread:.4f}   (speed-up {1 / ratio:.1f} x)")
print(f"time ratio (--previous / full, medians): {patch['median'] / full['median']:.4f}")
print(f"objects taken from the first release:    {reused} of {len(objects)}"
      f" ({proved} of them compressed again to be proved)")
print(f"objects sharing an inode with the first: {shared} (must be 0)")
print(f"same release as the full publish (the time of the run and the patches aside): {same}")
print(f"load average at the end (1, 5, 15 min): {load}")
PY
