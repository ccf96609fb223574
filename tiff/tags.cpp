// Interpretation of a directory's entries into the image description.
#include <cstring>

#include "bitmap/bitmap.h"
#include "codecs/bitinput.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"

namespace {

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kRational = 5;

// The arrays the description keeps. Only the last entry of each tag is
// read into memory, after the loop, so that a directory that repeats an
// array tag costs no more than one read of each array; every entry is still
// checked where it stands.
enum ArrayTag { kStripOffsets, kStripByteCounts, kGrayCurve, kColorMap, kRowCounts, kArrayTags };

using SavedEntry = TagArrayEntry;

void LoadEntry(CTiffDecoder* d, uint64_t at) {
  d->entryTag = ReadU16(d, at);
  d->entryType = ReadU16(d, at + 2);
  d->entryCount = ReadU32(d, at + 4);
  if (d->entryType == kShort && (d->entryCount == 1 || d->entryCount == 2)) {
    d->entryValue = ReadU16(d, at + 8);
    d->entryValue2 = d->entryCount == 2 ? ReadU16(d, at + 10) : 0;
  } else {
    d->entryValue = ReadU32(d, at + 8);
    d->entryValue2 = 0;
  }
}

uint32_t ElementWidth(uint16_t type) {
  if (type == kShort) return 2;
  if (type == kLong) return 4;
  RaiseError(ERR_CORRUPT);
}

// Values held in the entry itself rather than at an offset.
bool IsInline(const CTiffDecoder* d) {
  return d->entryCount == 1 || (d->entryCount == 2 && d->entryType == kShort);
}

// The checks ReadTagArray makes before it allocates: a count, a type it
// reads, and values that lie inside the buffer.
void CheckTagArray(const CTiffDecoder* d) {
  if (d->entryCount == 0) RaiseError(ERR_CORRUPT);
  uint32_t width = ElementWidth(d->entryType);
  if (!IsInline(d)) CheckEnd(d, uint64_t(d->entryValue) + uint64_t(d->entryCount) * width);
}

// BitsPerSample and SampleFormat are read where they stand, since what they
// hold decides the directory's code there and then. A directory that
// repeats them over shared values would cost entries x values, so the values
// read this way in one directory are limited to the buffer's length: one
// entry of each tag (two bytes a value or more) never comes near it.
void CheckValuesInPlace(CTiffDecoder* d, uint64_t* valuesRead) {
  CheckTagArray(d);
  if (!IsInline(d)) {
    *valuesRead += d->entryCount;
    if (*valuesRead > d->bufferLength) RaiseError(ERR_CORRUPT);
  }
}

// Value k of the current entry, after CheckTagArray.
uint32_t TagValue(const CTiffDecoder* d, uint32_t k) {
  if (IsInline(d)) return k == 0 ? d->entryValue : d->entryValue2;
  uint32_t width = ElementWidth(d->entryType);
  uint64_t at = uint64_t(d->entryValue) + uint64_t(k) * width;
  return width == 4 ? ReadU32(d, at) : ReadU16(d, at);
}

void ReadArrayInPlace(CTiffDecoder* d, uint64_t* valuesRead, uint32_t** field) {
  CheckValuesInPlace(d, valuesRead);
  ReadTagArray(d, field);
}

void DropBitsPerSampleList(CTiffDecoder* d) {
  ModuleFree(d->bitsPerSampleList);
  d->bitsPerSampleList = nullptr;
  d->bitsPerSampleListCount = 0;
}

// A sum or product of file values that must fit the 32-bit field.
bool Fits32(uint64_t value) { return value <= 0xFFFFFFFFull; }

void PhotometricFallback(CTiffDecoder* d) { d->photometric = d->samplesPerPixel >= 3 ? 2 : 0; }

void LoadSaved(CTiffDecoder* d, const SavedEntry& e) {
  d->entryType = e.type;
  d->entryCount = e.count;
  d->entryValue = e.value;
  d->entryValue2 = e.value2;
}

int StripArraySlot(int tag) { return tag == kStripOffsets ? 0 : tag == kStripByteCounts ? 1 : 2; }

}  // namespace

