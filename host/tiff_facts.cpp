#include "host/tiff_facts.h"

#include <functional>
#include <optional>
#include <unordered_set>

#include "codecs/compression_table.h"
#include "include/balu_tif.h"
#include "tiff/byte_order.h"
#include "tiff/read_budget.h"
#include "tiff/tiff_values.h"

namespace host {

namespace {


constexpr size_t kMinimumFile = 9;       // what the module accepts at all
constexpr size_t kMaxDirectories = 1 << 16;
constexpr uint32_t kKeptValues = 64;     // values of a list kept for display

// Reads of the file, each checked against its length; a read past the end
// gives 0, which the callers have ruled out where it would matter.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t size, bool big) : data(bytes), length(size), bigEndian(big) {}

  bool Fits(uint64_t offset, uint64_t count) const {
    return offset <= length && count <= length - offset;
  }
  uint32_t U16(uint64_t at) const { return Fits(at, 2) ? LoadU16(data + at, bigEndian) : 0; }
  uint32_t U32(uint64_t at) const { return Fits(at, 4) ? LoadU32(data + at, bigEndian) : 0; }
  uint64_t U64(uint64_t at) const { return Fits(at, 8) ? LoadU64(data + at, bigEndian) : 0; }

  // The sizes of classic TIFF's structures, or of BigTIFF's (which the
  // extended build reads): 8-byte counts, offsets and value fields.
  uint64_t HeaderBytes() const { return bigTiff ? kBigHeaderBytes : kHeaderBytes; }
  uint64_t CountBytes() const { return bigTiff ? kBigEntryCountBytes : kEntryCountBytes; }
  uint64_t EntryBytes() const { return bigTiff ? kBigEntryBytes : kEntryBytes; }
  uint64_t FieldAt() const { return bigTiff ? kBigEntryValueAt : kEntryValueAt; }
  uint64_t FieldBytes() const { return bigTiff ? kBigValueFieldBytes : 4; }
  // A directory's entry count, an entry's count, an offset: 32 bits or 64.
  uint64_t Count(uint64_t at) const { return bigTiff ? U64(at) : U16(at); }
  uint64_t EntryCount(uint64_t at) const { return bigTiff ? U64(at) : U32(at); }
  uint64_t Offset(uint64_t at) const { return bigTiff ? U64(at) : U32(at); }

  const uint8_t* data;
  size_t length;
  bool bigEndian;
  bool bigTiff = false;
};

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  uint64_t at;  // position of the entry
  bool countBeyond32Bits = false;  // BigTIFF: the module cannot hold the count
};

struct TypeWidthRow {
  uint16_t type;
  uint32_t width;  // bytes a value
};

constexpr TypeWidthRow kTypeWidths[] = {
    {kTypeByte, 1},  {kTypeAscii, 1}, {kTypeSbyte, 1},     {kTypeUndefined, 1}, {kTypeShort, 2},
    {kTypeSshort, 2}, {kTypeLong, 4}, {kTypeSlong, 4},     {kTypeFloat, 4},     {kTypeIfd, 4},
    {kTypeRational, 8}, {kTypeSrational, 8}, {kTypeDouble, 8}, {kTypeLong8, 8},
    {kTypeSlong8, 8},   {kTypeIfd8, 8},
};

uint32_t TypeWidth(uint16_t type) {
  for (const TypeWidthRow& row : kTypeWidths)
    if (row.type == type) return row.width;
  return 0;
}

// Where the entry's values lie: in the entry itself when they fit in four
// bytes, else at the offset it holds.
uint64_t ValuesAt(const Reader& r, const Entry& e) {
  uint64_t bytes = uint64_t(TypeWidth(e.type)) * e.count;
  return bytes <= r.FieldBytes() ? e.at + r.FieldAt() : r.Offset(e.at + r.FieldAt());
}

bool ValuesFit(const Reader& r, const Entry& e) {
  return r.Fits(ValuesAt(r, e), uint64_t(TypeWidth(e.type)) * e.count);
}

uint32_t Value(const Reader& r, const Entry& e, uint32_t index) {
  uint64_t at = ValuesAt(r, e) + uint64_t(index) * TypeWidth(e.type);
  switch (e.type) {
    case kTypeByte: return r.Fits(at, 1) ? r.data[at] : 0;
    case kTypeShort: return r.U16(at);
    case kTypeLong8: case kTypeSlong8: case kTypeIfd8: return uint32_t(r.U64(at));
    default: return r.U32(at);
  }
}

const char* TagName(uint16_t tag) {
  switch (tag) {
    case kTagBitsPerSample: return "BitsPerSample";
    case kTagStripOffsets: return "StripOffsets";
    case kTagStripByteCounts: return "StripByteCounts";
    case kTagGrayResponseCurve: return "GrayResponseCurve";
    case kTagColorMap: return "ColorMap";
    case kTagSampleFormat: return "SampleFormat";
    case kTagStripRowCounts: return "StripRowCounts";
    case kTagXResolution: return "XResolution";
    case kTagYResolution: return "YResolution";
    default: return "a tag";
  }
}

bool Is64BitInteger(uint16_t type) { return type == kTypeLong8 || type == kTypeSlong8 || type == kTypeIfd8; }

// The array types the module reads: BigTIFF's 64-bit integers as well in a
// BigTIFF file.
bool ReadsArrayType(const Reader& r, uint16_t type) {
  return type == kTypeShort || type == kTypeLong || (r.bigTiff && Is64BitInteger(type));
}

