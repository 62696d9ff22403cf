#!/usr/bin/env bash
# Delta updates, side by side in one run. From the generated client, a second
# one is made where 5 % of the files changed (1 % of each one's bytes
# rewritten in runs of about 10 kB, and a few inserts of about 500 B) and 1 %
# are new. The first is published, then the second with `--previous` pointing
# at the first, and a copy of the first client is brought to the second
# release by `quorl check` from nginx on 127.0.0.1, with patches and with
# `--no-patches`. Prints:
#
#   the bytes downloaded either way (`quorl check`'s own summary, checked
#   against nginx's access log, which also splits them into the changed
#   files, the new files and the release's signed lists), beside the sum of
#   `zstd --patch-from=OLD -3 --long=N NEW` over the same changed pairs;
#   targets: with patches at most 1.1 x that sum and at most 0.1 x the bytes
#   of --no-patches, judged on the changed files' bytes, and on the whole
#   update with the new files' objects (whole either way) added to the sum;
#   the update's time with patches against --no-patches, the launcher's way
#   (--fresh: every file hashed) and with the hash cache of the first release
#   kept; target: at most 1.0 x from nginx on the same machine, where the
#   transfer costs next to nothing, so that this compares only the work on
#   the player's side (patching or decoding, and writing either way); with
#   --rate (given to both checks as --max-rate, e.g. 10M), which times them
#   over a link of a player's speed instead, at most 0.5 x. Each check starts
#   with nothing left to write back (sync in its prepare): the first one
#   would otherwise wait for the release just published to reach the disk;
#   the time of `publish --previous`, and of its patch stage alone (from its
#   summary's `time:` line), against two `zstd --patch-from` processes over
#   balanced halves of the changed pairs;
#   the load average at the start and at the end.
#
# Usage: bench/delta_update.sh BUILD_FOLDER [--size 1.5G] [--files 3400]
#                              [--seed 7] [--work DIR] [--runs 3] [--rate 10M]
# --runs counts rounds; each round times one run of each, one after the other,
# each check on a fresh copy. The client is the one bench/check_vs_peers.sh,
# bench/publish_vs_zstd.sh and bench/publish_previous.sh generate under
# DIR/clients/ (default bench-work/, on a disk) and is only read: the second
# client and every copy the checks repair are hard links to it, and the
# repair renames each new file over the old name, never writing into a file
# in place. The run checks this: the shared client must come out unchanged.
# --seed picks the client and the changes alike.
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
usage="usage: $0 BUILD_FOLDER [--size 1.5G] [--files 3400] [--seed 7] [--work DIR] [--runs 3] [--rate 10M]"
if [ $# -lt 1 ]; then
    echo "$usage" >&2
    exit 2
fi
quorl=$(bench_quorl "$1")
shift
size=1.5G files=3400 seed=7 work=$bench_repo/bench-work runs=3 rate=
bench_options "$usage" size files seed work runs rate -- "$@"
case $runs in
    '' | *[!0-9]* | 0) echo "--runs: not a whole number above 0: $runs" >&2; exit 2 ;;
esac
bench_require_tools zstd hyperfine nginx python3
work=$(bench_work_folder "$work")
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
client=$(bench_client "$work" "$files" "$size" "$seed")

# A throw-away seed: the benchmark signs nothing that leaves this folder.
[ -f "$work/seed.hex" ] || "$quorl" keygen --seed-file "$work/seed.hex" >/dev/null
QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex")
export QUORL_SIGNING_SEED_HEX
public_key=$("$quorl" pubkey)

state=$work/delta-update
trap bench_stop_servers EXIT
rm -rf "$state"
mkdir -p "$state/results"
results=$state/results

# The second client: hard links to the first, the changed and new files
# written as files of their own. Lists the changed paths in changed.txt and
# the new ones in new.txt.
echo "making the second client ..." >&2
cp -al "$client" "$state/second-client"
python3 - "$client" "$state/second-client" "$seed" "$state" "$bench_repo/scripts" <<'PY'
import os, random, sys
client, second, seed, state, scripts = sys.argv[1:6]
sys.path.insert(0, scripts)
from make_sample_client import FOLDERS, content_chunks

rng = random.Random(f"{seed}:delta")
paths = sorted(os.path.relpath(os.path.join(folder, name), client)
               for folder, _, names in os.walk(client) for name in names)
sizes = {path: os.path.getsize(os.path.join(client, path)) for path in paths}

