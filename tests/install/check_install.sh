#!/bin/sh
# Installs the build into a throw-away prefix, then builds C hosts against
# what was installed and nothing else: tests/install/host.c through
# pkg-config and through the CMake package, the README's host example, and
# a program that only dlopens the module (its RUNPATH must find the
# platform library). Each converts samples/page.tif with the installed
# module, as does the installed tif2bmp.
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

pc=$(find "$prefix" -name balu_tif.pc)
[ -n "$pc" ] || fail "no balu_tif.pc installed"
export PKG_CONFIG_PATH="$(dirname "$pc")"
module=$(pkg-config --variable=module balu_tif)
libdir=$(pkg-config --variable=libdir balu_tif)
case $module in "$prefix"/*) ;; *) fail "module variable $module is not in the prefix" ;; esac
[ -f "$module" ] || fail "module variable names no file: $module"
got=$(pkg-config --variable=formats balu_tif)
[ "$got" = "$formats" ] || fail "formats variable is '$got', expected '$formats'"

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
got=$("$work/readme-host" "$module" "$sample") || fail "README example failed"
[ "$got" = "$expected" ] || fail "README example printed '$got', expected '$expected'"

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
  echo "install test: pkg-config host, CMake package host, README example and dlopen all converted the sample (no tif2bmp in this build)"
  exit 0
fi

# The installed tif2bmp finds the installed module.
"$prefix/bin/tif2bmp" "$sample" "$work/page.png" || fail "installed tif2bmp failed"
[ -s "$work/page.png" ] || fail "installed tif2bmp wrote nothing"
got=$("$prefix/bin/tif2bmp" info "$sample" | head -n 1 | sed "s|^$sample: ||")
[ "$got" = "$expected" ] || fail "installed tif2bmp info printed '$got'"
echo "install test: pkg-config host, CMake package host, README example, dlopen and tif2bmp all converted the sample"