// The module reads these arrays as SHORT or LONG values (or 64-bit ones in
// BigTIFF) lying inside the file, and refuses the file (no other directory
// is tried) when they do not.
bool CheckArray(const Reader& r, const Entry& e, DirectoryFacts* dir) {
  std::string name = TagName(e.tag);
  if (e.count == 0)
    dir->badEntries.push_back(name + " has no values");
  else if (!ReadsArrayType(r, e.type))
    dir->badEntries.push_back(name + " is of field type " + std::to_string(e.type) + "; this filter reads " +
                              (r.bigTiff ? "SHORT, LONG, LONG8, SLONG8 and IFD8" : "SHORT and LONG") +
                              " arrays only");
  else if (!ValuesFit(r, e))
    dir->badEntries.push_back(name + " values run past the end of the file");
  else
    return true;
  return false;
}

// What the module carries from one entry of a directory to the next.
struct DirectoryPass {
  ModuleBuild build = ModuleBuild::kDesign;  // whose rules
  bool pending = false;  // a problem is noted
  bool stopped = false;  // the module reads no further entry
  // BitsPerSample and SampleFormat values read in place in this directory
  // and every one before it, counted as the module counts them (values).
  uint64_t* valuesReadInPlace = nullptr;
  const char* samplesSource = "the default";  // static text
  // The last list of each tag that the module did not read, shown once the
  // directory is read (so that repeated lists cost one reading).
  std::optional<Entry> unreadBitsPerSample, unreadSampleFormat;
};

// Calls visit with every value of a list that lies inside the file, in a
// loop of its own for each width and byte order, as long lists are read.
template <bool Big, uint32_t Width, typename Visit>
void VisitValues(const uint8_t* p, uint32_t count, Visit& visit) {
  for (uint32_t k = 0; k < count; ++k, p += Width) visit(Width == 2 ? LoadU16(p, Big) : LoadU32(p, Big));
}

// A list of 64-bit values, whose every value must fit the module's 32-bit
// fields. False at the first that does not.
template <typename Visit>
bool VisitWideValues(const uint8_t* p, uint32_t count, bool big, Visit& visit) {
  for (uint32_t k = 0; k < count; ++k, p += 8) {
    const uint64_t v = LoadU64(p, big);
    if (v > UINT32_MAX) return false;
    visit(uint32_t(v));
  }
  return true;
}

std::string BeyondThirtyTwoBits(const Entry& e) {
  return std::string(TagName(e.tag)) + " holds a value beyond 32 bits, more than this filter holds";
}

// Whether the module reads the entry's values from the entry itself rather
// than from the list it points at (which counts against the list budget).
bool HeldInEntry(const Entry& e) { return e.count == 1 || (e.count == 2 && e.type == kTypeShort); }

// Visits every value of a BitsPerSample or SampleFormat list the module
// reads where it stands: checked as it checks them and counted against the
// same budget, so that a file of repeated lists costs no more here than
// there. False, with the entry noted as bad, where the module refuses.
template <typename Visit>
bool ReadListInPlace(const Reader& r, const Entry& e, DirectoryPass* pass, DirectoryFacts* dir,
                     Visit visit) {
  if (!CheckArray(r, e, dir)) return false;
  if (!HeldInEntry(e)) {
    *pass->valuesReadInPlace += e.count;
    if (!WithinInPlaceBudget(*pass->valuesReadInPlace, r.length)) {
      dir->badEntries.push_back(std::string(TagName(e.tag)) +
                                " brings the BitsPerSample and SampleFormat values read up to "
                                "this directory to " + std::to_string(*pass->valuesReadInPlace) +
                                ", more than the file's " + std::to_string(r.length) + " bytes");
      return false;
    }
  }
  const uint8_t* p = r.data + ValuesAt(r, e);  // checked above to lie inside the file
  if (Is64BitInteger(e.type)) {
    if (VisitWideValues(p, e.count, r.bigEndian, visit)) return true;
    dir->badEntries.push_back(BeyondThirtyTwoBits(e));
    return false;
  }
  const bool shorts = e.type == kTypeShort;
  if (r.bigEndian)
    shorts ? VisitValues<true, 2>(p, e.count, visit) : VisitValues<true, 4>(p, e.count, visit);
  else
    shorts ? VisitValues<false, 2>(p, e.count, visit) : VisitValues<false, 4>(p, e.count, visit);
  return true;
}

// The first values of a list the module does not read, for display only.
void KeepListValues(const Reader& r, const Entry& e, std::vector<uint32_t>* kept) {
  if (e.count == 0 || !ReadsArrayType(r, e.type) || !ValuesFit(r, e)) return;
  for (uint32_t k = 0; k < e.count && k < kKeptValues; ++k) kept->push_back(Value(r, e, k));
}

void NoteFormat(DirectoryFacts* dir, uint32_t format) {
  if (format != kSampleFormatUnsigned && !dir->hasOtherFormat) {
    dir->hasOtherFormat = true;
    dir->otherFormat = format;
  }
}

// Whether the module, in a BigTIFF file, reads the entry's 8-byte field as
// a 64-bit value (a LONG8, SLONG8 or IFD8, or the offset of values that do
// not fit the field), which must fit its 32-bit fields.
bool WideField(const Reader& r, const Entry& e) {
  if (!r.bigTiff || (e.type == kTypeShort && (e.count == 1 || e.count == 2))) return false;
  const uint32_t width = TypeWidth(e.type);
  const bool inEntry = width != 0 && uint64_t(width) * e.count <= r.FieldBytes();
  if (inEntry && (e.count >= 2 || (width == 8 && !Is64BitInteger(e.type)))) return false;
  return Is64BitInteger(e.type) || (width != 0 && !inEntry);
}

