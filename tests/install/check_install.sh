#!/bin/sh
# Installs the build into a throw-away prefix, checks that the header
# compiles in every C and C++ dialect it promises, then builds hosts against
# what was installed and nothing else: tests/install/host.c through
# pkg-config and through the CMake package, the README's host example, and
# a program that only dlopens the module (its RUNPATH must find the
# platform library), and the C++ and Python hosts of docs/hosts.md, whose
# pixel must be the one of the BMP file tif2bmp writes. Each converts
# samples/page.tif with the installed module, as does the installed
# tif2bmp.
#
# usage: check_install.sh BUILD_DIR SOURCE_DIR FORMATS [no-tif2bmp]
# (FORMATS: design or extended, the build's; no-tif2bmp: the build has no
# tif2bmp, as where libpng is missing)
set -eu
build=$1
source=$2
formats=$3
with_tif2bmp=yes
[ "${4:-}" = no-tif2bmp ] && with_tif2bmp=no
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
sample=$source/samples/page.tif
# What every host must print for the sample: as build/tif2bmp reports it,
# or without it the sample's known facts.
expected="1728 x 1400 pixels, 204 dpi"
if [ $with_tif2bmp = yes ]; then
  expected=$("$build/tif2bmp" info "$sample" | head -n 1 | sed "s|^$sample: ||")
  [ -n "$expected" ] || fail "build/tif2bmp gives no info line for the sample"
fi

# The installed header alone, in every dialect it promises, without a
# warning.
for std in c89 c99 c11 c17; do
  printf '#include <balu_tif.h>\nint main(void) { return 0; }\n' |
    cc -x c -std=$std -Wall -Wextra -pedantic -Werror -I"$prefix/include" - -o "$work/header-c" ||
    fail "include/balu_tif.h does not compile as $std"
done
for std in c++98 c++11 c++14 c++17 c++20; do
  printf '#include <balu_tif.h>\nint main() { return 0; }\n' |
    c++ -x c++ -std=$std -Wall -Wextra -pedantic -Werror -I"$prefix/include" - -o "$work/header-cpp" ||
    fail "include/balu_tif.h does not compile as $std"
done

pc=$(find "$prefix" -name balu_tif.pc)
[ -n "$pc" ] || fail "no balu_tif.pc installed"
export PKG_CONFIG_PATH="$(dirname "$pc")"
module=$(pkg-config --variable=module balu_tif)
libdir=$(pkg-config --variable=libdir balu_tif)
case $module in "$prefix"/*) ;; *) fail "module variable $module is not in the prefix" ;; esac
[ -f "$module" ] || fail "module variable names no file: $module"
got=$(pkg-config --variable=formats balu_tif)
[ "$got" = "$formats" ] || fail "formats variable is '$got', expected '$formats'"

# The platform library: installed under its versioned SONAME, with the
# unversioned name that builds link; the module needs the SONAME.
libdir_found=$(dirname "$module")
soname=$(readelf -d "$libdir_found/libbalu_platform.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
case $soname in libbalu_platform.so.[0-9]*) ;; *) fail "the platform library's SONAME is '$soname'" ;; esac
[ -f "$libdir_found/$soname" ] || fail "no $soname installed beside the module"
readelf -d "$module" | grep -q "(NEEDED).*\[$soname\]" || fail "the module does not need $soname"
# It exports what docs/hosts.md lists, and nothing else: no test hooks.
documented=$(awk '/^## What the platform library exports/ { on = 1; next } on && /^## / { exit }
  on && /^- `[A-Za-z_]+`:/ { sub(/^- `/, ""); sub(/`:.*/, ""); print }' "$source/docs/hosts.md" | sort)
[ -n "$documented" ] || fail "docs/hosts.md lists no exports of the platform library"
exported=$(nm -D --defined-only "$libdir_found/$soname" | awk '{ print $3 }' | sort)
[ "$exported" = "$documented" ] || fail "the installed platform library exports
$exported
where docs/hosts.md lists
$documented"
[ ! -e "$prefix/lib/testing" ] && ! find "$prefix" -path '*testing*' | grep -q . ||
  fail "the testing platform library was installed"

