# shellcheck shell=bash
# Sourced by the benchmark scripts (bash): option parsing, tool checks, the
# generated clients they share, the balanced split of a file list between two
# peer processes, and quoting for the command strings hyperfine runs.

bench_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_options USAGE NAME... -- ARG...
# Each `--NAME VALUE` among ARG sets the variable NAME; the caller sets the
# defaults beforehand. Only the listed names can be set, so an argument never
# picks which variable is written.
bench_options() {
    local usage=$1 names=() name known
    shift
    while [ "$1" != -- ]; do
        names+=("$1")
        shift
    done
    shift
    while [ $# -gt 0 ]; do
        known=
        for name in "${names[@]}"; do
            if [ "$1" = "--$name" ]; then known=$name; fi
        done
        if [ -z "$known" ]; then
            echo "unknown option $1" >&2
            echo "$usage" >&2
            exit 2
        fi
        if [ $# -lt 2 ]; then
            echo "$1 needs a value" >&2
            exit 2
        fi
        # --tiny-size sets tiny_size.
        printf -v "${known//-/_}" '%s' "$2"
        shift 2
    done
}

# bench_require_tools COMMAND...: names every missing command at once, so one
# round of scripts/setup is enough.
bench_require_tools() {
    local tool missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "not found: ${missing[*]} (scripts/setup installs them)" >&2
        exit 1
    fi
}

# bench_quorl BUILD_FOLDER: prints the absolute path of its `quorl`.
bench_quorl() {
    local build
    build=$(cd "$1" 2>/dev/null && pwd) || { echo "$1: no such build folder" >&2; exit 1; }
    if [ ! -x "$build/src/bin/quorl/quorl" ]; then
        echo "$build/src/bin/quorl/quorl not found: build the target quorl first" >&2
        exit 1
    fi
    echo "$build/src/bin/quorl/quorl"
}

# bench_work_folder DIR: creates DIR and prints its absolute path. A folder
# in memory would time the page cache instead of the disk the figures are for.
bench_work_folder() {
    local work
    mkdir -p "$1"
    work=$(cd "$1" && pwd)
    case $(stat -f -c %T "$work") in
        tmpfs | ramfs)
            echo "error: $work is in memory; the benchmark must read and write a disk" >&2
            exit 1
            ;;
    esac
    echo "$work"
}

# bench_client WORK FILES SIZE SEED [LARGE]: prints the folder of the sample
# client with these parameters (LARGE: --large-files, default auto), made
# once by scripts/make_sample_client.py under WORK/clients/ and shared by
# every benchmark that asks for the same one. The benchmarks only read it.
bench_client() {
    local work=$1 files=$2 size=$3 seed=$4 large=${5:-auto} bytes
    local number
    for number in "$files" "$seed" "${large#auto}"; do
        case $number in
            *[!0-9]*) echo "not a whole number: $number" >&2; exit 2 ;;
        esac
    done
    if [ -z "$files" ] || [ -z "$seed" ]; then
        echo "bench_client: FILES and SEED are required" >&2
        exit 2
    fi
    # 1.5G and 1610612736 are the same client; the folder name holds digits only.
    bytes=$(python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1])
from make_sample_client import parse_size
n = parse_size(sys.argv[2])
assert n >= 0
print(n)' "$bench_repo/scripts" "$size" 2>/dev/null) || { echo "not a size: $size" >&2; exit 2; }
    local key="files$files-size$bytes-seed$seed-large$large"
    local client=$work/clients/$key
    if [ ! -d "$client" ]; then
        mkdir -p "$work/clients"
        # Made aside and renamed when complete: an interrupted run leaves no
        # half client that a later one would take for finished, only a
        # hidden folder that the next run for the same client removes.
        rm -rf "$work/clients/.$key."*
        local partial
        partial=$(mktemp -d "$work/clients/.$key.XXXXXX")
        # mktemp's 0700 would follow the client into every copy made with cp -a.
        chmod "$(printf '%o' $((0777 & ~$(umask))))" "$partial"
        local large_option=()
        [ "$large" = auto ] || large_option=(--large-files "$large")
        echo "generating the client (files=$files size=$bytes seed=$seed large=$large) ..." >&2
        if ! python3 "$bench_repo/scripts/make_sample_client.py" "$partial" --files "$files" --size "$bytes" \
            --seed "$seed" "${large_option[@]}" >&2; then
            rm -rf "$partial"
            exit 1
        fi
        mv -T "$partial" "$client"
    fi
    echo "$client"
}

