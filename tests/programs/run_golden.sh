#!/usr/bin/env bash
# Runs one golden program through velmoran_headless and compares what it
# prints with the expected output beside it.
#
#   run_golden.sh [--code] HEADLESS PROGRAM.velm
#
# PROGRAM.out holds the expected standard output, PROGRAM.status the expected
# exit status when it is not 0, and PROGRAM.args, when present, the words
# passed to the program after its own name (no quoting: one word each,
# separated by blanks or line ends). The program's whole directory is copied into
# a scratch directory, which is also the run's HOME and working directory, so
# that included files are found, file names in messages are the bare names,
# and no run sees another's files or the user's configuration.
#
# With --code the program is first compiled to a compiled-code file with -c
# and that file is then run; the output of both steps together must equal
# the expected output, so every program also checks the compiled-code file.
#
# Lines the engine prints that depend on the build rather than on the
# program are left out of the comparison: only the leak report's peak line
# "Max memory used: N", whose number changes with every allocation anywhere
# in the engine. The rest of the leak report (blocks not freed) is compared
# and fails the test.
#
# A sanitizer report on standard error fails the test whatever the output.
set -u

code_mode=0
if [ "${1:-}" = "--code" ]; then
    code_mode=1
    shift
fi
if [ $# -ne 2 ]; then
    echo "usage: run_golden.sh [--code] HEADLESS PROGRAM.velm" >&2
    exit 2
fi

headless=$1
program=$2
dir=$(cd "$(dirname "$program")" && pwd)
name=$(basename "$program" .velm)
expected_out="$dir/$name.out"
expected_status=0
[ -f "$dir/$name.status" ] && expected_status=$(tr -d ' \n\r' < "$dir/$name.status")
args=()
[ -f "$dir/$name.args" ] && read -r -d '' -a args < "$dir/$name.args"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmoran_golden.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -R "$dir/." "$scratch/"

# The same settings the test executables build in: huge requests fail as in
# the release build, and cancelled engine threads unwind without the
# alternate signal stack.
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1:use_sigaltstack=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run() {
    (cd "$scratch" && HOME="$scratch" TMPDIR="$scratch" timeout 20 "$headless" "$@")
}

if [ $code_mode -eq 0 ]; then
    run "$name.velm" "${args[@]}" > "$scratch/.stdout" 2> "$scratch/.stderr"
    status=$?
else
    run -c "$name.velm" > "$scratch/.stdout" 2> "$scratch/.stderr"
    status=$?
    if [ $status -eq 0 ]; then
        if [ ! -f "$scratch/$name.velmcode" ]; then
            echo "FAIL: -c reported success but wrote no $name.velmcode"
            exit 1
        fi
        run "$name.velmcode" "${args[@]}" >> "$scratch/.stdout" 2>> "$scratch/.stderr"
        status=$?
    fi
fi

grep -v '^Max memory used: ' "$scratch/.stdout" > "$scratch/.actual"

failed=0
if grep -q -e 'ERROR: AddressSanitizer' -e 'ERROR: LeakSanitizer' -e 'runtime error:' \
        "$scratch/.stderr"; then
    echo "FAIL: sanitizer report on standard error:"
    cat "$scratch/.stderr"
    failed=1
fi
if [ "$status" != "$expected_status" ]; then
    echo "FAIL: exit status $status, expected $expected_status"
    failed=1
fi
if ! diff -u --label "expected $name.out" --label "actual output" \
        "$expected_out" "$scratch/.actual"; then
    failed=1
fi
if [ $failed -ne 0 ] && [ -s "$scratch/.stderr" ]; then
    echo "--- standard error:"
    head -c 4000 "$scratch/.stderr"
fi
exit $failed
