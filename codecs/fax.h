// CCITT fax decoding: modified Huffman, Group 3 one- and two-dimensional,
// Group 4 (Compressions 2, 3 and 4).
#pragma once

#include <cstdint>

struct CTiffDecoder;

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

// The first kLookupBits steps of a tree taken at once: entry i is where
// the walk ends after the bits of i (most significant first), either at a
// leaf reached after `bits` bits or at the inner node `value` after all
// kLookupBits. Generated from the trees when the system is built.
constexpr uint32_t kLookupBits = 9;
struct CodeLookup {
  int32_t value;   // leaf value, or index of the inner node reached
  uint8_t bits;    // bits the step consumes
  uint8_t isLeaf;
};
extern const CodeLookup* const WhiteRunLookup;
extern const CodeLookup* const BlackRunLookup;
extern const CodeLookup* const ModeLookup;
// The lookup of WhiteRunTable, BlackRunTable or ModeTable; null for the
// rarely used trees, which are only walked bit by bit.
const CodeLookup* LookupOf(const CodeNode* table);

// Code and run reading.
int32_t ReadCode(CTiffDecoder* d, const CodeNode* table);
int32_t ReadRun(CTiffDecoder* d, const CodeNode* table);
int32_t ReadEolCode(CTiffDecoder* d);
// ReadCode one bit and one tree step at a time: the reference that the
// table-driven ReadCode matches in every result and every bit consumed.
int32_t ReadCodeBitwise(CTiffDecoder* d, const CodeNode* table);

// Set-up, strip decoders and finishing step.
void SetUpCcitt(CTiffDecoder* d);
void FinishCcitt(CTiffDecoder* d);
void DecodeMhStrip(CTiffDecoder* d);
void DecodeGroup3Strip(CTiffDecoder* d);
void DecodeGroup3TwoDStrip(CTiffDecoder* d);
void DecodeGroup4Strip(CTiffDecoder* d);

// Pixel placement and runs.
void SkipWhite(CTiffDecoder* d, uint32_t n);
void WriteBlack(CTiffDecoder* d, uint32_t n);
int32_t ReadWhiteRun(CTiffDecoder* d);
int32_t ReadBlackRun(CTiffDecoder* d);

// Changing-element lists.
void ClearCodingLine(CTiffDecoder* d);
void RecordChange(CTiffDecoder* d, uint32_t position, uint32_t colour);
void RecordChangeAtA0(CTiffDecoder* d);
void CloseCodingLine(CTiffDecoder* d);

// Rows.
void DecodeOneDRow(CTiffDecoder* d);
// False when uncompressed mode has already handed the strip's last row to
// NextRow: the strip is finished and the caller must not move on again.
bool DecodeTwoDRow(CTiffDecoder* d);
int32_t DecodeUncompressed(CTiffDecoder* d, uint32_t* rowsCompleted);
