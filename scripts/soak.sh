#!/usr/bin/env bash
# Runs the whole suite N times, each time on a fresh clone of the commit
# checked out here, so that a fault that shows only on a cold tree (a build
# just finished, every test starting at once) is seen as CI sees it.
#
#   scripts/soak.sh N [RESULTS_DIR]
#
# Every failed run leaves under RESULTS_DIR (default soak-results/ in the
# checkout) its make log, the ctest logs of both builds, and for each failed
# test the output ctest kept and the test's own work directory (jackd's log,
# the engine log, scratch files). At the end it prints "N passed, M failed".
# JOBS and CTEST_ARGS are handed to make as they are; leave them unset to
# run as CI does.
set -u

runs=${1:?usage: soak.sh N [RESULTS_DIR]}
# The checkout the script lives in; a copy run from elsewhere soaks the
# checkout of the current directory.
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel 2>/dev/null ||
    git rev-parse --show-toplevel) || exit 2
results=${2:-$repo/soak-results}
commit=$(git -C "$repo" rev-parse HEAD) || exit 2
mkdir -p "$results"
results=$(cd "$results" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-soak.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

passed=0
failed=0
echo "soak of $commit: $runs runs, results in $results"
for ((i = 1; i <= runs; i++)); do
    tree=$scratch/run$i
    # Each run's tests keep their work directories under a folder of the
    # run's own, so a failed test's files can be found and kept.
    keep=$scratch/work$i
    mkdir -p "$keep"
    start=$(date +%s)
    git clone -q --no-hardlinks "$repo" "$tree" && git -C "$tree" checkout -q "$commit"
    log=$scratch/make$i.log
    (cd "$tree" && VELMORAN_TEST_KEEP="$keep" make test) >"$log" 2>&1
    rc=$?
    took=$(($(date +%s) - start))
    if [ $rc -eq 0 ]; then
        passed=$((passed + 1))
        echo "run $i: passed in ${took}s"
    else
        failed=$((failed + 1))
        out=$results/run$i-$(date +%Y%m%d-%H%M%S)
        mkdir -p "$out"
        cp "$log" "$out/make.log"
        for b in build build-asan; do
            [ -f "$tree/$b/Testing/Temporary/LastTest.log" ] &&
                cp "$tree/$b/Testing/Temporary/LastTest.log" "$out/$b-LastTest.log"
            [ -f "$tree/$b/Testing/Temporary/LastTestsFailed.log" ] &&
                cp "$tree/$b/Testing/Temporary/LastTestsFailed.log" "$out/$b-failed.txt"
        done
        # The work directory of every failed test, found by its name.
        for f in "$out"/*-failed.txt; do
            [ -f "$f" ] || continue
            b=$(basename "$f" -failed.txt)
            while IFS=: read -r _ name; do
                [ -n "$name" ] || continue
                safe=$(printf '%s' "$name" | tr -c 'A-Za-z0-9_.-' '_')
                for d in "$keep/$b"/"$safe".*; do
                    [ -d "$d" ] && mkdir -p "$out/$b-work" && cp -r "$d" "$out/$b-work/"
                done
            done <"$f"
        done
        # A test that failed while a device wrote without a clock can leave
        # a file of gigabytes; what is kept stays small.
        find "$out" -type f -size +64M -printf '%p dropped: %s bytes\n' -delete >>"$out/dropped.txt"
        echo "run $i: FAILED in ${took}s (rc $rc), kept in $out"
        grep -h -E '^\s*[0-9]+ - .*\((Failed|Subprocess aborted|Timeout|SEGFAULT|Not Run|Exception)\)' \
            "$log" | sed 's/^/    /'
    fi
    rm -rf "$tree" "$keep"
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
