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
#       of them, then `b3sum -c`, then `sync -f` (our installs reach the
#       disk before they count, so the peer's files must too);
#   peak resident memory of the full checks and of the repair.
#
# Usage: bench/check_vs_peers.sh BUILD_FOLDER [--work DIR] [--runs 3]
#                                [--size 1.5G] [--files 3400] [--tiny 100000]
#                                [--tiny-size 1100] [--tiny-only no]
# --tiny-size is the average length of a tiny file in bytes (clients of
# 100,000 files of 400 bytes are common too); --tiny-only yes leaves out the
# generated client: no full check of it, no repair.
# BUILD_FOLDER holds a Release build of `quorl`. Clients are generated with
# scripts/make_sample_client.py under DIR/clients/ (DIR: default bench-work/,
# on a disk) and reused by later runs and by bench/publish_vs_zstd.sh.
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
[ $# -ge 1 ] || { sed -n '2,24p' "$0" >&2; exit 2; }
quorl=$(bench_quorl "$1")
shift
work=$bench_repo/bench-work runs=3 size=1.5G files=3400 tiny=100000 tiny_size=1100 tiny_only=no seed=7
bench_options "usage: $0 BUILD_FOLDER [--work DIR] [--runs 3] [--size 1.5G] [--files 3400] [--tiny 100000] \
[--tiny-size 1100] [--tiny-only no]" work runs size files tiny tiny-size tiny-only -- "$@"
case $tiny_only in
    yes | no) ;;
    *) echo "--tiny-only takes yes or no" >&2; exit 2 ;;
esac
bench_require_tools b3sum zstd curl hyperfine nginx python3 xargs /usr/bin/time
work=$(bench_work_folder "$work")

# Publishes the shared client once (with a blank base URL in the index: the
# manifests and objects come from wherever files.txt came from) and keeps an
# installed copy, both made again when the client or the signing key changes.
prepare() { # NAME FILES SIZE LARGE
    local name=$1 client
    client=$(bench_client "$work" "$2" "$3" "$seed" "$4")
    local stamp="client=$client public_key=$public_key"
    if [ ! -f "$work/$name.stamp" ] || [ "$(cat "$work/$name.stamp")" != "$stamp" ]; then
        rm -rf "$work/$name-release" "$work/$name-game" "$work/$name.stamp"
        echo "publishing $name ..." >&2
        QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex") \
            "$quorl" publish --client "$client" --out "$work/$name-release" --base-url "" >/dev/null
        cp -a "$client" "$work/$name-game"
        echo "$stamp" >"$work/$name.stamp"
    fi
}