// The value of a single-valued tag as the module reads it: a SHORT held in
// the entry, anything else as the entry's 32-bit value field; in BigTIFF
// the 64-bit value or offset where the module reads one, and the field's
// own position where it holds several values.
uint32_t SingleValue(const Reader& r, const Entry& e) {
  const uint64_t field = e.at + r.FieldAt();
  if (e.type == kTypeShort && (e.count == 1 || e.count == 2)) return r.U16(field);
  if (WideField(r, e)) return uint32_t(r.U64(field));
  if (r.bigTiff && !Is64BitInteger(e.type) && TypeWidth(e.type) != 0 &&
      uint64_t(TypeWidth(e.type)) * e.count <= r.FieldBytes() &&
      (e.count >= 2 || TypeWidth(e.type) == 8))
    return uint32_t(field);
  return r.U32(field);
}

// Samples per pixel the module asks of a PhotometricInterpretation where it
// reads it (0: none asked).
uint32_t SamplesNeeded(uint32_t photometric) {
  switch (photometric) {
    case kPhotometricWhiteIsZero:
    case kPhotometricBlackIsZero:
    case kPhotometricPalette:
      return 1;
    case kPhotometricRgb:
      return 3;
    default:
      return 0;
  }
}

bool ReadsPredictor(uint32_t p) { return p == kPredictorNone || p == kPredictorHorizontal; }
// The extended build turns every Orientation of TIFF 6.0 upright.
bool ReadsOrientation(uint32_t o, ModuleBuild build) {
  return o == kOrientationTopLeft || (build == ModuleBuild::kExtended && o >= kOrientationTopLeft &&
                                      o <= kOrientationLeftBottom);
}

bool IsMask(const DirectoryFacts& dir) {
  return dir.hasPhotometric && dir.photometric == kPhotometricMask;
}

// ---- The tags acted on: how each entry is read, and whether it leaves the
// module a problem to report (which makes it stop at the next chance).

// One entry being read, with what the directory carries.
struct EntryRead {
  const Reader& r;
  const Entry& e;
  uint32_t value;  // as a single-valued tag
  DirectoryPass& pass;
  DirectoryFacts& dir;
};

void ReadBitsPerSample(const EntryRead& x) {
  DirectoryFacts& dir = x.dir;
  dir.hasBitsPerSample = true;
  dir.bitsPerSampleCount = x.e.count;
  dir.samplesPerPixel = x.e.count;
  dir.bitsPerSample.clear();
  x.pass.unreadBitsPerSample.reset();
  x.pass.samplesSource = "BitsPerSample";
  if (x.e.count == 1) {
    dir.bitsPerSample.push_back(x.value);
    dir.bitsPerSampleSum = x.value;
    dir.commonBits = x.value;
    return;
  }
  // With a problem noted the module passes the list over, keeping the sum
  // it had.
  if (x.pass.pending || x.pass.stopped) {
    x.pass.unreadBitsPerSample = x.e;
    return;
  }
  uint64_t sum = 0, first = 0;
  bool equal = true, any = false;
  auto visit = [&](uint32_t bits) {
    if (!any) first = bits;
    equal = equal && bits == first;
    any = true;
    sum += bits;
  };
  if (ReadListInPlace(x.r, x.e, &x.pass, &dir, visit)) KeepListValues(x.r, x.e, &dir.bitsPerSample);
  dir.bitsPerSampleSum = sum;  // 0 for a list the module refuses
  if (sum <= UINT32_MAX) dir.commonBits = equal ? uint32_t(first) : 0;  // else the module keeps its value
}

void ReadSampleFormat(const EntryRead& x) {
  DirectoryFacts& dir = x.dir;
  dir.sampleFormats.clear();
  dir.hasOtherFormat = false;
  x.pass.unreadSampleFormat.reset();
  if (x.e.count == 1) {
    dir.sampleFormats.push_back(x.value);
    NoteFormat(&dir, x.value);
    return;
  }
  if (x.pass.stopped) {
    x.pass.unreadSampleFormat = x.e;
    return;
  }
  DirectoryFacts* facts = &dir;
  if (ReadListInPlace(x.r, x.e, &x.pass, facts, [facts](uint32_t format) { NoteFormat(facts, format); }))
    KeepListValues(x.r, x.e, &dir.sampleFormats);
}

void ReadPhotometric(const EntryRead& x) {
  x.dir.hasPhotometric = true;
  x.dir.photometric = x.value;
  x.dir.samplesAtPhotometric = x.dir.samplesPerPixel;
  x.dir.samplesSource = x.pass.samplesSource;
}

void ReadSamplesPerPixel(const EntryRead& x) {
  x.dir.hasSamplesPerPixel = true;
  x.dir.samplesPerPixel = x.value;
  x.pass.samplesSource = "SamplesPerPixel";
  if (x.dir.commonBits != 0 && uint64_t(x.value) * x.dir.commonBits > UINT32_MAX)
    x.dir.pixelBitsOverflow = true;
}

// Where an offset or byte-count array's values lie, for the extents of the
// pixel data (host/data_extent.cpp).
ArrayPlace PlaceOf(const Reader& r, const Entry& e) {
  ArrayPlace place;
  place.present = true;
  place.readable = e.count != 0 && ReadsArrayType(r, e.type) && ValuesFit(r, e);
  place.at = ValuesAt(r, e);
  place.count = e.count;
  place.width = TypeWidth(e.type);
  return place;
}

void ReadStripOffsets(const EntryRead& x) {
  x.dir.hasStripOffsets = true;
  x.dir.stripCount = x.e.count;
  x.dir.stripOffsetsAt = PlaceOf(x.r, x.e);
  CheckArray(x.r, x.e, &x.dir);
}

