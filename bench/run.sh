#!/bin/sh
# Runs the benchmark: makes the inputs when they are missing or older than
# their script, brings the benchmark up to date, and runs it.
#
# usage: bench/run.sh [BUILD_DIR] [balu_bench options]     (default build/)
#   e.g. bench/run.sh                      every input, full rounds
#        bench/run.sh build --quick        fewer rounds
#        bench/run.sh build --only fax     inputs whose name contains "fax"
#        bench/run.sh build --fax-strips   fax strip decoding alone against
#                                          libtiff's (bench/fax_strips.cpp)
# Inputs go to BUILD_DIR/bench-inputs (never committed).
set -eu
cd "$(dirname "$0")/.."
build=build
case "${1:-}" in
  ''|-*) ;;
  *) build=$1; shift ;;
esac
inputs="$build/bench-inputs"

python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || python=python3
if [ ! -f "$inputs/manifest.tsv" ] || [ bench/make_inputs.py -nt "$inputs/manifest.tsv" ]; then
  echo "making the inputs in $inputs (about half a minute)" >&2
  rm -rf "$inputs"
  "$python" bench/make_inputs.py "$inputs" >&2
fi
if [ "${1:-}" = --fax-strips ]; then
  shift
  cmake --build "$build" --target balu_fax_bench >/dev/null
  exec "$build/bench/balu_fax_bench" --inputs "$inputs" "$@"
fi
cmake --build "$build" --target balu_bench >/dev/null
exec "$build/bench/balu_bench" --inputs "$inputs" "$@"