[ -f "$work/seed.hex" ] || "$quorl" keygen --seed-file "$work/seed.hex" >/dev/null
public_key=$(QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex") "$quorl" pubkey)
[ "$tiny_only" = yes ] || prepare big "$files" "$size" auto
# The tree of the default size keeps its old name, so earlier runs' copies serve.
tiny_name=tiny
[ "$tiny_size" = 1100 ] || tiny_name=tiny-$tiny_size
prepare "$tiny_name" "$tiny" $((tiny * tiny_size)) 0

state=$(mktemp -d "$work/nginx.XXXXXX")
cleanup() {
    bench_stop_servers
    # After the servers: nginx writes its logs into $state.
    rm -rf "$state"
}
trap cleanup EXIT
if [ "$tiny_only" = no ]; then
    bench_serve "$work/big-release" "$state/big"
    big_url=$bench_url
fi
bench_serve "$work/$tiny_name-release" "$state/tiny"
tiny_url=$bench_url
tiny_game=$work/$tiny_name-game

# The work two b3sum processes share on two cores.
[ "$tiny_only" = yes ] || bench_halves "$work/big-game" "$state/big-half" nul
bench_halves "$tiny_game" "$state/tiny-half" nul
two_b3sum() { # PREFIX
    echo "$(shell_quote xargs -r -0 -a "$1.0" b3sum --no-mmap) >/dev/null &" \
        "$(shell_quote xargs -r -0 -a "$1.1" b3sum --no-mmap) >/dev/null; wait"
}

# The peer's repair: every object with one curl, every decode with one zstd,
# every check with one b3sum.
[ "$tiny_only" = yes ] || bench_peer_lists "$work/big-release/files_client.txt" "$big_url" "$state/peer" curl
peer_repair="cd $(shell_quote "$state/peer") && rm -rf objects files && mkdir objects files \
 && curl -sS --fail -Z --parallel-max 4 -K urls \
 && zstd -d -q objects/*.zst --output-dir-flat files \
 && b3sum -c --quiet sums && sync -f files"
# zstd names each output after its object without ".zst": the hash, as sums expects.

check() { # URL ROOT [OPTION...]
    echo "$(shell_quote "$quorl" check --public-key "$public_key" --base-url "$1" --root "$2" "${@:3}") >/dev/null"
}

results=$state/results
mkdir -p "$results"
compare() { # NAME OURS PEER [PREPARE]
    local prepare_options=()
    [ -z "${4:-}" ] || prepare_options=(--prepare "$4")
    # bash, not sh, reads the strings: shell_quote may write $'...'.
    hyperfine --shell bash --style basic --warmup 1 --runs "$runs" "${prepare_options[@]}" \
        --export-json "$results/$1.json" -n ours "$2" -n peer "$3" >&2
}

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
rss_check=0 rss_repair=0
if [ "$tiny_only" = no ]; then
    compare full-big "$(check "$big_url" "$work/big-game" --fresh)" "$(two_b3sum "$state/big-half")"
fi
compare full-tiny "$(check "$tiny_url" "$tiny_game" --fresh)" "$(two_b3sum "$state/tiny-half")"
"$quorl" check --public-key "$public_key" --base-url "$tiny_url" --root "$tiny_game" >/dev/null
compare recheck-tiny "$(check "$tiny_url" "$tiny_game")" \
    "$(shell_quote find "$tiny_game" -type f -printf '%s %T@\n') >/dev/null"
if [ "$tiny_only" = no ]; then
    compare repair-big "$(check "$big_url" "$state/empty" --fresh)" "$peer_repair" \
        "rm -rf $(shell_quote "$state/empty") && mkdir $(shell_quote "$state/empty")"
    rss_check=$(peak "$quorl" check --public-key "$public_key" --base-url "$big_url" --root "$work/big-game" --fresh)
fi
rss_tiny=$(peak "$quorl" check --public-key "$public_key" --base-url "$tiny_url" --root "$tiny_game" --fresh)
if [ "$tiny_only" = no ]; then
    rm -rf "$state/empty" && mkdir "$state/empty"
    rss_repair=$(peak "$quorl" check --public-key "$public_key" --base-url "$big_url" --root "$state/empty" --fresh)
fi

python3 - "$results" "$rss_check" "$rss_tiny" "$rss_repair" "$(cut -d' ' -f1-3 /proc/loadavg)" "$tiny" "$tiny_size" <<'PY'
import json, os, sys
results, load = sys.argv[1], sys.argv[5]
rss_check, rss_tiny, rss_repair = (int(kib) for kib in sys.argv[2:5])
tiny = f"{int(sys.argv[6]):,} files of {sys.argv[7]} B"
rows = [
    ("full-big", "full check, empty cache vs 2 x b3sum", 1.3),
    ("full-tiny", f"full check, {tiny} vs 2 x b3sum", 1.3),
    ("recheck-tiny", f"re-check, warm cache, {tiny} vs find", 1.8),
    ("repair-big", "repair into an empty folder vs curl+zstd+b3sum+sync", 1.2),
]
print(f"{'benchmark':53} {'ours median s (min-max)':>24} {'peer median s':>14} {'ratio':>6} {'target':>7}")
for name, label, target in rows:
    if not os.path.exists(f"{results}/{name}.json"):
        continue
    data = {r["command"]: r for r in json.load(open(f"{results}/{name}.json"))["results"]}
    ours, peer = data["ours"], data["peer"]
    # Our median against the peer's best run.
    ratio = ours["median"] / peer["min"]
    figure = lambda r: f"{r['median']:7.3f} ({r['min']:.3f}-{r['max']:.3f})"
    print(f"{label:53} {figure(ours):>24} {peer['median']:14.3f} {ratio:6.2f} {'<= ' + str(target):>7} {'ok' if ratio <= target else 'OVER'}")
for label, kib, bound in (("peak memory, full check of the client", rss_check, 64),
                          (f"peak memory, full check of {tiny}", rss_tiny, 64),
                          ("peak memory, repair", rss_repair, 64)):
    if kib:
        print(f"{label:53} {kib / 1024:8.1f} MiB {'ok' if kib < bound * 1024 else 'OVER'} (< {bound} MiB)")
print(f"load average at the end (1, 5, 15 min): {load}")
PY
