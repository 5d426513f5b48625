#!/bin/sh
# Builds the Linux zentrolink of a git revision (a branch, tag or commit) of
# this repository into build/bench/ref-<commit>/zentrolink, for benchmarks
# that put two builds side by side; prints the binary's path. The sources
# are taken with git archive into a temporary folder, so the work tree is
# left alone. A build that exists already is reused.
set -eu
cd "$(dirname "$0")/.."
ref="${1:?usage: bench/build-ref.sh REVISION}"
commit=$(git rev-parse --short "$ref^{commit}")
out="build/bench/ref-$commit"
if [ ! -x "$out/zentrolink" ]; then
  src=$(mktemp -d /tmp/zl-ref-XXXXXX)
  trap 'rm -rf "$src"' EXIT
  git archive "$commit" | tar -x -C "$src"
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZL_UNIT_TESTS=OFF >/dev/null
  cmake --build "$src/build" -j "${JOBS:-2}" --target zentrolink >/dev/null
  mkdir -p "$out"
  cp "$src/build/zentrolink" "$out/zentrolink"
fi
echo "$PWD/$out/zentrolink"
