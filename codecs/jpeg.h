// The JPEG decoder of Compression 7 (TIFF Technical Note #2): one strip or
// tile is one JPEG datastream (ITU-T T.81), sequential DCT, Huffman coded,
// 8-bit, one interleaved scan of 1, 3 or 4 components. It allocates
// nothing and throws nothing: the caller owns the state and the scratch
// block, both zero-filled, and every outcome is a returned value.
//
// Use:
//   JpegReadTables(state, tables, n)     once, for JPEGTables (347), if any
//   JpegBegin(state, strip, n, shape)    per strip: reads the markers up to
//                                        the scan, says how much scratch the
//                                        strip needs (state.scratchBytes)
//   JpegDecode(state, scratch, n, out, stride, rows)
//                                        decodes the strip's first `rows`
//                                        rows into out.
//
// Outcomes (of each step):
//   kComplete     done; from JpegDecode, all `rows` rows are written.
//   kEndedEarly   the input ended (or reached EOI) before the data did.
//                 JpegDecode writes the rows it decoded whole and leaves
//                 the others untouched; rowsWritten says how many.
//   kCorrupt      fault says why; JpegDecode may have written some rows.
//   kUnsupported  a coding outside the above (progressive, lossless,
//                 hierarchical, arithmetic, 12-bit, scans of fewer than all
//                 components, sampling the decoder does not upsample).
// JpegReadTables never ends early: JPEGTables is whole or corrupt. The
// frame must be as wide as the strip (tile) and no taller than maxRows
// (kFrameSize); JpegDecode's rows, the rows the strip holds, may be fewer
// than the frame's (a last strip written at full height) but not more
// (kRowsOutOfFrame). JpegDecode never writes outside the first width x
// components bytes of each of the first `rows` output rows.
//
// Colour: kYCbCrToRgb for Photometric YCbCr; kAsStored otherwise (RGB,
// grey, CMYK), whatever an Adobe APP14 marker says, as libtiff takes them.
// DRI in JPEGTables does not carry over to the strips (each SOI resets it,
// as in libjpeg).
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/cpu_features.h"
#include "codecs/jpeg_tables.h"

enum class JpegOutcome : uint8_t { kComplete, kEndedEarly, kCorrupt, kUnsupported };

enum class JpegFault : uint8_t {
  kNone,
  // kCorrupt
  kNoStartOfImage,        // the datastream does not begin with SOI
  kMarkerExpected,        // a byte other than a marker where one must be
  kSegmentLength,         // a segment's length is below 2 or disagrees with its content
  kQuantTable,            // DQT: table number above 3
  kHuffmanTable,          // DHT: class or number out of range, too many codes, over-subscribed
  kFrame,                 // SOF: a second frame, zero width, or a component's factors or table
  kFrameSize,             // the frame's width is not the strip's, or its height does not fit
  kComponentCount,        // the frame's components contradict SamplesPerPixel
  kScan,                  // SOS before SOF, or components not those of the frame
  kUndefinedTable,        // a component uses a table that was never defined
  kHuffmanCode,           // entropy-coded data holds a code not in its table
  kCoefficient,           // a block's coefficients run past the 64th, or a DC size above 15
  kMarkerInData,          // a marker (not the expected restart) where coded data must be
  kTablesOnly,            // JPEGTables holds something other than tables
  kScratchTooLarge,       // the strip would need more scratch than the limit
  kRowsOutOfFrame,        // JpegDecode asked for more rows than the frame has
  kScratchTooSmall,       // JpegDecode's scratch is smaller than JpegBegin said
  kNoScan,                // JpegDecode without a JpegBegin that reached the scan
  kStrideTooSmall,        // an output row is shorter than width x components
  // kUnsupported
  kProgressive,
  kLossless,
  kHierarchical,
  kArithmetic,
  kPrecision,             // sample precision other than 8
  kHeightInDnl,           // height 0 in SOF, given later by DNL
  kPartialScan,           // a scan of fewer components than the frame
  kSampling,              // sampling factors the decoder does not upsample
};

struct JpegResult {
  JpegOutcome outcome;
  JpegFault fault;       // kNone unless kCorrupt or kUnsupported
  uint32_t rowsWritten;  // JpegDecode: rows written whole from the first
};

// How the strip's components become output samples.
enum class JpegColour : uint8_t {
  kAsStored,    // each component's samples as decoded (grey, RGB, CMYK)
  kYCbCrToRgb,  // three components, YCbCr to R, G, B (JFIF equations)
};

// What the TIFF directory says a strip or tile must be.
struct JpegStripShape {
  uint32_t width;       // pixels; the frame's width must be this
  uint32_t maxRows;     // rows a strip (tile) holds; the frame's height may not exceed it
  uint32_t components;  // SamplesPerPixel: 1, 3 or 4
  JpegColour colour;
  SimdLevel simd;       // at most BestSimdLevel(); every level gives the same bytes
};

// Scratch the decoder may ask for, at most: far above what a 65535-pixel
// wide frame of four components needs.
constexpr uint64_t kJpegMaxScratchBytes = uint64_t(64) << 20;

// The decoder's state: plain data, valid zero-filled; the tables read by
// JpegReadTables stay for every strip after it.
struct CJpegState {
  jpeg::TableSet shared;  // from JPEGTables
  jpeg::TableSet strip;   // defined inside the current strip (replacing shared ones)
  jpeg::Frame frame;      // of the current strip, from its SOF and SOS
  const uint8_t* data;    // the current strip's entropy-coded data
  const uint8_t* dataEnd; // one past the strip's last byte
  uint64_t scratchBytes;  // what JpegDecode needs for this strip
  int16_t block[jpeg::kBlockSize];  // the block being decoded, natural order
};

JpegResult JpegReadTables(CJpegState& state, const uint8_t* in, size_t length);
JpegResult JpegBegin(CJpegState& state, const uint8_t* in, size_t length, const JpegStripShape& shape);
JpegResult JpegDecode(CJpegState& state, uint8_t* scratch, size_t scratchLength, uint8_t* out, size_t stride,
                      uint32_t rows);
