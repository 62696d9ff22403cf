#!/usr/bin/env bash
# Many small repairs, side by side in one run: a client of 10,000 files of
# 4 KiB to 64 KiB (sizes spread evenly on a log scale) is published, and a
# copy in which every file is changed (one byte flipped, so every file is
# hashed and repaired) is brought back to the release from nginx on
# 127.0.0.1 over HTTPS with HTTP/2 (a certificate of our own, made here):
#
#   ours: `quorl check --fresh` of the changed copy;
#   curl: one `curl --parallel --parallel-max 16 --http2` of every object
#         (the same URLs, the same CA; one process, its transfers multiplexed
#         on one connection as ours are), then `zstd -d` of all of them, then
#         `b3sum -c` against the release's hashes, then `sync -f` (our
#         installs reach the disk before they count, so the peer's files must
#         too);
#   aria2c, with --aria2 yes: the same with `aria2c -j 16`, which speaks
#         HTTP/1.1 only. It takes some ten times as long as either of the
#         others (a few minutes a round), so it is left out unless asked for.
#
# Each round times one run of each, one after the other, so that a machine
# whose load changes over time weighs on all alike; the copy (or the peer's
# folders) is made again before every run, outside the timing, and synced, so
# that no side pays for writing back what the preparation wrote. Prints each
# side's median, its spread (lowest to highest), the ratio of the medians
# ours / curl (the target) and ours / aria2c, the requests each side made by
# protocol (from nginx's log), and the load average at the start and the end.
#
# Usage: bench/small_repairs.sh BUILD_FOLDER [--work DIR] [--runs 3]
#                               [--files 10000] [--seed 7] [--aria2 no|yes]
# BUILD_FOLDER holds a Release build of `quorl`. The client is made under
# DIR/clients/ (DIR: default bench-work/, on a disk) and kept for later runs.
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
usage="usage: $0 BUILD_FOLDER [--work DIR] [--runs 3] [--files 10000] [--seed 7] [--aria2 no|yes]"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
quorl=$(bench_quorl "$1")
shift
work=$bench_repo/bench-work runs=3 files=10000 seed=7 aria2=no
bench_options "$usage" work runs files seed aria2 -- "$@"
for number in "$runs" "$files" "$seed"; do
    case $number in
        '' | *[!0-9]*) echo "not a whole number: $number" >&2; exit 2 ;;
    esac
done
[ "$runs" -ge 1 ] && [ "$files" -ge 1 ] || { echo "--runs and --files must be above 0" >&2; exit 2; }
case $aria2 in
    yes) bench_require_tools aria2c ;;
    no) ;;
    *) echo "--aria2 takes yes or no" >&2; exit 2 ;;
esac
bench_require_tools curl zstd b3sum hyperfine nginx openssl python3
work=$(bench_work_folder "$work")
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# The client, made aside and renamed when complete, as bench_client does.
client=$work/clients/small-files$files-seed$seed
if [ ! -d "$client" ]; then
    mkdir -p "$work/clients"
    rm -rf "$client".partial
    echo "generating $files small files ..." >&2
    python3 - "$client.partial" "$files" "$seed" "$bench_repo/scripts" <<'PY'
import os, random, sys
out, count, seed, scripts = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, scripts)
from make_sample_client import FOLDERS, content_chunks
rng = random.Random(f"{seed}:small-repairs")
for index in range(count):
    folder, _, extensions, kind = FOLDERS[index % len(FOLDERS)]
    size = int(4096 * 16 ** rng.random())  # 4 KiB .. 64 KiB, as many of each order
    path = os.path.join(out, folder, f"small_{index:05d}{extensions[index % len(extensions)]}")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        for chunk in content_chunks(rng, size, kind):
            file.write(chunk)
PY
    mv -T "$client.partial" "$client"
fi

