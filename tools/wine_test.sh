#!/bin/sh
# Cross-builds the Windows module (build-win64/balu_tif.flt) and runs its
# contract tests under Wine, against the Linux build's results for the same
# fixtures. Needs the Linux build in build/ (tools/check.sh makes it).
# With the argument "extended": the extended module, in build-win64-ext/,
# against build-ext/.
#
# usage: wine_test.sh [design|extended]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
case ${1:-design} in
  design) linux=build win=build-win64 extended=OFF ;;
  extended) linux=build-ext win=build-win64-ext extended=ON ;;
  *) echo "usage: $0 [design|extended]" >&2; exit 2 ;;
esac
corpus=$(tools/corpus_dir.sh)

if [ "$(id -u)" = 0 ]; then
  missing=""
  for p in g++-mingw-w64-x86-64 wine64 wine; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
fi

cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBALU_TIF_EXTENDED="$extended" >/dev/null
cmake --build "$win" -j "$(nproc)"
# The same check of the exception tables as the Linux build's, on the
# module's own functions (the C++ run-time is linked in statically).
python3 tools/check_eh_tables.py "$win/balu_tif.flt" "$win/CMakeFiles/balu_tif.dir"

work=$(mktemp -d)
trap 'WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$linux/fixture_hashes" "$linux/balu_tif.flt" "$corpus" tests/win/fixtures.txt > "$work/expected.txt"

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1 &
cp "$win/balu_tif.flt" "$win/contract_test.exe" "$work/"
status=0
wine "$work/contract_test.exe" 'balu_tif.flt' "$(winepath -w "$corpus" 2>/dev/null)" \
  "$(winepath -w "$root/tests/win/fixtures.txt" 2>/dev/null)" \
  "$(winepath -w "$work/expected.txt" 2>/dev/null)" \
  "$(winepath -w "$work/done.txt" 2>/dev/null)" || status=$?
# The example host of the Windows package converts the sample as the
# Linux build does.
x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -pedantic -Werror -Iinclude tests/win/example_host.c \
  -o "$work/example_host.exe" -lgdi32
example=$(cd "$work" && wine example_host.exe balu_tif.flt "$(winepath -w "$root/samples/page.tif" 2>/dev/null)" |
  tr -d '\r') || status=1
expected=$("$linux/tif2bmp" info samples/page.tif | head -n 1 | sed 's|^samples/page.tif: ||')
if [ "$(echo "$example" | head -n 1)" != "$expected" ] ||
    ! echo "$example" | sed -n 2p | grep -Eq '^pixel \([0-9]+, [0-9]+\): red [0-9]+, green [0-9]+, blue [0-9]+$'; then
  echo "wine: the example host printed '$example', expected '$expected' and a pixel" >&2
  status=1
else
  echo "wine: the example host of the package converted the sample: $(echo "$example" | tr '\n' ' ')"
fi
wineserver -k >/dev/null 2>&1 || true
if [ ! -f "$work/done.txt" ]; then
  echo "wine contract test did not reach its end" >&2
  exit 1
fi
cat "$work/done.txt"
exit $status
