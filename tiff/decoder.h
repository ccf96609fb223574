// CTiffDecoder: the whole state of one decode, allocated zero-filled from the
// module heap for every call and destroyed before the call returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap/converter.h"  // PixelConverter and its ConverterChoice
#include "platform/win32.h"

struct CTiffDecoder;
struct CInflateTables;
struct CJpegState;

// The two behaviour slots, chosen once per image; the pixel converter's,
// a ConverterChoice, is in bitmap/converter.h.
typedef void (*StripDecoder)(CTiffDecoder* decoder);
// The compression's step after the last strip, chosen with the strip decoder.
typedef void (*StripFinisher)(CTiffDecoder* decoder);

// Bits of CTiffDecoder::flags.
enum : uint32_t {
  DF_BIG_ENDIAN = 0x1,       // the file is big-endian
  DF_SKIPPABLE = 0x2,        // the directory may be passed over if unusable
  DF_COUNT_ROWS = 0x4,       // the length is unstated and found by decoding
  DF_GROW_ROWS = 0x8,        // ... and the image is being converted
  DF_FAX_LINES = 0x10,       // the changing-element lines are allocated
  DF_BIG_TIFF = 0x20,        // the file is BigTIFF (extended build only):
                             // see tiff/layout.h
  DF_GROUP3 = 0x80,          // Compression 3: EOL is reported as such, and
                             // fill bits may precede it
  DF_EOL_SEEN = 0x100,       // an EOL has been consumed
  DF_UNCOMPRESSED = 0x400,   // T4Options bit 1: 1-D extension read whole
  DF_ROWS_OVERLAP = 0x800,   // a Group 3 strip ended inside a row: the next
                             // strip's first row runs on into the row after
};

struct ChangingElement {
  uint32_t position;  // first pixel of a run, 0 to imageWidth
  uint32_t colour;    // 0 white, 1 black
};

// The LZW string table. Each string lies whole in the strip's output
// already (see codecs/lzw.cpp), so an entry says where rather than holding
// the string's prefix code and last byte. Where and how long are kept in
// two arrays, so that one base and the code address both. One entry more
// than the 4096 codes: the decoder keeps the entry the next code adds
// ready at the next free code, which may be 4096.
struct LzwTable {
  static constexpr uint32_t kEntries = 4097;
  const uint8_t* string[kEntries];  // its bytes: in the strip's output, or for
                                    // the single bytes 0..255 in a table of all
  uint32_t length[kEntries];        // bytes in the string
};

struct Rational {
  uint32_t numerator;
  uint32_t denominator;
};

// A directory entry of a tag array, kept to be read later.
struct TagArrayEntry {
  bool present;
  uint16_t type;
  uint32_t count, value, value2;
};

// What a block of the image (a tile, or a strip of one sample plane) is
// decoded as: a little image of its own, in a buffer of its own or, for a
// fax tile inside the image, at its place in the row buffer with the
// image's row pitch. The fields below are exchanged with the image's while
// the block's strip decoder runs (tiff/blocks.cpp).
enum : uint32_t {
  kTileWidthSeen = 0x1,
  kTileLengthSeen = 0x2,
};

struct BlockGeometry {
  uint32_t imageWidth, imageLength, samplesPerPixel, bitsPerPixel, rowsPerStrip;
  uint8_t* rowBuffer;
  uint32_t rowBufferSize, rowCapacity, bytesPerRow, rowAdvance, rowsDecoded;
};

// BITMAPINFOHEADER followed by a full 256-entry colour table.
struct DibInfo {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[256];
};

struct CTiffDecoder {
  // Allocated from the module heap, zero-filled; never null.
  static void* operator new(size_t bytes);
  static void operator delete(void* block);

  // --- Current directory entry (tags)
  uint16_t entryTag;     // tag number
  uint16_t entryType;    // field type: SHORT 3, LONG 4, RATIONAL 5 told apart
  uint32_t entryCount;   // number of values
  uint32_t entryValue;   // first SHORT (count 1 or 2), else the 32-bit field
  uint32_t entryValue2;  // second SHORT (count 2), else 0

  // --- Directory position
  uint32_t directoryOffset;   // file offset of the directory being read
  uint32_t directoryEntries;  // its entry count; 0 when none could be read

