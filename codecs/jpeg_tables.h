// The JPEG decoder's constants (ITU-T T.81) and the plain data it keeps:
// quantisation and Huffman tables, the frame and the scan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/cpu_features.h"

namespace jpeg {

// Markers (T.81 table B.1), the byte after 0xFF.
constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kSof0 = 0xC0;   // baseline DCT
constexpr uint8_t kSof1 = 0xC1;   // extended sequential DCT, Huffman
constexpr uint8_t kSof2 = 0xC2;   // progressive DCT, Huffman
constexpr uint8_t kSof3 = 0xC3;   // lossless, Huffman
constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kSof5 = 0xC5;   // differential (hierarchical) sequential, Huffman
constexpr uint8_t kSof7 = 0xC7;   // differential lossless, Huffman
constexpr uint8_t kJpg = 0xC8;    // reserved for extensions
constexpr uint8_t kSof9 = 0xC9;   // extended sequential, arithmetic
constexpr uint8_t kSof11 = 0xCB;  // lossless, arithmetic
constexpr uint8_t kDac = 0xCC;
constexpr uint8_t kSof15 = 0xCF;  // differential lossless, arithmetic
constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kRst7 = 0xD7;
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kDqt = 0xDB;
constexpr uint8_t kDnl = 0xDC;
constexpr uint8_t kDri = 0xDD;
constexpr uint8_t kDhp = 0xDE;
constexpr uint8_t kExp = 0xDF;
constexpr uint8_t kTem = 0x01;
constexpr uint8_t kStuffedZero = 0x00;  // 0xFF 0x00 in coded data is a data byte 0xFF
constexpr uint32_t kRestartMarkers = 8;

constexpr uint32_t kBlockSize = 64;
constexpr uint32_t kBlockSide = 8;
constexpr uint32_t kMaxComponents = 4;
constexpr uint32_t kTableSlots = 4;        // quantisation and Huffman tables 0-3
constexpr uint32_t kMaxCodeLength = 16;
constexpr uint32_t kMaxHuffmanValues = 256;
constexpr uint32_t kMaxSampling = 4;       // largest H or V of T.81
constexpr uint32_t kSamplePrecision = 8;
constexpr uint32_t kMaxDcSize = 15;        // largest DC magnitude category taken
constexpr uint32_t kLastCoefficient = 63;
constexpr uint32_t kZeroRunLength = 0xF0;  // AC symbol: sixteen zeros

// Codes of up to this many bits are found with one look-up.
constexpr uint32_t kLookaheadBits = 9;

// Zig-zag position k to natural (row-major) position (T.81 figure A.6).
inline constexpr uint8_t kNaturalOrder[kBlockSize + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    // Positions past the end, for a run that overshoots before it is refused.
    63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// A Huffman table as decoded (T.81 F.2.2.3), with a look-up of the short codes.
struct HuffmanTable {
  // For each kLookaheadBits-bit prefix: (code length << 8) | value, or 0
  // when the code is longer (or the prefix is no code's).
  uint16_t fast[1u << kLookaheadBits];
  // For each length, the largest code of that length (-1: none) and the
  // offset from a code of that length to its index in values.
  // For an AC table, the same prefixes when the code and its extra bits
  // both fit them: (value << 16) | (zero run << 8) | bits used; 0 otherwise
  // (and for end of block and sixteen zeros).
  int32_t fastAc[1u << kLookaheadBits];
  int32_t maxCode[kMaxCodeLength + 1];
  int32_t valueOffset[kMaxCodeLength + 1];
  uint8_t values[kMaxHuffmanValues];
};

// The tables defined in one datastream; a bit per slot says which are.
struct TableSet {
  uint16_t quant[kTableSlots][kBlockSize];  // zig-zag order
  HuffmanTable dc[kTableSlots];
  HuffmanTable ac[kTableSlots];
  uint8_t quantDefined;  // bit i: quant[i]
  uint8_t dcDefined;
  uint8_t acDefined;
};

struct Component {
  uint8_t id;
  uint8_t h, v;        // sampling factors, normalised (1 for a one-component frame)
  uint8_t quantSlot;
  uint32_t width;      // samples in the frame, ceil(X * h / hmax)
  uint32_t height;     // rows in the frame, ceil(Y * v / vmax)
  uint32_t planeStride;  // bytes per row of one MCU row's samples (mcusAcross * h * 8)
  // Chosen at the scan.
  const uint16_t* quant;
  const HuffmanTable* dc;
  const HuffmanTable* ac;
};

struct Frame {
  bool haveFrame;
  bool haveScan;
  uint32_t width, height;  // X and Y of the SOF
  uint32_t components;
  uint32_t hmax, vmax;
  uint32_t mcusAcross, mcuRows;
  uint32_t restartInterval;  // MCUs; 0 for none
  Component comp[kMaxComponents];
  uint8_t colour;          // JpegColour of the strip
  SimdLevel simd;
};

}  // namespace jpeg
