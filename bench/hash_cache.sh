#!/bin/sh
# Runs the hash cache upsert benchmark of an existing build and prints the
# ratio of our upsert time to SQLite's defaults. Builds nothing.
# Usage: bench/hash_cache.sh BUILD_FOLDER [benchmark options...]
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_FOLDER [benchmark options...]" >&2
    exit 2
fi
build=$1
shift
binary=$build/bench/bench_hash_cache
if [ ! -x "$binary" ]; then
    echo "$binary not found: build the target bench_hash_cache first" >&2
    exit 1
fi

# The database files go next to the binary; a RAM file system there would
# hide the cost of the disk flushes being compared.
fs_type=$(stat -f -c %T "$build/bench")
if [ "$fs_type" = tmpfs ] || [ "$fs_type" = ramfs ]; then
    echo "warning: $build/bench is on $fs_type, the figures do not reflect a disk" >&2
fi

output=$("$binary" "$@")
printf '%s\n' "$output"
ratio=$(printf '%s\n' "$output" | sed -n 's/.*ratio ours\/defaults \([0-9.]*\).*/\1/p')
if [ -z "$ratio" ]; then
    echo "no ratio in the benchmark's output" >&2
    exit 1
fi
echo "ratio ours/defaults: $ratio"