void ReadStripRowCounts(const EntryRead& x) {
  x.dir.hasStripRowCounts = true;
  CheckArray(x.r, x.e, &x.dir);
}

// GrayResponseCurve and ColorMap, which the module reads with the
// directory: in BigTIFF each 64-bit value must fit its 32-bit fields.
void CheckArrayRead(const EntryRead& x) {
  if (!CheckArray(x.r, x.e, &x.dir) || !Is64BitInteger(x.e.type)) return;
  auto any = [](uint32_t) {};
  if (!VisitWideValues(x.r.data + ValuesAt(x.r, x.e), x.e.count, x.r.bigEndian, any))
    x.dir.badEntries.push_back(BeyondThirtyTwoBits(x.e));
}

TagRational ReadRational(const EntryRead& x) {
  TagRational value;
  // A BigTIFF entry holds one RATIONAL itself.
  const uint64_t field = x.e.at + x.r.FieldAt();
  uint64_t at = x.r.bigTiff && x.e.count <= 1 ? field : x.r.Offset(field);
  if (!x.r.Fits(at, 8)) {
    x.dir.badEntries.push_back(std::string(TagName(x.e.tag)) + " lies past the end of the file");
    return value;
  }
  value.numerator = x.r.U32(at);
  value.denominator = x.r.U32(at + 4);
  return value;
}

// Resolutions of another field type keep the default, as in the module.
template <bool DirectoryFacts::*Has, TagRational DirectoryFacts::*Field>
void ReadResolution(const EntryRead& x) {
  if (x.e.type != kTypeRational) return;
  x.dir.*Has = true;
  x.dir.*Field = ReadRational(x);
}

template <uint32_t DirectoryFacts::*Field>
void Store(const EntryRead& x) {
  x.dir.*Field = x.value;
}

// Stores the value and notes that the tag was given.
template <bool DirectoryFacts::*Has, uint32_t DirectoryFacts::*Field>
void StoreGiven(const EntryRead& x) {
  x.dir.*Has = true;
  x.dir.*Field = x.value;
}

void ReadNewSubfileType(const EntryRead& x) {
  if (!(x.value & kSubfilePage) && (x.value & (kSubfileReducedResolution | kSubfileMask)))
    x.dir.reducedOrPage = true;
}

void ReadSubfileType(const EntryRead& x) {
  if (x.value == kSubfileTypeReducedResolution) x.dir.reducedOrPage = true;
}

void ReadTileOffsets(const EntryRead& x) {
  x.dir.hasTiles = x.dir.hasTileOffsets = true;
  x.dir.tileCount = x.e.count;
  x.dir.tileOffsetsAt = PlaceOf(x.r, x.e);
}

void ReadTileWidth(const EntryRead& x) {
  x.dir.hasTiles = x.dir.hasTileWidth = true;
  x.dir.tileWidth = x.value;
}

void ReadTileLength(const EntryRead& x) {
  x.dir.hasTiles = x.dir.hasTileLength = true;
  x.dir.tileLength = x.value;
}

void ReadStripByteCounts(const EntryRead& x) {
  x.dir.hasStripByteCounts = true;
  x.dir.stripByteCountCount = x.e.count;
  x.dir.stripByteCountsAt = PlaceOf(x.r, x.e);
  CheckArray(x.r, x.e, &x.dir);
}

void ReadTileByteCounts(const EntryRead& x) {
  x.dir.hasTileByteCounts = true;
  x.dir.tileByteCountCount = x.e.count;
  x.dir.tileByteCountsAt = PlaceOf(x.r, x.e);
}

bool BitsPerSampleProblem(const DirectoryFacts& dir, ModuleBuild) {
  return dir.bitsPerSampleCount > 1 && (dir.bitsPerSampleSum == 0 || dir.bitsPerSampleSum > UINT32_MAX);
}
bool SamplesPerPixelProblem(const DirectoryFacts& dir, ModuleBuild) { return dir.pixelBitsOverflow; }
bool CompressionProblem(const DirectoryFacts& dir, ModuleBuild build) {
  return !ReadsCompression(dir.compression, build);
}
bool PhotometricProblem(const DirectoryFacts& dir, ModuleBuild) {
  return dir.samplesAtPhotometric < SamplesNeeded(dir.photometric);
}
bool OrientationProblem(const DirectoryFacts& dir, ModuleBuild build) {
  return !ReadsOrientation(dir.orientation, build);
}
bool PlanarProblem(const DirectoryFacts& dir, ModuleBuild build) {
  return dir.planar != kPlanarContiguous && !(build == ModuleBuild::kExtended && dir.planar == kPlanarSeparate);
}
bool PredictorProblem(const DirectoryFacts& dir, ModuleBuild) { return !ReadsPredictor(dir.predictor); }
bool SampleFormatProblem(const DirectoryFacts& dir, ModuleBuild) { return dir.hasOtherFormat; }

using EntryHandler = void (*)(const EntryRead& x);
using ProblemCheck = bool (*)(const DirectoryFacts& dir, ModuleBuild build);

struct TagRule {
  uint16_t tag;
  EntryHandler read;
  ProblemCheck leavesProblem;  // null: the tag never leaves one
};

using D = DirectoryFacts;

