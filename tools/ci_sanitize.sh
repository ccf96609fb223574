#!/bin/sh
# The sanitizer stage of CI (.ci/run calls it after tools/check.sh):
#   1. builds everything with clang, AddressSanitizer and
#      UndefinedBehaviorSanitizer (halting on the first error) into
#      build-asan/, with the libFuzzer targets;
#   2. runs every test there, which includes every seed, regression and
#      corpus input through the fuzz targets' replay executables;
#   3. fuzzes each target for a bounded time, from the seeds, the regression
#      files, the shared corpus (read in place) and strip inputs derived from
#      it into build-asan/;
#   4. does 1-3 for what the extended build adds, in build-asan-ext/;
#   5. builds the load test with ThreadSanitizer into build-tsan/ and runs
#      it.
#
# Environment:
#   BALU_FUZZ_SECONDS  fuzzing time per target (default 60; 0 skips stage 3)
#   BALU_JOBS          parallel build and test jobs (default: all processors)
#
# Tests that need the real behaviour of the plain build do not run here; the
# CTest exclusion below (plain_only, a pattern over the case names CTest
# lists as test_file.Suite.Case) leaves them out, and BALU_SANITIZER is set
# for tests that skip themselves:
#   FaultTranslation.*  (tests/test_platform.cpp) divides by zero on purpose,
#                       which UndefinedBehaviorSanitizer reports first;
#   FaultTest.StackOverflow*  (tests/test_faults.cpp) overflows the stack,
#                       where AddressSanitizer's own stack checks see it first;
#   FilterTest.WriteProbeTestsEveryPageOfTheRange  (tests/test_filter.cpp)
#                       unmaps a page and expects it to stay a hole, but the
#                       sanitizer run-time maps its own memory into holes;
#   *PlainBuildOnly*    any test so named.
#
# A crash, a sanitizer report or a broken check of a fuzz target fails the
# run; an input that only runs out of the fuzzer's time or memory limits is
# kept and reported, but does not.
set -eu
cd "$(dirname "$0")/.."

jobs=${BALU_JOBS:-$(nproc)}
fuzz_seconds=${BALU_FUZZ_SECONDS:-60}
corpus=$(tools/corpus_dir.sh)

# --- Tools: clang with the sanitizer and libFuzzer run-times, llvm-symbolizer.
need=""
command -v clang++ >/dev/null 2>&1 || need="$need clang"
if command -v clang++ >/dev/null 2>&1; then
  rt=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)
  [ -f "$rt" ] || need="$need libclang-rt-14-dev"
fi
command -v llvm-symbolizer >/dev/null 2>&1 || command -v llvm-symbolizer-14 >/dev/null 2>&1 || need="$need llvm"
if [ -n "$need" ]; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $need >/dev/null
  else
    echo "ci_sanitize: missing Debian packages:$need" >&2
    exit 1
  fi
fi
symbolizer=$(command -v llvm-symbolizer || command -v llvm-symbolizer-14)
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"

export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export BALU_SANITIZER=address,undefined
started=$(date +%s)
stamp() { echo "ci_sanitize: $1 ($(($(date +%s) - started)) s)"; }

# --- 1, 2: AddressSanitizer and UndefinedBehaviorSanitizer.
if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^BALU_FUZZ:BOOL=ON' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B build-asan $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBALU_SANITIZE=address,undefined -DBALU_FUZZ=ON -DBALU_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
stamp "address,undefined build done"
plain_only='\.(FaultTranslation\.|FaultTest\.StackOverflow|FilterTest\.WriteProbeTestsEveryPageOfTheRange$)|PlainBuildOnly'
BALU_LOAD_SET=seeds ctest --test-dir build-asan --output-on-failure -j "$jobs" -E "$plain_only"
stamp "tests under address,undefined passed"

