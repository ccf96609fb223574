// Helpers of the fax tests: bit strings, fax TIFF recipes, decoding into the
// row buffer, the libtiff oracle, and the external encoders that write the
// fixtures of the differential tests.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace faxtest {

// ---- Bit strings

// "0001 1011" as bytes, zero-padded; the first bit goes to the most
// significant place (FillOrder 1) or the least (FillOrder 2). Spaces and
// other separators are ignored.
inline std::vector<uint8_t> Bits(const std::string& bits, bool lsbFirst = false) {
  std::vector<uint8_t> out;
  size_t n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(lsbFirst ? 1u << (n % 8) : 0x80u >> (n % 8));
    ++n;
  }
  return out;
}

// Pixels 0..width-1 of a 1-bit row as '0'/'1'.
inline std::string RowString(const uint8_t* row, uint32_t width) {
  std::string s(width, '0');
  for (uint32_t x = 0; x < width; ++x)
    if (row[x / 8] & (0x80 >> (x % 8))) s[x] = '1';
  return s;
}

// A row of runs as pixels: "w3 b5 w2" -> "0001111100".
inline std::string Runs(const std::string& text) {
  std::string s;
  for (size_t i = 0; i < text.size();) {
    char colour = text[i++];
    size_t used = 0;
    unsigned long n = std::stoul(text.substr(i), &used);
    i += used;
    s.append(n, colour == 'b' ? '1' : '0');
    while (i < text.size() && text[i] == ' ') ++i;
  }
  return s;
}

// ---- Fax TIFF recipes

struct FaxImage {
  uint32_t width = 8;
  uint32_t length = 1;         // 0: an ImageLength entry of 0 (unstated)
  uint32_t compression = 4;
  uint32_t t4Options = 0;      // written when compression is 3
  uint32_t fillOrder = 1;
  uint32_t bitsPerSample = 1;
  uint32_t rowsPerStrip = 0;   // 0: no RowsPerStrip entry
  bool bigEndian = false;
  bool shortLength = false;    // ImageLength as SHORT rather than LONG
  std::vector<uint32_t> stripRowCounts;
  std::vector<std::vector<uint8_t>> strips;

  std::vector<uint8_t> Build() const {
    test::TiffBuilder b(bigEndian);
    b.Long(test::ImageWidth, {width});
    if (shortLength)
      b.Short(test::ImageLength, {length});
    else
      b.Long(test::ImageLength, {length});
    b.Short(test::BitsPerSample, {bitsPerSample}).Short(test::Compression, {compression});
    b.Short(test::Photometric, {0});
    if (fillOrder != 1) b.Short(test::FillOrder, {fillOrder});
    b.Strips(strips);
    if (rowsPerStrip) b.Long(test::RowsPerStrip, {rowsPerStrip});
    if (compression == 3) b.Long(test::T4Options, {t4Options});
    if (!stripRowCounts.empty()) b.Tag(test::StripRowCounts, test::LONG, stripRowCounts);
    return b.Build();
  }
};

// An uncompressed WhiteIsZero 1-bit image in one strip, from packed rows.
inline std::vector<uint8_t> UncompressedTiff(uint32_t width, uint32_t height,
                                             const std::vector<uint8_t>& rows) {
  test::TiffBuilder b;
  b.Long(test::ImageWidth, {width}).Long(test::ImageLength, {height});
  b.Short(test::BitsPerSample, {1}).Short(test::Compression, {1}).Short(test::Photometric, {0});
  b.Strips({rows});
  b.Long(test::RowsPerStrip, {height});
  b.Rational(test::XResolution, 204, 1).Rational(test::YResolution, 196, 1);
  b.Short(test::ResolutionUnit, {2});
  return b.Build();
}

// ---- Decoding into the row buffer

enum class Mode { Convert, Measure };

// The strip decoders used: the fast ones, or the bit-by-bit reference.
enum class Reader { Fast, Bitwise };

// The decoder's fields that the fax decoders leave behind, by name.
struct FinalState {
  std::vector<std::pair<const char*, uint64_t>> fields;

