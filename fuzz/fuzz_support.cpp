/*
 * Turns fuzzer bytes into small TIFF files and decodes them without the fault guard, so a
 * processor fault stops the run where it happens. BuildStripImage reads a block of parameters,
 * lets the codec's callback add its own tags to a CMiniTiff, and cuts the remaining bytes into
 * strips. The finished file goes to DecodeUnguarded, which checks the result code and bitmap, or
 * to DecodeRows, which keeps the rows for comparison with another decoder. A CBalance must be
 * constructed before the decoding it is to check.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitmap/bitmap.h"
#include "filter/errors.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/harness/strip_driver.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

// The abort is what libFuzzer sees as a crash, so the input that broke the check is kept.
void FuzzFail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

namespace fuzz {

// The counts at construction are the baseline, so blocks that were already live are not reported
// as leaks.
CBalance::CBalance() : blocks(PlatformLiveHeapBlocks()), bitmaps(PlatformLiveBitmaps()) {}

void CBalance::Check() const {
  FUZZ_CHECK(PlatformLiveHeapBlocks() == blocks, "heap blocks left behind");
  FUZZ_CHECK(PlatformLiveBitmaps() == bitmaps, "bitmaps left behind");
}

// Values stay plain numbers here; Build applies the byte order and sorts by tag, so tags may be
// added in any order.
void CMiniTiff::Add(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
  entries.push_back(Entry{tag, type, std::move(values)});
}

namespace {

// 0x0102 is stored as 01 02 when big and as 02 01 otherwise; bits above the low 16 are dropped.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v, bool big) {
  out[at + (big ? 0 : 1)] = uint8_t(v >> 8);
  out[at + (big ? 1 : 0)] = uint8_t(v);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) out[at + (big ? i : 3 - i)] = uint8_t(v >> (24 - 8 * i));
}

// Bytes of an entry's values; RATIONAL values are numerator, denominator pairs.
size_t ValueBytes(uint16_t type, size_t values) { return values * (type == kShort ? 2 : 4); }
// The pair {300, 1} occupies 8 bytes but counts as one RATIONAL.
uint32_t EntryCount(uint16_t type, size_t values) { return uint32_t(type == kRational ? values / 2 : values); }

}  // namespace

// Works in two passes: positions are fixed first from the sizes alone, then everything is written
// into a zeroed buffer of the final size.
std::vector<uint8_t> CMiniTiff::Build(const std::vector<std::vector<uint8_t>>& strips, bool withCounts,
                                      uint32_t declaredExtra, bool reversed) const {
  const size_t n = strips.size();
  std::vector<Entry> all = entries;
  // Placeholders with the right number of values: the layout depends on their size, while the real
  // offsets are known only after it.
  all.push_back(Entry{kTagStripOffsets, kLong, std::vector<uint32_t>(n)});
  if (withCounts) all.push_back(Entry{kTagStripByteCounts, kLong, std::vector<uint32_t>(n)});
  // TIFF wants directory entries in ascending tag order; the stable sort keeps repeated tags in
  // the order they were added.
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

  // Layout: header, directory, out-of-line values, strips.
  size_t pos = 8 + 2 + 12 * all.size() + 4;
  // 0 means the values sit inside the entry; it cannot be a real position, since the header is
  // there.
  std::vector<size_t> valueAt(all.size(), 0);
  for (size_t i = 0; i < all.size(); ++i) {
    size_t bytes = ValueBytes(all[i].type, all[i].values.size());
    // Two SHORTs fit the 4-byte field, three take 6 bytes and go outside.
    if (bytes > 4 || all[i].type == kRational) {
      valueAt[i] = pos;
      pos += (bytes + 1) & ~size_t(1);
    }
  }
  std::vector<uint32_t> offsets(n), counts(n);
  for (size_t k = 0; k < n; ++k) {
    // Reversed places the last strip first in the file, while offsets and counts stay indexed by
    // strip number.
    size_t s = reversed ? n - 1 - k : k;
    offsets[s] = uint32_t(pos);
    counts[s] = uint32_t(strips[s].size());
    pos += strips[s].size();
  }
  // No bytes are added for the extra, so this count claims data past the end of the file.
  if (n) counts[reversed ? 0 : n - 1] += declaredExtra;  // the strip that ends the file
  for (Entry& e : all) {
    if (e.tag == kTagStripOffsets) e.values = offsets;
    if (e.tag == kTagStripByteCounts) e.values = counts;
  }

  std::vector<uint8_t> out(pos, 0);
  out[0] = out[1] = big ? 'M' : 'I';
  Put16(out, 2, 42, big);
  Put32(out, 4, 8, big);
  Put16(out, 8, uint32_t(all.size()), big);
  size_t at = 10;
  for (size_t i = 0; i < all.size(); ++i, at += 12) {
    const Entry& e = all[i];
    Put16(out, at, e.tag, big);
    Put16(out, at + 2, e.type, big);
    Put32(out, at + 4, EntryCount(e.type, e.values.size()), big);
    // Inline values start at the field's first byte in either byte order: a big-endian SHORT 1
    // reads 00 01 00 00.
    size_t where = valueAt[i] ? valueAt[i] : at + 8;
    if (valueAt[i]) Put32(out, at + 8, uint32_t(valueAt[i]), big);
    for (size_t v = 0; v < e.values.size(); ++v) {
      if (e.type == kShort)
        Put16(out, where + 2 * v, e.values[v], big);
      else
        Put32(out, where + 4 * v, e.values[v], big);
    }
  }
  Put32(out, at, 0, big);  // no further directory
  // An empty strip at the end of the file has an offset equal to out.size(), which must not be
  // indexed.
  for (size_t s = 0; s < n; ++s)
    if (!strips[s].empty()) std::memcpy(&out[offsets[s]], strips[s].data(), strips[s].size());
  return out;
}

// Decodes in the caller's buffer, and catches CError alone so that other failures surface.
int32_t DecodeUnguarded(std::vector<uint8_t>& file, bool convert, bool grow) {
  CTiffDecoder* d = nullptr;
  int32_t code = 0;
  BitmapResult result;
  std::memset(&result, 0, sizeof result);
  try {
    d = new CTiffDecoder;
    AttachBuffer(d, file.data(), file.size());
    SelectImage(d);
    // Must follow SelectImage, whose flags it tests, and precede DecodeImage; a conversion ignores
    // grow.
    if (!convert && grow && (d->flags & DF_COUNT_ROWS)) d->flags |= DF_GROW_ROWS;
    DecodeImage(d, convert ? &result : nullptr);
  } catch (const CError& error) {
    code = error.code;
  }
  // Destroyed before the checks, so they also show that the bitmap outlives its decoder.
  DestroyDecoder(d);
  FUZZ_CHECK(code == 0 || code == ERR_NOT_TIFF || code == ERR_CORRUPT || code == ERR_NO_MEMORY ||
                 code == ERR_FAX_CODE || code == ERR_UNSUPPORTED || code == ERR_INTERNAL,
             "unknown result code");
  if (code == 0 && convert) {
    DIBSECTION ds;
    FUZZ_CHECK(GetObject(result.handle, sizeof ds, &ds) == int32_t(sizeof ds), "no bitmap after success");
    FUZZ_CHECK(uint32_t(ds.dsBm.bmWidth) == result.width, "bitmap width differs from the record");
    FUZZ_CHECK(uint32_t(ds.dsBm.bmHeight) == result.height, "bitmap height differs from the record");
    FUZZ_CHECK(DeleteObject(result.handle) == TRUE, "bitmap could not be deleted");
  } else {
    FUZZ_CHECK(result.handle == nullptr, "a failed conversion handed out a bitmap");
  }
  return code;
}

// The file is taken by value because decoding may rewrite its ImageLength entry; a second decode
// of the caller's copy then starts from the same bytes.
DecodedRows DecodeRows(std::vector<uint8_t> file, bool grow, StripDecoder (*replace)(StripDecoder chosen)) {
  DecodedRows out;
  harness::StripDrive how;
  how.grow = grow;
  how.replace = replace;
  out.code = harness::DriveStrips(file, how, [&out](const CTiffDecoder& d, int32_t code) {
    // After a failure the rows stay as constructed, so two failed runs are compared by code.
    if (code != 0) return;
    out.rows = d.imageLength;
    // When rows are measured on one row of storage, imageLength may be 100 while the buffer holds
    // 1; just that one is copied.
    size_t rows = std::min<size_t>(d.imageLength, d.bytesPerRow ? d.rowBufferSize / d.bytesPerRow : 0);
    out.bytes.assign(d.rowBuffer, d.rowBuffer + rows * d.bytesPerRow);
    out.writeAt = size_t(d.writePos - d.rowBuffer);
  });
  return out;
}

namespace {

// Sample layouts the raw and LZW fuzzers choose from: bits of each sample
// and the photometric interpretation they are meant for.
struct SampleLayout {
  uint32_t photometric;  // 1 grey, 2 RGB, 5 CMYK
  std::vector<uint32_t> bits;
};

const SampleLayout& Layout(uint32_t index) {
  static const SampleLayout layouts[16] = {
      {1, {1}},       {1, {2}},          {1, {4}},          {1, {8}},          {1, {16}},
      {2, {8, 8, 8}}, {2, {8, 8, 8, 8}}, {2, {16, 16, 16}}, {5, {8, 8, 8, 8}}, {5, {16, 16, 16, 16}},
      {1, {8, 8}},    {2, {5, 6, 5}},    {2, {1, 1, 1}},    {5, {4, 4, 4, 4}}, {1, {32}},
      {1, {12}},
  };
  return layouts[index & 15];
}

// A fixed formula, so that an input always gives the same file: value 0 is 12345, and value 7 is
// 67778 cut to 2242.
std::vector<uint32_t> ColorMap(uint32_t entries) {
  std::vector<uint32_t> map(3 * size_t(entries));
  for (size_t i = 0; i < map.size(); ++i) map[i] = uint32_t((i * 7919u + 12345u) & 0xFFFF);
  return map;
}

}  // namespace

void AddSamples(CMiniTiff& tiff, uint32_t layoutIndex, uint32_t variant) {
  const SampleLayout& layout = Layout(layoutIndex);
  const uint32_t samples = uint32_t(layout.bits.size());
  tiff.Add(kTagBitsPerSample, kShort, layout.bits);
  tiff.Add(kTagSamplesPerPixel, kShort, {samples});
  variant &= 3;
  switch (layout.photometric) {
    case 1: {
      // WhiteIsZero, BlackIsZero, Palette with a full map, Palette with half of one.
      static const uint32_t photometric[4] = {0, 1, 3, 3};
      tiff.Add(kTagPhotometric, kShort, {photometric[variant]});
      if (variant >= 2) {
        uint32_t bits = layout.bits[0];
        // The limit also keeps the shift defined for 32-bit samples.
        uint32_t full = bits <= 8 ? 1u << bits : 256u;
        // The half map for 4 bits has 8 colours, so pixel values 8 to 15 fall outside it.
        tiff.Add(kTagColorMap, kShort, ColorMap(variant == 2 ? full : std::max(1u, full / 2)));
      }
      if (samples > 1) tiff.Add(kTagExtraSamples, kShort, std::vector<uint32_t>(samples - 1, 2));
      break;
    }
    case 2:
      // RGB, RGB, an unknown interpretation read as RGB, RGB.
      tiff.Add(kTagPhotometric, kShort, {variant == 2 ? 6u : 2u});
      if (samples > 3) tiff.Add(kTagExtraSamples, kShort, std::vector<uint32_t>(samples - 3, 2));
      break;
    default:
      // CMYK, CMYK with InkSet 1, InkSet 2 (read as RGB), CMYK.
      tiff.Add(kTagPhotometric, kShort, {5});
      if (variant == 1 || variant == 2) tiff.Add(kTagInkSet, kShort, {variant});
      break;
  }
}

// An input shorter than the parameters gives an empty file, which callers must test for. Byte 5 is
// not read here but left to the callback.
StripImage BuildStripImage(const uint8_t* data, size_t size, uint32_t maxWidth, DescribeFamily describe) {
  StripImage image;
  if (size < kParamBytes) return image;
  const uint8_t* p = data;
  const uint8_t flags = p[0];
  const bool big = flags & 0x01;
  const bool convert = flags & 0x02;
  const bool unstated = flags & 0x04;
  const bool grow = flags & 0x08;
  const bool withCounts = !(flags & 0x10);
  const bool rowCounts = flags & 0x20;
  const bool lsbFirst = flags & 0x40;
  const bool withRowsPerStrip = !(flags & 0x80);
  // Gives 1 to maxWidth: with 4096, bytes FF FF make 65535 % 4096 + 1 = 4096.
  const uint32_t width = 1 + (uint32_t(p[1]) | uint32_t(p[2]) << 8) % maxWidth;
  const uint32_t length = 1 + uint32_t(p[3]);
  const uint32_t rowsPerStrip = p[4];
  // Byte 6 holds two values: 0x0E gives 3 strips and 3 rows in the first.
  const uint32_t stripCount = 1 + (p[6] & 3);
  const uint32_t firstStripRows = p[6] >> 2;
  const uint32_t declaredExtra = p[7] & 0x0F;
  const bool reversed = p[7] & 0x10;

  CMiniTiff tiff(big);
  tiff.Add(kTagImageWidth, width > 0xFFFF ? kLong : kShort, {width});
  tiff.Add(kTagImageLength, kShort, {unstated ? 0u : length});
  if (withRowsPerStrip) tiff.Add(kTagRowsPerStrip, kShort, {rowsPerStrip});
  if (lsbFirst) tiff.Add(kTagFillOrder, kShort, {2});
  if (rowCounts) {
    std::vector<uint32_t> rows(stripCount, rowsPerStrip);
    // The first strip has its own row count, so strips of unequal height are covered.
    rows[0] = firstStripRows;
    tiff.Add(kTagStripRowCounts, kLong, rows);
  }
  tiff.Add(kTagXResolution, kRational, {300, 1});
  describe(tiff, p);

  const uint8_t* body = data + kParamBytes;
  const size_t bodySize = size - kParamBytes;
  std::vector<std::vector<uint8_t>> strips(stripCount);
  for (size_t k = 0; k < stripCount; ++k) {
    // The cuts meet without gaps: 10 bytes in 3 strips split at 3 and 6. A body shorter than the
    // strip count leaves some strips empty.
    size_t from = bodySize * k / stripCount, to = bodySize * (k + 1) / stripCount;
    strips[k].assign(body + from, body + to);
  }
  image.file = tiff.Build(strips, withCounts, declaredExtra, reversed);
  image.convert = convert;
  image.grow = grow;
  if (const char* path = std::getenv("BALU_FUZZ_WRITE_TIFF")) {
    // Turns a strip fuzzer's input into the TIFF it stands for, to keep a
    // finding as a regression file that the filter target replays.
    if (FILE* out = std::fopen(path, "wb")) {
      std::fwrite(image.file.data(), 1, image.file.size(), out);
      std::fclose(out);
    }
  }
  return image;
}

void RunStripImage(const uint8_t* data, size_t size, uint32_t maxWidth, DescribeFamily describe) {
  StripImage image = BuildStripImage(data, size, maxWidth, describe);
  if (image.file.empty()) return;
  CBalance balance;
  DecodeUnguarded(image.file, image.convert, image.grow);
  balance.Check();
}

}  // namespace fuzz
