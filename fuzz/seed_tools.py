#!/usr/bin/env python3
"""Seed inputs for the fuzz targets.

  seed_tools.py strips IN_DIR OUT_DIR
      Reads every TIFF file under IN_DIR (in place) and writes, for each one
      whose first directory the strip fuzzers can describe, an input of the
      raw, lzw or fax target to OUT_DIR/<target>/: the eight parameter bytes
      of fuzz/fuzz_support.cpp (RunStripImage) followed by the file's first
      strip; for Deflate files, an input of the inflate target (the first
      strip's output length and the strip). tools/ci_sanitize.sh runs it on the shared corpus into its build
      folder, so that no corpus data enters the repository.

  seed_tools.py make SEED_DIR
      Regenerates fuzz/seeds/: small images of our own written by this
      script, recompressed with tiffcp (libtiff-tools) and, for modified
      Huffman, Pillow into every compression and option the module reads,
      as whole files for the filter target and as strip inputs for the
      others; and zlib streams of their pixels for the inflate target.

The strips command needs only the standard library.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

MAX_STRIP = 16384  # bytes of strip data kept per seed

# Sample layouts of fuzz/fuzz_support.cpp, by (photometric class, bits).
LAYOUTS = {
    (1, (1,)): 0, (1, (2,)): 1, (1, (4,)): 2, (1, (8,)): 3, (1, (16,)): 4,
    (2, (8, 8, 8)): 5, (2, (8, 8, 8, 8)): 6, (2, (16, 16, 16)): 7,
    (5, (8, 8, 8, 8)): 8, (5, (16, 16, 16, 16)): 9, (1, (8, 8)): 10,
    (2, (5, 6, 5)): 11, (2, (1, 1, 1)): 12, (5, (4, 4, 4, 4)): 13,
    (1, (32,)): 14, (1, (12,)): 15,
}
TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}


def first_directory(data):
    """Tags of the first directory as {tag: [values]}, or None."""
    if len(data) < 8 or data[:2] not in (b"II", b"MM"):
        return None
    big = data[:2] == b"MM"
    e = ">" if big else "<"
    if struct.unpack(e + "H", data[2:4])[0] != 42:
        return None
    offset = struct.unpack(e + "I", data[4:8])[0]
    if offset + 2 > len(data):
        return None
    count = struct.unpack(e + "H", data[offset:offset + 2])[0]
    tags = {"big": big}
    for i in range(count):
        at = offset + 2 + 12 * i
        if at + 12 > len(data):
            return None
        tag, typ, n = struct.unpack(e + "HHI", data[at:at + 8])
        size = TYPE_SIZES.get(typ, 1) * n
        where = at + 8 if size <= 4 else struct.unpack(e + "I", data[at + 8:at + 12])[0]
        raw = data[where:where + size]
        if len(raw) < size:
            continue
        if typ == 3:
            values = list(struct.unpack(e + "%dH" % n, raw))
        elif typ == 4:
            values = list(struct.unpack(e + "%dI" % n, raw))
        elif typ == 5:
            values = list(struct.unpack(e + "%dI" % (2 * n), raw))
        else:
            values = list(raw)
        tags[tag] = values
    return tags


def strip_input(data):
    """(target, input bytes) for a file, or None when no target fits it."""
    t = first_directory(data)
    if not t or 273 not in t or 256 not in t:
        return None
    one = lambda tag, default: t.get(tag, [default])[0]
    width, length = one(256, 0), one(257, 0)
    compression, photometric = one(259, 1), one(262, 0)
    bits = tuple(t.get(258, [1]))
    samples = one(277, len(bits))
    if len(bits) == 1 and samples > 1:
        bits = bits * samples
    rows_per_strip = one(278, 0xFFFFFFFF)
    t4 = one(292, 0)
    if width == 0:
        return None
    if compression in (8, 32946):
        return "inflate", inflate_input(data, t, width, length, bits, rows_per_strip)
    if compression in (2, 3, 4):
        target, limit = "fax", 4096
        coding = {2: 0, 4: 3}.get(compression, 2 if t4 & 1 else 1)
        variant = {0: 0, 1: 1, 3: 2}.get(photometric, 0)
        family = coding | (4 if t4 & 4 else 0) | (8 if t4 & 2 else 0) | (variant << 4)
        family |= 0x40 if 258 in t else 0
    elif compression in (1, 32773, 5):
        target = "lzw" if compression == 5 else "raw"
        limit = 512
        cls = {0: 1, 1: 1, 3: 1, 2: 2, 5: 5}.get(photometric)
        layout = LAYOUTS.get((cls, bits))
        if layout is None:
            return None
        if cls == 1:
            variant = {0: 0, 1: 1, 3: 2}[photometric]
        elif cls == 5:
            variant = 1 if one(332, 1) == 1 and 332 in t else 0
        else:
            variant = 0
        if target == "lzw":
            family = (1 if one(317, 1) == 2 else 0) | (layout << 1) | (variant << 5)
        else:
            family = (1 if compression == 32773 else 0) | (layout << 1) | (variant << 5)
    else:
        return None
    offset = t[273][0]
    count = t[279][0] if 279 in t else len(data) - offset
    strip = data[offset:offset + min(count, MAX_STRIP)]
    rows = min(rows_per_strip, length) if length else 0
    flags = 0x02  # convert to a bitmap
    flags |= 0x01 if t["big"] else 0
    flags |= 0x04 if length == 0 else 0
    flags |= 0x40 if one(266, 1) == 2 else 0
    flags |= 0x80 if 278 not in t else 0
    w = min(width, limit) - 1
    params = bytes([flags, w & 0xFF, w >> 8, max(1, min(rows, 256)) - 1,
                    min(rows, 255), family, 0, 0])
    return target, params + strip


INFLATE_MAX_OUTPUT = (1 << 20) - 1  # fuzz/inflate_fuzzer.cpp
INFLATE_MAX_STRIP = 65536


def inflate_input(data, t, width, length, bits, rows_per_strip):
    """The inflate target's input for a Deflate file: three bytes of output
    length (the first strip's rows) and the first strip."""
    planes = t.get(284, [1])[0]
    row = (width * (bits[0] if planes == 2 else sum(bits)) + 7) // 8
    rows = min(rows_per_strip, length) if length else 1
    offset = t[273][0]
    count = t[279][0] if 279 in t else len(data) - offset
    strip = data[offset:offset + min(count, INFLATE_MAX_STRIP)]
    return struct.pack("<I", min(row * rows, INFLATE_MAX_OUTPUT))[:3] + strip


def tiff_files(root):
    for folder, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            if name.lower().endswith((".tsv", ".md", ".txt")):
                continue
            yield os.path.join(folder, name)


def write_strip_seeds(files, out_dir, root=None):
    written = 0
    for path in files:
        prefix = os.path.dirname(os.path.relpath(path, root)).replace(os.sep, "_") + "_" if root else ""
        with open(path, "rb") as f:
            data = f.read()
        made = strip_input(data)
        if not made:
            continue
        target, blob = made
        os.makedirs(os.path.join(out_dir, target), exist_ok=True)
        name = prefix + os.path.splitext(os.path.basename(path))[0] + ".bin"
        with open(os.path.join(out_dir, target, name), "wb") as f:
            f.write(blob)
        written += 1
    return written


# --- Generated images of our own -------------------------------------------

def write_tiff(directories, link_last_to=None):
    """A little-endian TIFF of several directories, each a (entries, strip)
    pair: entries are (tag, type, values) with RATIONAL values as numerator,
    denominator pairs; StripOffsets and StripByteCounts are added for the
    strip. Directory k links to k + 1; the last one to directory
    link_last_to (an index) when given, else to none."""
    out = bytearray(b"II*\0\0\0\0\0")
    dir_at = []
    for entries, strip in directories:
        strip_at = len(out)
        out += strip + (b"\0" if len(strip) & 1 else b"")
        full = sorted(entries + [(273, 4, [strip_at]), (279, 4, [len(strip)])])
        blobs = []
        for tag, typ, values in full:
            raw = b"".join(struct.pack("<H" if typ == 3 else "<I", v) for v in values)
            count = len(values) // 2 if typ == 5 else len(values)
            if len(raw) > 4 or typ == 5:
                blobs.append((tag, typ, count, len(out), raw))
                out += raw + (b"\0" if len(raw) & 1 else b"")
            else:
                blobs.append((tag, typ, count, None, raw))
        dir_at.append(len(out))
        out += struct.pack("<H", len(blobs))
        for tag, typ, count, at, raw in blobs:
            field = struct.pack("<I", at) if at is not None else raw.ljust(4, b"\0")
            out += struct.pack("<HHI", tag, typ, count) + field
        out += b"\0\0\0\0"  # link, set below
    out[4:8] = struct.pack("<I", dir_at[0])
    for k, at in enumerate(dir_at):
        count = struct.unpack("<H", out[at:at + 2])[0]
        link_pos = at + 2 + 12 * count
        nxt = dir_at[k + 1] if k + 1 < len(dir_at) else (
            dir_at[link_last_to] if link_last_to is not None else 0)
        out[link_pos:link_pos + 4] = struct.pack("<I", nxt)
    return bytes(out)


def image_entries(width, height, bits, photometric, compression=1, extra=()):
    return [(256, 3, [width]), (257, 3, [height]), (258, 3, list(bits)), (259, 3, [compression]),
            (262, 3, [photometric]), (277, 3, [len(bits)]), (278, 3, [height]),
            (282, 5, [72, 1]), (283, 5, [72, 1]), (296, 3, [2])] + list(extra)


def uncompressed_tiff(width, height, bits, photometric, pixels, colormap=None, extra=None):
    """A little-endian one-strip uncompressed TIFF."""
    more = []
    if colormap:
        more.append((320, 3, colormap))
    if extra:
        more.append((338, 3, extra))
    return write_tiff([(image_entries(width, height, bits, photometric, extra=more), pixels)])


def structure_seeds():
    """name -> TIFF bytes: directory chains, skipped and refused directories,
    and tags the plain images do not carry."""
    grey = bytes(range(0, 240, 10)) * 2
    full = (image_entries(6, 4, (8,), 1), grey)
    reduced_unsupported = ([(254, 4, [1])] + image_entries(3, 2, (8,), 1, compression=7), b"\1" * 6)
    mask = ([(254, 4, [4])] + image_entries(6, 4, (1,), 4), b"\xf0" * 4)
    seeds = {
        "reduced-resolution-skipped": write_tiff([reduced_unsupported, full]),
        "reduced-resolution-used": write_tiff([([(254, 4, [1])] + full[0], grey), full]),
        "mask-skipped": write_tiff([mask, full]),
        "mask-last": write_tiff([full, mask][1:]),
        "loop-to-itself": write_tiff([reduced_unsupported], link_last_to=0),
        "loop-of-three": write_tiff([reduced_unsupported] * 3, link_last_to=1),
        "chain-of-20-then-image": write_tiff([reduced_unsupported] * 20 + [full]),
        "subfiletype-reduced": write_tiff([([(255, 3, [2])] + image_entries(3, 2, (8,), 1, compression=7),
                                            b"\1" * 6), full]),
    }
    curve = [(290, 3, [2]), (291, 3, [i * 13 for i in range(16)])]
    grey4 = bytes((2 * i) & 0xFF for i in range(24))
    seeds["grey4-gray-response-curve"] = write_tiff([(image_entries(8, 6, (4,), 1, extra=curve), grey4)])
    seeds["grey4-gray-response-curve-white"] = write_tiff([(image_entries(8, 6, (4,), 0, extra=curve), grey4)])
    rows = [(559, 4, [1, 3])]
    seeds["strip-row-counts"] = write_tiff([(image_entries(6, 4, (8,), 1, extra=rows), grey)])
    seeds["rgb565"] = write_tiff([(image_entries(4, 3, (5, 6, 5), 2), bytes(range(24)))])
    seeds["cmyk-inkset-2"] = write_tiff([(image_entries(3, 2, (8, 8, 8, 8), 5, extra=[(332, 3, [2])]),
                                          bytes(range(24)))])
    seeds["ycbcr-fallback"] = write_tiff([(image_entries(3, 2, (8, 8, 8), 6), bytes(range(18)))])
    seeds["resolution-centimetre"] = write_tiff([(image_entries(6, 4, (8,), 1)[:-1] + [(296, 3, [3])], grey)])
    # LZW that fills its string table and goes on past it with known codes
    # before the next Clear, as some PDF and imaging libraries write.
    codes = [256] + [(i * 7) & 0xFF for i in range(3839)] + [258 + (i * 13) % 3000 for i in range(2000)]
    codes += [4095, 4094, 256] + list(range(10)) + [257]
    seeds["grey8-lzw-past-full-table"] = write_tiff([(image_entries(128, 64, (8,), 1, compression=5),
                                                      lzw_codes(codes))])
    return seeds


def lzw_codes(codes):
    """TIFF LZW codes packed most significant bit first, the width growing one
    code early and never past 12 bits."""
    out, acc, n = bytearray(), 0, 0
    width, count = 9, 258
    for code in codes:
        acc, n = (acc << width) | code, n + width
        while n >= 8:
            out.append((acc >> (n - 8)) & 0xFF)
            n -= 8
        acc &= (1 << n) - 1
        if code == 256:
            width, count = 9, 258
        else:
            count += 1
            if count == 1 << width and width < 12:
                width += 1
    if n:
        out.append((acc << (8 - n)) & 0xFF)
    return bytes(out)


def pack_bits(values, bits, width):
    """Rows of samples packed most significant bit first, rows byte-aligned."""
    out = bytearray()
    for row in values:
        acc, n = 0, 0
        for v in row:
            acc = (acc << bits) | v
            n += bits
            while n >= 8:
                out.append((acc >> (n - 8)) & 0xFF)
                n -= 8
        if n:
            out.append((acc << (8 - n)) & 0xFF)
    return bytes(out)


def base_images():
    """name -> uncompressed TIFF bytes: small pictures with edges and runs."""
    images = {}
    w, h = 72, 24
    bilevel = [[1 if (x // 5 + y // 3) % 3 == 0 or x == y else 0 for x in range(w)] for y in range(h)]
    images["bilevel"] = uncompressed_tiff(w, h, (1,), 0, pack_bits(bilevel, 1, w))
    grey = [[(x * 7 + y * 13) & 0xFF for x in range(20)] for y in range(10)]
    images["grey8"] = uncompressed_tiff(20, 10, (8,), 1, pack_bits(grey, 8, 20))
    grey4 = [[(x + y) & 15 for x in range(9)] for y in range(6)]
    images["grey4"] = uncompressed_tiff(9, 6, (4,), 1, pack_bits(grey4, 4, 9))
    grey16 = bytearray()
    for y in range(6):
        for x in range(7):
            grey16 += struct.pack("<H", (x * 9000 + y * 1111) & 0xFFFF)
    images["grey16"] = uncompressed_tiff(7, 6, (16,), 1, bytes(grey16))
    pal = [[(x * 3 + y) % 16 for x in range(11)] for y in range(5)]
    cmap = [(i * 4369) & 0xFFFF for i in range(16)] + [(i * 1234) & 0xFFFF for i in range(16)] + \
           [(65535 - i * 4369) & 0xFFFF for i in range(16)]
    images["palette4"] = uncompressed_tiff(11, 5, (4,), 3, pack_bits(pal, 4, 11), colormap=cmap)
    rgb = bytes((x * 11 + c * 80 + y * 5) & 0xFF for y in range(8) for x in range(12) for c in range(3))
    images["rgb8"] = uncompressed_tiff(12, 8, (8, 8, 8), 2, rgb)
    rgba = bytes((x * 11 + c * 60 + y * 5) & 0xFF for y in range(5) for x in range(6) for c in range(4))
    images["rgba8"] = uncompressed_tiff(6, 5, (8, 8, 8, 8), 2, rgba, extra=[2])
    cmyk = bytes((x * 17 + c * 50 + y * 3) & 0xFF for y in range(5) for x in range(7) for c in range(4))
    images["cmyk8"] = uncompressed_tiff(7, 5, (8, 8, 8, 8), 5, cmyk)
    return images


# (suffix, tiffcp options, which base images)
RECIPES = [
    ("none", ["-c", "none"], None),
    ("none-be", ["-c", "none", "-B"], None),
    ("packbits", ["-c", "packbits", "-r", "3"], None),
    ("lzw", ["-c", "lzw", "-r", "4"], None),
    ("lzw-pred", ["-c", "lzw:2"], ["grey8", "rgb8", "rgba8", "cmyk8", "grey16"]),
    ("lzw-be", ["-c", "lzw", "-B"], ["rgb8", "grey4"]),
    ("g3", ["-c", "g3:1d:fill", "-r", "8"], ["bilevel"]),
    ("g3-2d", ["-c", "g3:2d", "-r", "10"], ["bilevel"]),
    ("g3-2d-fill-lsb", ["-c", "g3:2d:fill", "-f", "lsb2msb"], ["bilevel"]),
    ("g4", ["-c", "g4"], ["bilevel"]),
    ("g4-be", ["-c", "g4", "-B", "-r", "7"], ["bilevel"]),
    # Tiles and separate planes, which the extended build reads.
    ("lzw-tiled", ["-c", "lzw:2", "-t", "-w", "16", "-l", "16"], ["rgb8", "grey8"]),
    ("g4-tiled", ["-c", "g4", "-t", "-w", "32", "-l", "16"], ["bilevel"]),
    ("packbits-planar", ["-c", "packbits", "-p", "separate", "-r", "3"], ["rgb8", "rgba8"]),
    ("none-planar-tiled-be", ["-c", "none", "-B", "-p", "separate", "-t", "-w", "16", "-l", "16"], ["rgb8"]),
    # JPEG, which the extended build reads: YCbCr 2 x 2 (from RGB), grey and
    # CMYK strips with JPEGTables; RGB kept as RGB in big-endian tiles.
    ("jpeg", ["-c", "jpeg", "-r", "16"], ["rgb8", "grey8", "cmyk8"]),
    ("jpeg-rgb-tiled-be", ["-c", "jpeg:r", "-B", "-t", "-w", "16", "-l", "16"], ["rgb8"]),
    # BigTIFF, which the extended build reads: LONG8 strip arrays.
    ("bigtiff-lzw", ["-8", "-c", "lzw", "-r", "2"], ["grey8"]),
    ("bigtiff-g4-be", ["-8", "-c", "g4", "-B", "-r", "7"], ["bilevel"]),
    # Deflate, which the extended build reads.
    ("zip", ["-c", "zip", "-r", "4"], None),
    ("zip-pred", ["-c", "zip:2"], ["grey8", "rgb8", "rgba8", "cmyk8", "grey16"]),
    ("zip-be", ["-c", "zip", "-B"], ["rgb8", "bilevel"]),
]


def make(seed_dir):
    images = base_images()
    filter_dir = os.path.join(seed_dir, "filter")
    os.makedirs(filter_dir, exist_ok=True)
    for name, data in structure_seeds().items():
        with open(os.path.join(filter_dir, name + ".tif"), "wb") as f:
            f.write(data)
    made = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in images.items():
            src = os.path.join(tmp, name + ".tif")
            with open(src, "wb") as f:
                f.write(data)
            for suffix, options, only in RECIPES:
                if only and name not in only:
                    continue
                out = os.path.join(filter_dir, "%s-%s.tif" % (name, suffix))
                subprocess.run(["tiffcp"] + options + [src, out], check=True)
                made.append(out)
    # Modified Huffman (Compression 2), which tiffcp does not write: Pillow
    # does, through libtiff.
    from PIL import Image
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "bilevel.tif")
        with open(src, "wb") as f:
            f.write(images["bilevel"])
        Image.open(src).save(os.path.join(filter_dir, "bilevel-mh.tif"), compression="tiff_ccitt")
    # Group 3 fill bits without T4Options bit 2, which encoders leave out.
    for name, options in (("bilevel-g3", 0), ("bilevel-g3-2d-fill-lsb", 1)):
        with open(os.path.join(filter_dir, name + ".tif"), "rb") as f:
            data = bytearray(f.read())
        set_short(data, 292, options)
        out = os.path.join(filter_dir, name.replace("-fill", "") + "-fill-unflagged.tif")
        with open(out, "wb") as f:
            f.write(data)
    # Fax images of unstated length (ImageLength 0): the rows are counted.
    for path in list(made):
        if path.endswith(("-g3.tif", "-g4.tif")):
            with open(path, "rb") as f:
                data = bytearray(f.read())
            set_short(data, 257, 0)
            with open(path.replace(".tif", "-unstated-length.tif"), "wb") as f:
                f.write(data)
    # Pictures stored turned (read by the extended build): an Orientation
    # entry added by tiffset, which opens no file of unstated length, so that
    # one is zeroed after it.
    for name, orientation, unstated in (("bilevel-g4", 6, False), ("bilevel-g4", 8, True),
                                        ("rgb8-lzw", 3, False), ("palette4-packbits", 5, False)):
        with open(os.path.join(filter_dir, name + ".tif"), "rb") as f:
            data = f.read()
        out = os.path.join(filter_dir, "%s%s-turned-%d.tif" % (name, "-unstated-length" if unstated else "",
                                                             orientation))
        with open(out, "wb") as f:
            f.write(data)
        subprocess.run(["tiffset", "-s", "274", str(orientation), out], check=True)
        if unstated:
            with open(out, "rb") as f:
                data = bytearray(f.read())
            set_short(data, 257, 0)
            with open(out, "wb") as f:
                f.write(data)
    # A Deflate strip with Predictor 2 long enough for the inflater's pairs
    # of literals: differences mostly 0 and small steps, coded as literals
    # only (zlib's Huffman-only strategy), one 10 KB strip.
    import zlib
    rng = random.Random(26)
    w, h = 160, 64
    differences = bytes(rng.choice((0, 0, 0, 0, 0, 0, 1, 1, 255, 255, 2, 254)) if rng.random() < 0.98
                        else rng.randrange(256) for _ in range(w * h))
    z = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_HUFFMAN_ONLY)
    with open(os.path.join(filter_dir, "grey8-zip-pred-pairs.tif"), "wb") as f:
        f.write(write_tiff([(image_entries(w, h, (8,), 1, compression=8, extra=[(317, 3, [2])]),
                             z.compress(differences) + z.flush())]))
    files = sorted(os.path.join(filter_dir, n) for n in os.listdir(filter_dir))
    return write_strip_seeds(files, seed_dir) + write_inflate_seeds(images, os.path.join(seed_dir, "inflate"))


def write_inflate_seeds(images, out_dir):
    """Inputs of the inflate target: the base images' pixels as zlib streams
    of every block type (levels, strategies, a small window), and strips
    that tiffcp writes with Deflate, with and without Predictor 2."""
    import zlib
    os.makedirs(out_dir, exist_ok=True)
    pixels = {}
    for name, data in images.items():
        t = first_directory(data)
        pixels[name] = data[t[273][0]:t[273][0] + t[279][0]]
    streams = {}
    for name, level, strategy, wbits in (("rgb8", 0, zlib.Z_DEFAULT_STRATEGY, 15),
                                         ("rgb8", 1, zlib.Z_DEFAULT_STRATEGY, 15),
                                         ("rgb8", 9, zlib.Z_FIXED, 15),
                                         ("grey8", 9, zlib.Z_DEFAULT_STRATEGY, 9),
                                         ("cmyk8", 6, zlib.Z_HUFFMAN_ONLY, 15),
                                         ("bilevel", 6, zlib.Z_RLE, 15)):
        z = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy)
        streams["%s-level%d-strategy%d-window%d" % (name, level, strategy, wbits)] = \
            (len(pixels[name]), z.compress(pixels[name]) + z.flush())
    # Longer data, for dynamic blocks with long codes and far matches.
    shade = bytes((x * 3 + (x * y) % 7 + y // 3) & 0xFF for y in range(64) for x in range(96))
    for level in (1, 9):
        z = zlib.compressobj(level)
        streams["shade-level%d" % level] = (len(shade), z.compress(shade) + z.flush())
    # Predictor-like residuals, mostly 0 and small steps: short literal
    # codes, for which the inflater's tables hold pairs of literals (a block
    # needs 2 KB of input and 4 KB of output left for them).
    rng = random.Random(25)
    residuals = bytes(rng.choice((0, 0, 0, 0, 0, 0, 1, 1, 255, 255, 2, 254)) if rng.random() < 0.98
                      else rng.randrange(256) for _ in range(24000))
    for level, strategy in ((1, zlib.Z_DEFAULT_STRATEGY), (9, zlib.Z_DEFAULT_STRATEGY), (6, zlib.Z_HUFFMAN_ONLY)):
        z = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
        streams["residuals-level%d-strategy%d" % (level, strategy)] = \
            (len(residuals), z.compress(residuals) + z.flush())
    written = 0
    for name, (n, stream) in streams.items():
        with open(os.path.join(out_dir, name + ".bin"), "wb") as f:
            f.write(struct.pack("<I", n)[:3] + stream)
        written += 1
    with tempfile.TemporaryDirectory() as tmp:
        for name, options in (("rgb8", "zip"), ("rgb8", "zip:2"), ("grey8", "zip:p9"), ("bilevel", "zip")):
            src, out = os.path.join(tmp, name + ".tif"), os.path.join(tmp, "out.tif")
            with open(src, "wb") as f:
                f.write(images[name])
            subprocess.run(["tiffcp", "-c", options, src, out], check=True)
            with open(out, "rb") as f:
                target, blob = strip_input(f.read())
            with open(os.path.join(out_dir, "%s-tiffcp-%s.bin" % (name, options.replace(":", "-"))), "wb") as f:
                f.write(blob)
            written += 1
    return written


def set_short(data, tag, value):
    """Sets the inline value of an existing SHORT or LONG entry of the first directory."""
    big = data[:2] == b"MM"
    e = ">" if big else "<"
    offset = struct.unpack(e + "I", data[4:8])[0]
    count = struct.unpack(e + "H", data[offset:offset + 2])[0]
    for i in range(count):
        at = offset + 2 + 12 * i
        t, typ = struct.unpack(e + "HH", data[at:at + 4])
        if t == tag:
            if typ == 3:
                data[at + 8:at + 10] = struct.pack(e + "H", value)
            else:
                data[at + 8:at + 12] = struct.pack(e + "I", value)
            return
    raise KeyError(tag)


def main(argv):
    if len(argv) == 4 and argv[1] == "strips":
        n = write_strip_seeds(tiff_files(argv[2]), argv[3], argv[2])
        print("wrote %d strip inputs to %s" % (n, argv[3]))
        return 0
    if len(argv) == 3 and argv[1] == "make":
        n = make(argv[2])
        print("wrote seeds to %s (%d strip inputs)" % (argv[2], n))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
