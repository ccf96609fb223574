#!/usr/bin/env python3
"""Prints what a module gives for every file a manifest lists: one line per
file with GetImageInfo's code, size and resolution, and ConvertBufToBmp's
code, size, resolution and a hash of the bitmap's pixels (rows top first,
padding left out). Two modules' outputs compare byte for byte where they
decode alike, e.g. a change's design build against the commit before it:

    tools/corpus_outcomes.py OLD/balu_tif.flt > old.txt
    tools/corpus_outcomes.py build/balu_tif.flt > new.txt
    cmp old.txt new.txt

usage: corpus_outcomes.py MODULE [MANIFEST]  (default: the shared corpus's)
"""
import ctypes
import hashlib
import os
import subprocess
import sys


class BitmapResult(ctypes.Structure):
    _pack_ = 4
    _fields_ = [("handle", ctypes.c_void_p), ("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("dpi", ctypes.c_uint32)]


class Bitmap(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("widthBytes", ctypes.c_int32), ("planes", ctypes.c_uint16), ("bitsPixel", ctypes.c_uint16),
                ("bits", ctypes.c_void_p)]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    module = ctypes.CDLL(os.path.abspath(sys.argv[1]))
    platform = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])), "libbalu_platform.so"))
    info = module.GetImageInfo
    info.restype = ctypes.c_uint16
    info.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p]
    convert = module.ConvertBufToBmp
    convert.restype = ctypes.c_uint16
    convert.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    platform.GetObject.restype = ctypes.c_int32
    platform.GetObject.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p]
    platform.DeleteObject.argtypes = [ctypes.c_void_p]

    here = os.path.dirname(os.path.abspath(__file__))
    if len(sys.argv) == 3:
        manifest = sys.argv[2]
    else:
        corpus = subprocess.run(["sh", os.path.join(here, "corpus_dir.sh")], capture_output=True,
                                text=True, check=True).stdout.strip()
        manifest = os.path.join(corpus, "MANIFEST.tsv")
    folder = os.path.dirname(manifest)
    with open(manifest, encoding="utf-8") as rows:
        paths = [line.split("\t")[0] for line in rows.read().splitlines()[1:] if line]
    for path in paths:
        with open(os.path.join(folder, path), "rb") as f:
            data = f.read()
        # Writable copies: a counted length is written back into the buffer.
        buffer = ctypes.create_string_buffer(data, len(data))
        size = (ctypes.c_uint32 * 2)()
        dpi = ctypes.c_uint32()
        code = info(buffer, len(data), size, ctypes.byref(dpi))
        line = f"{path}\tinfo {code} {size[0]}x{size[1]} {dpi.value}"
        buffer = ctypes.create_string_buffer(data, len(data))
        result = BitmapResult()
        code = convert(ctypes.byref(result), buffer, len(data))
        digest = "-"
        if code == 0:
            bitmap = Bitmap()
            platform.GetObject(result.handle, ctypes.sizeof(bitmap), ctypes.byref(bitmap))
            rows = ctypes.string_at(bitmap.bits, bitmap.widthBytes * bitmap.height)
            pixels = hashlib.sha256()
            for y in range(bitmap.height):
                pixels.update(rows[y * bitmap.widthBytes:y * bitmap.widthBytes + 3 * bitmap.width])
            digest = pixels.hexdigest()[:16]
            platform.DeleteObject(result.handle)
        print(f"{line}\tconvert {code} {result.width}x{result.height} {result.dpi} {digest}")


if __name__ == "__main__":
    main()