# Through pkg-config, as strict C99.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "-DBALU_TIF_MODULE=\"$module\"" \
  "$source/tests/install/host.c" -o "$work/host-pc" $(pkg-config --cflags --libs balu_tif) \
  -ldl "-Wl,-rpath,$libdir"
got=$("$work/host-pc" "$sample") || fail "pkg-config host failed"
[ "$got" = "$expected" ] || fail "pkg-config host printed '$got', expected '$expected'"

# Through the CMake package.
cmake -S "$source/tests/install" -B "$work/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null || fail "the host project does not configure"
cmake --build "$work/host-cmake" >/dev/null || fail "the host project does not build"
got=$("$work/host-cmake/host" "$sample") || fail "CMake package host failed"
[ "$got" = "$expected" ] || fail "CMake package host printed '$got', expected '$expected'"

# The README's host example: the first C block after its heading.
awk '/^## Calling the filter from C/ { on = 1 } on && /^```$/ && copying { exit }
     copying { print } on && /^```c$/ { copying = 1 }' "$source/README.md" > "$work/readme.c"
[ -s "$work/readme.c" ] || fail "no C example found in README.md"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$work/readme.c" -o "$work/readme-host" \
  $(pkg-config --cflags --libs balu_tif) -ldl "-Wl,-rpath,$libdir"
readme=$("$work/readme-host" "$module" "$sample") || fail "README example failed"
got=$(echo "$readme" | head -n 1)
[ "$got" = "$expected" ] || fail "README example printed '$got', expected '$expected'"
echo "$readme" | sed -n 2p | grep -Eq '^pixel \([0-9]+, [0-9]+\): red [0-9]+, green [0-9]+, blue [0-9]+$' ||
  fail "README example printed no pixel: '$readme'"

# The hosts of docs/hosts.md print what the README example prints: the
# first block of each language.
block() {
  awk -v fence="\`\`\`$1" '$0 == fence { copying = 1; next } copying && /^```$/ { exit } copying { print }' \
    "$source/docs/hosts.md"
}
block cpp > "$work/host.cpp"
[ -s "$work/host.cpp" ] || fail "no C++ example found in docs/hosts.md"
# shellcheck disable=SC2046
c++ -std=c++11 -Wall -Wextra -pedantic -Werror "$work/host.cpp" -o "$work/cpp-host" \
  $(pkg-config --cflags --libs balu_tif) -ldl "-Wl,-rpath,$libdir"
got=$("$work/cpp-host" "$module" "$sample") || fail "C++ example of docs/hosts.md failed"
[ "$got" = "$readme" ] || fail "C++ example printed '$got', expected '$readme'"
# On a 3 x 2 RGB image of six colours, the three hosts name the middle
# pixel of the bottom row: rows top-down, channels in their places.
rgb_expected="3 x 2 pixels, 72 dpi
pixel (1, 1): red 10, green 20, blue 30"
if command -v python3 >/dev/null; then
  python3 - "$work/rgb.tif" <<'CODE'
import struct, sys
pixels = bytes([200, 0, 0, 0, 200, 0, 0, 0, 200, 90, 90, 90, 10, 20, 30, 250, 250, 250])
# header, pixels at 8, BitsPerSample at 26, XResolution at 32, directory at 40
entries = [(256, 3, 1, 3), (257, 3, 1, 2), (258, 3, 3, 26), (259, 3, 1, 1), (262, 3, 1, 2),
           (273, 4, 1, 8), (277, 3, 1, 3), (278, 3, 1, 2), (279, 4, 1, 18), (282, 5, 1, 32),
           (296, 3, 1, 2)]
ifd = struct.pack("<H", len(entries))
for tag, kind, count, value in entries:
    short = kind == 3 and count == 1
    ifd += struct.pack("<HHIHH", tag, kind, count, value, 0) if short else struct.pack("<HHII", tag, kind, count, value)
