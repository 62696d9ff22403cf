#!/usr/bin/env bash
# `quorl check` side by side with the plain tools that do the same work, in one
# run, each figure printed with its ratio ours / peer:
#
#   full check, empty cache, every file present (page cache warm)
#       vs two `b3sum --no-mmap` processes over balanced halves of the files,
#       on the generated client and on a tree of 100,000 tiny files;
#   re-check with a warm cache, 100,000 tiny files
#       vs `find -printf` of every file's size and time;
#   repair of the whole client into an empty folder from nginx on 127.0.0.1
#       vs `curl -Z --parallel-max 4` of every object, then `zstd -d` of all
#       of them, then `b3sum -c`;
#   peak resident memory of the full check and of the repair.
#
# Usage: bench/check_vs_peers.sh BUILD_FOLDER [--work DIR] [--runs 3]
#                                [--size 1.5G] [--files 3400] [--tiny 100000]
# BUILD_FOLDER holds a Release build of `quorl`. Clients are generated with
# scripts/make_sample_client.py under DIR (default bench-work/, on a disk) and
# reused by later runs.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { sed -n '2,21p' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
work=$repo/bench-work runs=3 size=1.5G files=3400 tiny=100000 seed=7
while [ $# -gt 0 ]; do
    case $1 in
        --work) work=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --files) files=$2; shift 2 ;;
        --tiny) tiny=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

quorl=$build/src/bin/quorl/quorl
[ -x "$quorl" ] || { echo "$quorl not found: build the target quorl first" >&2; exit 1; }
for tool in b3sum zstd curl hyperfine nginx python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup installs it)" >&2; exit 1; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
case $(stat -f -c %T "$work") in
    tmpfs|ramfs) echo "error: $work is in memory; the benchmark must read a disk" >&2; exit 1 ;;
esac

# Generates CLIENT once per stamp, publishes it once (with a blank base URL in
# the index: the manifests and objects come from wherever files.txt came
# from), and keeps an installed copy.
prepare() { # NAME FILES SIZE LARGE
    local name=$1 count=$2 bytes=$3 large=$4
    local stamp="files=$count size=$bytes large=$large seed=$seed"
    if [ ! -f "$work/$name.stamp" ] || [ "$(cat "$work/$name.stamp")" != "$stamp" ]; then
        rm -rf "$work/$name-client" "$work/$name-release" "$work/$name-game" "$work/$name.stamp"
        echo "generating $name ($stamp) ..." >&2
        local large_option=()
        [ "$large" = auto ] || large_option=(--large-files "$large")
        python3 "$repo/scripts/make_sample_client.py" "$work/$name-client" --files "$count" --size "$bytes" \
            --seed "$seed" "${large_option[@]}"
        QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex") \
            "$quorl" publish --client "$work/$name-client" --out "$work/$name-release" --base-url "" >/dev/null
        cp -a "$work/$name-client" "$work/$name-game"
        echo "$stamp" >"$work/$name.stamp"
    fi
}