  // --- Image description (tags); arrays are module-heap blocks we own
  uint32_t imageWidth;        // pixels per row
  uint32_t imageLength;       // rows; 0 = unstated
  size_t imageLengthEntry;    // buffer offset of the ImageLength entry, 0 if none
  uint32_t* bitsPerSampleList;  // kept only when the values differ
  uint32_t bitsPerSampleListCount;
  uint32_t bitsPerSample;     // common value; 0 when they differ
  uint32_t compression;
  uint32_t photometric;       // after the fallbacks
  uint32_t fillOrder;
  uint32_t* stripOffsets;
  uint32_t stripOffsetsCount;
  uint32_t samplesPerPixel;   // extra samples included
  uint32_t rowsPerStrip;
  uint32_t* stripByteCounts;
  uint32_t stripByteCountsCount;
  Rational xResolution;
  Rational yResolution;
  uint32_t grayResponseUnit;
  uint32_t* grayResponseCurve;
  uint32_t grayResponseCurveCount;
  uint32_t t4Options;
  uint32_t resolutionUnit;
  uint32_t predictor;
  uint32_t* colorMap;         // all red, then all green, then all blue
  uint32_t colorMapCount;
  uint32_t extraSamples;      // samples beyond those the converter uses
  uint32_t* stripRowCounts;   // tag 559, rows strip by strip
  uint32_t stripRowCountsCount;
  uint32_t bitsPerPixel;      // all samples included
  uint32_t extraBitsPerPixel; // bits of the extra samples
  uint32_t colorMapEntries;   // colorMapCount / 3
  uint32_t dpiX;              // never 0 once completed
  ConverterChoice pixelConverter;  // the converter and what it reads; empty for a mask
  // The strip arrays' entries, checked but not yet read: only decoding needs
  // their values, so reporting the size of a large image never copies them.
  TagArrayEntry unreadStripArrays[3];  // offsets, byte counts, row counts (tiff/tags.cpp)
  // Orientation (extended build): 1 to 8, where the stored rows go in the
  // bitmap (bitmap/orientation.h); the design build reads 1 only.
  uint32_t orientation;
  bool yResolutionRead;       // a RATIONAL YResolution entry was read

  // --- Tiles and separate planes (extended build; tiff/blocks.cpp)
  uint32_t tileWidth;         // 0 = not stated
  uint32_t tileLength;
  uint32_t tileTagsSeen;      // kTileWidthSeen | kTileLengthSeen: the directory is tiled
  uint32_t planarConfiguration;
  uint8_t* blockBuffer;       // one block's decoded rows; null when unused
  uint32_t blockBufferSize;
  bool blockGeometryIn;       // the fields hold a block's geometry, the image's are in blockSaved
  BlockGeometry blockSaved;
  bool planesInPlace;         // uncompressed planes converted where they lie, no row
                              // buffer (tiff/planes.cpp)
  uint8_t* planeRows;         // module heap, kPlanesRead rows of imageWidth bytes: a
                              // plane's row that the file holds in part or not at all

  // --- Input
  uint32_t flags;             // DF_ bits
  uint8_t* buffer;            // the caller's file
  size_t bufferLength;        // bytes
  size_t cursor;              // read offset for header and directories
  uint64_t valuesReadInPlace; // list values read where they stand, over every
                              // directory of the call (tiff/read_budget.h)

  // --- Strip input and bit reader
  const uint8_t* stripInput;  // next unread byte of the strip
  uint8_t inputByte;          // byte whose bits are being delivered
  uint32_t inputBitsLeft;     // bits of inputByte left (LZW: see codecs/lzw.cpp)
  uint8_t currentBit;         // last bit, masked: 0 or non-zero
  const uint8_t* bitMasks;    // fill-order mask table

