// CCITT fax decoding: modified Huffman, Group 3 one- and two-dimensional,
// Group 4 (Compressions 2, 3 and 4).
#pragma once

#include <cstdint>

struct CTiffDecoder;
typedef void (*StripDecoder)(CTiffDecoder* decoder);  // as in tiff/decoder.h

// Results of code and run reading; 0 or more is a run length or a value.
enum : int32_t {
  CODE_INVALID = -1,
  CODE_END_OF_INPUT = -2,
  CODE_EOL = -3,
  RUN_ROW_FULL = -4,
  CODE_UNCOMPRESSED = -5,
  CODE_FILL = -6,
  CODE_EXTENSION_1D = -7,
};

// Two-dimensional mode codes.
enum : int32_t {
  MODE_PASS = 0,
  MODE_HORIZONTAL = 1,
  MODE_V0 = 2,
  MODE_VR1 = 3,
  MODE_VR2 = 4,
  MODE_VR3 = 5,
  MODE_VL1 = 6,
  MODE_VL2 = 7,
  MODE_VL3 = 8,
  MODE_UNCOMPRESSED = 9,
};

// Uncompressed-mode code values: white pixels in the low byte, then flags.
enum : int32_t {
  UNC_WHITES = 0xFF,         // white pixels before anything else
  UNC_BLACK = 0x100,         // one black pixel follows the whites
  UNC_EXIT_WHITE = 0x1000,   // exit; coding goes on with a white run
  UNC_EXIT_BLACK = 0x10000,  // exit; coding goes on with a black run
};

// A node of a code tree laid out in pre-order, the 0-branch first: the
// child on a 0 bit is the next entry; an inner node's `value` is the index,
// in the same array, of its child on a 1 bit. The first entry is the root.
struct CodeNode {
  int32_t isLeaf;  // non-zero for a leaf
  int32_t value;   // leaf: the decoded value; inner node: index of the 1-child
};

extern const CodeNode* const WhiteRunTable;
extern const CodeNode* const BlackRunTable;
extern const CodeNode* const Extension1DTable;
extern const CodeNode* const ModeTable;
extern const CodeNode* const UncompressedTable;

// Whole codes by table, for the run trees and the mode tree: the first
// kRunLookupBits (runs) or kModeLookupBits (modes) unread bits index a
// first-level table; a code longer than that finds there a link to a
// second-level table indexed by the `extra` bits that follow. An entry's
// `bits` is the length of the whole code, so that input which ends inside
// a code is recognised by a length beyond the bits that remain. Generated
// from the trees when the system is built (codecs/fax_tables.cpp).
constexpr uint32_t kRunLookupBits = 11;
constexpr uint32_t kModeLookupBits = 7;
struct FastCode {
  int16_t value;  // leaf: the code's value; link: index of the second-level table
  uint8_t bits;   // leaf: the code's length; link: 0
  uint8_t extra;  // link: index bits of the second-level table; leaf: 0
};
// The three tables, first level then second-level tables, in one object
// whose address the decoders know at link time. The sizes follow from the
// trees; codecs/fax_tables.cpp checks them when it is built.
struct FastCodeTables {
  FastCode white[2060];  // white runs, first level kRunLookupBits
  FastCode black[2132];  // black runs, first level kRunLookupBits
  FastCode modes[136];  // two-dimensional modes, first level kModeLookupBits
};
#if defined(__ELF__)
// Hidden, so that the decoders address it directly rather than through the
// global offset table, as everything else of the module is.
extern const FastCodeTables kFastCodes __attribute__((visibility("hidden")));
#else
extern const FastCodeTables kFastCodes;
#endif
// The first level of the mode table as the two-dimensional row decoder
// takes pass and vertical modes: for each kModeLookupBits-bit prefix that
// begins with one of their codes, the code's length, whether the target
// is b2 (pass) or b1 moved by shift (vertical), and whether the colour
// changes; bits 0 for every other prefix. Made from the mode table when
// the system is built (codecs/fax_tables.cpp).
struct ModeStep {
  int8_t shift;
  uint8_t fromB2;
  uint8_t flip;
  uint8_t bits;
};
// The one table of what pass and vertical modes do, by mode value: the
// target is b2 (pass) or b1 moved by shift pixels (vertical), clamped to
// the row, and the colour changes (flip) after a vertical mode. Horizontal
// mode, which is no move, has fromB2 2. kModeSteps is made from it, and
// the bit-by-bit reference takes it as it stands.
struct ModeMove {
  int8_t shift;
  uint8_t fromB2;
  uint8_t flip;
};
inline constexpr ModeMove kModeMoves[] = {
    {0, 1, 0},                                      // MODE_PASS
    {0, 2, 0},                                      // MODE_HORIZONTAL: not a move
    {0, 0, 1},  {1, 0, 1},  {2, 0, 1}, {3, 0, 1},   // MODE_V0, VR1, VR2, VR3
    {-1, 0, 1}, {-2, 0, 1}, {-3, 0, 1},             // MODE_VL1, VL2, VL3
};
static_assert(MODE_PASS == 0 && MODE_HORIZONTAL == 1 && MODE_V0 == 2 && MODE_VR3 == 5 &&
                  MODE_VL1 == 6 && MODE_VL3 == 8 &&
                  sizeof kModeMoves / sizeof kModeMoves[0] == MODE_VL3 + 1,
              "mode order");