def write_new(path, chunks):
    # Beside the hard link, then renamed over it: the shared client's inode
    # keeps its bytes.
    target = os.path.join(second, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target + ".delta-new", "wb") as out:
        for chunk in chunks:
            out.write(chunk)
    os.replace(target + ".delta-new", target)

changed = rng.sample([p for p in paths if sizes[p] > 0], max(1, round(len(paths) * 0.05)))
for path in sorted(changed):
    with open(os.path.join(client, path), "rb") as source:
        data = bytearray(source.read())
    left = max(1, len(data) // 100)
    while left > 0:
        run = min(left, rng.randint(8 << 10, 12 << 10), len(data))
        start = rng.randrange(len(data) - run + 1)
        data[start:start + run] = rng.randbytes(run)
        left -= run
    for _ in range(rng.randint(2, 4)):
        at = rng.randrange(len(data) + 1)
        data[at:at] = rng.randbytes(rng.randint(400, 600))
    write_new(path, [bytes(data)])

kinds = {folder: kind for folder, _, _, kind in FOLDERS}
new = []
for index in range(max(1, round(len(paths) * 0.01))):
    model = rng.choice(paths)
    folder = os.path.dirname(model)
    name = os.path.join(folder, f"delta_new_{index:04d}{os.path.splitext(model)[1]}")
    size = sizes[rng.choice(paths)]
    kind = kinds.get(model.split("/")[0], "mixed")
    write_new(name, content_chunks(rng, size, kind))
    new.append(name)

for name, listed in (("changed.txt", changed), ("new.txt", new)):
    with open(os.path.join(state, name), "w") as out:
        out.write("".join(path + "\n" for path in sorted(listed)))
print(f"{len(changed)} files changed, {len(new)} new, of {len(paths)}", file=sys.stderr)
PY

# The peer's pairs, in two halves of about the same bytes, each a script of
# one `zstd --patch-from` a line with a window covering both files, as zstd
# asks for large files.
mkdir "$state/changed-new"
while IFS= read -r path; do
    mkdir -p "$(dirname "$state/changed-new/$path")"
    ln "$state/second-client/$path" "$state/changed-new/$path"
done <"$state/changed.txt"
bench_halves "$state/changed-new" "$state/pairs" lines
python3 - "$client" "$state/second-client" "$state/pairs" "$state/peer" <<'PY'
import os, shlex, sys
old_root, new_root, prefix, out = sys.argv[1:5]
for half in (0, 1):
    with open(f"{prefix}.{half}") as pairs, open(f"{prefix}.{half}.sh", "w") as script:
        for number, line in enumerate(pairs):
            path = line.rstrip("\n")
            old, new = os.path.join(old_root, path), os.path.join(new_root, path)
            window = min(31, max(27, max(os.path.getsize(old), os.path.getsize(new)).bit_length()))
            words = ["zstd", "-q", "-f", "-3", f"--long={window}", f"--patch-from={old}", new,
                     "-o", os.path.join(out, f"{half}-{number:05d}.zst")]
            script.write(" ".join(shlex.quote(w) for w in words) + "\n")
PY

echo "publishing the first release ..." >&2
"$quorl" publish --client "$client" --out "$state/first" --base-url "" >/dev/null

publish="$(shell_quote "$quorl" publish --client "$state/second-client" --out "$state/second" --base-url "" \
    --previous "$state/first") >$(shell_quote "$results/publish.out")"
# Either half failing fails the run.
peer="$(shell_quote bash -e "$state/pairs.0.sh") & $(shell_quote bash -e "$state/pairs.1.sh") && wait \$!"
# Rounds of one run of each, alternating, so that a machine whose load
# changes over time weighs on both alike.
for round in $(seq "$runs"); do
    # bash, not sh, reads the strings: shell_quote may write $'...'.
    hyperfine --shell bash --style basic --runs 1 --export-json "$results/publish-$round.json" \
        --prepare "rm -rf $(shell_quote "$state/second")" -n "publish --previous" "$publish" \
        --prepare "rm -rf $(shell_quote "$state/peer") && mkdir $(shell_quote "$state/peer")" \
        -n "2 x zstd --patch-from" "$peer" | grep -E '^(Benchmark|  Time)'
    sed -n 's/.*of which making patches \([0-9.]*\) s.*/\1/p' "$results/publish.out" >>"$results/patch-stage.txt"
done
cat "$results/publish.out" >&2

bench_serve "$state/first" "$state/nginx-first"
first_url=$bench_url
bench_serve "$state/second" "$state/nginx-second"
second_url=$bench_url
second_log=$state/nginx-second/access.log

# What the shared client is before any check: each file's size, time, mode
# and inode, and a digest of the files the second client changes.
snapshot() {
    python3 - "$client" "$state/changed.txt" <<'PY'
import hashlib, os, sys
client, changed = sys.argv[1:3]
for folder, _, names in sorted(os.walk(client)):
    for name in sorted(names):
        s = os.lstat(os.path.join(folder, name))
        print(os.path.relpath(os.path.join(folder, name), client), s.st_size, s.st_mtime_ns, s.st_mode, s.st_ino)
for path in open(changed).read().splitlines():
    with open(os.path.join(client, path), "rb") as f:
        print(path, hashlib.file_digest(f, "sha256").hexdigest())
PY
}
snapshot >"$state/client-before"

# The player who kept the first release's hash cache: a copy checked once
# against the first release, whose cache each round copies (the rest is
# links).
cp -al "$client" "$state/warm"
"$quorl" check --public-key "$public_key" --base-url "$first_url" --root "$state/warm" >"$results/warm.out" 2>&1
grep -q ' 0 repaired,' "$results/warm.out" || { echo "the first client does not match its release:" >&2; cat "$results/warm.out" >&2; exit 1; }

# Each check's prepare makes its copy and notes where nginx's log stands,
# so that the requests of each run can be told apart afterwards.
copy_fresh() { # NAME ROUND
    echo "rm -rf $(shell_quote "$state/$1") && cp -al $(shell_quote "$client" "$state/$1")" \
        "&& sync && wc -l <$(shell_quote "$second_log") >$(shell_quote "$results/$1-$2.mark")"
}
copy_warm() { # NAME ROUND
    echo "rm -rf $(shell_quote "$state/$1") && cp -al $(shell_quote "$state/warm" "$state/$1")" \
        "&& rm -rf $(shell_quote "$state/$1")/.quorl_*" \
        "&& find $(shell_quote "$state/warm") -maxdepth 1 -name '.quorl_*' -exec cp -a {} $(shell_quote "$state/$1/") ';'" \
        "&& sync && wc -l <$(shell_quote "$second_log") >$(shell_quote "$results/$1-$2.mark")"
}
rate_option=()
[ -z "$rate" ] || rate_option=(--max-rate "$rate")
check() { # NAME ROUND OPTION...
    echo "$(shell_quote "$quorl" check --public-key "$public_key" --base-url "$second_url" --root "$state/$1" \
        "${rate_option[@]}" "${@:3}") >$(shell_quote "$results/$1-$2.out")"
}
names=(fresh-patches fresh-whole warm-patches warm-whole)
for round in $(seq "$runs"); do
    hyperfine --shell bash --style basic --runs 1 --export-json "$results/check-$round.json" \
        --prepare "$(copy_fresh fresh-patches "$round")" -n fresh-patches "$(check fresh-patches "$round" --fresh)" \
        --prepare "$(copy_fresh fresh-whole "$round")" -n fresh-whole \
        "$(check fresh-whole "$round" --fresh --no-patches)" \
        --prepare "$(copy_warm warm-patches "$round")" -n warm-patches "$(check warm-patches "$round")" \
        --prepare "$(copy_warm warm-whole "$round")" -n warm-whole "$(check warm-whole "$round" --no-patches)" \
        | grep -E '^(Benchmark|  Time)'
    # Each copy must now be the second client: the changed and new files
    # equal to it, every other file still the shared client's own inode.
    for name in "${names[@]}"; do
        python3 - "$client" "$state/second-client" "$state/$name" "$state/changed.txt" "$state/new.txt" <<'PY'
import filecmp, os, sys
client, second, copy, changed, new = sys.argv[1:6]
touched = set(open(changed).read().splitlines()) | set(open(new).read().splitlines())
for folder, _, names in os.walk(second):
    for name in names:
        path = os.path.relpath(os.path.join(folder, name), second)
        if path in touched:
            if not filecmp.cmp(os.path.join(second, path), os.path.join(copy, path), shallow=False):
                sys.exit(f"{copy}: {path} differs from the second client")
        elif not os.path.samefile(os.path.join(client, path), os.path.join(copy, path)):
            sys.exit(f"{copy}: {path} was rewritten though it did not change")
PY
    done
done
snapshot >"$state/client-after"
if ! cmp -s "$state/client-before" "$state/client-after"; then
    echo "error: the shared client $client changed during the checks:" >&2
    diff "$state/client-before" "$state/client-after" | head -n 20 >&2
    exit 1
fi

python3 - "$state" "$runs" "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)" "$rate" <<'PY'
import glob, json, math, os, re, statistics, sys
state, runs, load_start, load_end, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
results = os.path.join(state, "results")

def summary(values):
    return {"mean": statistics.mean(values), "median": statistics.median(values),
            "stddev": statistics.stdev(values) if len(values) > 1 else 0.0}

def times(pattern):
    found = {}
    for path in sorted(glob.glob(os.path.join(results, pattern))):
        for result in json.load(open(path))["results"]:
            found.setdefault(result["command"], []).extend(result["times"])
    return {name: summary(values) for name, values in found.items()}

def ratio(ours, peer):
    value = ours["mean"] / peer["mean"]
    # The spread of a ratio of two means: their relative deviations added in quadrature.
    return value, value * math.hypot(ours["stddev"] / ours["mean"], peer["stddev"] / peer["mean"])

def verdict(value, target):
    return "ok" if value <= target else "OVER"

entries = [json.loads(line) for line in open(os.path.join(state, "second", "files_client.txt"))]
changed = set(open(os.path.join(state, "changed.txt")).read().splitlines())
new = set(open(os.path.join(state, "new.txt")).read().splitlines())
part_of_object = {}
for entry in entries:
    part = "changed" if entry["path"] in changed else "new" if entry["path"] in new else None
    if part:
        part_of_object[entry["object"]] = part
patch_list = os.path.join(state, "second", "files_patches.txt")
patches = [json.loads(line) for line in open(patch_list)] if os.path.exists(patch_list) else []
patched_paths = {p["path"] for p in patches}
for p in patches:
    part_of_object[p["patch"]] = "changed"

# Every run's requests: nginx's log from the mark its prepare left to the
# next run's mark. Names run in this order within a round.
log = open(os.path.join(state, "nginx-second", "access.log")).read().splitlines()
order = ["fresh-patches", "fresh-whole", "warm-patches", "warm-whole"]
marks = [(int(open(os.path.join(results, f"{name}-{r}.mark")).read()), name, r)
         for r in range(1, runs + 1) for name in order]
request = re.compile(r'"(?:GET|HEAD) /(\S*) [^"]*" \d{3} (\d+) ')
served = {}
for (start, name, r), (end, _, _) in zip(marks, marks[1:] + [(len(log), None, None)]):
    parts = {"changed": 0, "new": 0, "lists": 0}
    for line in log[start:end]:
        match = request.search(line)
        if match:
            parts[part_of_object.get(match.group(1), "lists")] += int(match.group(2))
    served[(name, r)] = parts

said = {}
for name in order:
    for r in range(1, runs + 1):
        text = open(os.path.join(results, f"{name}-{r}.out")).read()
        match = re.search(r"(\d+) files checked, (\d+) repaired, ([0-9.]+) MB downloaded", text)
        if not match:
            sys.exit(f"no summary in {name}-{r}.out: {text!r}")
        from_patches = re.search(r"(\d+) of them from patches", text)
        said[(name, r)] = (int(match.group(2)), float(match.group(3)),
                           int(from_patches.group(1)) if from_patches else 0)

zstd_sizes = {os.path.basename(p): os.path.getsize(p) for p in glob.glob(os.path.join(state, "peer", "*.zst"))}
zstd_sum = sum(zstd_sizes.values())
# The same pairs' zstd patches, for the paths the release has a patch for.
zstd_patched = 0
for half in (0, 1):
    for number, line in enumerate(open(os.path.join(state, f"pairs.{half}"))):
        if line.rstrip("\n") in patched_paths:
            zstd_patched += zstd_sizes[f"{half}-{number:05d}.zst"]

MiB = 2**20
print()
source = sum(e["size"] for e in entries)
release_patches = sum(p["patch_size"] for p in patches)
print(f"second client: {source / MiB:.1f} MiB in {len(entries)} files; {len(changed)} changed, {len(new)} new; "
      f"{len(patches)} patches in the release ({release_patches / MiB:.3f} MiB)")
print(f"zstd --patch-from -3 --long, every changed pair:        {zstd_sum / MiB:9.3f} MiB")
print(f"  the pairs the release has patches for:               {zstd_patched / MiB:9.3f} MiB")
if zstd_patched:
    print(f"  the release's patches / zstd over the same pairs:    {release_patches / zstd_patched:9.3f}")
print()
print(f"{'bytes downloaded (MiB)':30} {'summary':>9} {'nginx':>9} {'changed':>9} {'new':>9} {'lists':>8} "
      f"{'repaired':>8} {'patched':>7}")
for name in order:
    for r in range(1, runs + 1):
        repaired, megabytes, from_patches = said[(name, r)]
        parts = served[(name, r)]
        objects = parts["changed"] + parts["new"]
        agree = "" if abs(objects / MiB - megabytes) <= 0.005 else "  (summary and nginx disagree)"
        print(f"{name + ' round ' + str(r):30} {megabytes:9.2f} {objects / MiB:9.3f} {parts['changed'] / MiB:9.3f} "
              f"{parts['new'] / MiB:9.3f} {parts['lists'] / MiB:8.3f} {repaired:8} {from_patches:7}{agree}")

def served_mean(mode, part):
    return statistics.mean(served[(f"{when}-{mode}", r)][part] for when in ("fresh", "warm")
                           for r in range(1, runs + 1))
with_changed, whole_changed = served_mean("patches", "changed"), served_mean("whole", "changed")
with_all = with_changed + served_mean("patches", "new")
whole_all = whole_changed + served_mean("whole", "new")
new_bytes = served_mean("patches", "new")
print()
print("bytes, the changed files' part (new files come whole either way):")
print(f"  with patches / zstd sum:          {with_changed / zstd_sum:8.3f}   (target <= 1.1)  "
      f"{verdict(with_changed / zstd_sum, 1.1)}")
print(f"  with patches / --no-patches:      {with_changed / whole_changed:8.4f}   (target <= 0.1)  "
      f"{verdict(with_changed / whole_changed, 0.1)}")
print("bytes, the whole update (objects and patches, as the summary counts them):")
print(f"  with patches / (zstd sum + new):  {with_all / (zstd_sum + new_bytes):8.3f}   (target <= 1.1)  "
      f"{verdict(with_all / (zstd_sum + new_bytes), 1.1)}")
print(f"  with patches / --no-patches:      {with_all / whole_all:8.4f}   (target <= 0.1)  "
      f"{verdict(with_all / whole_all, 0.1)}")

checks = times("check-*.json")
print()
for when, label in (("fresh", "launcher's way, --fresh"), ("warm", "hash cache kept")):
    ours, peer = checks[f"{when}-patches"], checks[f"{when}-whole"]
    value, spread = ratio(ours, peer)
    link = f"--max-rate {rate}" if rate else "no rate limit, nginx on 127.0.0.1"
    print(f"update, {label} ({link}):")
    print(f"  with patches:   {ours['mean']:7.3f} s ± {ours['stddev']:.3f}  (median {ours['median']:.3f})")
    print(f"  --no-patches:   {peer['mean']:7.3f} s ± {peer['stddev']:.3f}  (median {peer['median']:.3f})")
    target = 0.5 if rate else 1.0
    print(f"  ratio:          {value:7.3f} ± {spread:.3f}   (target <= {target})  {verdict(value, target)}")

publish = times("publish-*.json")
ours, peer = publish["publish --previous"], publish["2 x zstd --patch-from"]
value, spread = ratio(ours, peer)
print()
print(f"publish --previous:     {ours['mean']:7.2f} s ± {ours['stddev']:.2f}  (median {ours['median']:.2f})")
print(f"2 x zstd --patch-from:  {peer['mean']:7.2f} s ± {peer['stddev']:.2f}  (median {peer['median']:.2f})")
print(f"ratio:                  {value:7.3f} ± {spread:.3f}")
stage = [float(line) for line in open(os.path.join(results, "patch-stage.txt"))]
stage_mean = statistics.mean(stage)
stage_stddev = statistics.stdev(stage) if len(stage) > 1 else 0.0
stage_ratio = stage_mean / peer["mean"]
stage_spread = stage_ratio * math.hypot(stage_stddev / stage_mean, peer["stddev"] / peer["mean"])
print(f"its patch stage alone:  {stage_mean:7.2f} s ± {stage_stddev:.2f}  (median {statistics.median(stage):.2f})")
print(f"ratio:                  {stage_ratio:7.3f} ± {stage_spread:.3f}   (target <= 1.2)  {verdict(stage_ratio, 1.2)}")
print()
print("shared client unchanged by the checks: yes")
print(f"load average (1, 5, 15 min) at the start: {load_start}; at the end: {load_end}")
PY
