// Shared pieces of the fuzz targets: checks that stop the run on the first
// broken invariant, a small TIFF writer that wraps fuzz bytes as strips of a
// fixed image description, and decoding through the decoder's own functions
// without the exported functions' fault translation, so that a stray access
// reaches the sanitizer (or the default signal action) instead of becoming
// ERR_INTERNAL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tiff/decoder.h"
#include "tiff/tiff_values.h"

// Stops the run: prints what broke and aborts, so that libFuzzer keeps the
// input and the replay test fails.
[[noreturn]] void FuzzFail(const char* what, const char* file, int line);
#define FUZZ_CHECK(condition, what)                       \
  do {                                                    \
    if (!(condition)) FuzzFail(what, __FILE__, __LINE__); \
  } while (0)

namespace fuzz {

// Live heap blocks and bitmaps before a run; Check() fails when a run left
// either behind.
class CBalance {
 public:
  CBalance();
  void Check() const;

 private:
  int64_t blocks, bitmaps;
};

enum : uint16_t { kShort = kTypeShort, kLong = kTypeLong, kRational = kTypeRational };

// Writes one directory at offset 8, its out-of-line values after it and the
// strips last, so that the last strip ends at the end of the file.
class CMiniTiff {
 public:
  explicit CMiniTiff(bool bigEndian) : big(bigEndian) {}
  void Add(uint16_t tag, uint16_t type, std::vector<uint32_t> values);
  // declaredExtra is added to the last strip's StripByteCounts value (a
  // count that runs past the end of the file); withCounts false leaves
  // StripByteCounts out; reversed stores the strips in reverse file order.
  std::vector<uint8_t> Build(const std::vector<std::vector<uint8_t>>& strips, bool withCounts, uint32_t declaredExtra,
                             bool reversed) const;

 private:
  struct Entry {
    uint16_t tag, type;
    std::vector<uint32_t> values;
  };
  bool big;
  std::vector<Entry> entries;
};

// BitsPerSample, SamplesPerPixel, PhotometricInterpretation and what goes
// with them (ExtraSamples, ColorMap, InkSet) for one of 16 sample layouts,
// grey 1 to 32 bits, RGB, CMYK, with or without extra samples, in one of four
// photometric variants (WhiteIsZero, BlackIsZero, palette with a full or a
// short ColorMap for grey layouts; RGB or a fallback to RGB; CMYK with or
// without InkSet).
void AddSamples(CMiniTiff& tiff, uint32_t layoutIndex, uint32_t variant);

// The first bytes of a strip fuzzer's input describe the image; the rest is
// the strip data, cut into one to four strips of equal size:
//   [0] flags: 0x01 big-endian; 0x02 convert to a bitmap (else decode the
//       strips only); 0x04 ImageLength 0 (unstated; rows are counted for the
//       fax codings); 0x08 with 0x04 and without 0x02, grow the row buffer as
//       a conversion would instead of measuring on one row; 0x10 no
//       StripByteCounts; 0x20 a StripRowCounts entry; 0x40 FillOrder 2;
//       0x80 no RowsPerStrip entry
//   [1], [2] ImageWidth - 1, little-endian, modulo the target's widest row
//   [3] ImageLength - 1
//   [4] RowsPerStrip (0 allowed)
//   [5] the family byte, read by the target
//   [6] bits 0-1: strips - 1; bits 2-7: the first StripRowCounts value
//   [7] bits 0-3: bytes the last strip claims beyond the end of the file;
//       bit 4: strips stored in reverse order; bits 5-7: for the target
constexpr size_t kParamBytes = 8;

// Adds the family's tags (compression, samples, photometric, options) from
// the parameter bytes: its own family byte (params[5]) and the bits the
// driver leaves free (the top three of params[7]).
typedef void (*DescribeFamily)(CMiniTiff& tiff, const uint8_t* params);

// The TIFF a strip fuzzer's input stands for (empty when the input is
// shorter than the parameters), and the driver's flags that say how to
// decode it. maxWidth bounds the image width the parameters may ask for.
struct StripImage {
  std::vector<uint8_t> file;
  bool convert = false, grow = false;
};
StripImage BuildStripImage(const uint8_t* data, size_t size, uint32_t maxWidth, DescribeFamily describe);

// Builds the TIFF for a strip fuzzer's input and decodes it unguarded,
// checking that nothing is left behind.
void RunStripImage(const uint8_t* data, size_t size, uint32_t maxWidth, DescribeFamily describe);

// Selects and decodes the image of file through the decoder's functions,
// with no translator installed. convert: create and fill the bitmap (deleted
// again); grow: for an image of unstated length decoded without a bitmap,
// grow the row buffer as a conversion would instead of measuring. Returns
// the result code; 0 on success.
int32_t DecodeUnguarded(std::vector<uint8_t>& file, bool convert, bool grow);

// What the strips of an image leave in the row buffer, for comparing two
// strip decoders.
struct DecodedRows {
  int32_t code = 0;
  uint32_t rows = 0;           // imageLength after decoding: stated or counted
  std::vector<uint8_t> bytes;  // those rows of the row buffer
  size_t writeAt = 0;          // where the output stopped, from the buffer's start
};
// Decodes file without a bitmap (grow as for DecodeUnguarded); a non-null
// replace gives the reference to run instead of the strip decoder the
// set-up chose (tests/harness/strip_driver.h).
DecodedRows DecodeRows(std::vector<uint8_t> file, bool grow, StripDecoder (*replace)(StripDecoder chosen));

}  // namespace fuzz
