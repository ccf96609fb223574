#!/usr/bin/python3
"""Makes the benchmark's inputs from fixed seeds with real encoders.

usage: bench/make_inputs.py OUTPUT_DIR [--no-scaling]

Writes TIFF files and manifest.tsv (name, file, series, scale, description)
into OUTPUT_DIR (bench/run.sh uses build/bench-inputs). Nothing here is
committed: the same seeds give the same pictures on any machine with the
same Pillow and libtiff.

The pictures are drawn with Pillow: a 1728 x 2200 fax page (letterhead,
text, rules, a table, a signature, then a slight skew, blur, ragged edges,
dust specks and a scanner streak) and a 2000 x 1500 photo-like RGB picture
(smooth gradients, soft shapes, sensor noise). Uncompressed masters are
written here; every compressed file comes from libtiff's encoders through
tiffcp, except modified Huffman (Compression 2), which tiffcp cannot select:
Pillow's libtiff writer makes that one; and Deflate at level 9, which
tiffcp cannot select either (its "p9" option sets a pseudo-tag that this
libtiff's Deflate codec does not know, so the level stays the default):
Pillow's libtiff writer, given libtiff's level pseudo-tag, makes that one,
in the strips Pillow chooses (64 KB).

Deflate and JPEG inputs are read by the extended build only; the design
build refuses them, and the benchmarks say so and skip them. The JPEG
inputs (the photo as YCbCr 2 x 2 at qualities 75 and 95, in strips of 16
rows and in one strip, also at 4x; the grey photo; the photo in 256 x 256
tiles) are all written by libtiff's encoder through tiffcp.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont, ImageOps

FAX_SIZE = (1728, 2200)
PHOTO_SIZE = (2000, 1500)
FAX_DPI = (204, 196)
PHOTO_DPI = (300, 300)
ZIP_QUALITY = 65557  # libtiff's pseudo-tag for the Deflate level (TIFFTAG_ZIPQUALITY)

# --------------------------------------------------------------------------
# A plain TIFF writer for the uncompressed masters (Pillow cannot write
# 16-bit RGB, CMYK with our choice of black, or WhiteIsZero bilevel).

SHORT, LONG, RATIONAL = 3, 4, 5
TYPE_SIZE = {SHORT: 2, LONG: 4, RATIONAL: 8}


def write_tiff(path, size, bits, samples, photometric, data, dpi,
               rows_per_strip=None, big_endian=False, colormap=None, ink_set=None):
    width, height = size
    order = '>' if big_endian else '<'
    row_bytes = (width * bits * samples + 7) // 8
    assert len(data) == row_bytes * height, (path, len(data), row_bytes * height)
    if rows_per_strip is None:  # libtiff's default: strips of about 8 KB
        rows_per_strip = max(1, 8192 // row_bytes)
    strips = [(r, min(rows_per_strip, height - r)) for r in range(0, height, rows_per_strip)]

    out = bytearray(8)
    offsets, counts = [], []
    for first, rows in strips:
        offsets.append(len(out))
        counts.append(rows * row_bytes)
        out += data[first * row_bytes:(first + rows) * row_bytes]
        if len(out) & 1:
            out.append(0)

    entries = [
        (256, LONG, [width]),
        (257, LONG, [height]),
        (258, SHORT, [bits] * samples),
        (259, SHORT, [1]),
        (262, SHORT, [photometric]),
        (273, LONG, offsets),
        (277, SHORT, [samples]),
        (278, LONG, [rows_per_strip]),
        (279, LONG, counts),
        (282, RATIONAL, [(dpi[0], 1)]),
        (283, RATIONAL, [(dpi[1], 1)]),
        (284, SHORT, [1]),
        (296, SHORT, [2]),
    ]
    if colormap is not None:
        entries.append((320, SHORT, colormap))
    if ink_set is not None:
        entries.append((332, SHORT, [ink_set]))

    def pack(kind, values):
        if kind == RATIONAL:
            return b''.join(struct.pack(order + 'II', n, d) for n, d in values)
        return struct.pack(order + ('H' if kind == SHORT else 'I') * len(values), *values)

    fields = []
    for tag, kind, values in entries:
        raw = pack(kind, values)
        if len(raw) <= 4:
            fields.append((tag, kind, len(values), raw.ljust(4, b'\0')))
        else:
            at = len(out)
            out += raw
            if len(out) & 1:
                out.append(0)
            fields.append((tag, kind, len(values), struct.pack(order + 'I', at)))
    ifd = len(out)
    out += struct.pack(order + 'H', len(fields))
    for tag, kind, count, value in fields:
        out += struct.pack(order + 'HHI', tag, kind, count) + value
    out += struct.pack(order + 'I', 0)
    out[0:8] = (b'MM' if big_endian else b'II') + struct.pack(order + 'HI', 42, ifd)
    with open(path, 'wb') as f:
        f.write(out)


def tiffcp(source, target, *options):
    subprocess.run(['tiffcp', *options, source, target], check=True)


# --------------------------------------------------------------------------
# The fax page.

FONT_DIR = '/usr/share/fonts/truetype/dejavu/'


def font(name, size):
    try:
        return ImageFont.truetype(FONT_DIR + name, size)
    except OSError:
        return ImageFont.load_default()


WORDS = ('the of and to in is for on that by this with from at as are be it was an order '
         'delivery invoice account payment please site drawing revision schedule timber steel '
         'quantity supplier office week monday tuesday thursday confirm before after sheet '
         'attached section joist beam column level survey contract variation approved signed '
         'returned copy reference following materials labour total amount due within days').split()


def sentence(rng, words):
    text = ' '.join(rng.choice(WORDS) for _ in range(words))
    return text[0].upper() + text[1:] + '.'


def draw_paragraph(draw, rng, x, y, width, face, line_height, lines):
    for i in range(lines):
        text = ''
        while True:
            word = rng.choice(WORDS)
            candidate = (text + ' ' + word).strip()
            if draw.textlength(candidate, font=face) > width:
                break
            text = candidate
        if i == lines - 1:
            text = text[:max(10, int(len(text) * rng.uniform(0.3, 0.8)))].rstrip() + '.'
        draw.text((x, y), text, fill=0, font=face)
        y += line_height
    return y


def clean_fax_page(rng, size=FAX_SIZE):
    width, height = size
    page = Image.new('L', size, 255)
    d = ImageDraw.Draw(page)
    body, bold, mono = font('DejaVuSans.ttf', 27), font('DejaVuSans-Bold.ttf', 27), \
        font('DejaVuSansMono.ttf', 21)
    left, right = 130, width - 130
    # The transmitting machine's header line.
    d.text((40, 12), '%02d/%02d %02d:%02d  FROM +44 %04d %06d  TO %06d   P.%02d/%02d' % (
        rng.randint(1, 28), rng.randint(1, 12), rng.randint(7, 18), rng.randint(0, 59),
        rng.randint(1000, 9999), rng.randint(100000, 999999), rng.randint(100000, 999999),
        1, rng.randint(1, 4)), fill=0, font=mono)
    # Letterhead and rules.
    d.text((left, 110), '%s & %s Ltd' % (rng.choice(WORDS).title(), rng.choice(WORDS).title()),
           fill=0, font=font('DejaVuSerif-Bold.ttf', 60))
    d.text((left, 190), '%d %s Road, %s  -  Telephone 0%d %d' % (
        rng.randint(1, 199), rng.choice(WORDS).title(), rng.choice(WORDS).title(),
        rng.randint(100, 999), rng.randint(100000, 999999)), fill=0, font=font('DejaVuSans.ttf', 24))
    d.rectangle((left, 240, right, 245), fill=0)
    d.rectangle((left, 252, right, 253), fill=0)
    d.text((left, 300), 'FACSIMILE TRANSMISSION', fill=0, font=font('DejaVuSans-Bold.ttf', 40))
    y = 380
    for label in ('To', 'Attention', 'From', 'Date', 'Pages'):
        d.text((left, y), label + ':', fill=0, font=bold)
        d.text((left + 220, y), sentence(rng, rng.randint(2, 5))[:-1], fill=0, font=body)
        y += 42
    d.line((left, y + 10, right, y + 10), fill=0, width=2)
    y += 50
    for _ in range(2):
        y = draw_paragraph(d, rng, left, y, right - left, body, 38, rng.randint(4, 6)) + 24

    # A table: header row in bold, ruled cells, numbers right-aligned.
    columns = [left, left + 170, left + 760, left + 930, left + 1150, right]
    top, row_height, rows = y + 10, 46, 14
    for r in range(rows + 1):
        d.line((left, top + r * row_height, right, top + r * row_height), fill=0,
               width=3 if r in (0, 1, rows) else 1)
    for c in columns:
        d.line((c, top, c, top + rows * row_height), fill=0, width=2)
    heads = ('Item', 'Description', 'Qty', 'Unit', 'Amount')
    for c, head in enumerate(heads):
        d.text((columns[c] + 12, top + 8), head, fill=0, font=bold)
    total = 0
    for r in range(1, rows - 1):
        qty, unit = rng.randint(1, 250), rng.randint(100, 99999)
        total += qty * unit
        cells = ('%03d' % (r * 10), sentence(rng, rng.randint(2, 4))[:-1][:34], str(qty),
                 '%d.%02d' % divmod(unit, 100), '%d.%02d' % divmod(qty * unit, 100))
        for c, text in enumerate(cells):
            x = columns[c] + 12
            if c >= 2:
                x = columns[c + 1] - 12 - d.textlength(text, font=body)
            d.text((x, top + r * row_height + 8), text, fill=0, font=body)
    text = '%d.%02d' % divmod(total, 100)
    d.text((columns[3] + 12, top + (rows - 1) * row_height + 8), 'Total', fill=0, font=bold)
    d.text((right - 12 - d.textlength(text, font=bold), top + (rows - 1) * row_height + 8), text,
           fill=0, font=bold)
    y = top + rows * row_height + 40
    y = draw_paragraph(d, rng, left, y, right - left, body, 38, rng.randint(3, 5)) + 40

    # A signature: a smooth random scribble, and the name under a rule.
    x0, y0 = left + 40, y + 60
    points, vx, vy = [], 0.0, 0.0
    x, yy = float(x0), float(y0)
    for _ in range(160):
        vx = 0.85 * vx + rng.uniform(-2.5, 4.5)
        vy = 0.85 * vy + rng.uniform(-4.0, 4.0)
        x, yy = x + vx, max(y0 - 50, min(y0 + 50, yy + vy))
        points.append((x, yy))
    d.line(points, fill=0, width=4, joint='curve')
    d.line((left, y0 + 70, left + 520, y0 + 70), fill=0, width=2)
    d.text((left, y0 + 80), sentence(rng, 2)[:-1].title(), fill=0, font=body)
    d.text((left, height - 90), 'This message is intended for the addressee only.',
           fill=0, font=font('DejaVuSans-Oblique.ttf', 20))
    return page


def scanned(page, rng):
    """A page as a scanner gives it: skewed, soft, ragged, with dust and a streak."""
    width, height = page.size
    img = page.rotate(rng.uniform(-0.35, 0.35), resample=Image.BICUBIC, fillcolor=255)
    img = img.filter(ImageFilter.GaussianBlur(0.8))
    # Ragged edges: a noisy threshold.
    noise = Image.frombytes('L', page.size, rng.randbytes(width * height))
    noise = noise.point(lambda v: 128 + (v - 128) * 3 // 8)
    img = ImageChops.add(img, noise, scale=1.0, offset=-128)
    ink = img.point(lambda v: 255 if v < 140 else 0)  # 255 where black
    # Dust: 2 x 2 specks where two random fields agree (about 1 in 1000 cells).
    half = (width // 2, height // 2)
    a = Image.frombytes('L', half, rng.randbytes(half[0] * half[1])).point(lambda v: 255 if v == 0 else 0)
    b = Image.frombytes('L', half, rng.randbytes(half[0] * half[1])).point(lambda v: 255 if v < 64 else 0)
    dust = ImageChops.multiply(a, b).resize(page.size, Image.NEAREST)
    ink = ImageChops.lighter(ink, dust)
    # A broken vertical streak from dirt on the scanner glass, and the
    # shadow of the page edge down the left side.
    d = ImageDraw.Draw(ink)
    x = rng.randint(width // 3, width - 200)
    y = 0
    while y < height:
        length = rng.randint(20, 400)
        if rng.random() < 0.6:
            d.line((x, y, x, min(height - 1, y + length)), fill=255, width=1)
        y += length
    edge = rng.randint(2, 5)
    d.rectangle((0, 0, edge, height - 1), fill=255)
    return ink  # 'L', 255 = ink


def fax_page(seed):
    rng = random.Random(seed)
    return scanned(clean_fax_page(rng), rng)


def tile(pictures, across):
    w, h = pictures[0].size
    down = len(pictures) // across
    out = Image.new(pictures[0].mode, (w * across, h * down))
    for i, p in enumerate(pictures):
        out.paste(p, ((i % across) * w, (i // across) * h))
    return out


def bilevel_bytes(ink):
    """WhiteIsZero rows: ink is 1, rows padded to whole bytes, first pixel in bit 7."""
    return ink.convert('1', dither=Image.Dither.NONE).tobytes()


# --------------------------------------------------------------------------
# The photo-like picture.

def radial(rng, size):
    w, h = size
    cx, cy = rng.uniform(0, w), rng.uniform(0, h)
    big = Image.radial_gradient('L').resize((2 * w, 2 * h), Image.BILINEAR)
    left, top = int(w - cx), int(h - cy)
    return big.crop((left, top, left + w, top + h))


def photo(seed, size=PHOTO_SIZE):
    rng = random.Random(seed)
    w, h = size
    vertical = Image.linear_gradient('L').resize(size, Image.BICUBIC)
    horizontal = Image.linear_gradient('L').transpose(Image.ROTATE_90).resize(size, Image.BICUBIC)
    channels = []
    for _ in range(3):
        mix = Image.blend(vertical if rng.random() < 0.5 else ImageOps.invert(vertical),
                          horizontal if rng.random() < 0.5 else ImageOps.invert(horizontal),
                          rng.uniform(0.2, 0.8))
        channels.append(Image.blend(mix, radial(rng, size), rng.uniform(0.2, 0.6)))
    img = Image.merge('RGB', channels)
    # Soft shapes of colour, as out-of-focus objects.
    for _ in range(14):
        mask = Image.new('L', size, 0)
        md = ImageDraw.Draw(mask)
        x, y = rng.uniform(-0.1, 1.1) * w, rng.uniform(-0.1, 1.1) * h
        rx, ry = rng.uniform(0.03, 0.25) * w, rng.uniform(0.03, 0.25) * h
        md.ellipse((x - rx, y - ry, x + rx, y + ry), fill=rng.randint(120, 230))
        mask = mask.filter(ImageFilter.GaussianBlur(rng.uniform(6, 40)))
        colour = Image.new('RGB', size, tuple(rng.randint(0, 255) for _ in range(3)))
        img = Image.composite(colour, img, mask)
    # Some sharp detail: thin lines, as branches or wires.
    d = ImageDraw.Draw(img)
    for _ in range(40):
        x, y = rng.uniform(0, w), rng.uniform(0, h)
        d.line((x, y, x + rng.uniform(-300, 300), y + rng.uniform(-300, 300)),
               fill=tuple(rng.randint(0, 255) for _ in range(3)), width=rng.randint(1, 4))
    # Sensor noise, about +-8 levels at most, independent per channel.
    noisy = []
    for band in img.split():
        n1 = Image.frombytes('L', size, rng.randbytes(w * h))
        n2 = Image.frombytes('L', size, rng.randbytes(w * h))
        noise = ImageChops.add(n1, n2, scale=2.0).point(lambda v: 128 + (v - 128) // 16)
        noisy.append(ImageChops.add(band, noise, scale=1.0, offset=-128))
    return Image.merge('RGB', noisy)


def cmyk_bytes(img):
    """Ink separation with black taken from the darkest channel (60 % grey replacement)."""
    r, g, b = img.split()
    k = ImageOps.invert(ImageChops.lighter(ImageChops.lighter(r, g), b)).point(lambda v: v * 6 // 10)
    c, m, y = (ImageChops.subtract(ImageOps.invert(band), k) for band in (r, g, b))
    return Image.merge('CMYK', (c, m, y, k)).tobytes()


def rgb16_bytes(img, seed, big_endian):
    """16-bit samples: the picture in the high byte, seeded noise in the low byte."""
    high = img.tobytes()
    low = random.Random(seed).randbytes(len(high))
    out = bytearray(2 * len(high))
    out[0::2], out[1::2] = (high, low) if big_endian else (low, high)
    return bytes(out)


def palette_image(img):
    quantized = img.quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.FLOYDSTEINBERG)
    pal = (quantized.getpalette() or []) + [0] * 768
    colormap = [pal[3 * i + c] * 257 for c in range(3) for i in range(256)]
    return quantized.tobytes(), colormap


def jpeg_forms(height):
    """The JPEG forms of an RGB master: name, tiffcp options, description."""
    forms = []
    for quality in (75, 95):
        codec = 'jpeg:%d' % quality
        forms.append(('photo-jpeg%d-r16' % quality, ('-c', codec, '-r', '16'),
                      'JPEG quality %d, strips of 16 rows' % quality))
        forms.append(('photo-jpeg%d-1strip' % quality, ('-c', codec, '-r', str(height)),
                      'JPEG quality %d, one strip' % quality))
    return forms


# --------------------------------------------------------------------------

def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    scaling = '--no-scaling' not in sys.argv
    if len(args) != 1:
        sys.exit(__doc__)
    out = args[0]
    os.makedirs(out, exist_ok=True)
    manifest = []
    work = tempfile.mkdtemp(dir=out)

    def add(name, series, scale, description):
        manifest.append((name, name + '.tif', series or '-', scale, description))
        print('  %-22s %8.1f KB  %s' % (name, os.path.getsize(os.path.join(out, name + '.tif')) / 1024,
                                       description), flush=True)

    def target(name):
        return os.path.join(out, name + '.tif')

    # Fax page: 1-bit WhiteIsZero master, then every fax-relevant encoder.
    page = fax_page(1001)
    fax_master = os.path.join(work, 'fax.tif')
    write_tiff(fax_master, FAX_SIZE, 1, 1, 0, bilevel_bytes(page), FAX_DPI)
    height = str(FAX_SIZE[1])
    for name, codec, what in (('fax-g4', 'g4', 'Group 4'),
                              ('fax-g3-2d', 'g3:2d', 'Group 3 two-dimensional'),
                              ('fax-g3-1d', 'g3:1d', 'Group 3 one-dimensional'),
                              ('fax-packbits', 'packbits', 'PackBits'),
                              ('fax-raw', 'none', 'uncompressed')):
        tiffcp(fax_master, target(name), '-c', codec)
        add(name, name if name == 'fax-g4' else None, 1, 'fax page, %s, default strips' % what)
        tiffcp(fax_master, target(name + '-1strip'), '-c', codec, '-r', height)
        add(name + '-1strip', None, 1, 'fax page, %s, one strip' % what)
    tiffcp(fax_master, target('fax-g3-1d-fill'), '-c', 'g3:1d:fill')
    add('fax-g3-1d-fill', None, 1, 'fax page, Group 3 one-dimensional, byte-aligned EOLs')
    tiffcp(fax_master, target('fax-zip'), '-c', 'zip')
    add('fax-zip', None, 1, 'fax page, 1-bit, Deflate, default strips')

    # The page stored on its side, as scanners write pages turned: the stored
    # picture turned a quarter, and the Orientation that shows it upright
    # (6: stored row 0 on the right, 8: on the left).
    for orientation, turn in ((6, Image.Transpose.ROTATE_90), (8, Image.Transpose.ROTATE_270)):
        stored = page.transpose(turn)
        master = os.path.join(work, 'fax-turned.tif')
        write_tiff(master, stored.size, 1, 1, 0, bilevel_bytes(stored), FAX_DPI)
        name = 'fax-g4-turned-%d' % orientation
        tiffcp(master, target(name), '-c', 'g4', '-r', str(stored.size[1]))
        subprocess.run(['tiffset', '-s', '274', str(orientation), target(name)], check=True)
        add(name, None, 1, 'fax page stored turned, Orientation %d, Group 4, one strip' % orientation)
        os.remove(master)

    # Modified Huffman through Pillow's libtiff writer. Pillow writes 1-bit
    # images BlackIsZero with white as 1; the ink is passed as 1 instead and
    # the tag set to WhiteIsZero, which gives the usual fax coding.
    mh = os.path.join(work, 'mh.tif')
    page.convert('1', dither=Image.Dither.NONE).save(mh, compression='tiff_ccitt', dpi=FAX_DPI)
    subprocess.run(['tiffset', '-s', '262', '0', mh], check=True)
    with Image.open(mh) as check:  # decoded by libtiff, WhiteIsZero shown as white
        assert ImageChops.difference(check.convert('L'), ImageOps.invert(page)).getbbox() is None, \
            'modified Huffman file does not hold the page'
    rows = str(max(1, 8192 // ((FAX_SIZE[0] + 7) // 8)))
    tiffcp(mh, target('fax-mh'), '-r', rows)
    add('fax-mh', None, 1, 'fax page, modified Huffman (Compression 2), default strips')
    tiffcp(mh, target('fax-mh-1strip'), '-r', height)
    add('fax-mh-1strip', None, 1, 'fax page, modified Huffman, one strip')

    # Photo: RGB master, then grey, palette, CMYK and 16-bit forms.
    picture = photo(2002)
    rgb_master = os.path.join(work, 'rgb.tif')
    write_tiff(rgb_master, PHOTO_SIZE, 8, 3, 2, picture.tobytes(), PHOTO_DPI)
    for name, codec, what in (('photo-raw', 'none', 'uncompressed'),
                              ('photo-packbits', 'packbits', 'PackBits'),
                              ('photo-lzw', 'lzw', 'LZW'),
                              ('photo-lzw-pred', 'lzw:2', 'LZW with horizontal differencing')):
        tiffcp(rgb_master, target(name), '-c', codec)
        add(name, name if name in ('photo-raw', 'photo-lzw') else None, 1, 'photo RGB 8-bit, ' + what)
    for name, codec, what in (('photo-zip', 'zip', 'Deflate'),
                              ('photo-zip-pred', 'zip:2', 'Deflate with horizontal differencing')):
        tiffcp(rgb_master, target(name), '-c', codec)
        add(name, name if name == 'photo-zip' else None, 1, 'photo RGB 8-bit, ' + what)
    # Level 9 through libtiff's encoder (Pillow compresses through libtiff),
    # which tiffcp cannot ask for.
    picture.save(target('photo-zip-l9'), compression='tiff_adobe_deflate', dpi=PHOTO_DPI,
                 tiffinfo={ZIP_QUALITY: 9})
    add('photo-zip-l9', None, 1, 'photo RGB 8-bit, Deflate level 9 (Pillow through libtiff, 64 KB strips)')

    grey_master = os.path.join(work, 'grey.tif')
    write_tiff(grey_master, PHOTO_SIZE, 8, 1, 1, picture.convert('L').tobytes(), PHOTO_DPI)
    tiffcp(grey_master, target('grey-lzw'), '-c', 'lzw')
    add('grey-lzw', None, 1, 'photo 8-bit grey (BlackIsZero), LZW')
    tiffcp(grey_master, target('grey-zip'), '-c', 'zip')
    add('grey-zip', None, 1, 'photo 8-bit grey (BlackIsZero), Deflate')

    indices, colormap = palette_image(picture)
    palette_master = os.path.join(work, 'palette.tif')
    write_tiff(palette_master, PHOTO_SIZE, 8, 1, 3, indices, PHOTO_DPI, colormap=colormap)
    tiffcp(palette_master, target('palette-lzw'), '-c', 'lzw')
    add('palette-lzw', None, 1, 'photo 8-bit palette (256 colours, dithered), LZW')
    tiffcp(palette_master, target('palette-zip'), '-c', 'zip')
    add('palette-zip', None, 1, 'photo 8-bit palette (256 colours, dithered), Deflate')

    cmyk_master = os.path.join(work, 'cmyk.tif')
    write_tiff(cmyk_master, PHOTO_SIZE, 8, 4, 5, cmyk_bytes(picture), PHOTO_DPI, ink_set=1)
    tiffcp(cmyk_master, target('cmyk-lzw'), '-c', 'lzw')
    add('cmyk-lzw', None, 1, 'photo CMYK 8-bit, LZW')

    # Tiles and separate planes, which the extended build reads: the same
    # pictures, to be set against their strip forms above.
    tiffcp(rgb_master, target('photo-lzw-tiled'), '-c', 'lzw', '-t', '-w', '256', '-l', '256')
    add('photo-lzw-tiled', None, 1, 'photo RGB 8-bit, LZW, 256 x 256 tiles')
    tiffcp(fax_master, target('fax-g4-tiled'), '-c', 'g4', '-t', '-w', '512', '-l', '512')
    add('fax-g4-tiled', None, 1, 'fax page, Group 4, 512 x 512 tiles, edge tiles cropped')
    for name, codec, what in (('photo-raw-planar', 'none', 'uncompressed'),
                              ('photo-packbits-planar', 'packbits', 'PackBits')):
        tiffcp(rgb_master, target(name), '-c', codec, '-p', 'separate')
        add(name, None, 1, 'photo RGB 8-bit, separate planes, ' + what)
    # Deflate in tiles: timed for libtiff in every build, for ours once the
    # build reads Deflate.
    tiffcp(rgb_master, target('photo-deflate-tiled'), '-c', 'zip', '-t', '-w', '256', '-l', '256')
    add('photo-deflate-tiled', None, 1, 'photo RGB 8-bit, Deflate, 256 x 256 tiles')

    # JPEG (extended build only), all by libtiff's encoder: the photo as
    # YCbCr with 2 x 2 chroma (tiffcp's default for RGB input), at two
    # qualities, in strips of 16 rows and in one strip; the grey photo; the
    # photo in tiles.
    for name, options, what in jpeg_forms(PHOTO_SIZE[1]):
        tiffcp(rgb_master, target(name), *options)
        add(name, name if name.endswith('-r16') else None, 1, 'photo YCbCr 2x2, ' + what)
    tiffcp(grey_master, target('grey-jpeg75-r16'), '-c', 'jpeg:75', '-r', '16')
    add('grey-jpeg75-r16', None, 1, 'photo 8-bit grey, JPEG quality 75, strips of 16 rows')
    tiffcp(rgb_master, target('photo-jpeg75-tiled'), '-c', 'jpeg:75', '-t', '-w', '256', '-l', '256')
    add('photo-jpeg75-tiled', None, 1, 'photo YCbCr 2x2, JPEG quality 75, 256 x 256 tiles')

    for big, name in ((False, 'rgb16-raw'), (True, 'rgb16-raw-be')):
        write_tiff(target(name), PHOTO_SIZE, 16, 3, 2, rgb16_bytes(picture, 3003, big), PHOTO_DPI,
                   big_endian=big)
        add(name, None, 1, 'photo RGB 16-bit, uncompressed, %s-endian' % ('big' if big else 'little'))

    # Scaling series: 4 and 16 times the area, tiled from different seeds so
    # that every part of the picture is as busy as the 1x one.
    if scaling:
        pages = [page] + [fax_page(1001 + i) for i in range(1, 16)]
        pictures = [picture] + [photo(2002 + i) for i in range(1, 16)]
        for scale, across in ((4, 2), (16, 4)):
            big_page = tile(pages[:scale], across)
            master = os.path.join(work, 'fax-x%d.tif' % scale)
            write_tiff(master, big_page.size, 1, 1, 0, bilevel_bytes(big_page), FAX_DPI)
            name = 'fax-g4-x%d' % scale
            tiffcp(master, target(name), '-c', 'g4')
            add(name, 'fax-g4', scale, 'fax pages tiled %dx%d, Group 4, default strips' % (across, across))
            os.remove(master)
            big_picture = tile(pictures[:scale], across)
            master = os.path.join(work, 'rgb-x%d.tif' % scale)
            write_tiff(master, big_picture.size, 8, 3, 2, big_picture.tobytes(), PHOTO_DPI)
            for series, codec in (('photo-raw', 'none'), ('photo-lzw', 'lzw'), ('photo-zip', 'zip')):
                name = '%s-x%d' % (series, scale)
                tiffcp(master, target(name), '-c', codec)
                add(name, series, scale, 'photos tiled %dx%d, RGB 8-bit, %s' % (across, across, codec))
            for series, options, what in jpeg_forms(big_picture.size[1]) if scale == 4 else ():
                name = '%s-x%d' % (series, scale)
                tiffcp(master, target(name), *options)
                add(name, series if series.endswith('-r16') else None, scale,
                    'photos tiled %dx%d, YCbCr 2x2, %s' % (across, across, what))
            os.remove(master)

    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    os.rmdir(work)
    with open(os.path.join(out, 'manifest.tsv'), 'w') as f:
        f.write('# name\tfile\tseries\tscale\tdescription  (made by bench/make_inputs.py)\n')
        for row in manifest:
            f.write('\t'.join(str(v) for v in row) + '\n')


if __name__ == '__main__':
    main()
