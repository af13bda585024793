#!/usr/bin/env bash
# Compiles one example program with "-c" in a scratch directory and checks
# that it compiled: status 0 and a compiled-code file beside the copy.
#
#   compile_example.sh HEADLESS PROGRAM.velm
set -u
if [ $# -ne 2 ]; then
    echo "usage: compile_example.sh HEADLESS PROGRAM.velm" >&2
    exit 2
fi
headless=$1
program=$2
name=$(basename "$program" .velm)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmoran_example.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp "$program" "$scratch/$name.velm"
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1:use_sigaltstack=0:detect_leaks=1}"
out=$(cd "$scratch" && HOME="$scratch" TMPDIR="$scratch" timeout 30 "$headless" -c "$name.velm" 2>&1)
status=$?
if [ $status -ne 0 ] || [ ! -s "$scratch/$name.velmcode" ]; then
    echo "$out"
    echo "FAIL: $name.velm did not compile (status $status)"
    exit 1
fi
echo "$name.velm compiles"