ifd += struct.pack("<I", 0)
data = b"II*\0" + struct.pack("<I", 40) + pixels + struct.pack("<HHH", 8, 8, 8) + struct.pack("<II", 72, 1) + ifd
open(sys.argv[1], "wb").write(data)
CODE
  for host in "$work/readme-host" "$work/cpp-host"; do
    got=$("$host" "$module" "$work/rgb.tif") || fail "$host failed on an RGB image"
    [ "$got" = "$rgb_expected" ] || fail "$host printed '$got' for the RGB image"
  done
fi
if command -v python3 >/dev/null; then
  block python > "$work/host.py"
  [ -s "$work/host.py" ] || fail "no Python example found in docs/hosts.md"
  got=$(python3 "$work/host.py" "$module" "$sample") || fail "Python example of docs/hosts.md failed"
  [ "$got" = "$readme" ] || fail "Python example printed '$got', expected '$readme'"
  got=$(python3 "$work/host.py" "$module" "$work/rgb.tif") || fail "Python example failed on an RGB image"
  [ "$got" = "$rgb_expected" ] || fail "Python example printed '$got' for the RGB image"
fi

# dlopen of the installed module alone, from a program that does not link
# the platform library.
cat > "$work/dlopen_only.c" <<'CODE'
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char** argv) {
  void* module = argc == 2 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  return dlsym(module, "GetImageInfo") && dlsym(module, "ConvertBufToBmp") ? 0 : 1;
}
CODE
cc "$work/dlopen_only.c" -o "$work/dlopen_only" -ldl
env -u LD_LIBRARY_PATH "$work/dlopen_only" "$module" || fail "dlopen of $module alone failed"

if [ $with_tif2bmp = no ]; then
  [ ! -e "$prefix/bin/tif2bmp" ] || fail "tif2bmp installed by a build without it"
  echo "install test: the header in every dialect; pkg-config host, CMake package host, README example, the C++ and Python hosts of docs/hosts.md and dlopen all converted the sample (no tif2bmp in this build)"
  exit 0
fi

# The installed tif2bmp finds the installed module.
"$prefix/bin/tif2bmp" "$sample" "$work/page.png" || fail "installed tif2bmp failed"
[ -s "$work/page.png" ] || fail "installed tif2bmp wrote nothing"
# The examples' pixel is the one in the BMP file tif2bmp writes.
if command -v python3 >/dev/null; then
  "$prefix/bin/tif2bmp" "$sample" "$work/page.bmp" || fail "installed tif2bmp failed on BMP"
  got=$(python3 - "$work/page.bmp" "$(echo "$readme" | sed -n 2p)" <<'CODE'
import re, struct, sys
data = open(sys.argv[1], "rb").read()
offset, = struct.unpack_from("<I", data, 10)
width, height, bits = struct.unpack_from("<iiH", data, 18)[0], struct.unpack_from("<i", data, 22)[0], struct.unpack_from("<H", data, 28)[0]
x, y = map(int, re.match(r"pixel \((\d+), (\d+)\)", sys.argv[2]).groups())
row = y if height < 0 else abs(height) - 1 - y
if bits == 24:
    stride = (width * 3 + 3) // 4 * 4
    b, g, r = data[offset + row * stride + 3 * x:offset + row * stride + 3 * x + 3]
else:  # a palette image: the index, then its colour table entry
    stride = (width * bits + 31) // 32 * 4
    byte = data[offset + row * stride + x * bits // 8]
    index = (byte >> (8 - bits - (x * bits) % 8)) & ((1 << bits) - 1)
    b, g, r = data[14 + 40 + 4 * index:14 + 40 + 4 * index + 3]
print("pixel (%d, %d): red %d, green %d, blue %d" % (x, y, r, g, b))
CODE
) || fail "cannot read the BMP written by tif2bmp"
  [ "$got" = "$(echo "$readme" | sed -n 2p)" ] || fail "the BMP holds '$got', the examples print '$readme'"
fi
got=$("$prefix/bin/tif2bmp" info "$sample" | head -n 1 | sed "s|^$sample: ||")
[ "$got" = "$expected" ] || fail "installed tif2bmp info printed '$got'"
echo "install test: the header in every dialect; pkg-config host, CMake package host, README example, the C++ and Python hosts of docs/hosts.md, dlopen and tif2bmp all converted the sample"
