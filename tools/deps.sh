#!/bin/sh
# Installs the Debian packages the build and the tests need (when run as
# root), or says which are missing.
set -eu
packages="cmake g++ make pkg-config libgtest-dev libbenchmark-dev libtiff-dev libtiff-tools \
libpng-dev imagemagick python3-pil libdeflate-dev"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "missing Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install$missing" >&2
  exit 1
fi