[ -f "$work/seed.hex" ] || "$quorl" keygen --seed-file "$work/seed.hex" >/dev/null
public_key=$(QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex") "$quorl" pubkey)
prepare big "$files" "$size" auto
prepare tiny "$tiny" $((tiny * 1100)) 0

state=$(mktemp -d "$work/nginx.XXXXXX")
servers=()
cleanup() {
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$state"
}
trap cleanup EXIT
serve() { # NAME -> URL
    local port pid
    read -r port pid < <("$repo/scripts/serve_release.sh" "$work/$1-release" "$state/$1")
    servers+=("$pid")
    echo "http://127.0.0.1:$port/"
}
big_url=$(serve big)
tiny_url=$(serve tiny)

# Two lists of files whose sizes add up to about the same: the work two b3sum
# processes share on two cores.
halves() { # GAME_FOLDER PREFIX
    python3 - "$1" "$2" <<'PY'
import os, sys
root, prefix = sys.argv[1], sys.argv[2]
files = []
for folder, _, names in os.walk(root):
    for name in names:
        if not name.startswith(".quorl"):
            path = os.path.join(folder, name)
            files.append((os.path.getsize(path), path))
files.sort(reverse=True)
sums, lists = [0, 0], [[], []]
for size, path in files:
    i = 0 if sums[0] <= sums[1] else 1
    sums[i] += size
    lists[i].append(path)
for i in range(2):
    with open(f"{prefix}.{i}", "wb") as out:
        out.write(b"\0".join(p.encode() for p in lists[i]) + b"\0")
PY
}
halves "$work/big-game" "$state/big-half"
halves "$work/tiny-game" "$state/tiny-half"
two_b3sum() { echo "xargs -0 -a $1.0 b3sum --no-mmap >/dev/null & xargs -0 -a $1.1 b3sum --no-mmap >/dev/null; wait"; }

# The peer's repair: every object with one curl, every decode with one zstd,
# every check with one b3sum.
python3 - "$work/big-release/files_client.txt" "$big_url" "$state/peer" <<'PY'
import json, os, sys
manifest, url, peer = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(peer, exist_ok=True)
seen = set()
with open(manifest) as lines, open(f"{peer}/curl.cfg", "w") as cfg, open(f"{peer}/sums", "w") as sums:
    for line in lines:
        entry = json.loads(line)
        if entry["hash"] in seen:
            continue
        seen.add(entry["hash"])
        cfg.write(f'url = "{url}{entry["object"]}"\noutput = "objects/{entry["hash"]}.zst"\n')
        sums.write(f'{entry["hash"]}  files/{entry["hash"]}\n')
PY
peer_repair="cd $state/peer && rm -rf objects files && mkdir objects files \
 && curl -sS --fail -Z --parallel-max 4 -K curl.cfg \
 && zstd -d -q objects/*.zst --output-dir-flat files \
 && b3sum -c --quiet sums"
# zstd names each output after its object without ".zst": the hash, as sums expects.

check() { echo "$quorl check --public-key $public_key --base-url $1 --root $2 $3 >/dev/null"; }

results=$state/results
mkdir -p "$results"
compare() { # NAME OURS PEER [PREPARE]
    local prepare_options=()
    [ -z "${4:-}" ] || prepare_options=(--prepare "$4")
    hyperfine --style basic --warmup 1 --runs "$runs" "${prepare_options[@]}" \
        --export-json "$results/$1.json" -n ours "$2" -n peer "$3" >&2
}

compare full-big "$(check "$big_url" "$work/big-game" --fresh)" "$(two_b3sum "$state/big-half")"
compare full-tiny "$(check "$tiny_url" "$work/tiny-game" --fresh)" "$(two_b3sum "$state/tiny-half")"
"$quorl" check --public-key "$public_key" --base-url "$tiny_url" --root "$work/tiny-game" >/dev/null
compare recheck-tiny "$(check "$tiny_url" "$work/tiny-game" "")" \
    "find $work/tiny-game -type f -printf '%s %T@\n' >/dev/null"
compare repair-big "$(check "$big_url" "$state/empty" --fresh)" "$peer_repair" "rm -rf $state/empty; mkdir $state/empty"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
rss_check=$(peak "$quorl" check --public-key "$public_key" --base-url "$big_url" --root "$work/big-game" --fresh)
rm -rf "$state/empty" && mkdir "$state/empty"
rss_repair=$(peak "$quorl" check --public-key "$public_key" --base-url "$big_url" --root "$state/empty" --fresh)

python3 - "$results" "$rss_check" "$rss_repair" <<'PY'
import json, sys
results, rss_check, rss_repair = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = [
    ("full-big", "full check, empty cache vs 2 x b3sum", 1.3),
    ("full-tiny", "full check of 100,000 tiny files vs 2 x b3sum", 1.3),
    ("recheck-tiny", "re-check, warm cache, 100,000 files vs find -printf", 3.0),
    ("repair-big", "repair into an empty folder vs curl + zstd + b3sum", 1.2),
]
print(f"{'benchmark':55} {'ours s':>8} {'peer s':>8} {'ratio':>6} {'target':>7}")
for name, label, target in rows:
    data = {r["command"]: r for r in json.load(open(f"{results}/{name}.json"))["results"]}
    # Our average against the peer's best run.
    ours, peer = data["ours"]["mean"], data["peer"]["min"]
    ratio = ours / peer
    print(f"{label:55} {ours:8.3f} {peer:8.3f} {ratio:6.2f} {'<= ' + str(target):>7} {'ok' if ratio <= target else 'OVER'}")
for label, kib in (("peak memory, full check", rss_check), ("peak memory, repair", rss_repair)):
    print(f"{label:55} {kib / 1024:8.1f} MiB {'ok' if kib < 64 * 1024 else 'OVER'} (< 64 MiB)")
PY
