#!/bin/sh
# Builds the 64-bit Windows modules and packs them for host developers:
# build-win64/balu_tif-VERSION-win64.zip holds balu_tif.flt (the design
# build), extended/balu_tif.flt (the extended build), balu_tif.h, LICENSE,
# INSTALL.txt and example/host.c (tests/win/example_host.c). VERSION is the project's (CMakeLists.txt); each DLL's
# version resource carries it too.
# Installs Debian's mingw-w64 cross compiler when run as root
# and it is missing. tools/wine_test.sh tests the same build under Wine.
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ] && ! dpkg-query -W -f='${Status}' g++-mingw-w64-x86-64 2>/dev/null |
    grep -q "install ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64 >/dev/null
fi

version=$(sed -n 's/^project(balu_tif VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "win_package: no version in CMakeLists.txt" >&2; exit 1; }

for variant in "build-win64 OFF" "build-win64-ext ON"; do
  set -- $variant
  cmake -S . -B "$1" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBALU_TIF_EXTENDED="$2" >/dev/null
  cmake --build "$1" -j "$(nproc)" --target balu_tif
  # The two exports, by name.
  exports=$(x86_64-w64-mingw32-objdump -p "$1/balu_tif.flt")
  for name in GetImageInfo ConvertBufToBmp; do
    echo "$exports" | grep -q " $name\$" || { echo "win_package: $name is not exported by $1" >&2; exit 1; }
  done
  # The version resource's fixed part: file and product version, as
  # MAJOR.MINOR.PATCH.0.
  python3 - "$1/balu_tif.flt" "$version" <<'CODE' || { echo "win_package: $1 has no version resource of $version" >&2; exit 1; }
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
major, minor, patch = map(int, sys.argv[2].split("."))
want = ((major << 16) | minor, patch << 16)
sys.exit(0 if at >= 0 and struct.unpack_from("<IIII", data, at + 8) == want * 2 else 1)
CODE
done
# The header as a Windows C host sees it.
printf '#include <windows.h>\n#include "include/balu_tif.h"\n
int main(void) { BitmapResult r; ConvertBufToBmpFn f = 0; (void)f; (void)r; return DeleteObject(0); }\n' |
  x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -pedantic -Werror -I. -fsyntax-only -x c -

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# Debug information stays in build-win64; the package gets the stripped code.
mkdir "$stage/extended"
x86_64-w64-mingw32-strip -o "$stage/balu_tif.flt" build-win64/balu_tif.flt
x86_64-w64-mingw32-strip -o "$stage/extended/balu_tif.flt" build-win64-ext/balu_tif.flt
cp include/balu_tif.h LICENSE "$stage/"
# The example host, built here as its notes say, warnings as errors: its
# GetProcAddress casts must stay warning-free.
mkdir "$stage/example"
cp tests/win/example_host.c "$stage/example/host.c"
(cd "$stage/example" && x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -pedantic -Werror -I.. host.c \
  -o host.exe -lgdi32) || { echo "win_package: the example host does not build cleanly" >&2; exit 1; }
rm "$stage/example/host.exe"
echo "balu_tif.flt $version: TIFF import filter for 64-bit Windows hosts (MIT licence: LICENSE)" \
  > "$stage/INSTALL.txt"
cat >> "$stage/INSTALL.txt" <<'TEXT'

Which module
  balu_tif.flt reads what the design reads: strips in one plane, uncompressed,
  PackBits, LZW and the fax codings. extended/balu_tif.flt reads all of that
  identically and more (Deflate, JPEG, tiles, separate planes, every
  Orientation, BigTIFF); ship it where users open files from
  editors, scanners and GIS tools. Both have the same name, exports and
  contract: install one of them.

Installing
  Copy balu_tif.flt into the folder of the host application's .exe (or the
  folder the host loads its filters from). It needs nothing beyond the
  system's own DLLs (kernel32, gdi32, msvcrt); no setup, no registry entry.
  Only 64-bit hosts can load it.

Calling it
  Load it by its full path, built from the host's own folder, so that no
  other folder of the DLL search path is tried:
      HMODULE m = LoadLibraryW(L"C:\\path\\of\\host\\balu_tif.flt");
  and look up GetImageInfo (ordinal 6) and ConvertBufToBmp (ordinal 7) with
  GetProcAddress, as the pointer types GetImageInfoFn and ConvertBufToBmpFn
  of balu_tif.h (include <windows.h> first). GetProcAddress returns a
  FARPROC; cast it through void (*)(void), which GCC's -Wextra accepts for
  any function type:
      ConvertBufToBmpFn convert = (ConvertBufToBmpFn)(void (*)(void))
          GetProcAddress(m, "ConvertBufToBmp");
  Hand over the whole TIFF file
  in one writable buffer. ConvertBufToBmp fills a 20-byte BitmapResult with
  a new top-down 24-bit DIB section; the bitmap is the host's, to release
  with DeleteObject. Every call stands alone and calls may run on several
  threads at once.

Example host
  example/host.c converts one file and prints its size, resolution and
  middle pixel, read through GetObject (rows top-down, blue green red):
      x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -pedantic -I. example/host.c -o host.exe -lgdi32
      host.exe balu_tif.flt page.tif

Result codes
  0 success; 5301 ERR_NOT_TIFF, 5309 ERR_CORRUPT, 5311 ERR_NO_MEMORY,
  5319 ERR_FAX_CODE, 5341 ERR_UNSUPPORTED, 5381 ERR_INTERNAL (balu_tif.h
  says what each means).
TEXT
package=$(pwd)/build-win64/balu_tif-$version-win64.zip
rm -f build-win64/balu_tif-*win64.zip
contents="balu_tif.flt extended/balu_tif.flt balu_tif.h LICENSE INSTALL.txt example/host.c"
# shellcheck disable=SC2086
if command -v zip >/dev/null 2>&1; then
  (cd "$stage" && zip -q -X "$package" $contents)
else
  (cd "$stage" && python3 -m zipfile -c "$package" balu_tif.flt extended balu_tif.h LICENSE INSTALL.txt example)
fi
# What the package holds, and that its notes name its version.
python3 - "$package" "$version" $contents <<'CODE' || { echo "win_package: $package is not as packed" >&2; exit 1; }
import sys, zipfile
package, version, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
with zipfile.ZipFile(package) as z:
    names = sorted(n for n in z.namelist() if not n.endswith("/"))
    notes = z.read("INSTALL.txt").decode()
sys.exit(0 if names == sorted(wanted) and notes.startswith("balu_tif.flt %s:" % version) else 1)
CODE
echo "win_package: $package"
