// Interpretation of a directory's entries into the image description: one
// handler per tag acted on, found in a table, then a validation of the
// whole description.
#include <cstring>

#include "bitmap/bitmap.h"
#include "bitmap/orientation.h"
#include "codecs/bitinput.h"
#include "codecs/compression_table.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/byte_order.h"
#include "tiff/decoder.h"
#include "tiff/layout.h"
#include "tiff/read_budget.h"
#include "tiff/tiff_values.h"

namespace {

constexpr uint32_t kDefaultResolution = 300;  // dots per inch when unstated
constexpr uint32_t kFallbackDpi = 96;         // for a resolution that comes out as 0

// The arrays the description keeps, the strip arrays first (in the order of
// CTiffDecoder::unreadStripArrays). Only the last entry of each tag is read
// into memory, after the loop, so that a directory that repeats an array tag
// costs no more than one read of each array; every entry is still checked
// where it stands.
// The tile arrays come last: in a tiled directory each, where present,
// stands for its strip array.
enum ArrayKind {
  kStripOffsets,
  kStripByteCounts,
  kRowCounts,
  kGrayCurve,
  kColorMap,
  kTileOffsets,
  kTileByteCounts,
  kArrayKinds
};
constexpr int kStripArrayKinds = 3;

// What ParseTags carries from one entry to the next.
struct TagPass {
  int32_t pending = 0;             // the directory's code so far
  uint64_t entryAt = 0;            // buffer offset of the current entry
  TagArrayEntry arrays[kArrayKinds] = {};