// Every other tag is passed over, as by the module.
const TagRule kTagRules[] = {
    {kTagNewSubfileType, ReadNewSubfileType, nullptr},
    {kTagSubfileType, ReadSubfileType, nullptr},
    {kTagImageWidth, StoreGiven<&D::hasWidth, &D::width>, nullptr},
    {kTagImageLength, StoreGiven<&D::hasLength, &D::length>, nullptr},
    {kTagBitsPerSample, ReadBitsPerSample, BitsPerSampleProblem},
    {kTagCompression, StoreGiven<&D::hasCompression, &D::compression>, CompressionProblem},
    {kTagPhotometric, ReadPhotometric, PhotometricProblem},
    {kTagFillOrder, Store<&D::fillOrder>, nullptr},
    {kTagStripOffsets, ReadStripOffsets, nullptr},
    {kTagOrientation, Store<&D::orientation>, OrientationProblem},
    {kTagSamplesPerPixel, ReadSamplesPerPixel, SamplesPerPixelProblem},
    {kTagRowsPerStrip, StoreGiven<&D::hasRowsPerStrip, &D::rowsPerStrip>, nullptr},
    {kTagStripByteCounts, ReadStripByteCounts, nullptr},
    {kTagXResolution, ReadResolution<&D::hasXResolution, &D::xResolution>, nullptr},
    {kTagYResolution, ReadResolution<&D::hasYResolution, &D::yResolution>, nullptr},
    {kTagPlanarConfiguration, StoreGiven<&D::hasPlanar, &D::planar>, PlanarProblem},
    {kTagGrayResponseCurve, CheckArrayRead, nullptr},
    {kTagResolutionUnit, StoreGiven<&D::hasResolutionUnit, &D::resolutionUnit>, nullptr},
    {kTagPredictor, Store<&D::predictor>, PredictorProblem},
    {kTagColorMap, CheckArrayRead, nullptr},
    {kTagTileWidth, ReadTileWidth, nullptr},
    {kTagTileLength, ReadTileLength, nullptr},
    {kTagTileOffsets, ReadTileOffsets, nullptr},
    {kTagTileByteCounts, ReadTileByteCounts, nullptr},
    {kTagSampleFormat, ReadSampleFormat, SampleFormatProblem},
    {kTagStripRowCounts, ReadStripRowCounts, nullptr},
};

const TagRule* RuleOf(uint16_t tag) {
  for (const TagRule& rule : kTagRules)
    if (rule.tag == tag) return &rule;
  return nullptr;
}

// The tags the module acts on (tiff/tags.cpp), whose BigTIFF entries it
// loads into its 32-bit fields; other tags' values are never looked at.
constexpr uint16_t kTagsActedOn[] = {
    kTagNewSubfileType, kTagSubfileType,    kTagImageWidth,       kTagImageLength,     kTagBitsPerSample,
    kTagCompression,    kTagPhotometric,    kTagFillOrder,        kTagStripOffsets,    kTagOrientation,
    kTagSamplesPerPixel, kTagRowsPerStrip,  kTagStripByteCounts,  kTagXResolution,     kTagYResolution,
    kTagPlanarConfiguration, kTagGrayResponseUnit, kTagGrayResponseCurve, kTagT4Options, kTagResolutionUnit,
    kTagPredictor,      kTagColorMap,       kTagInkSet,           kTagSampleFormat,    kTagStripRowCounts,
    kTagTileWidth,      kTagTileLength,     kTagTileOffsets,      kTagTileByteCounts,
};

bool ModuleActsOn(uint16_t tag) {
  for (uint16_t t : kTagsActedOn)
    if (t == tag) return true;
  return false;
}

// ---- A directory, entry by entry

// The entry count, and whether it and the entries lie inside the file.
bool ReadEntryCount(const Reader& r, DirectoryFacts* dir) {
  dir->fits = dir->offset <= UINT32_MAX && r.Fits(dir->offset, r.CountBytes());
  if (!dir->fits) return false;
  const uint64_t count = r.Count(dir->offset);
  dir->fits = count <= UINT32_MAX && r.Fits(dir->offset + r.CountBytes(), r.EntryBytes() * count);
  dir->entryCount = dir->fits ? uint32_t(count) : 0;
  return dir->fits;
}

Entry EntryAt(const Reader& r, const DirectoryFacts& dir, uint32_t index) {
  Entry e;
  e.at = dir.offset + r.CountBytes() + r.EntryBytes() * index;
  e.tag = uint16_t(r.U16(e.at));
  e.type = uint16_t(r.U16(e.at + kEntryTypeAt));
  const uint64_t count = r.EntryCount(e.at + kEntryCountAt);
  e.countBeyond32Bits = count > UINT32_MAX;
  e.count = e.countBeyond32Bits ? 0 : uint32_t(count);
  return e;
}

// The module notes the first problem it meets and, once the directory may
// be passed over or PhotometricInterpretation has been read, stops at it;
// it stops at once at an entry it cannot read. Entries after that point
// are read here only for what `info` shows: nothing in them is refused,
// and their lists are not read beyond the values shown.
void ReadEntry(const Reader& r, const Entry& e, DirectoryPass* pass, DirectoryFacts* dir) {
  const size_t badBefore = dir->badEntries.size();
  const TagRule* rule = RuleOf(e.tag);
  // A BigTIFF entry of a tag the module acts on must fit its 32-bit fields
  // before anything else is read of it.
  if (r.bigTiff && ModuleActsOn(e.tag) && e.countBeyond32Bits)
    dir->badEntries.push_back(std::string(TagName(e.tag)) + " has a count beyond 32 bits, more than this filter holds");
  else if (r.bigTiff && ModuleActsOn(e.tag) && WideField(r, e) && r.U64(e.at + r.FieldAt()) > UINT32_MAX)
    dir->badEntries.push_back(BeyondThirtyTwoBits(e));
  else if (rule)
    rule->read(EntryRead{r, e, SingleValue(r, e), *pass, *dir});
  if (pass->stopped) dir->badEntries.resize(badBefore);
  pass->pending = pass->pending || (rule && rule->leavesProblem && rule->leavesProblem(*dir, pass->build));
  if (!dir->badEntries.empty() ||
      (pass->pending && (dir->reducedOrPage || IsMask(*dir) || e.tag == kTagPhotometric)))
    pass->stopped = true;
}

