#!/usr/bin/env bash
# Runs make targets side by side in lanes, for `make test` once everything is
# built. Each argument is one lane: targets separated by spaces, run one after
# another; the lanes run at the same time. A target's output goes to
# build/logs/<target>.log (so parallel output never interleaves); a line
# with its result and time is printed as it ends, and the whole log of every
# target that failed is printed at the end. A lane goes on after a failure,
# so that one run shows every failing stage. Exits non-zero when any failed.
# A target written niceN:<target> runs with niceness N: builds run below
# the tests, so that a test's server, waiting on its timers, gets a core
# at once when it wakes while the builds take whatever the tests leave idle.
# Usage: scripts/run-stages.sh "nice5:lane1-build lane1-run" "nice10:lane2-build ..." ...
set -u
cd "$(dirname "$0")/.."
logs=build/logs
mkdir -p "$logs"
make=${MAKE:-make}

run_lane() {
    local entry target start status nice
    for entry in $1; do
        target=$entry
        nice=()
        if [[ $entry =~ ^nice([0-9]+):(.+)$ ]]; then
            nice=(nice -n "${BASH_REMATCH[1]}")
            target=${BASH_REMATCH[2]}
        fi
        start=$(date +%s)
        "${nice[@]}" "$make" --no-print-directory "$target" >"$logs/$target.log" 2>&1 </dev/null
        status=$?
        echo "$target $status $(($(date +%s) - start))" >>"$logs/results"
        if [ "$status" -eq 0 ]; then
            printf '%-22s passed in %4d s\n' "$target" "$(($(date +%s) - start))"
        else
            printf '%-22s FAILED in %4d s (log: %s)\n' "$target" "$(($(date +%s) - start))" "$logs/$target.log"
        fi
    done
}

rm -f "$logs/results"
pids=()
for lane in "$@"; do
    run_lane "$lane" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid"
done

failed=0
while read -r target status seconds; do
    [ "$status" -eq 0 ] && continue
    failed=1
    echo
    echo "==== $target failed (exit $status); its log, $logs/$target.log: ===="
    cat "$logs/$target.log"
done <"$logs/results"
exit $failed
