// The values of a TIFF file that the decoder tells apart, under the names
// TIFF 6.0 gives them (tag 559, StripRowCounts, is the fax profiles'
// addition). Nothing else in the module spells these numbers.
#pragma once

#include <cstdint>

// ---- Header and directories

// The header: byte-order mark, version, offset of the first directory.
constexpr uint32_t kVersionAt = 2;
constexpr uint32_t kFirstDirectoryAt = 4;
constexpr uint32_t kHeaderBytes = 8;  // no directory lies before the header's end
constexpr uint16_t kTiffVersion = 42;

// A directory: its entry count, the entries, the next directory's offset.
constexpr uint32_t kEntryCountBytes = 2;
constexpr uint32_t kEntryBytes = 12;  // tag 2, type 2, count 4, value or offset 4
constexpr uint32_t kEntryTypeAt = 2;
constexpr uint32_t kEntryCountAt = 4;
constexpr uint32_t kEntryValueAt = 8;

// BigTIFF (the extended build): the same structures with 64-bit counts and
// offsets. The header adds the offsets' byte size and 16 reserved bits.
constexpr uint16_t kBigTiffVersion = 43;
constexpr uint32_t kBigOffsetSizeAt = 4;
constexpr uint16_t kBigOffsetSize = 8;  // bytes of every offset and count
constexpr uint32_t kBigReservedAt = 6;  // 16 bits, 0
constexpr uint32_t kBigFirstDirectoryAt = 8;
constexpr uint32_t kBigHeaderBytes = 16;
constexpr uint32_t kBigEntryCountBytes = 8;
constexpr uint32_t kBigEntryBytes = 20;  // tag 2, type 2, count 8, value or offset 8
constexpr uint32_t kBigEntryCountAt = 4;
constexpr uint32_t kBigEntryValueAt = 12;
constexpr uint32_t kBigValueFieldBytes = 8;
constexpr uint32_t kBigLinkBytes = 8;

// ---- Field types

enum : uint16_t {
  kTypeByte = 1,
  kTypeAscii = 2,
  kTypeShort = 3,
  kTypeLong = 4,
  kTypeRational = 5,
  kTypeSbyte = 6,
  kTypeUndefined = 7,
  kTypeSshort = 8,
  kTypeSlong = 9,
  kTypeSrational = 10,
  kTypeFloat = 11,
  kTypeDouble = 12,
  kTypeIfd = 13,
  kTypeLong8 = 16,   // BigTIFF's 64-bit integers and directory offsets
  kTypeSlong8 = 17,
  kTypeIfd8 = 18,
};

// ---- Tags

enum : uint16_t {
  kTagNewSubfileType = 254,
  kTagSubfileType = 255,
  kTagImageWidth = 256,
  kTagImageLength = 257,
  kTagBitsPerSample = 258,
  kTagCompression = 259,
  kTagPhotometric = 262,  // PhotometricInterpretation
  kTagFillOrder = 266,
  kTagStripOffsets = 273,
  kTagOrientation = 274,
  kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278,
  kTagStripByteCounts = 279,
  kTagXResolution = 282,
  kTagYResolution = 283,
  kTagPlanarConfiguration = 284,
  kTagGrayResponseUnit = 290,
  kTagGrayResponseCurve = 291,
  kTagT4Options = 292,
  kTagResolutionUnit = 296,
  kTagPredictor = 317,
  kTagColorMap = 320,
  kTagTileWidth = 322,
  kTagTileLength = 323,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagInkSet = 332,
  kTagJpegTables = 347,  // the tables every JPEG strip may use
  kTagExtraSamples = 338,
  kTagSampleFormat = 339,
  kTagStripRowCounts = 559,
};

// ---- Tag values

// NewSubfileType bits.
enum : uint32_t {
  kSubfileReducedResolution = 0x1,
  kSubfilePage = 0x2,  // one page of a multi-page image
  kSubfileMask = 0x4,  // a transparency mask
};

// SubfileType (the older tag) value for a reduced-resolution image.
constexpr uint32_t kSubfileTypeReducedResolution = 2;

enum : uint32_t {
  kCompressionNone = 1,
  kCompressionModifiedHuffman = 2,  // CCITT Group 3 1-D without EOLs
  kCompressionGroup3 = 3,           // T4Options say 1-D or 2-D
  kCompressionGroup4 = 4,
  kCompressionLzw = 5,
  kCompressionOldJpeg = 6,
  kCompressionJpeg = 7,
  kCompressionDeflate = 8,
  kCompressionJbig = 9,
  kCompressionPackBits = 32773,
  kCompressionAdobeDeflate = 32946,  // Deflate under its older number
  kCompressionJbigColour = 34661,
  kCompressionJpeg2000 = 34712,
  kCompressionLerc = 34887,
  kCompressionLzma = 34925,
  kCompressionZstandard = 50000,
  kCompressionWebp = 50001,
  kCompressionJpegXl = 52546,
};

enum : uint32_t {
  kPhotometricWhiteIsZero = 0,
  kPhotometricBlackIsZero = 1,
  kPhotometricRgb = 2,
  kPhotometricPalette = 3,
  kPhotometricMask = 4,
  kPhotometricSeparated = 5,  // CMYK when the InkSet says so
  kPhotometricYCbCr = 6,      // read only as the JPEG decoder's RGB (extended build)
};

enum : uint32_t {
  kFillOrderHighBitFirst = 1,
  kFillOrderLowBitFirst = 2,
};

constexpr uint32_t kOrientationTopLeft = 1;
// The other Orientation values, by where stored row 0 and column 0 lie
// (TIFF 6.0): 2 top right, 3 bottom right, 4 bottom left, then 5 to 8 with
// the stored rows standing as columns.
enum : uint32_t {
  kOrientationTopRight = 2,
  kOrientationBottomRight = 3,
  kOrientationBottomLeft = 4,
  kOrientationLeftTop = 5,
  kOrientationRightTop = 6,
  kOrientationRightBottom = 7,
  kOrientationLeftBottom = 8,
};
constexpr uint32_t kPlanarContiguous = 1;
constexpr uint32_t kPlanarSeparate = 2;  // read by the extended build
constexpr uint32_t kInkSetCmyk = 1;
constexpr uint32_t kSampleFormatUnsigned = 1;

enum : uint32_t {
  kResolutionUnitNone = 1,
  kResolutionUnitInch = 2,
  kResolutionUnitCentimetre = 3,
};

enum : uint32_t {
  kPredictorNone = 1,
  kPredictorHorizontal = 2,
};

// T4Options bits.
enum : uint32_t {
  kT4TwoDimensional = 0x1,
  kT4Uncompressed = 0x2,
  kT4FillBits = 0x4,
};

// GrayResponseUnit's default: hundredths.
constexpr uint32_t kGrayResponseHundredths = 2;

// RowsPerStrip's default, the whole image in one strip; as the strip
// driver's rows per strip it means no limit.
constexpr uint32_t kAllRows = 0xFFFFFFFFu;
