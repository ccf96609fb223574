#!/usr/bin/env python3
"""Times `tif2bmp info` on three crafted files that once stalled its reader.

usage: bench/info_budgets.py [BUILD_DIR] [--timeout SECONDS] [--keep DIR]

Builds, in a temporary folder (or DIR with --keep):
  bps-lists.tif    one directory of 65,535 BitsPerSample entries, each a
                   list of SHORTs over the whole file (786 KB); the first
                   one adds up past 32 bits
  bps-budget.tif   the same with lists over half the file, whose sums fit:
                   the fifth passes the module's budget of values (786 KB)
  overlapping.tif  65,536 directories, each starting 6 bytes after the last,
                   each of 54,612 entries over the same bytes (1 MiB)
  four-dirs.tif    four directories of 65,535 entries: three reduced-
                   resolution images the module passes over (JPEG, so refused
                   at once) with BitsPerSample lists behind, then one of
                   BitsPerSample lists over the whole file (3.1 MB)
and, for the cost that was the module's own:
  passed-over.tif  10,000 reduced-resolution images without strips, each of
                   two BitsPerSample lists over most of the file (1 MB): each
                   directory alone is within the budget of values read in
                   place, but the budget is the whole call's, so the module
                   (and tif2bmp's reader with it) refuses at the second
and prints, per file, the seconds `tif2bmp info` took (the whole program:
loading the module, its GetImageInfo and tif2bmp's own reading of the file)
and what its first line says. A run past the timeout is killed and shown as
such.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

ENTRY = 12
MAX_ENTRIES = 0xFFFF
NEW_SUBFILE_TYPE, BITS_PER_SAMPLE, COMPRESSION = 254, 258, 259
SHORT, LONG = 3, 4
JPEG = 7


def entry(tag, typ, count, value):
    return struct.pack('<HHII', tag, typ, count, value)


def bps_directory(at, length, leading=b'', link=0, values=None):
    """A directory at `at` of `leading` entries, then BitsPerSample lists
    of `values` SHORTs from offset 8 (by default to the file's end)."""
    lead = len(leading) // ENTRY
    count = MAX_ENTRIES
    if values is None:
        values = (length - 8) // 2
    body = leading + entry(BITS_PER_SAMPLE, SHORT, values, 8) * (count - lead)
    return struct.pack('<H', count) + body + struct.pack('<I', link)


def directory_bytes():
    return 2 + ENTRY * MAX_ENTRIES + 4


def bps_lists():
    length = 8 + directory_bytes()
    return b'II' + struct.pack('<HI', 42, 8) + bps_directory(8, length)


def bps_budget():
    length = 8 + directory_bytes()
    # 0x30000: a count whose low half is 0, so that the lists, which read
    # the directory itself, add up to little.
    return b'II' + struct.pack('<HI', 42, 8) + bps_directory(8, length, values=0x30000)


def four_dirs():
    size = directory_bytes()
    length = 8 + 4 * size
    skipped = entry(NEW_SUBFILE_TYPE, LONG, 1, 1) + entry(COMPRESSION, SHORT, 1, JPEG)
    out = b'II' + struct.pack('<HI', 42, 8)
    for k in range(4):
        at = 8 + k * size
        link = at + size if k < 3 else 0
        out += bps_directory(at, length, skipped if k < 3 else b'', link)
    return out


def overlapping():
    # A 6-byte period: an entry count, then a 4-byte next-directory offset.
    # Directory k lies at 8 + 6k with `count` entries; its link lies
    # 2 + 12 * count bytes on, in the period of directory k + 2 * count.
    directories = 1 << 16
    length = 1 << 20
    count = (length - (8 + 6 * (directories - 1)) - 6) // ENTRY
    periods = (length - 8) // 6
    out = bytearray(b'II' + struct.pack('<HI', 42, 8))
    for m in range(periods):
        k = m - 2 * count
        link = 8 + 6 * (k + 1) if 0 <= k < directories - 1 else 0
        out += struct.pack('<HI', count, link)
    out += bytes(length - len(out))
    return bytes(out)


def passed_over():
    directories, length = 10000, 1000000
    size = 2 + 3 * ENTRY + 4
    data = length - 8 - directories * size
    out = bytearray(b'II' + struct.pack('<HI', 42, 8 + data))
    out += bytes([1]) * data  # small values: every list fits 32 bits
    for k in range(directories):
        link = len(out) + size if k + 1 < directories else 0
        out += struct.pack('<H', 3) + entry(NEW_SUBFILE_TYPE, LONG, 1, 1)
        out += entry(BITS_PER_SAMPLE, SHORT, data // 2, 8) * 2 + struct.pack('<I', link)
    return bytes(out)


def run(tif2bmp, path, timeout):
    start = time.monotonic()
    try:
        done = subprocess.run([tif2bmp, 'info', path], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return time.monotonic() - start, 'killed after %d s' % timeout
    first = done.stdout.decode('utf-8', 'replace').split('\n', 1)[0]
    return time.monotonic() - start, first.split(': ', 1)[-1]


def main(argv):
    build, timeout, keep = 'build', 300, None
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == '--timeout':
            timeout = int(args.pop(0))
        elif a == '--keep':
            keep = args.pop(0)
        else:
            build = a
    tif2bmp = os.path.join(build, 'tif2bmp')
    folder = keep or tempfile.mkdtemp(prefix='info-budgets-')
    os.makedirs(folder, exist_ok=True)
    files = [('bps-lists.tif', bps_lists), ('bps-budget.tif', bps_budget),
             ('overlapping.tif', overlapping),
             ('four-dirs.tif', four_dirs), ('passed-over.tif', passed_over)]
    print('%-16s %10s %10s  %s' % ('file', 'bytes', 'seconds', 'first line of info'))
    for name, make in files:
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            with open(path, 'wb') as f:
                f.write(make())
        seconds, line = run(tif2bmp, path, timeout)
        print('%-16s %10d %10.3f  %s' % (name, os.path.getsize(path), seconds, line[:100]),
              flush=True)
    if not keep:
        for name, _ in files:
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == '__main__':
    main(sys.argv[1:])