// A pass or vertical mode.
constexpr bool IsModeMove(int32_t mode) {
  return uint32_t(mode) <= uint32_t(MODE_VL3) && kModeMoves[mode].fromB2 <= 1;
}
struct ModeSteps {
  ModeStep step[1u << kModeLookupBits];
};
#if defined(__ELF__)
extern const ModeSteps kModeSteps __attribute__((visibility("hidden")));
#else
extern const ModeSteps kModeSteps;
#endif

// Two runs of opposite colours, both terminating codes, read by one look-up
// of the next kPairLookupBits bits: for each prefix in which both codes lie
// whole, the first run in bits 0 to 5, the second in bits 6 to 11 and the
// length of the two codes in bits 12 to 15; 0 for every other prefix. Made
// from the run tables when the system is built (codecs/fax_tables.cpp).
constexpr uint32_t kPairLookupBits = 12;
struct RunPairs {
  uint16_t whiteBlack[1u << kPairLookupBits];  // a white run, then a black one
  uint16_t blackWhite[1u << kPairLookupBits];  // a black run, then a white one
};
#if defined(__ELF__)
extern const RunPairs kRunPairs __attribute__((visibility("hidden")));
#else
extern const RunPairs kRunPairs;
#endif

// The table of WhiteRunTable, BlackRunTable or ModeTable; null for the
// rarely used trees, which are only walked bit by bit.
const FastCode* FastCodesOf(const CodeNode* table);

// Code and run reading.
int32_t ReadCode(CTiffDecoder* d, const CodeNode* table);
int32_t ReadRun(CTiffDecoder* d, const CodeNode* table);
int32_t ReadEolCode(CTiffDecoder* d);

// Set-up, strip decoders and finishing step.
void SetUpCcitt(CTiffDecoder* d);
void FinishCcitt(CTiffDecoder* d);
// Frees the changing-element lines, whether or not they were taken.
void ReleaseCcitt(CTiffDecoder* d);
void DecodeMhStrip(CTiffDecoder* d);
void DecodeGroup3Strip(CTiffDecoder* d);
void DecodeGroup3TwoDStrip(CTiffDecoder* d);
void DecodeGroup4Strip(CTiffDecoder* d);

// Rows.
void DecodeOneDRow(CTiffDecoder* d);
// A whole row: the strip loops begin it with the whole row to come
// (pixelsLeft the image width). False when uncompressed mode has already
// handed the strip's last row to NextRow: the strip is finished and the
// caller must not move on again.
bool DecodeTwoDRow(CTiffDecoder* d);
int32_t DecodeUncompressed(CTiffDecoder* d, uint32_t* rowsCompleted);