  void Take(const CTiffDecoder* d, const uint8_t* file) {
    // Pointers as offsets into their buffers; ~0 for one not yet set.
    const uint8_t* rows = d->rowBuffer;
    auto inRows = [rows](const uint8_t* p) { return rows && p ? uint64_t(p - rows) : ~0ull; };
    fields = {
        {"flags", d->flags},
        {"stripInput", d->stripInput ? uint64_t(d->stripInput - file) : ~0ull},
        {"stripBytesLeft", d->stripBytesLeft},
        {"inputByte", d->inputByte},
        {"inputBitsLeft", d->inputBitsLeft},
        {"currentBit", d->currentBit},
        {"stripRowsLeft", d->stripRowsLeft},
        {"rowStart", inRows(d->rowStart)},
        {"writePos", inRows(d->writePos)},
        {"outBitPos", d->outBitPos},
        {"pixelsLeft", d->pixelsLeft},
        {"a0", d->a0},
        {"currentColour", d->currentColour},
        {"codingCount", d->codingCount},
        {"referenceCount", d->referenceCount},
    };
  }
};

struct Decoded {
  int32_t code = 0;          // 0, or the code of the CError raised
  uint32_t imageLength = 0;  // after decoding: the counted length when unstated
  uint32_t rowsDecoded = 0;
  uint32_t rowCapacity = 0;
  uint32_t bytesPerRow = 0;
  uint32_t width = 0;
  std::vector<uint8_t> rows;  // the whole row buffer
  FinalState state;
  // Lines of the two-dimensional decoders when decoding failed (they are
  // released with the decoder otherwise): [0, count) of each.
  std::vector<uint32_t> codingLine, referenceLine;

  std::string Row(uint32_t y) const { return RowString(&rows[size_t(y) * bytesPerRow], width); }
};

// Runs the strip driver on file as ConvertBufToBmp (Convert) or
// GetImageInfo asked for the size (Measure) would, short of the bitmap.
// The file is the caller's buffer: a counted length is written back to it.
inline Decoded DecodeRows(std::vector<uint8_t>& file, Mode mode = Mode::Convert,
                          Reader reader = Reader::Fast) {
  Decoded out;
  CTiffDecoder* d = nullptr;
  try {
    d = new CTiffDecoder;
    AttachBuffer(d, file.data(), file.size());
    SelectImage(d);
    // SetUpCcitt keeps to the bit-by-bit strip decoders when one is chosen.
    if (reader == Reader::Bitwise) d->stripDecoder = DecodeGroup4StripBitwise;
    if (mode == Mode::Measure) {
      DecodeImage(d, nullptr);
    } else {
      if (d->flags & DF_COUNT_ROWS) d->flags |= DF_GROW_ROWS;
      PrepareImage(d);
      DecodeStrips(d);
      if (d->flags & DF_COUNT_ROWS) {
        d->imageLength = d->rowsDecoded;
        if (d->imageLength == 0) RaiseError(ERR_CORRUPT);
        WriteBackLength(d);
      }
    }
  } catch (const CError& e) {
    out.code = e.code;
  }
  if (!d) return out;
  out.state.Take(d, file.data());
  for (auto [line, count, to] : {std::make_tuple(d->codingLine, d->codingCount, &out.codingLine),
                                 std::make_tuple(d->referenceLine, d->referenceCount, &out.referenceLine)})
    if (line && (d->flags & DF_FAX_LINES))
      for (uint32_t i = 0; i < count && i < d->imageWidth + 2; ++i) {
        to->push_back(line[i].position);
        to->push_back(line[i].colour);
      }
  out.imageLength = d->imageLength;
  out.rowsDecoded = d->rowsDecoded;
  out.rowCapacity = d->rowCapacity;
  out.bytesPerRow = d->bytesPerRow;
  out.width = d->imageWidth;
  if (d->rowBuffer) out.rows.assign(d->rowBuffer, d->rowBuffer + d->rowBufferSize);
  DestroyDecoder(d);
  return out;
}

inline Decoded DecodeRows(const FaxImage& image, Mode mode = Mode::Convert,
                          Reader reader = Reader::Fast) {
  std::vector<uint8_t> file = image.Build();
  return DecodeRows(file, mode, reader);
}