  // --- Strip and row state
  uint32_t rowsToCome;        // rows not yet covered by strips; 0 = unstated
  uint32_t stripByteCount;    // bytes of the current strip
  uint32_t stripBytesLeft;    // bytes of the strip not yet consumed
  uint32_t stripRows;         // rows per strip in force; all ones = no limit
  uint32_t stripRowsLeft;     // rows the strip may still deliver
  StripDecoder stripDecoder;
  StripFinisher finishStrips;  // FinishLzw, FinishCcitt, or null for none
  uint8_t* rowBuffer;         // rowCapacity rows of bytesPerRow bytes
  uint32_t rowBufferSize;     // bytes
  uint32_t rowBufferLeft;     // bytes from rowStart to the end, before each strip
  uint32_t stripExpectedBytes;  // bytes the strip should yield
  uint32_t stripOutputLeft;   // bytes the strip may still write (LZW)
  uint8_t* rowStart;          // start of the current row
  uint8_t* writePos;          // next decoded byte goes here
  uint32_t rowCapacity;       // rows the buffer holds
  uint32_t rowsDecoded;       // rows counted so far
  uint32_t bytesPerRow;
  uint32_t rowAdvance;        // bytesPerRow, or 0 when measuring
  const uint8_t* pixelRows;   // rows the converters read when not rowBuffer:
                              // uncompressed rows in the caller's buffer, never freed

  // --- CCITT output position
  uint32_t pixelsLeft;        // pixels of the row not yet decoded
  uint32_t outBitPos;         // 0..7, 0 = most significant bit of *writePos

  // --- Bitmap
  DibInfo dibInfo;
  uint8_t* dibBits;           // pixel memory of the DIB section
  uint32_t dibStride;         // bytes per DIB row
  HBITMAP dibHandle;          // owned until handed to the caller
  uint8_t* turnRows;          // module heap: stored rows converted before they
                              // are turned into the DIB (bitmap/orientation.cpp)

  // --- CCITT line state
  uint32_t a0;
  ChangingElement* codingLine;     // imageWidth + 2 elements
  uint32_t codingCount;
  ChangingElement* referenceLine;  // imageWidth + 2 elements
  uint32_t referenceCount;
  uint32_t currentColour;          // 0 white, 1 black

  // --- LZW state
  LzwTable* lzwTable;
  uint32_t lzwHeldByte;
  uint32_t lzwCodeCount;
  uint32_t lzwCodeWidth;      // 9..12
  uint32_t lzwWidthLimit;

#ifdef BALU_TIF_EXTENDED
  // --- Deflate state
  CInflateTables* inflateTables;  // the decode tables, for every strip of the image

  // --- JPEG (codecs/jpeg_strips.cpp)
  uint32_t storedPhotometric; // PhotometricInterpretation as stored, before the fallbacks
  TagArrayEntry jpegTables;   // JPEGTables: count bytes at buffer offset value, checked
  CJpegState* jpegState;      // JPEGTables' tables, then each strip's frame; module heap
  uint8_t* jpegScratch;       // a strip's working rows; module heap, grows, never shrinks
  size_t jpegScratchBytes;    // its size, bytes
#endif
};

// Object lifetime.
void AttachBuffer(CTiffDecoder* d, uint8_t* buffer, size_t length);
void ResetDecoder(CTiffDecoder* d);
void ReleaseDecoder(CTiffDecoder* d);
void DestroyDecoder(CTiffDecoder* d);  // null tolerated; never raises

// Raises ERR_CORRUPT when a read ending at end (one past its last byte)
// would leave the buffer.
void CheckEnd(const CTiffDecoder* d, uint64_t end);

// Reads in the file's byte order, after CheckEnd.
uint16_t ReadU16(const CTiffDecoder* d, uint64_t offset);
uint32_t ReadU32(const CTiffDecoder* d, uint64_t offset);
uint64_t ReadU64(const CTiffDecoder* d, uint64_t offset);

// Header and directories.
void ReadHeader(CTiffDecoder* d);
bool ReadDirectory(CTiffDecoder* d, uint32_t offset);
void SelectImage(CTiffDecoder* d);

// Tags.
int32_t ParseTags(CTiffDecoder* d);
void SetTagDefaults(CTiffDecoder* d);
void ResetTags(CTiffDecoder* d);
// Reads the current entry's values into a new block that *field owns from
// its allocation on; the block *field held before is freed.
void ReadTagArray(CTiffDecoder* d, uint32_t** field);
// Reads the strip arrays ParseTags left unread; does nothing once they are read.
void ReadStripArrays(CTiffDecoder* d);
Rational ReadRational(CTiffDecoder* d);
void CompleteImageDescription(CTiffDecoder* d);