// The lists the module passed over, shown from their last entries.
void ShowUnreadLists(const Reader& r, const DirectoryPass& pass, DirectoryFacts* dir) {
  if (pass.unreadBitsPerSample) KeepListValues(r, *pass.unreadBitsPerSample, &dir->bitsPerSample);
  if (pass.unreadSampleFormat) {
    KeepListValues(r, *pass.unreadSampleFormat, &dir->sampleFormats);
    for (uint32_t format : dir->sampleFormats) NoteFormat(dir, format);
  }
}

DirectoryFacts ReadDirectoryFacts(const Reader& r, uint64_t offset, ModuleBuild build,
                                  uint64_t* valuesReadInPlace) {
  DirectoryFacts dir;
  dir.offset = offset;
  if (!ReadEntryCount(r, &dir)) return dir;
  DirectoryPass pass;
  pass.build = build;
  pass.valuesReadInPlace = valuesReadInPlace;
  for (uint32_t i = 0; i < dir.entryCount; ++i) ReadEntry(r, EntryAt(r, dir, i), &pass, &dir);
  ShowUnreadLists(r, pass, &dir);
  return dir;
}

bool Skippable(const DirectoryFacts& dir) { return dir.reducedOrPage || IsMask(dir); }

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Problems of one directory, as the module finds them. A mask is refused as
// such only when it is the last directory left.
using AddProblem = std::function<void(uint16_t code, const std::string& text)>;

// What the samples are and how they are coded.
void SampleProblems(const DirectoryFacts& dir, ModuleBuild build, const AddProblem& add) {
  if (dir.bitsPerSampleSum == 0) add(ERR_CORRUPT, "BitsPerSample adds up to 0 bits");
  if (dir.bitsPerSampleSum > UINT32_MAX)
    add(ERR_CORRUPT, "BitsPerSample adds up to " + std::to_string(dir.bitsPerSampleSum) +
                         " bits, more than a 32-bit count holds");
  if (dir.pixelBitsOverflow)
    add(ERR_CORRUPT, "SamplesPerPixel " + std::to_string(dir.samplesPerPixel) + " of " +
                         Plural(dir.commonBits, "bit", "bits") +
                         " each makes more bits a pixel than a 32-bit count holds");
  if (!ReadsCompression(dir.compression, build))
    add(ERR_UNSUPPORTED, CompressionRefusal(dir.compression, build));
  if (dir.hasPhotometric) {
    uint32_t p = dir.photometric, needed = SamplesNeeded(p);
    if (dir.samplesAtPhotometric < needed)
      add(ERR_CORRUPT, "PhotometricInterpretation " + Named(p, PhotometricName(p)) + " needs " +
                           Plural(needed, "sample", "samples") + " per pixel; " +
                           dir.samplesSource + " gives " +
                           std::to_string(dir.samplesAtPhotometric) +
                           " before it (tags are read in file order)");
  }
  if (!ReadsPredictor(dir.predictor))
    add(ERR_UNSUPPORTED, "Predictor " + Named(dir.predictor, PredictorName(dir.predictor)) +
                             " is not read by this filter");
  if (dir.hasOtherFormat)
    add(ERR_UNSUPPORTED, "SampleFormat " +
                             Named(dir.otherFormat, SampleFormatName(dir.otherFormat)) +
                             ": this filter reads unsigned integer samples only");
}

// Tiles and separate planes as the extended build reads them.
void ExtendedLayoutProblems(const DirectoryFacts& dir, const AddProblem& add) {
  const bool separate = dir.planar == kPlanarSeparate && dir.samplesPerPixel > 1;
  if (separate && dir.commonBits != 8 && dir.commonBits != 16 && dir.commonBits != 32)
    add(ERR_UNSUPPORTED, "PlanarConfiguration 2 (separate planes) is read for samples of 8, 16 or 32 bits, "
                         "all of one size");
  if (!dir.hasTileWidth || !dir.hasTileLength) return;
  if (dir.tileWidth == 0 || dir.tileLength == 0) {
    add(ERR_CORRUPT, "tiles of " + std::to_string(dir.tileWidth) + " x " + std::to_string(dir.tileLength) +
                         " pixels: neither may be 0");
    return;
  }
  if (dir.hasLength && dir.length == 0) add(ERR_CORRUPT, "ImageLength is 0 in a tiled image");
  if (dir.width == 0 || dir.length == 0) return;
  uint64_t tiles = (uint64_t(dir.width) + dir.tileWidth - 1) / dir.tileWidth *
                   ((uint64_t(dir.length) + dir.tileLength - 1) / dir.tileLength) *
                   (separate ? dir.samplesPerPixel : 1);
  uint32_t offsets = dir.hasTileOffsets ? dir.tileCount : dir.stripCount;
  bool hasCounts = dir.hasTileByteCounts || dir.hasStripByteCounts;
  uint32_t counts = dir.hasTileByteCounts ? dir.tileByteCountCount : dir.stripByteCountCount;
  if ((dir.hasTileOffsets || dir.hasStripOffsets) && offsets < tiles)
    add(ERR_CORRUPT, "the image has " + std::to_string(tiles) + " tiles and " + std::to_string(offsets) +
                         " tile offsets");
  else if (hasCounts && counts < tiles)
    add(ERR_CORRUPT, "the image has " + std::to_string(tiles) + " tiles and " + std::to_string(counts) +
                         " tile byte counts");
}

