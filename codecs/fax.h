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

// A node of a code tree laid out in pre-order, the 0-branch first: the
// child on a 0 bit is the next entry, the child on a 1 bit is `one`.
struct CodeNode {
  int32_t isLeaf;
  union {
    int32_t value;
    const CodeNode* one;
  };
};

extern const CodeNode* const WhiteRunTable;
extern const CodeNode* const BlackRunTable;
extern const CodeNode* const Extension1DTable;
extern const CodeNode* const ModeTable;
extern const CodeNode* const UncompressedTable;

// Code and run reading.
int32_t ReadCode(CTiffDecoder* d, const CodeNode* table);
int32_t ReadRun(CTiffDecoder* d, const CodeNode* table);
int32_t ReadEolCode(CTiffDecoder* d);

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
void DecodeTwoDRow(CTiffDecoder* d);
int32_t DecodeUncompressed(CTiffDecoder* d, uint32_t* rowsCompleted);