  // Records a code unless one is pending already.
  void First(int32_t code) {
    if (pending == 0) pending = code;
  }
};

void LoadEntry(CTiffDecoder* d, uint64_t at) {
  d->entryTag = ReadU16(d, at);
  // A BigTIFF entry is loaded only for a tag acted on: other tags may hold
  // 64-bit values that no field of the decoder need hold.
  if (IsBigTiff(d)) return;
  d->entryType = ReadU16(d, at + kEntryTypeAt);
  d->entryCount = ReadU32(d, at + kEntryCountAt);
  if (d->entryType == kTypeShort && (d->entryCount == 1 || d->entryCount == 2)) {
    d->entryValue = ReadU16(d, at + kEntryValueAt);
    d->entryValue2 = d->entryCount == 2 ? ReadU16(d, at + kEntryValueAt + 2) : 0;
  } else {
    d->entryValue = ReadU32(d, at + kEntryValueAt);
    d->entryValue2 = 0;
  }
}

uint32_t ElementWidth(const CTiffDecoder* d, uint16_t type) {
  if (type == kTypeShort) return 2;
  if (type == kTypeLong) return 4;
  if (IsBigTiff(d) && Is64BitInteger(type)) return 8;
  RaiseError(ERR_CORRUPT);
}

// Values held in the entry itself rather than at an offset.
bool IsInline(const CTiffDecoder* d) {
  return d->entryCount == 1 || (d->entryCount == 2 && d->entryType == kTypeShort);
}

// The checks ReadTagArray makes before it allocates: a count, a type it
// reads, and values that lie inside the buffer.
void CheckTagArray(const CTiffDecoder* d) {
  if (d->entryCount == 0) RaiseError(ERR_CORRUPT);
  uint32_t width = ElementWidth(d, d->entryType);
  if (!IsInline(d)) CheckEnd(d, uint64_t(d->entryValue) + uint64_t(d->entryCount) * width);
}

// BitsPerSample and SampleFormat are read where they stand, within the
// bound of tiff/read_budget.h, counted over every directory of the call.
void CheckValuesInPlace(CTiffDecoder* d) {
  CheckTagArray(d);
  if (!IsInline(d)) {
    d->valuesReadInPlace += d->entryCount;
    if (!WithinInPlaceBudget(d->valuesReadInPlace, d->bufferLength)) RaiseError(ERR_CORRUPT);
  }
}

// Value k of the current entry, after CheckTagArray.
uint32_t TagValue(const CTiffDecoder* d, uint32_t k) {
  if (IsInline(d)) return k == 0 ? d->entryValue : d->entryValue2;
  uint32_t width = ElementWidth(d, d->entryType);
  uint64_t at = uint64_t(d->entryValue) + uint64_t(k) * width;
  if (width == 8) return Held32(ReadU64(d, at));
  return width == 4 ? ReadU32(d, at) : ReadU16(d, at);
}

void ReadArrayInPlace(CTiffDecoder* d, uint32_t** field) {
  CheckValuesInPlace(d);
  ReadTagArray(d, field);
}

void DropBitsPerSampleList(CTiffDecoder* d) {
  ModuleFree(d->bitsPerSampleList);
  d->bitsPerSampleList = nullptr;
  d->bitsPerSampleListCount = 0;
}

// A sum or product of file values that must fit the 32-bit field.
bool Fits32(uint64_t value) { return value <= UINT32_MAX; }

bool IsSupportedCompression(uint32_t compression) { return ReadByThisBuild(compression); }

// An interpretation the converters do not know: RGB from the first three
// samples when there are three, else the first sample as WhiteIsZero.
void PhotometricFallback(CTiffDecoder* d) {
  d->photometric = d->samplesPerPixel >= 3 ? kPhotometricRgb : kPhotometricWhiteIsZero;
}

void LoadSaved(CTiffDecoder* d, const TagArrayEntry& e) {
  d->entryType = e.type;
  d->entryCount = e.count;
  d->entryValue = e.value;
  d->entryValue2 = e.value2;
}

// ---- The tags acted on, one handler each

using TagHandler = void (*)(CTiffDecoder* d, TagPass& p);

template <uint32_t CTiffDecoder::*Field>
void Store(CTiffDecoder* d, TagPass&) {
  d->*Field = d->entryValue;
}

template <ArrayKind Kind>
void KeepArray(CTiffDecoder* d, TagPass& p) {
  CheckTagArray(d);
  p.arrays[Kind] = {true, d->entryType, d->entryCount, d->entryValue, d->entryValue2};
}

template <Rational CTiffDecoder::*Field>
void StoreRational(CTiffDecoder* d, TagPass&) {
  if (d->entryType == kTypeRational) d->*Field = ReadRational(d);  // other types: the default
}

void OnNewSubfileType(CTiffDecoder* d, TagPass&) {
  uint32_t v = d->entryValue;
  if (!(v & kSubfilePage) && (v & (kSubfileReducedResolution | kSubfileMask)))
    d->flags |= DF_SKIPPABLE;
}

void OnSubfileType(CTiffDecoder* d, TagPass&) {
  if (d->entryValue == kSubfileTypeReducedResolution) d->flags |= DF_SKIPPABLE;
}

void OnImageLength(CTiffDecoder* d, TagPass& p) {
  d->imageLength = d->entryValue;
  d->imageLengthEntry = size_t(p.entryAt);
}

void OnBitsPerSample(CTiffDecoder* d, TagPass& p) {
  d->samplesPerPixel = d->entryCount;
  if (d->entryCount == 1) {
    DropBitsPerSampleList(d);  // an earlier entry's list no longer holds
    d->bitsPerSample = d->bitsPerPixel = d->entryValue;
    return;
  }
  if (p.pending != 0) return;
  d->bitsPerSampleListCount = 0;  // the list read here replaces an earlier one
  ReadArrayInPlace(d, &d->bitsPerSampleList);
  const uint32_t* list = d->bitsPerSampleList;
  uint64_t sum = 0;
  bool equal = true;
  for (uint32_t k = 0; k < d->entryCount; ++k) {
    sum += list[k];
    if (list[k] != list[0]) equal = false;
  }
  if (!Fits32(sum)) {
    DropBitsPerSampleList(d);
    return p.First(ERR_CORRUPT);
  }
  d->bitsPerPixel = uint32_t(sum);
  d->bitsPerSample = equal ? list[0] : 0;
  if (sum == 0 || equal) {
    DropBitsPerSampleList(d);  // kept only when the values differ
    if (sum == 0) p.First(ERR_CORRUPT);
  } else {
    d->bitsPerSampleListCount = d->entryCount;
  }
}

void OnCompression(CTiffDecoder* d, TagPass& p) {
  d->compression = d->entryValue;
  if (!IsSupportedCompression(d->compression)) p.First(ERR_UNSUPPORTED);
}

// The samples counted so far are those of the BitsPerSample entry, which
// precedes this one in a file whose tags are sorted. Too few replace any
// pending code.
void OnPhotometric(CTiffDecoder* d, TagPass& p) {
  d->photometric = d->entryValue;
#ifdef BALU_TIF_EXTENDED
  d->storedPhotometric = d->entryValue;  // JPEG's YCbCr is decoded as such (codecs/jpeg_strips.cpp)
#endif
  switch (d->photometric) {
    case kPhotometricWhiteIsZero:
    case kPhotometricBlackIsZero:
    case kPhotometricPalette:
      if (d->samplesPerPixel < 1) p.pending = ERR_CORRUPT;
      break;
    case kPhotometricRgb:
      if (d->samplesPerPixel < 3) p.pending = ERR_CORRUPT;
      break;
    case kPhotometricMask:
      d->flags |= DF_SKIPPABLE;
      break;
    case kPhotometricSeparated:
      break;
    default:
      PhotometricFallback(d);
      break;
  }
}

// The design reads Orientation 1 only; the extended build turns the others
// upright in the conversion. Values outside 1-8 are corrupt in both.
void OnOrientation(CTiffDecoder* d, TagPass& p) {
  if (kTurnsImages && IsOrientation(d->entryValue))
    d->orientation = d->entryValue;
  else if (d->entryValue != kOrientationTopLeft)
    p.First(ERR_CORRUPT);
}

// Read as XResolution is; whether it was read decides the resolution of a
// turned image (CompleteImageDescription).
void OnYResolution(CTiffDecoder* d, TagPass& p) {
  StoreRational<&CTiffDecoder::yResolution>(d, p);
  if (d->entryType == kTypeRational) d->yResolutionRead = true;
}

void OnPlanarConfiguration(CTiffDecoder* d, TagPass& p) {
  d->planarConfiguration = d->entryValue;
  bool read = d->entryValue == kPlanarContiguous || (kExtendedBuild && d->entryValue == kPlanarSeparate);
  if (!read) p.First(ERR_CORRUPT);
}

// ---- Tiles (extended build)


template <uint32_t CTiffDecoder::*Field, uint32_t Seen>
void OnTileSize(CTiffDecoder* d, TagPass&) {
  d->*Field = d->entryValue;
  d->tileTagsSeen |= Seen;
}

bool IsTiled(const CTiffDecoder* d) { return d->tileTagsSeen == (kTileWidthSeen | kTileLengthSeen); }

void OnSamplesPerPixel(CTiffDecoder* d, TagPass& p) {
  d->samplesPerPixel = d->entryValue;
  if (d->bitsPerSample == 0) return;  // differing sizes: bitsPerPixel keeps their sum
  uint64_t bits = uint64_t(d->entryValue) * d->bitsPerSample;
  if (Fits32(bits))
    d->bitsPerPixel = uint32_t(bits);
  else
    p.First(ERR_CORRUPT);
}

void OnPredictor(CTiffDecoder* d, TagPass& p) {
  d->predictor = d->entryValue;
  if (d->predictor != kPredictorNone && d->predictor != kPredictorHorizontal)
    p.First(ERR_UNSUPPORTED);
}

void OnInkSet(CTiffDecoder* d, TagPass&) {
  if (d->photometric == kPhotometricSeparated && d->entryValue != kInkSetCmyk) PhotometricFallback(d);
}

// Anything but unsigned integers replaces any pending code.
void OnSampleFormat(CTiffDecoder* d, TagPass& p) {
  if (d->entryCount == 1) {
    if (d->entryValue != kSampleFormatUnsigned) p.pending = ERR_UNSUPPORTED;
    return;
  }
  CheckValuesInPlace(d);
  for (uint32_t k = 0; k < d->entryCount; ++k)
    if (TagValue(d, k) != kSampleFormatUnsigned) p.pending = ERR_UNSUPPORTED;
}

#ifdef BALU_TIF_EXTENDED
// JPEGTables, kept where its bytes lie (in the entry itself when they fit
// there), and checked after the loop only for a JPEG image, so that the
// entry changes nothing for any other compression.
void OnJpegTables(CTiffDecoder* d, TagPass& p) {
  const uint64_t field = p.entryAt + (IsBigTiff(d) ? kBigEntryValueAt : kEntryValueAt);
  const uint64_t fieldBytes = IsBigTiff(d) ? kBigValueFieldBytes : 4;
  const uint64_t at = d->entryCount <= fieldBytes ? field : d->entryValue;
  d->jpegTables = {true, d->entryType, d->entryCount, Held32(at), 0};
}

// A JPEG image's JPEGTables: bytes, all inside the buffer.
int32_t CheckJpegTables(const CTiffDecoder* d) {
  const TagArrayEntry& e = d->jpegTables;
  if (!e.present || d->compression != kCompressionJpeg) return 0;
  if (e.type != kTypeUndefined && e.type != kTypeByte) return ERR_CORRUPT;
  if (e.count == 0) return ERR_CORRUPT;
  CheckEnd(d, uint64_t(e.value) + e.count);
  return 0;
}
#endif

struct TagRule {
  uint16_t tag;
  TagHandler handle;
};

// Every other tag is passed over.
constexpr TagRule kTagRules[] = {
    {kTagNewSubfileType, OnNewSubfileType},
    {kTagSubfileType, OnSubfileType},
    {kTagImageWidth, Store<&CTiffDecoder::imageWidth>},
    {kTagImageLength, OnImageLength},
    {kTagBitsPerSample, OnBitsPerSample},
    {kTagCompression, OnCompression},
    {kTagPhotometric, OnPhotometric},
    {kTagFillOrder, Store<&CTiffDecoder::fillOrder>},
    {kTagStripOffsets, KeepArray<kStripOffsets>},
    {kTagOrientation, OnOrientation},
    {kTagSamplesPerPixel, OnSamplesPerPixel},
    {kTagRowsPerStrip, Store<&CTiffDecoder::rowsPerStrip>},
    {kTagStripByteCounts, KeepArray<kStripByteCounts>},
    {kTagXResolution, StoreRational<&CTiffDecoder::xResolution>},
    {kTagYResolution, OnYResolution},
    {kTagPlanarConfiguration, OnPlanarConfiguration},
    {kTagGrayResponseUnit, Store<&CTiffDecoder::grayResponseUnit>},
    {kTagGrayResponseCurve, KeepArray<kGrayCurve>},
    {kTagT4Options, Store<&CTiffDecoder::t4Options>},
    {kTagResolutionUnit, Store<&CTiffDecoder::resolutionUnit>},
    {kTagPredictor, OnPredictor},
    {kTagColorMap, KeepArray<kColorMap>},
#ifdef BALU_TIF_EXTENDED
    {kTagTileWidth, OnTileSize<&CTiffDecoder::tileWidth, kTileWidthSeen>},
    {kTagTileLength, OnTileSize<&CTiffDecoder::tileLength, kTileLengthSeen>},
    {kTagTileOffsets, KeepArray<kTileOffsets>},
    {kTagTileByteCounts, KeepArray<kTileByteCounts>},
    {kTagJpegTables, OnJpegTables},
#endif
    {kTagInkSet, OnInkSet},
    {kTagSampleFormat, OnSampleFormat},
    {kTagStripRowCounts, KeepArray<kRowCounts>},
};

TagHandler HandlerOf(uint16_t tag) {
  for (const TagRule& rule : kTagRules)
    if (rule.tag == tag) return rule.handle;
  return nullptr;
}

// ---- After the loop

// In a tiled directory the tile arrays hold the tiles, and where one is
// absent its strip array does (as libtiff reads them); rows per strip
// have no meaning there.
void UseTileArrays(TagPass& p) {
  if (p.arrays[kTileOffsets].present) p.arrays[kStripOffsets] = p.arrays[kTileOffsets];
  if (p.arrays[kTileByteCounts].present) p.arrays[kStripByteCounts] = p.arrays[kTileByteCounts];
  p.arrays[kRowCounts] = TagArrayEntry{};
}

// The arrays each from its last entry: the grey curve and the colour map
// read now, the strip arrays left for decoding to read.
void KeepArrays(CTiffDecoder* d, TagPass& p) {
  if (IsTiled(d)) UseTileArrays(p);
  uint32_t** fields[kStripArrayKinds + 2] = {&d->stripOffsets, &d->stripByteCounts, &d->stripRowCounts,
                                             &d->grayResponseCurve, &d->colorMap};
  uint32_t* counts[kStripArrayKinds + 2] = {&d->stripOffsetsCount, &d->stripByteCountsCount,
                                            &d->stripRowCountsCount, &d->grayResponseCurveCount,
                                            &d->colorMapCount};
  for (int k = 0; k < kTileOffsets; ++k) {
    if (!p.arrays[k].present) continue;
    *counts[k] = p.arrays[k].count;
    if (k < kStripArrayKinds) {
      d->unreadStripArrays[k] = p.arrays[k];
    } else {
      LoadSaved(d, p.arrays[k]);
      ReadTagArray(d, fields[k]);
    }
  }
  d->colorMapEntries = d->colorMapCount / 3;
}

// The converter and the samples beyond the ones it uses.
void ChooseConverter(CTiffDecoder* d) {
  uint32_t n = d->samplesPerPixel;
  switch (d->photometric) {
    case kPhotometricWhiteIsZero:
    case kPhotometricBlackIsZero:
    case kPhotometricPalette:
      d->pixelConverter = ChooseConverterFor(CONVERTER_INDEXED);
      d->extraSamples = n > 1 ? n - 1 : 0;
      break;
    case kPhotometricRgb:
      d->pixelConverter = ChooseConverterFor(CONVERTER_RGB);
      d->extraSamples = n > 3 ? n - 3 : 0;
      break;
    case kPhotometricSeparated:
      d->pixelConverter = ChooseConverterFor(CONVERTER_CMYK);
      d->extraSamples = n > 4 ? n - 4 : 0;
      break;
    default:  // a transparency mask
      d->pixelConverter = ConverterChoice{};
      d->extraSamples = 0;
      break;
  }
}

// The bits of the extra samples: the last ones of a list of differing
// sizes, none when the list is shorter than that.
int32_t CountExtraBits(CTiffDecoder* d) {
  if (d->extraSamples == 0) return 0;
  if (d->extraSamples >= d->samplesPerPixel) return ERR_CORRUPT;
  uint64_t extra = 0;
  if (!d->bitsPerSampleList) {
    extra = uint64_t(d->bitsPerSample) * d->extraSamples;
  } else if (d->bitsPerSampleListCount >= d->extraSamples) {
    for (uint32_t k = d->bitsPerSampleListCount - d->extraSamples; k < d->bitsPerSampleListCount; ++k)
      extra += d->bitsPerSampleList[k];
  }
  if (!Fits32(extra)) return ERR_CORRUPT;
  d->extraBitsPerPixel = uint32_t(extra);
  return 0;
}

// An unstated length is found by decoding, which only the fax codings can
// do, and only when the ImageLength entry is there to be written back.
int32_t CheckLength(CTiffDecoder* d) {
  if (d->imageLength != 0) return 0;
  if (d->imageLengthEntry == 0 || !IsFaxCompression(d->compression)) return ERR_CORRUPT;
  d->flags |= DF_COUNT_ROWS;
  return 0;
}

// Tiles and separate planes (extended build): a tiled image states its
// length, a tile size and an offset and any byte count for every tile;
// separate planes hold samples of 8, 16 or 32 bits, all of one size.
int32_t CheckLayout(const CTiffDecoder* d) {
  bool separate = d->planarConfiguration == kPlanarSeparate && d->samplesPerPixel > 1;
  if (separate) {
    uint32_t bits = d->bitsPerSample;  // 0 when the samples differ
    if (bits != 8 && bits != 16 && bits != 32) return ERR_UNSUPPORTED;
  }
  if (!IsTiled(d)) return 0;
  if (d->tileWidth == 0 || d->tileLength == 0 || d->imageLength == 0) return ERR_CORRUPT;
  uint64_t across = (uint64_t(d->imageWidth) + d->tileWidth - 1) / d->tileWidth;
  uint64_t down = (uint64_t(d->imageLength) + d->tileLength - 1) / d->tileLength;
  uint64_t tiles = across * down * (separate ? d->samplesPerPixel : 1);
  if (d->stripOffsetsCount < tiles) return ERR_CORRUPT;
  if (d->unreadStripArrays[kStripByteCounts].present && d->stripByteCountsCount < tiles) return ERR_CORRUPT;
  return 0;
}

int32_t CheckDescription(CTiffDecoder* d) {
  if (d->stripOffsetsCount == 0 || d->imageWidth == 0 || d->bitsPerPixel == 0 ||
      d->xResolution.denominator == 0 || d->yResolution.denominator == 0)
    return ERR_CORRUPT;
  ChooseConverter(d);
  if (int32_t code = CountExtraBits(d)) return code;
  if (kExtendedBuild) {
    if (int32_t code = CheckLayout(d)) return code;
  }
#ifdef BALU_TIF_EXTENDED
  if (int32_t code = CheckJpegTables(d)) return code;
#endif
  return CheckLength(d);
}

// Resolution arithmetic is 32-bit and wraps on purpose, so that an absurd
// rational gives a defined result; a divisor that wraps to 0 is refused.
uint32_t WrappingDpi(uint32_t unit, Rational x) {
  uint32_t numerator = x.numerator, divisor = x.denominator;
  if (unit == kResolutionUnitCentimetre) {
    numerator = numerator * 254u;
    divisor = divisor * 100u;
  }
  if (divisor == 0) RaiseError(ERR_INTERNAL);
  return numerator / divisor;
}

}  // namespace

