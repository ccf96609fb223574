#!/bin/sh
# Builds both modules and runs every test against each: build/ holds the
# design build, build-ext/ the extended one (BALU_TIF_EXTENDED=ON). Without
# the shared corpus (tools/corpus_dir.sh) the tests that read it are
# skipped, and their count is printed.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
for variant in "build OFF" "build-ext ON"; do
  set -- $variant
  echo "check: $1 (BALU_TIF_EXTENDED=$2)"
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBALU_TIF_EXTENDED="$2" >/dev/null
  cmake --build "$1" -j "$(nproc)"
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)"
  # Each skipped corpus test prints one line beginning so (tests/support/test_util.cpp).
  skipped=$(grep -c '^corpus absent: ' "$1/Testing/Temporary/LastTest.log" || true)
  echo "check: $1: $skipped tests skipped for want of the corpus ($(tools/corpus_dir.sh))"
done