void SetTagDefaults(CTiffDecoder* d) {
  d->imageWidth = 0;
  d->imageLength = 0;
  d->imageLengthEntry = 0;
  d->bitsPerSampleList = nullptr;
  d->bitsPerSampleListCount = 0;
  d->bitsPerSample = 1;
  d->compression = 1;
  d->photometric = 0;
  d->fillOrder = 1;
  d->stripOffsets = nullptr;
  d->stripOffsetsCount = 0;
  d->samplesPerPixel = 1;
  d->rowsPerStrip = 0xFFFFFFFFu;
  d->stripByteCounts = nullptr;
  d->stripByteCountsCount = 0;
  d->xResolution = {300, 1};
  d->yResolution = {300, 1};
  d->grayResponseUnit = 2;
  d->grayResponseCurve = nullptr;
  d->grayResponseCurveCount = 0;
  d->t4Options = 0;
  d->resolutionUnit = 2;
  d->predictor = 1;
  d->colorMap = nullptr;
  d->colorMapCount = 0;
  d->extraSamples = 0;
  d->stripRowCounts = nullptr;
  d->stripRowCountsCount = 0;
  d->bitsPerPixel = 1;
  d->extraBitsPerPixel = 0;
  d->colorMapEntries = 0;
  d->dpiX = 0;
  d->pixelConverter = nullptr;
  std::memset(d->unreadStripArrays, 0, sizeof d->unreadStripArrays);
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
  uint32_t width = ElementWidth(d->entryType);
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
  } else if (count == 2 && d->entryType == kShort) {
    values[0] = d->entryValue;
    values[1] = d->entryValue2;
  } else {
    const uint8_t* p = d->buffer + d->entryValue;
    bool big = d->flags & DF_BIG_ENDIAN;
    if (width == 4) {
      for (uint32_t i = 0; i < count; ++i, p += 4)
        values[i] = big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                        : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    } else {
      for (uint32_t i = 0; i < count; ++i, p += 2)
        values[i] = big ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
    }
  }
}

