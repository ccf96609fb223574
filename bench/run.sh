#!/bin/sh
# Runs the benchmark: makes the inputs when they are missing or older than
# their script, brings the benchmark up to date, and runs it pinned to one
# processor (the last one, unless --cpu says otherwise) when taskset is there.
#
# usage: bench/run.sh [BUILD_DIR] [--cpu N | --no-pin] [--decode | --placement] [benchmark options]
#   e.g. bench/run.sh                      the same-footing table: every input,
#                                          three runs, full rounds
#        bench/run.sh build --quick        fewer rounds
#        bench/run.sh build --only fax     inputs whose name contains "fax"
#        bench/run.sh build --runs 1       one run instead of three
#        bench/run.sh build --decode       decoding, and decoding with
#                                          conversion, without a fresh bitmap
#                                          (bench/decode_alone.cpp)
#        bench/run.sh build --placement    the same input in a mapping of its
#                                          own and at the start of a 512 MiB
#                                          heap (bench/probe_placement.cpp)
# Inputs go to BUILD_DIR/bench-inputs (never committed).
set -eu
cd "$(dirname "$0")/.."
build=build
case "${1:-}" in
  ''|-*) ;;
  *) build=$1; shift ;;
esac
inputs="$build/bench-inputs"

cpu=$(($(getconf _NPROCESSORS_ONLN) - 1))
target=balu_bench
while [ $# -gt 0 ]; do
  case "$1" in
    --cpu) cpu=$2; shift 2 ;;
    --no-pin) cpu=""; shift ;;
    --decode|--fax-strips) target=balu_decode_bench; shift ;;
    --placement) target=balu_probe_bench; shift ;;
    *) break ;;
  esac
done
pin=""
if [ -n "$cpu" ] && command -v taskset >/dev/null 2>&1; then pin="taskset -c $cpu"; fi

python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || python=python3
if [ ! -f "$inputs/manifest.tsv" ] || [ bench/make_inputs.py -nt "$inputs/manifest.tsv" ]; then
  echo "making the inputs in $inputs (about half a minute)" >&2
  rm -rf "$inputs"
  "$python" bench/make_inputs.py "$inputs" >&2
fi
cmake --build "$build" --target "$target" >/dev/null
# shellcheck disable=SC2086
exec $pin "$build/bench/$target" --inputs "$inputs" "$@"