void SetTagDefaults(CTiffDecoder* d) {
  d->imageWidth = 0;
  d->imageLength = 0;
  d->imageLengthEntry = 0;
  d->bitsPerSampleList = nullptr;
  d->bitsPerSampleListCount = 0;
  d->bitsPerSample = 1;
  d->compression = kCompressionNone;
  d->photometric = kPhotometricWhiteIsZero;
  d->fillOrder = kFillOrderHighBitFirst;
  d->stripOffsets = nullptr;
  d->stripOffsetsCount = 0;
  d->samplesPerPixel = 1;
  d->rowsPerStrip = kAllRows;
  d->stripByteCounts = nullptr;
  d->stripByteCountsCount = 0;
  d->xResolution = {kDefaultResolution, 1};
  d->yResolution = {kDefaultResolution, 1};
  d->grayResponseUnit = kGrayResponseHundredths;
  d->grayResponseCurve = nullptr;
  d->grayResponseCurveCount = 0;
  d->t4Options = 0;
  d->resolutionUnit = kResolutionUnitInch;
  d->predictor = kPredictorNone;
  d->colorMap = nullptr;
  d->colorMapCount = 0;
  d->extraSamples = 0;
  d->stripRowCounts = nullptr;
  d->stripRowCountsCount = 0;
  d->bitsPerPixel = 1;
  d->extraBitsPerPixel = 0;
  d->colorMapEntries = 0;
  d->dpiX = 0;
  d->orientation = kOrientationTopLeft;
  d->yResolutionRead = false;
  d->pixelConverter = ConverterChoice{};
  std::memset(d->unreadStripArrays, 0, sizeof d->unreadStripArrays);
  d->tileWidth = 0;
  d->tileLength = 0;
  d->tileTagsSeen = 0;
  d->planarConfiguration = kPlanarContiguous;
#ifdef BALU_TIF_EXTENDED
  d->storedPhotometric = kPhotometricWhiteIsZero;
  d->jpegTables = TagArrayEntry{};
#endif
}