# --- 3: bounded fuzzing.
# fuzz BUILD TARGET: fuzzes BUILD/fuzz/TARGET_fuzzer for fuzz_seconds from
# its seeds (the filter target also from the regression files, the samples
# and the corpus; the strip targets from strips of the corpus); a crash, a
# sanitizer report or a broken check sets fuzz_failed.
fuzz_failed=0
fuzz() {
  build=$1
  target=$2
  work=$build/fuzz-work/$target
  mkdir -p "$work" "$build/fuzz-artifacts" "$build/fuzz-logs"
  dict=fuzz/tiff.dict
  if [ "$target" = filter ]; then
    inputs="fuzz/seeds/filter fuzz/regressions"
    [ -d samples ] && inputs="$inputs samples"
    [ -d "$corpus" ] && inputs="$inputs $corpus"
    # A small file may rightly ask for a 4 GiB row buffer or bitmap.
    limits="-max_len=65536 -malloc_limit_mb=4200 -rss_limit_mb=6144"
  else
    inputs="fuzz/seeds/$target"
    [ -d "$strips/$target" ] && inputs="$inputs $strips/$target"
    limits="-max_len=16392"
    # A length of output and a whole strip's stream.
    [ "$target" = inflate ] && limits="-max_len=70000"
    [ "$target" = jpeg ] && dict=fuzz/jpeg.dict
  fi
  log=$build/fuzz-logs/$target.log
  # shellcheck disable=SC2086
  if "$build/fuzz/${target}_fuzzer" "$work" $inputs -dict="$dict" $limits -timeout=60 \
    -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$target-" >"$log" 2>&1; then
    status=ok
  else
    status=stopped
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9a-zA-Z]*' "$log" | tail -n 1)
  echo "ci_sanitize: fuzz $build $target: ${execs:-?} runs, ${speed:-?}/s, $cov, $(ls "$work" | wc -l) new inputs"
  for artifact in "$build/fuzz-artifacts/$target"-*; do
    [ -e "$artifact" ] || continue
    case "$(basename "$artifact")" in
      "$target"-timeout-* | "$target"-oom-* | "$target"-slow-unit-*)
        echo "ci_sanitize: fuzz $target: resource limit reached, kept as $artifact" ;;
      *)
        echo "ci_sanitize: fuzz $target: FAILED, input kept as $artifact" >&2
        grep -E 'ERROR|SUMMARY|fuzz check failed|runtime error' "$log" | head -n 5 >&2
        fuzz_failed=1 ;;
    esac
  done
  if [ "$status" = stopped ] && [ -z "$(ls "$build/fuzz-artifacts/" | grep "^$target-" || true)" ]; then
    echo "ci_sanitize: fuzz $target: stopped without an input; see $log" >&2
    tail -n 20 "$log" >&2
    fuzz_failed=1
  fi
}
strips=build-asan/fuzz-corpus-strips
if [ "$fuzz_seconds" -gt 0 ]; then
  rm -rf "$strips" build-asan/fuzz-work build-asan/fuzz-artifacts build-asan/fuzz-logs
  if [ -d "$corpus" ]; then
    python3 fuzz/seed_tools.py strips "$corpus" "$strips"
  fi
  for target in filter raw lzw fax inflate jpeg; do
    fuzz build-asan "$target"
  done
  stamp "fuzzing done"
fi

# --- 3b: what the extended build adds, under the same sanitizers: its
# build, the tests of its formats (and the corpus and robustness tests,
# whose expectations it changes), and fuzzing of its filter target and its
# codecs' targets.
extended_tests='^(test_corpus|test_robustness|test_inflate|test_deflate|test_jpeg_files)\.|^fuzz_replay_(filter|inflate)'
extended_fuzz="filter"
if [ -f build-asan-ext/CMakeCache.txt ] && ! grep -q '^BALU_FUZZ:BOOL=ON' build-asan-ext/CMakeCache.txt; then
  rm -rf build-asan-ext
fi
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B build-asan-ext $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBALU_SANITIZE=address,undefined -DBALU_FUZZ=ON -DBALU_BENCH=OFF -DBALU_TIF_EXTENDED=ON >/dev/null
cmake --build build-asan-ext -j "$jobs"
stamp "extended address,undefined build done"
BALU_LOAD_SET=seeds ctest --test-dir build-asan-ext --output-on-failure -j "$jobs" -E "$plain_only" \
  -R "$extended_tests"
stamp "extended build's tests under address,undefined passed"
if [ "$fuzz_seconds" -gt 0 ]; then
  rm -rf build-asan-ext/fuzz-work build-asan-ext/fuzz-artifacts build-asan-ext/fuzz-logs
  for target in $extended_fuzz; do
    fuzz build-asan-ext "$target"
  done
  stamp "extended fuzzing done"
fi

# --- 4: ThreadSanitizer on the load test.
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B build-tsan $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBALU_SANITIZE=thread -DBALU_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target test_load
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 BALU_SANITIZER=thread \
  BALU_LOAD_SET=seeds BALU_LOAD_SECONDS=3 build-tsan/tests/test_load
stamp "load test under thread sanitizer passed"

if [ "$fuzz_failed" != 0 ]; then
  echo "ci_sanitize: a fuzz target found a failure (build-asan/fuzz-artifacts)" >&2
  exit 1
fi
stamp "all sanitizer stages passed"
