#!/bin/sh
# Makes the Deflate inputs of bench/inflate_alone.cpp from bench/make_inputs.py's
# pictures, with libtiff's encoder (tiffcp), into DIR (never committed).
#
# usage: bench/inflate_inputs.sh DIR
#        build/bench/inflate_alone DIR/*.tif
set -eu
out=$1
base=$out/base
mkdir -p "$out"
python=/usr/bin/python3
"$python" -c "import PIL" 2>/dev/null || python=python3
[ -f "$base/manifest.tsv" ] || "$python" "$(dirname "$0")/make_inputs.py" "$base" --no-scaling >/dev/null
zip() { tiffcp -c "$2" "$base/$1.tif" "$out/$3.tif"; }
zip photo-raw zip photo-zip
# Level 9: tiffcp's "p9" leaves the level at the default; make_inputs.py has
# libtiff write this one through Pillow.
cp "$base/photo-zip-l9.tif" "$out/photo-zip-l9.tif"
zip photo-raw zip:2 photo-zip-pred
zip grey-lzw zip grey-zip
zip palette-lzw zip palette-zip
zip fax-raw zip fax-zip
zip photo-raw-1strip zip photo-zip-1strip 2>/dev/null || tiffcp -c zip -r 1500 "$base/photo-raw.tif" "$out/photo-zip-1strip.tif"
ls -l "$out"/*.tif