void ResetTags(CTiffDecoder* d) {
  ModuleFree(d->bitsPerSampleList);
  ModuleFree(d->stripOffsets);
  ModuleFree(d->stripByteCounts);
  ModuleFree(d->grayResponseCurve);
  ModuleFree(d->colorMap);
  ModuleFree(d->stripRowCounts);
  SetTagDefaults(d);
}

void ReadTagArray(CTiffDecoder* d, uint32_t** field) {
  CheckTagArray(d);
  uint32_t count = d->entryCount;
  uint32_t width = ElementWidth(d, d->entryType);
  // The field owns the block from the moment it is allocated, so that a
  // fault on the caller's buffer while the values are copied leaves it to
  // the decoder's release. No guard in this frame: its cleanup would run
  // only where the compiler's exception tables say so, and a compiler that
  // merges the byte loads below into wider ones need not keep their places.
  ModuleFree(*field);
  *field = nullptr;
  uint32_t* values = static_cast<uint32_t*>(ModuleAlloc(size_t(count) * 4, HEAP_ZERO_MEMORY));
  *field = values;
  if (count == 1) {
    values[0] = d->entryValue;
  } else if (count == 2 && d->entryType == kTypeShort) {
    values[0] = d->entryValue;
    values[1] = d->entryValue2;
  } else {
    const uint8_t* p = d->buffer + d->entryValue;
    bool big = d->flags & DF_BIG_ENDIAN;
    if (width == 8) {
      for (uint32_t i = 0; i < count; ++i, p += 8) values[i] = Held32(LoadU64(p, big));
    } else if (width == 4) {
      for (uint32_t i = 0; i < count; ++i, p += 4) values[i] = LoadU32(p, big);
    } else {
      for (uint32_t i = 0; i < count; ++i, p += 2) values[i] = LoadU16(p, big);
    }
  }
}

