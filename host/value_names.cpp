/*
 * Turns numeric TIFF tag values into words for display. Each lookup takes a raw number and returns
 * a constant string, or null when its table has no row for it. Compressions are looked up through
 * FindCompression, and the other tags scan small tables held here. Named then joins number and
 * word, and accepts that null, so a lookup's result can be passed straight to it.
 */
#include "host/value_names.h"

#include <cstddef>

#include "codecs/compression_table.h"
#include "tiff/tiff_values.h"

namespace host {

namespace {

// Values the module does not tell apart, named here for `info` only.
enum : uint32_t {
  kPhotometricYCbCr = 6,
  kPhotometricCieLab = 8,
  kPhotometricIccLab = 9,
  kPhotometricItuLab = 10,
  kPhotometricLogL = 32844,
  kPhotometricLogLuv = 32845,
};
enum : uint32_t {
  kSampleFormatSigned = 2,
  kSampleFormatFloat = 3,
  kSampleFormatUndefined = 4,
  kSampleFormatComplexInteger = 5,
  kSampleFormatComplexFloat = 6,
};
constexpr uint32_t kPlanarSeparate = 2;
constexpr uint32_t kPredictorFloatingPoint = 3;

// One row of a lookup table. Values are stored beside their names rather than used as an index
// because they can be sparse: the photometric ones jump from 10 to 32844. The names are string
// literals, so returned pointers stay valid for the whole run and are not to be freed.
struct ValueName {
  uint32_t value;
  const char* name;
};

constexpr ValueName kPhotometricNames[] = {
    {kPhotometricWhiteIsZero, "WhiteIsZero"}, {kPhotometricBlackIsZero, "BlackIsZero"},
    {kPhotometricRgb, "RGB"},                 {kPhotometricPalette, "Palette"},
    {kPhotometricMask, "TransparencyMask"},   {kPhotometricSeparated, "Separated, CMYK"},
    {kPhotometricYCbCr, "YCbCr"},             {kPhotometricCieLab, "CIELab"},
    {kPhotometricIccLab, "ICCLab"},           {kPhotometricItuLab, "ITULab"},
    {kPhotometricLogL, "LogL"},               {kPhotometricLogLuv, "LogLuv"},
};
constexpr ValueName kPlanarNames[] = {
    {kPlanarContiguous, "contiguous"},
    {kPlanarSeparate, "separate planes"},
};
constexpr ValueName kSampleFormatNames[] = {
    {kSampleFormatUnsigned, "unsigned integer"},
    {kSampleFormatSigned, "signed integer"},
    {kSampleFormatFloat, "floating point"},
    {kSampleFormatUndefined, "undefined"},
    {kSampleFormatComplexInteger, "complex integer"},
    {kSampleFormatComplexFloat, "complex floating point"},
};
// Where row 0 and column 0 lie, for Orientation 1 to 8.
constexpr ValueName kOrientationNames[] = {
    {1, "top-left"}, {2, "top-right"}, {3, "bottom-right"}, {4, "bottom-left"},
    {5, "left-top"}, {6, "right-top"}, {7, "right-bottom"}, {8, "left-bottom"},
};
constexpr ValueName kPredictorNames[] = {
    {kPredictorNone, "none"},
    {kPredictorHorizontal, "horizontal differencing"},
    {kPredictorFloatingPoint, "floating point"},
};
constexpr ValueName kResolutionUnitNames[] = {
    {kResolutionUnitNone, "none"},
    {kResolutionUnitInch, "inch"},
    {kResolutionUnitCentimetre, "centimetre"},
};

// Taking the array by reference lets N be deduced, so a row can be added to a table without
// updating a count. The scan stops at the first match, so row order matters only if a value is
// listed twice.
template <size_t N>
const char* NameIn(const ValueName (&names)[N], uint32_t value) {
  for (const ValueName& row : names)
    if (row.value == value) return row.name;
  return nullptr;
}

}  // namespace

const char* CompressionName(uint32_t c) {
  const CompressionFacts* row = FindCompression(c);
  return row ? row->name : nullptr;
}

const char* PhotometricName(uint32_t p) { return NameIn(kPhotometricNames, p); }

const char* PlanarName(uint32_t planar) { return NameIn(kPlanarNames, planar); }

const char* SampleFormatName(uint32_t f) { return NameIn(kSampleFormatNames, f); }

// For example, 6 gives "right-top", while 0 and 9 lie outside the table and give null.
const char* OrientationName(uint32_t o) { return NameIn(kOrientationNames, o); }

const char* PredictorName(uint32_t p) { return NameIn(kPredictorNames, p); }

const char* ResolutionUnitName(uint32_t unit) { return NameIn(kResolutionUnitNames, unit); }

// The null test comes first because appending a null char pointer to a std::string is undefined.
// With PlanarName, 2 becomes "2 (separate planes)" and an unlisted 7 stays "7".
std::string Named(uint32_t value, const char* name) {
  return name ? std::to_string(value) + " (" + name + ")" : std::to_string(value);
}

}  // namespace host