// Where the pixels lie, and how many there are.
void LayoutProblems(const DirectoryFacts& dir, bool last, ModuleBuild build, const AddProblem& add) {
  const bool extended = build == ModuleBuild::kExtended;
  if (!ReadsOrientation(dir.orientation, build))
    add(ERR_CORRUPT, "Orientation " + Named(dir.orientation, OrientationName(dir.orientation)) +
                         (extended ? ": TIFF defines Orientation 1 to 8 only"
                                   : ": this filter reads only Orientation 1 (top-left)"));
  if (PlanarProblem(dir, build))
    add(ERR_CORRUPT, "PlanarConfiguration " + Named(dir.planar, PlanarName(dir.planar)) +
                         (extended ? ": this filter reads only 1 (contiguous samples) and 2 (separate planes)"
                                   : ": this filter reads only 1 (contiguous samples)"));
  const bool tiled = extended && dir.hasTileWidth && dir.hasTileLength;
  const bool tileOffsets = tiled && dir.hasTileOffsets && dir.tileCount != 0;
  if ((!dir.hasStripOffsets || dir.stripCount == 0) && !tileOffsets) {
    if (dir.hasTiles)
      add(ERR_CORRUPT, "tiled layout (tiles of " + std::to_string(dir.tileWidth) + " x " +
                           std::to_string(dir.tileLength) +
                           " pixels and no StripOffsets): this filter reads strips only");
    else
      add(ERR_CORRUPT, "no StripOffsets: the file does not say where the image data lies");
  }
  if (!dir.hasWidth || dir.width == 0) add(ERR_CORRUPT, "ImageWidth is missing or 0");
  if (dir.hasXResolution && dir.xResolution.denominator == 0)
    add(ERR_CORRUPT, "XResolution has a denominator of 0");
  if (dir.hasYResolution && dir.yResolution.denominator == 0)
    add(ERR_CORRUPT, "YResolution has a denominator of 0");
  if (!dir.hasLength)
    add(ERR_CORRUPT, "ImageLength is missing");
  else if (dir.length == 0 && !IsFaxCompression(dir.compression))
    add(ERR_CORRUPT, "ImageLength is 0, and only fax images have their rows counted");
  if (IsMask(dir) && last)
    add(ERR_CORRUPT, "the last directory holds a transparency mask "
                     "(PhotometricInterpretation 4), not an image");
  if (extended) ExtendedLayoutProblems(dir, add);
}

std::vector<Problem> DirectoryProblems(const DirectoryFacts& dir, bool last, ModuleBuild build) {
  std::vector<Problem> problems;
  auto add = [&](uint16_t code, const std::string& text) { problems.push_back({code, text}); };
  if (!dir.fits) {
    add(ERR_CORRUPT, "the directory at offset " + std::to_string(dir.offset) +
                         " runs past the end of the file");
    return problems;
  }
  if (dir.entryCount == 0) {
    add(ERR_CORRUPT, "the directory at offset " + std::to_string(dir.offset) + " has no entries");
    return problems;
  }
  for (const std::string& bad : dir.badEntries) add(ERR_CORRUPT, bad);
  SampleProblems(dir, build, add);
  LayoutProblems(dir, last, build, add);
  return problems;
}

// Refusals the module makes only once it has chosen the directory, so that
// they never make it pass one over: the resolution's arithmetic, and
// counting the rows of a fax image of unstated length by decoding it.
std::vector<Problem> ChosenDirectoryProblems(const DirectoryFacts& dir) {
  std::vector<Problem> problems;
  const TagRational& x = dir.xResolution;
  constexpr uint32_t kDivisorPerCentimetre = 100;  // dpi = numerator x 254 / (denominator x 100)
  if (dir.resolutionUnit == kResolutionUnitCentimetre && x.denominator != 0 &&
      uint32_t(x.denominator * kDivisorPerCentimetre) == 0)
    problems.push_back({ERR_INTERNAL, "XResolution " + std::to_string(x.numerator) + "/" +
                                          std::to_string(x.denominator) +
                                          " per centimetre: its denominator times 100 wraps to 0 "
                                          "in the filter's 32-bit dots-per-inch arithmetic"});
  if (dir.hasLength && dir.length == 0 && IsFaxCompression(dir.compression)) {
    const std::string text =
        "ImageLength is 0: the rows of a fax image are then counted by decoding it, "
        "and the decoding refused it";
    problems.push_back({ERR_CORRUPT, text});
    problems.push_back({ERR_FAX_CODE, text});
  }
  return problems;
}

// The module refuses at once, in any directory, for entries it cannot read.
bool RefusedOutright(const DirectoryFacts& dir) { return !dir.badEntries.empty(); }

// Whether the module ends its search at this directory: it decodes it, or
// refuses the file for it, since it may not be passed over or nothing
// follows it.
bool Decides(const DirectoryFacts& dir, bool last, ModuleBuild build) {
  if (RefusedOutright(dir) || !Skippable(dir) || last) return true;
  return !IsMask(dir) && DirectoryProblems(dir, false, build).empty();
}

