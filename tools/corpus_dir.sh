#!/bin/sh
# Prints the folder of the shared corpus of real files, which the tests read
# in place: BALU_CORPUS_DIR when set, else shared/corpus beside the clone.
# The one place that names it; CMake and the scripts ask here.
if [ -n "${BALU_CORPUS_DIR:-}" ]; then
  echo "$BALU_CORPUS_DIR"
else
  echo "$(cd "$(dirname "$0")/.." && pwd)/../shared/corpus"
fi
