#!/usr/bin/env bash
# Builds and runs the fuzz targets (see fuzz/README.md).
#   fuzz/run.sh build              configure and build build/fuzz with clang
#   fuzz/run.sh run SECONDS [T..]  each target (or the named ones): replay its
#                                  committed corpus and every past crash
#                                  input, then fuzz for SECONDS (or until
#                                  FUZZ_RUNS executions, when set); an input
#                                  fails after FUZZ_TIMEOUT seconds (10)
# New inputs go to build/fuzz/work/<target>, crash inputs to
# build/fuzz/artifacts/<target>/; the figures of each run are appended to
# build/fuzz/stats.txt. Exits non-zero when any target failed.
set -u
cd "$(dirname "$0")/.." && ROOT=$(pwd)
BUILD=$ROOT/build/fuzz
JOBS=${JOBS:-2}

build() {
  cmake -S "$ROOT/fuzz" -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null &&
    cmake --build "$BUILD" -j "$JOBS"
}

run() {
  local seconds=$1
  shift
  local targets=("$@")
  [ ${#targets[@]} -eq 0 ] && mapfile -t targets < <(grep -v '^$' "$BUILD/targets.txt")
  local failed=0
  # Reports name source lines when a symbolizer is at hand.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  for target in "${targets[@]}"; do
    local work="$BUILD/work/$target" artifacts="$BUILD/artifacts/$target/"
    mkdir -p "$work" "$artifacts" "fuzz/corpus/$target" "fuzz/crashes/$target"
    local log="$BUILD/$target.log"
    # The fake Korvane's thread allocates across inputs, so libFuzzer would
    # take every input for a leak and scan the heap after each: a third of
    # the speed, for leaks of a test thread.
    local leaks=1
    [ "$target" = fuzz_host_window ] && leaks=0
    # The first folder takes what the run finds; the others are read first,
    # each input once, so a committed seed or past crash that fails now
    # fails the run before any fuzzing.
    local started=$SECONDS
    ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=$leaks "$BUILD/$target" -max_total_time="$seconds" ${FUZZ_RUNS:+-runs=$FUZZ_RUNS} -max_len=2048 -timeout="${FUZZ_TIMEOUT:-10}" -print_final_stats=1 \
      -dict="$ROOT/fuzz/http.dict" -artifact_prefix="$artifacts" \
      "$work" "$ROOT/fuzz/corpus/$target" "$ROOT/fuzz/crashes/$target" >"$log" 2>&1
    local status=$? elapsed=$((SECONDS - started))
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf '%s %s seconds=%s executions=%s status=%s\n' "$(date -u +%FT%TZ)" "$target" "$elapsed" \
      "${runs:-0}" "$status" >>"$BUILD/stats.txt"
    if [ $status -ne 0 ]; then
      failed=1
      echo "FAIL $target (exit $status): see $log; the input is in $artifacts" >&2
      grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 >&2
    else
      echo "ok   $target: ${runs:-0} executions in ${elapsed}s"
    fi
  done
  return $failed
}

case "${1:-}" in
  build) build ;;
  run) shift; run "$@" ;;
  *) echo "usage: $0 build | run SECONDS [TARGET...]" >&2; exit 2 ;;
esac