void ReadStripArrays(CTiffDecoder* d) {
  uint32_t** fields[3] = {&d->stripOffsets, &d->stripByteCounts, &d->stripRowCounts};
  for (int slot = 0; slot < 3; ++slot) {
    SavedEntry& e = d->unreadStripArrays[slot];
    if (!e.present) continue;
    LoadSaved(d, e);
    ReadTagArray(d, fields[slot]);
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
  int32_t pending = 0;
  auto first = [&](int32_t code) {
    if (pending == 0) pending = code;
  };
  SavedEntry arrays[kArrayTags];
  std::memset(arrays, 0, sizeof arrays);
  uint64_t valuesReadInPlace = 0;

  for (uint32_t i = 0; i < d->directoryEntries; ++i) {
    uint64_t at = d->cursor;
    LoadEntry(d, at);
    d->cursor += 12;
    uint32_t value = d->entryValue;
    int arrayTag = -1;
    switch (d->entryTag) {
      case 254:  // NewSubfileType
        if (!(value & 2) && (value & 5)) d->flags |= DF_SKIPPABLE;
        break;
      case 255:  // SubfileType
        if (value == 2) d->flags |= DF_SKIPPABLE;
        break;
      case 256:
        d->imageWidth = value;
        break;
      case 257:
        d->imageLength = value;
        d->imageLengthEntry = size_t(at);
        break;
      case 258: {  // BitsPerSample
        d->samplesPerPixel = d->entryCount;
        if (d->entryCount == 1) {
          DropBitsPerSampleList(d);  // an earlier entry's list no longer holds
          d->bitsPerSample = d->bitsPerPixel = value;
          break;
        }
        if (pending != 0) break;
        d->bitsPerSampleListCount = 0;  // the list read here replaces an earlier one
        ReadArrayInPlace(d, &valuesReadInPlace, &d->bitsPerSampleList);
        const uint32_t* list = d->bitsPerSampleList;
        uint64_t sum = 0;
        bool equal = true;
        for (uint32_t k = 0; k < d->entryCount; ++k) {
          sum += list[k];
          if (list[k] != list[0]) equal = false;
        }
        if (!Fits32(sum)) {
          DropBitsPerSampleList(d);
          first(ERR_CORRUPT);
          break;
        }
        d->bitsPerPixel = uint32_t(sum);
        d->bitsPerSample = equal ? list[0] : 0;
        if (sum == 0 || equal) {
          DropBitsPerSampleList(d);  // kept only when the values differ
          if (sum == 0) first(ERR_CORRUPT);
        } else {
          d->bitsPerSampleListCount = d->entryCount;
        }
        break;
      }
      case 259:
        d->compression = value;
        if (!(value == 1 || value == 2 || value == 3 || value == 4 || value == 5 || value == 32773))
          first(ERR_UNSUPPORTED);
        break;
      case 262:
        d->photometric = value;
        if (value == 0 || value == 1 || value == 3) {
          if (d->samplesPerPixel < 1) pending = ERR_CORRUPT;
        } else if (value == 2) {
          if (d->samplesPerPixel < 3) pending = ERR_CORRUPT;
        } else if (value == 4) {
          d->flags |= DF_SKIPPABLE;
        } else if (value > 5) {
          PhotometricFallback(d);
        }
        break;
      case 266:
        d->fillOrder = value;
        break;
      case 273:
        arrayTag = kStripOffsets;
        break;
      case 274:
      case 284:  // Orientation, PlanarConfiguration
        if (value != 1) first(ERR_CORRUPT);
        break;
      case 277: {
        d->samplesPerPixel = value;
        if (d->bitsPerSample != 0) {
          uint64_t bits = uint64_t(value) * d->bitsPerSample;
          if (Fits32(bits))
            d->bitsPerPixel = uint32_t(bits);
          else
            first(ERR_CORRUPT);
        }
        break;
      }
      case 278:
        d->rowsPerStrip = value;
        break;
      case 279:
        arrayTag = kStripByteCounts;
        break;
      case 282:
        if (d->entryType == kRational) d->xResolution = ReadRational(d);
        break;
      case 283:
        if (d->entryType == kRational) d->yResolution = ReadRational(d);
        break;
      case 290:
        d->grayResponseUnit = value;
        break;
      case 291:
        arrayTag = kGrayCurve;
        break;
      case 292:
        d->t4Options = value;
        break;
      case 296:
        d->resolutionUnit = value;
        break;
      case 317:
        d->predictor = value;
        if (value != 1 && value != 2) first(ERR_UNSUPPORTED);
        break;
      case 320:
        arrayTag = kColorMap;
        break;
      case 332:  // InkSet
        if (d->photometric == 5 && value != 1) PhotometricFallback(d);
        break;
      case 339:  // SampleFormat
        if (d->entryCount == 1) {
          if (value != 1) pending = ERR_UNSUPPORTED;
        } else {
          CheckValuesInPlace(d, &valuesReadInPlace);
          for (uint32_t k = 0; k < d->entryCount; ++k)
            if (TagValue(d, k) != 1) pending = ERR_UNSUPPORTED;
        }
        break;
      case 559:
        arrayTag = kRowCounts;
        break;
      default:
        break;
    }
    if (arrayTag >= 0) {
      CheckTagArray(d);
      arrays[arrayTag] = {true, d->entryType, d->entryCount, d->entryValue, d->entryValue2};
    }
    if (pending != 0 && ((d->flags & DF_SKIPPABLE) || d->entryTag == 262)) break;
  }

  // Read the arrays the directory keeps, each from its last entry. The
  // strip arrays wait until the strips are decoded.
  uint32_t** fields[kArrayTags] = {&d->stripOffsets, &d->stripByteCounts, &d->grayResponseCurve,
                                   &d->colorMap, &d->stripRowCounts};
  uint32_t* counts[kArrayTags] = {&d->stripOffsetsCount, &d->stripByteCountsCount,
                                  &d->grayResponseCurveCount, &d->colorMapCount,
                                  &d->stripRowCountsCount};
  for (int t = 0; t < kArrayTags; ++t) {
    if (!arrays[t].present) continue;
    *counts[t] = arrays[t].count;
    if (t == kGrayCurve || t == kColorMap) {
      LoadSaved(d, arrays[t]);
      ReadTagArray(d, fields[t]);
    } else {
      d->unreadStripArrays[StripArraySlot(t)] = arrays[t];
    }
  }
  d->colorMapEntries = d->colorMapCount / 3;

  if (pending != 0) return pending;

  if (d->stripOffsetsCount == 0 || d->imageWidth == 0 || d->bitsPerPixel == 0 ||
      d->xResolution.denominator == 0 || d->yResolution.denominator == 0)
    return ERR_CORRUPT;

  uint32_t n = d->samplesPerPixel;
  switch (d->photometric) {
    case 0:
    case 1:
    case 3:
      d->pixelConverter = ConvertIndexed;
      d->extraSamples = n > 1 ? n - 1 : 0;
      break;
    case 2:
      d->pixelConverter = ConvertRgb;
      d->extraSamples = n > 3 ? n - 3 : 0;
      break;
    case 5:
      d->pixelConverter = ConvertCmyk;
      d->extraSamples = n > 4 ? n - 4 : 0;
      break;
    default:
      d->pixelConverter = nullptr;
      d->extraSamples = 0;
      break;
  }

  if (d->extraSamples != 0) {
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
  }

  if (d->imageLength != 0) return 0;
  if (d->imageLengthEntry == 0) return ERR_CORRUPT;
  if (d->compression == 2 || d->compression == 3 || d->compression == 4) {
    d->flags |= DF_COUNT_ROWS;
    return 0;
  }
  return ERR_CORRUPT;
}

// Resolution arithmetic is 32-bit and wraps on purpose: that is the value
// the filter has always reported for absurd rationals.
static uint32_t WrappingDpi(uint32_t unit, Rational x) {
  uint32_t numerator = x.numerator, divisor = x.denominator;
  if (unit == 3) {
    numerator = numerator * 254u;
    divisor = divisor * 100u;
  }
  if (divisor == 0) RaiseError(ERR_INTERNAL);
  return numerator / divisor;
}

void CompleteImageDescription(CTiffDecoder* d) {
  if (d->rowsPerStrip == 0xFFFFFFFFu || d->rowsPerStrip == 0 || d->stripOffsetsCount == 1)
    d->rowsPerStrip = d->imageLength;
  SelectFillOrder(d, d->fillOrder);
  uint32_t dpi = WrappingDpi(d->resolutionUnit, d->xResolution);
  d->dpiX = dpi == 0 ? 96 : dpi;
}