[ -f "$work/seed.hex" ] || "$quorl" keygen --seed-file "$work/seed.hex" >/dev/null
public_key=$(QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex") "$quorl" pubkey)

state=$work/small-repairs
cleanup() {
    bench_stop_servers
}
trap cleanup EXIT
rm -rf "$state"
mkdir -p "$state/results" "$state/tls"
results=$state/results

echo "publishing ..." >&2
QUORL_SIGNING_SEED_HEX=$(cat "$work/seed.hex") \
    "$quorl" publish --client "$client" --out "$state/release" --base-url "" >/dev/null

# Every file changed in one byte, in the middle: same size, so the scan must
# hash each one to find it.
echo "making the changed copy ..." >&2
cp -a "$client" "$state/changed"
python3 - "$state/changed" <<'PY'
import os, sys
for folder, _, names in os.walk(sys.argv[1]):
    for name in names:
        with open(os.path.join(folder, name), "r+b") as file:
            size = file.seek(0, os.SEEK_END)
            file.seek(size // 2)
            byte = file.read(1)
            file.seek(size // 2)
            file.write(bytes([byte[0] ^ 0x5a]))
PY

# A CA of our own and a certificate for 127.0.0.1 signed by it.
(
    cd "$state/tls"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Quorl bench CA" 2>/dev/null
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
        -out server.pem 2>/dev/null
)
bench_serve "$state/release" "$state/nginx" "$state/tls/server.pem" "$state/tls/server.key"
url=$bench_url
ca=$state/tls/ca.pem

# One peer's commands: its lists, the fetch of every object into objects/
# (FETCH, run in the peer's folder), then the same decode, check and sync.
peer_names=() peer_commands=() peer_prepares=()
add_peer() { # NAME LIST_FORMAT FETCH
    local folder=$state/peer-$1
    bench_peer_lists "$state/release/files_client.txt" "$url" "$folder" "$2"
    peer_names+=("$1")
    peer_commands+=("cd $(shell_quote "$folder") && $3 \
 && zstd -d -q objects/*.zst --output-dir-flat files \
 && b3sum -c --quiet sums && sync -f files")
    peer_prepares+=("rm -rf $(shell_quote "$folder/objects") $(shell_quote "$folder/files") \
 && mkdir $(shell_quote "$folder/objects") $(shell_quote "$folder/files") && sync")
}
add_peer curl curl "curl -sS --fail --parallel --parallel-max 16 --http2 --cacert $(shell_quote "$ca") -K urls"
if [ "$aria2" = yes ]; then
    add_peer aria2c aria2 "aria2c -q -j 16 --ca-certificate=$(shell_quote "$ca") --file-allocation=none \
    --allow-overwrite=true --auto-file-renaming=false -d objects -i urls"
fi

game=$state/game
ours="$(shell_quote "$quorl" check --public-key "$public_key" --base-url "$url" --ca-file "$ca" --root "$game" \
    --fresh) >$(shell_quote "$results/ours.out")"
ours_prepare="rm -rf $(shell_quote "$game") && cp -a $(shell_quote "$state/changed") $(shell_quote "$game") && sync"

peer_arguments=()
for i in "${!peer_names[@]}"; do
    peer_arguments+=(--prepare "${peer_prepares[$i]}" -n "${peer_names[$i]}" "${peer_commands[$i]}")
done
for round in $(seq "$runs"); do
    # bash, not sh, reads the strings: shell_quote may write $'...'.
    hyperfine --shell bash --style basic --runs 1 --export-json "$results/round-$round.json" \
        --prepare "$ours_prepare" -n ours "$ours" "${peer_arguments[@]}" | grep -E '^(Benchmark|  Time)' >&2
    grep -q " $files repaired," "$results/ours.out" \
        || { echo "the check did not repair $files files:" >&2; cat "$results/ours.out" >&2; exit 1; }
done

python3 - "$results" "$runs" "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)" "$state/nginx/access.log" <<'PY'
import collections, json, re, statistics, sys
results, runs, load_start, load_end, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
times = collections.defaultdict(list)
for round in range(1, runs + 1):
    for result in json.load(open(f"{results}/round-{round}.json"))["results"]:
        times[result["command"]].extend(result["times"])
labels = {
    "ours": "quorl check --fresh",
    "curl": "curl --parallel-max 16 --http2 + zstd + b3sum + sync",
    "aria2c": "aria2c -j 16 + zstd -d + b3sum -c + sync -f",
}
median = {name: statistics.median(values) for name, values in times.items()}
for name, values in times.items():
    print(f"{labels[name]:52} median {median[name]:7.3f} s  (spread {min(values):.3f} .. {max(values):.3f}, "
          f"{len(values)} runs)")
ratio = median["ours"] / median["curl"]
print(f"ratio of the medians ours / curl: {ratio:.2f} (target <= 1.0) {'ok' if ratio <= 1.0 else 'OVER'}")
if "aria2c" in median:
    print(f"ratio of the medians ours / aria2c: {median['ours'] / median['aria2c']:.2f}")
# The object requests by client (its User-Agent; ours sends none) and protocol.
requests = collections.Counter()
line_form = re.compile(r'"GET /versionado/\S* (HTTP/[0-9.]+)" \d+ \S+ "[^"]*" "([^"]*)"')
for line in open(log, errors="replace"):
    if match := line_form.search(line):
        agent = match[2]
        client = "curl" if agent.startswith("curl/") else "aria2c" if agent.startswith("aria2") else "ours"
        requests[client, match[1]] += 1
print("object requests in nginx's log: " + ", ".join(
    f"{client} {count} over {protocol}" for (client, protocol), count in sorted(requests.items())))
print(f"load average (1, 5, 15 min) at the start: {load_start}; at the end: {load_end}")
PY