# bench_halves ROOT PREFIX nul|lines
# Splits the files under ROOT (not Quorl's own .quorl_* files) into PREFIX.0
# and PREFIX.1 whose sizes add up to about the same, largest file first onto
# the lighter half, so that two peer processes finish together.
#   nul:   absolute paths, each ended by a NUL (xargs -0)
#   lines: paths relative to ROOT, one a line (zstd --filelist)
bench_halves() {
    python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, prefix, form = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
if form not in ("nul", "lines"):
    sys.exit(f"bench_halves: unknown form {form}")
files = []
for folder, _, names in os.walk(root):
    for name in names:
        if name.startswith(".quorl"):
            continue
        path = os.path.join(folder, name)
        if form == "lines":
            path = os.path.relpath(path, root)
            if "\n" in path:
                sys.exit(f"bench_halves: {path!r} cannot be written one a line")
        files.append((os.path.getsize(os.path.join(root, path)), path))
halves, totals = [[], []], [0, 0]
for size, path in sorted(files, reverse=True):
    lighter = 0 if totals[0] <= totals[1] else 1
    halves[lighter].append(path)
    totals[lighter] += size
end = "\0" if form == "nul" else "\n"
for index, half in enumerate(halves):
    with open(f"{prefix}.{index}", "w", encoding="utf-8", errors="surrogateescape") as out:
        out.write("".join(path + end for path in sorted(half)))
PY
}

# shell_quote ARG...: the arguments as one line of bash words, each quoted with
# printf %q, for command strings that a shell parses again (hyperfine with
# --shell bash, bash -c). A space or a quote in a path then stays inside its
# word, so `rm -rf DIR` can never become `rm -rf` of DIR's parent. %q may
# write $'...', which only bash reads: hand such strings to bash, not sh.
shell_quote() {
    local quoted
    printf -v quoted '%q ' "$@"
    printf '%s' "${quoted% }"
}

# bench_serve RELEASE STATE [CERT KEY]: serves the release folder from nginx
# on 127.0.0.1 (scripts/serve_release.sh, logs under STATE) and sets
# $bench_url; with CERT and KEY over HTTPS (and HTTP/2).
# Not to be called as $(bench_serve ...): the pid must reach bench_servers.
bench_servers=()
bench_serve() {
    local port pid scheme=http tls=()
    if [ $# -ge 4 ]; then
        scheme=https
        tls=(--tls "$3" "$4")
    fi
    read -r port pid < <("$bench_repo/scripts/serve_release.sh" "$1" "$2" "${tls[@]}")
    [ -n "${pid:-}" ] || { echo "nginx did not start" >&2; exit 1; }
    bench_servers+=("$pid")
    bench_url=$scheme://127.0.0.1:$port/
}

# Stops every server bench_serve started; for a script's EXIT trap.
bench_stop_servers() {
    local pid
    for pid in "${bench_servers[@]}"; do
        kill "$pid" 2>/dev/null || true
        # Not our child, so no `wait`.
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    done
}

# The peer's lists for a release: FOLDER/sums (a `b3sum -c` list of every
# content under files/) and FOLDER/urls, every object once, named after its
# content's hash, as FORMAT reads it: "curl" (a `curl -K` file writing to
# objects/) or "aria2" (an `aria2c -i` list).
bench_peer_lists() { # MANIFEST URL FOLDER FORMAT
    python3 - "$@" <<'PY'
import json, os, sys
manifest, url, peer, kind = sys.argv[1:5]
os.makedirs(peer, exist_ok=True)
seen = set()
with open(manifest) as lines, open(f"{peer}/urls", "w") as urls, open(f"{peer}/sums", "w") as sums:
    for line in lines:
        entry = json.loads(line)
        if entry["hash"] in seen:
            continue
        seen.add(entry["hash"])
        if kind == "curl":
            urls.write(f'url = "{url}{entry["object"]}"\noutput = "objects/{entry["hash"]}.zst"\n')
        else:
            urls.write(f'{url}{entry["object"]}\n  out={entry["hash"]}.zst\n')
        sums.write(f'{entry["hash"]}  files/{entry["hash"]}\n')
PY
}