void ReadStripArrays(CTiffDecoder* d) {
  uint32_t** fields[kStripArrayKinds] = {&d->stripOffsets, &d->stripByteCounts, &d->stripRowCounts};
  for (int k = 0; k < kStripArrayKinds; ++k) {
    TagArrayEntry& e = d->unreadStripArrays[k];
    if (!e.present) continue;
    LoadSaved(d, e);
    ReadTagArray(d, fields[k]);
    e.present = false;
  }
}

Rational ReadRational(CTiffDecoder* d) {
  Rational r;
  r.numerator = ReadU32(d, d->entryValue);
  r.denominator = ReadU32(d, uint64_t(d->entryValue) + 4);
  return r;
}

int32_t ParseTags(CTiffDecoder* d) {
  TagPass p;
  for (uint32_t i = 0; i < d->directoryEntries; ++i) {
    p.entryAt = d->cursor;
    LoadEntry(d, p.entryAt);
    d->cursor += EntryBytes(d);
    if (TagHandler handle = HandlerOf(d->entryTag)) {
      if (IsBigTiff(d)) LoadBigEntry(d, p.entryAt);
      handle(d, p);
    }
    // A skippable directory stops at its first fault, any other at the
    // PhotometricInterpretation entry once a code is pending.
    if (p.pending != 0 && ((d->flags & DF_SKIPPABLE) || d->entryTag == kTagPhotometric)) break;
  }
  KeepArrays(d, p);
  if (p.pending != 0) return p.pending;
  return CheckDescription(d);
}

void CompleteImageDescription(CTiffDecoder* d) {
  if (d->rowsPerStrip == kAllRows || d->rowsPerStrip == 0 || d->stripOffsetsCount == 1)
    d->rowsPerStrip = d->imageLength;
  SelectFillOrder(d, d->fillOrder);
  // The bitmap's rows run along the stored columns when the image is
  // turned on its side: their resolution is YResolution's, or XResolution's
  // where the file gives no YResolution.
  const bool across = SwapsAxes(d->orientation) && d->yResolutionRead;
  uint32_t dpi = WrappingDpi(d->resolutionUnit, across ? d->yResolution : d->xResolution);
  d->dpiX = dpi == 0 ? kFallbackDpi : dpi;
}