// The fast strip decoders and the bit-by-bit reference, each through the
// whole strip driver on its own copy of file, converting and measuring:
// the same result code, row count, rows (the whole row buffer), lines and
// final state of the decoder.
inline ::testing::AssertionResult FastMatchesBitwise(const std::vector<uint8_t>& file) {
  for (Mode mode : {Mode::Convert, Mode::Measure}) {
    const char* how = mode == Mode::Convert ? "converting" : "measuring";
    std::vector<uint8_t> a = file, b = file;
    Decoded fast = DecodeRows(a, mode, Reader::Fast), slow = DecodeRows(b, mode, Reader::Bitwise);
    if (fast.code != slow.code)
      return ::testing::AssertionFailure() << how << ": code " << fast.code << " against " << slow.code;
    if (fast.imageLength != slow.imageLength || fast.rowsDecoded != slow.rowsDecoded)
      return ::testing::AssertionFailure() << how << ": " << fast.rowsDecoded << " rows against "
                                           << slow.rowsDecoded;
    if (fast.rows != slow.rows) {
      size_t i = 0;
      while (i < fast.rows.size() && i < slow.rows.size() && fast.rows[i] == slow.rows[i]) ++i;
      return ::testing::AssertionFailure() << how << ": row buffers differ first at byte " << i
                                           << " of " << fast.rows.size();
    }
    for (size_t i = 0; i < fast.state.fields.size(); ++i)
      if (fast.state.fields[i].second != slow.state.fields[i].second)
        return ::testing::AssertionFailure() << how << ": " << fast.state.fields[i].first << " "
                                             << fast.state.fields[i].second << " against "
                                             << slow.state.fields[i].second;
    if (fast.codingLine != slow.codingLine || fast.referenceLine != slow.referenceLine)
      return ::testing::AssertionFailure() << how << ": changing-element lines differ";
    if (a != b) return ::testing::AssertionFailure() << how << ": buffers written back differ";
  }
  return ::testing::AssertionSuccess();
}

// A decoder reading bits from data directly, for the code readers and
// writers; destroy it with DestroyDecoder.
inline CTiffDecoder* BitDecoder(const std::vector<uint8_t>& data, uint32_t flags = 0,
                                uint32_t fillOrder = 1) {
  CTiffDecoder* d = new CTiffDecoder;
  SelectFillOrder(d, fillOrder);
  ResetBitInput(d, data.data(), uint32_t(data.size()));
  d->flags = flags;
  return d;
}

// Bits of the input consumed so far.
inline uint32_t BitsConsumed(const CTiffDecoder* d, size_t size) {
  return uint32_t(size - d->stripBytesLeft) * 8 - d->inputBitsLeft;
}

// ---- The table-driven code readers against the bit-by-bit walk

// ReadCode and ReadCodeBitwise started at every bit of data, with each
// table that has a fast table, and ReadRun and ReadRunBitwise with both run
// tables under every combination of the flags that change run reading,
// must give the same result and leave the bit input and the flags in the
// same state. An EOL outside Group 3 gives the pixels left, here 37.
inline ::testing::AssertionResult CodeReadersAgree(const std::vector<uint8_t>& data,
                                                   uint32_t fillOrder) {
  struct Reading {
    const CodeNode* table;
    bool run;
    uint32_t flags;
  };
  std::vector<Reading> readings = {{WhiteRunTable, false, 0}, {BlackRunTable, false, 0},
                                   {ModeTable, false, 0}};
  for (uint32_t flags = 0; flags < 4; ++flags) {
    uint32_t f = (flags & 1 ? uint32_t(DF_GROUP3) : 0u) | (flags & 2 ? uint32_t(DF_UNCOMPRESSED) : 0u);
    readings.push_back({WhiteRunTable, true, f});
    readings.push_back({BlackRunTable, true, f});
  }
  CTiffDecoder* fast = new CTiffDecoder;
  CTiffDecoder* slow = new CTiffDecoder;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (size_t bit = 0; bit < data.size() * 8 && result; ++bit) {
    for (size_t t = 0; t < readings.size() && result; ++t) {
      const Reading& r = readings[t];
      for (CTiffDecoder* d : {fast, slow}) {
        SelectFillOrder(d, fillOrder);
        ResetBitInput(d, data.data() + bit / 8, uint32_t(data.size() - bit / 8));
        for (size_t k = 0; k < bit % 8; ++k) NextBit(d);
        d->flags = r.flags;
        d->pixelsLeft = 37;
      }
      int32_t a = r.run ? ReadRun(fast, r.table) : ReadCode(fast, r.table);
      int32_t b = r.run ? ReadRunBitwise(slow, r.table) : ReadCodeBitwise(slow, r.table);
      if (a != b || fast->stripInput != slow->stripInput ||
          fast->stripBytesLeft != slow->stripBytesLeft ||
          fast->inputBitsLeft != slow->inputBitsLeft || fast->inputByte != slow->inputByte ||
          fast->currentBit != slow->currentBit || fast->flags != slow->flags)
        result = ::testing::AssertionFailure()
                 << "reading " << t << " at bit " << bit << " of " << data.size() * 8 << ": " << a
                 << " against " << b << ", bits left " << fast->stripBytesLeft * 8 + fast->inputBitsLeft
                 << " against " << slow->stripBytesLeft * 8 + slow->inputBitsLeft;
    }
  }
  DestroyDecoder(fast);
  DestroyDecoder(slow);
  return result;
}

