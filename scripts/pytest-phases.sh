#!/usr/bin/env bash
# Runs a black-box selection in two phases. First the tests that only check
# results, spread over pytest-xdist workers; then the tests marked `timing`
# (they measure a timing window: a send limit, an idle second, a stream's
# rate), one after another in one process with none of the suite's other
# tests beside them, so that a window is not missed because four of our own
# servers were waking at once. Both phases always run; exits non-zero when
# either failed.
# Usage: scripts/pytest-phases.sh "PARALLEL OPTIONS" "SERIAL PREFIX" PYTEST ARGS...
#   PARALLEL OPTIONS  the xdist options of the first phase (-n 4 --dist loadgroup)
#   SERIAL PREFIX     a command the second phase runs under (a Wine session), or ""
set -u
parallel=$1
serial_prefix=$2
shift 2
python=${PYTHON:-/usr/bin/python3}

# shellcheck disable=SC2086  # the option strings are word lists
$python -m pytest -q $parallel -m "not timing" "$@"
first=$?
$serial_prefix $python -m pytest -q -m timing "$@"
second=$?
# Exit status 5 is a selection with nothing in it (a file with no timing test).
[ "$first" -eq 5 ] && first=0
[ "$second" -eq 5 ] && second=0
[ "$first" -eq 0 ] && [ "$second" -eq 0 ]
