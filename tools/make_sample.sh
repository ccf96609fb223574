#!/bin/sh
# Makes samples/page.tif, the small fax page the README converts: a letter
# with a heading, text, rules and a table, 1728 pixels wide (a fax line) at
# 204 x 196 dpi, as one Group 4 strip, little-endian, WhiteIsZero.
#
# Needs ImageMagick (convert) with the DejaVu fonts and libtiff-tools
# (tiffcp, tiffset). The result depends on those versions; the committed file is the
# reference, and this script says how it was made.
#
# usage: tools/make_sample.sh [OUTPUT]     (default samples/page.tif)
set -eu
cd "$(dirname "$0")/.."
out=${1:-samples/page.tif}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/page.mvg" <<'EOF'
push graphic-context
  fill black
  font DejaVu-Sans-Bold
  font-size 44
  text 120,150 'Harbour Street Joinery'
  font DejaVu-Sans
  font-size 24
  text 120,195 '14 Harbour Street, Portwell  -  Telephone 0141 555 0192'
  stroke black
  stroke-width 4
  line 120,225 1608,225
  stroke-width 1
  line 120,233 1608,233
  stroke none
  font-size 28
  text 120,310 'FAX MESSAGE'
  font-size 24
  text 120,360 'To:    Site office, Kelso Road'
  text 120,395 'From:  Workshop'
  text 120,430 'Pages: 1 of 1'
  text 1180,360 'Date:  23 March'
  text 1180,395 'Ref:   KR-2231'
  text 120,510 'Please find below the revised cutting list for the stair and landing.'
  text 120,545 'All timber is kiln-dried oak unless marked otherwise. Sizes are finished'
  text 120,580 'sizes in millimetres; allow 3 mm for each saw cut when ordering.'
  stroke black
  stroke-width 2
  fill none
  rectangle 120,630 1608,1030
  line 120,690 1608,690
  line 340,630 340,1030
  line 1000,630 1000,1030
  line 1180,630 1180,1030
  line 1390,630 1390,1030
  stroke-width 1
  line 120,758 1608,758
  line 120,826 1608,826
  line 120,894 1608,894
  line 120,962 1608,962
  stroke none
  fill black
  font DejaVu-Sans-Bold
  text 140,672 'Part'
  text 360,672 'Description'
  text 1020,672 'Qty'
  text 1200,672 'Length'
  text 1410,672 'Section'
  font DejaVu-Sans
  text 140,735 'S-01'
  text 360,735 'Stringer, left and right'
  text 1020,735 '2'
  text 1200,735 '3 420'
  text 1410,735 '275 x 32'
  text 140,803 'S-02'
  text 360,803 'Tread, bullnose front'
  text 1020,803 '13'
  text 1200,803 '  920'
  text 1410,803 '250 x 25'
  text 140,871 'S-03'
  text 360,871 'Riser'
  text 1020,871 '14'
  text 1200,871 '  920'
  text 1410,871 '180 x 12'
  text 140,939 'S-04'
  text 360,939 'Newel post, turned'
  text 1020,939 '3'
  text 1200,939 '1 450'
  text 1410,939 '90 x 90'
  text 140,1007 'S-05'
  text 360,1007 'Handrail, moulded (softwood)'
  text 1020,1007 '1'
  text 1200,1007 '3 900'
  text 1410,1007 '68 x 54'
  text 120,1100 'The landing trimmer will be delivered with the stair on Thursday morning.'
  text 120,1135 'Call the workshop if any dimension on site differs by more than 5 mm.'
  font DejaVu-Sans-Oblique
  font-size 40
  text 1180,1260 'R. Mackay'
  stroke black
  stroke-width 1
  line 1180,1275 1560,1275
  stroke none
  font DejaVu-Sans
  font-size 20
  text 1180,1305 'for Harbour Street Joinery'
pop graphic-context
EOF

# ImageMagick writes bilevel images BlackIsZero; a fax page is WhiteIsZero
# (paper 0, ink 1), so the image is negated and the tag changed in place.
convert -size 1728x1400 xc:white -draw "$(cat "$work/page.mvg")" \
  -colorspace gray -threshold 55% -type bilevel -negate -depth 1 \
  -units PixelsPerInch -density 204x196 -compress none "$work/page-raw.tif"
tiffset -s 262 0 "$work/page-raw.tif"
# libtiff's encoder writes the final file: Group 4, one strip.
tiffcp -c g4 -r 1400 -L "$work/page-raw.tif" "$work/page.tif"
mkdir -p "$(dirname "$out")"
mv "$work/page.tif" "$out"
ls -l "$out"