// ---- Files, tools and the libtiff oracle

inline const std::string& TempDir() {
  static std::string dir = [] {
    std::string pattern = testing::TempDir() + "balu_fax_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return std::string("/tmp");
    std::string made(buf.data());
    static std::string removeAtExit = made;
    std::atexit([] { (void)!std::system(("rm -rf '" + removeAtExit + "'").c_str()); });
    return made;
  }();
  return dir;
}

inline std::string TempPath(const std::string& name) { return TempDir() + "/" + name; }

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool HaveTool(const std::string& name) { return Shell("command -v " + name); }

struct LibtiffImage {
  bool ok = false;
  uint32_t width = 0, length = 0, bytesPerRow = 0;
  std::vector<uint8_t> rows;
};

// libtiff's decoding of every strip, rows back to back.
inline LibtiffImage LibtiffDecode(const std::string& path) {
  LibtiffImage img;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return img;
  uint32_t rowsPerStrip = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &img.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &img.length);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  img.bytesPerRow = (img.width + 7) / 8;
  img.rows.assign(size_t(img.bytesPerRow) * img.length, 0);
  img.ok = true;
  size_t offset = 0;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t) && offset < img.rows.size(); ++s) {
    size_t want = std::min(size_t(rowsPerStrip) * img.bytesPerRow, img.rows.size() - offset);
    if (TIFFReadEncodedStrip(t, s, img.rows.data() + offset, tmsize_t(want)) < 0) img.ok = false;
    offset += want;
  }
  TIFFClose(t);
  return img;
}

// Packed rows of a P4 (binary PBM) file: 1 is black, as in WhiteIsZero.
inline bool ReadPbm(const std::string& path, uint32_t* width, uint32_t* height,
                    std::vector<uint8_t>* rows) {
  std::vector<uint8_t> f = test::ReadFile(path);
  unsigned w = 0, h = 0;
  int used = 0;
  std::string head(f.begin(), f.begin() + std::min<size_t>(f.size(), 64));
  if (std::sscanf(head.c_str(), "P4 %u %u%n", &w, &h, &used) != 2) return false;
  size_t start = size_t(used) + 1, size = size_t((w + 7) / 8) * h;
  if (f.size() < start + size) return false;
  rows->assign(f.begin() + long(start), f.begin() + long(start + size));
  *width = w;
  *height = h;
  return true;
}

// Compares rows from our decoder with expected rows; reports the first
// difference by row and pixel.
inline ::testing::AssertionResult SameRows(const std::vector<uint8_t>& ours,
                                           const std::vector<uint8_t>& expected, uint32_t width,
                                           uint32_t rows) {
  size_t bpr = (width + 7) / 8;
  if (ours.size() < bpr * rows || expected.size() < bpr * rows)
    return ::testing::AssertionFailure() << "short row data: " << ours.size() << " and "
                                         << expected.size() << " bytes for " << rows << " rows";
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* a = &ours[y * bpr];
    const uint8_t* b = &expected[y * bpr];
    if (std::memcmp(a, b, bpr) == 0) continue;
    uint32_t x = 0;
    while (x < width && ((a[x / 8] ^ b[x / 8]) & (0x80 >> (x % 8))) == 0) ++x;
    return ::testing::AssertionFailure() << "row " << y << " differs first at pixel " << x
                                         << (x == width ? " (padding bits)" : "");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace faxtest