// Offsets of the directory chain as the module follows it: a directory
// that does not fit, has no entries or was met before ends it (except the
// first, which is always there). Each step reads two fields, so the walk
// costs at most the chain's length.
std::vector<uint64_t> ChainOffsets(const Reader& r, uint64_t first) {
  std::vector<uint64_t> chain{first};
  std::unordered_set<uint64_t> seen{first};
  uint64_t offset = first;
  while (chain.size() < kMaxDirectories) {
    const uint64_t entries = r.Count(offset);
    if (!r.Fits(offset, r.CountBytes()) || entries == 0 || entries > UINT32_MAX) break;
    const uint64_t linkAt = offset + r.CountBytes() + r.EntryBytes() * entries;
    if (!r.Fits(linkAt, r.FieldBytes())) break;
    const uint64_t next = r.Offset(linkAt);
    if (next < r.HeaderBytes() || next > UINT32_MAX || !r.Fits(next, r.CountBytes()) || r.Count(next) == 0 ||
        r.Count(next) > UINT32_MAX || !r.Fits(next + r.CountBytes(), r.EntryBytes() * r.Count(next)) ||
        !seen.insert(next).second)
      break;
    chain.push_back(next);
    offset = next;
  }
  return chain;
}

}  // namespace

TiffFacts ReadTiffFacts(const uint8_t* data, size_t length, ModuleBuild build) {
  TiffFacts facts;
  facts.build = build;
  if (length == 0) {
    facts.notTiffReason = "the file is empty";
    return facts;
  }
  if (length < kMinimumFile) {
    facts.notTiffReason = "the file holds only " + Plural(length, "byte", "bytes") +
                          "; a TIFF file has at least 9";
    return facts;
  }
  if (!((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
    facts.notTiffReason = "the file does not begin with the byte-order mark II or MM";
    return facts;
  }
  facts.bigEndian = data[0] == 'M';
  Reader r(data, length, facts.bigEndian);
  uint32_t version = r.U16(kVersionAt);
  uint64_t first = 0;
  if (version == kBigTiffVersion) {
    if (build == ModuleBuild::kDesign) {
      facts.notTiffReason = "BigTIFF (version 43) is read by the extended build";
      return facts;
    }
    if (r.U16(kBigOffsetSizeAt) != kBigOffsetSize) {
      facts.notTiffReason = "BigTIFF with offsets of " + std::to_string(r.U16(kBigOffsetSizeAt)) +
                            " bytes where BigTIFF has 8";
      return facts;
    }
    if (r.U16(kBigReservedAt) != 0) {
      facts.notTiffReason = "BigTIFF whose reserved header bits are not 0";
      return facts;
    }
    r.bigTiff = facts.bigTiff = true;
    // A header cut before the offset's end leaves no directory to read.
    first = r.Fits(kBigFirstDirectoryAt, 8) ? r.U64(kBigFirstDirectoryAt) : length;
  } else if (version != kTiffVersion) {
    facts.notTiffReason = "version " + std::to_string(version) + " where TIFF has 42";
    return facts;
  } else {
    first = r.U32(kFirstDirectoryAt);
  }
  if (first < r.HeaderBytes()) {
    facts.notTiffReason = "the first directory offset (" + std::to_string(first) +
                          ") points into the header";
    return facts;
  }
  facts.isTiff = true;
  const std::vector<uint64_t> chain = ChainOffsets(r, first);
  facts.chainLength = chain.size();
  uint64_t valuesReadInPlace = 0;  // over the whole file, as the module counts them
  for (uint64_t offset : chain) {
    facts.directories.push_back(ReadDirectoryFacts(r, offset, build, &valuesReadInPlace));
    if (Decides(facts.directories.back(), facts.directories.size() == chain.size(), build)) break;
  }
  return facts;
}

size_t DecidingDirectory(const TiffFacts& facts) {
  const size_t count = facts.directories.size();
  for (size_t i = 0; i < count; ++i)
    if (Decides(facts.directories[i], i + 1 == facts.chainLength, facts.build)) return i;
  return count ? count - 1 : 0;
}

std::vector<Problem> ProblemsOf(const TiffFacts& facts, size_t d) {
  if (d >= facts.directories.size()) return {};
  return DirectoryProblems(facts.directories[d], d + 1 == facts.chainLength, facts.build);
}

std::string RefusalReason(const TiffFacts& facts, uint16_t code) {
  if (!facts.isTiff) return code == ERR_NOT_TIFF ? facts.notTiffReason : std::string();
  const size_t d = DecidingDirectory(facts);
  if (d >= facts.directories.size()) return std::string();
  // The module stops at the first entry it cannot read.
  const DirectoryFacts& dir = facts.directories[d];
  if (RefusedOutright(dir)) return code == ERR_CORRUPT ? dir.badEntries[0] : std::string();
  std::string reason;
  std::unordered_set<std::string> given;
  std::vector<Problem> problems = ProblemsOf(facts, d);
  // Those found after the choice explain a code only where the directory
  // itself leaves none.
  if (problems.empty()) problems = ChosenDirectoryProblems(dir);
  for (const Problem& p : problems) {
    if (p.code != code || !given.insert(p.text).second) continue;
    if (!reason.empty()) reason += "; ";
    reason += p.text;
  }
  return reason;
}

bool ReadsCompression(uint32_t compression, ModuleBuild build) {
  const CompressionFacts* row = FindCompression(compression);
  return row && (row->readBy == ReadBy::kDesign ||
                 (row->readBy == ReadBy::kExtended && build == ModuleBuild::kExtended));
}

std::string CompressionRefusal(uint32_t compression, ModuleBuild build) {
  const CompressionFacts* row = FindCompression(compression);
  if (row && row->readBy == ReadBy::kExtended && build == ModuleBuild::kDesign)
    return std::string(row->name) + " compression (" + std::to_string(compression) +
           ") is read by the extended build";
  return "Compression " + Named(compression, CompressionName(compression)) +
         " is not read by this filter";
}

}  // namespace host
