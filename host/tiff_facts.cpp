#include "host/tiff_facts.h"

#include <optional>
#include <unordered_set>

#include "include/balu_tif.h"
#include "tiff/read_budget.h"
#include "codecs/compression_table.h"
#include "tiff/tiff_values.h"

namespace host {

namespace {

// Tags the module does not act on (it reads strips only) that `info` reports.
enum : uint16_t { kTagTileWidth = 322, kTagTileLength = 323, kTagTileOffsets = 324 };

constexpr uint16_t kBigTiffVersion = 43;  // named here only to say why it is refused
constexpr size_t kMinimumFile = 9;       // what the module accepts at all
constexpr size_t kMaxDirectories = 1 << 16;
constexpr uint32_t kKeptValues = 64;     // values of a list kept for display

// Reads of the file, each checked against its length.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t size, bool big) : data(bytes), length(size), bigEndian(big) {}

  bool Fits(uint64_t offset, uint64_t count) const {
    return offset <= length && count <= length - offset;
  }
  uint32_t U16(uint64_t at) const {
    if (!Fits(at, 2)) return 0;
    const uint8_t* p = data + at;
    return bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
  }
  uint32_t U32(uint64_t at) const {
    if (!Fits(at, 4)) return 0;
    const uint8_t* p = data + at;
    return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                     : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }

  const uint8_t* data;
  size_t length;
  bool bigEndian;
};

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  uint64_t at;  // position of the entry
};

uint32_t TypeWidth(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                  // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;        // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
  }
}

// Where the entry's values lie: in the entry itself when they fit in four
// bytes, else at the offset it holds.
uint64_t ValuesAt(const Reader& r, const Entry& e) {
  uint64_t bytes = uint64_t(TypeWidth(e.type)) * e.count;
  return bytes <= 4 ? e.at + kEntryValueAt : r.U32(e.at + kEntryValueAt);
}

bool ValuesFit(const Reader& r, const Entry& e) {
  return r.Fits(ValuesAt(r, e), uint64_t(TypeWidth(e.type)) * e.count);
}

uint32_t Value(const Reader& r, const Entry& e, uint32_t index) {
  uint64_t at = ValuesAt(r, e) + uint64_t(index) * TypeWidth(e.type);
  switch (e.type) {
    case kTypeByte: return r.Fits(at, 1) ? r.data[at] : 0;
    case kTypeShort: return r.U16(at);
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

// The module reads these arrays as SHORT or LONG values lying inside the
// file, and refuses the file (no other directory is tried) when they do not.
bool CheckArray(const Reader& r, const Entry& e, DirectoryFacts* dir) {
  std::string name = TagName(e.tag);
  if (e.count == 0)
    dir->badEntries.push_back(name + " has no values");
  else if (e.type != kTypeShort && e.type != kTypeLong)
    dir->badEntries.push_back(name + " is of field type " + std::to_string(e.type) +
                              "; this filter reads SHORT and LONG arrays only");
  else if (!ValuesFit(r, e))
    dir->badEntries.push_back(name + " values run past the end of the file");
  else
    return true;
  return false;
}

// What the module carries from one entry of a directory to the next.
struct DirectoryPass {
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
  for (uint32_t k = 0; k < count; ++k, p += Width) {
    if (Width == 2)
      visit(Big ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0]);
    else
      visit(Big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
  }
}

// Visits every value of a BitsPerSample or SampleFormat list the module
// reads where it stands: checked as it checks them and counted against the
// same budget, so that a directory of repeated lists costs no more here
// than there. False, with the entry noted as bad, where the module refuses.
template <typename Visit>
bool ReadListInPlace(const Reader& r, const Entry& e, DirectoryPass* pass, DirectoryFacts* dir,
                     Visit visit) {
  if (!CheckArray(r, e, dir)) return false;
  if (uint64_t(TypeWidth(e.type)) * e.count > 4) {  // not held in the entry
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
  const bool shorts = e.type == kTypeShort;
  if (r.bigEndian)
    shorts ? VisitValues<true, 2>(p, e.count, visit) : VisitValues<true, 4>(p, e.count, visit);
  else
    shorts ? VisitValues<false, 2>(p, e.count, visit) : VisitValues<false, 4>(p, e.count, visit);
  return true;
}

// The first values of a list the module does not read, for display only.
void KeepListValues(const Reader& r, const Entry& e, std::vector<uint32_t>* kept) {
  if (e.count == 0 || (e.type != kTypeShort && e.type != kTypeLong) || !ValuesFit(r, e)) return;
  for (uint32_t k = 0; k < e.count && k < kKeptValues; ++k) kept->push_back(Value(r, e, k));
}

void ReadBitsPerSample(const Reader& r, const Entry& e, uint32_t value, DirectoryPass* pass,
                       DirectoryFacts* dir) {
  dir->bitsPerSampleCount = e.count;
  dir->samplesPerPixel = e.count;
  dir->bitsPerSample.clear();
  pass->unreadBitsPerSample.reset();
  if (e.count == 1) {
    dir->bitsPerSample.push_back(value);
    dir->bitsPerSampleSum = value;
    return;
  }
  // With a problem noted the module passes the list over, keeping the sum
  // it had.
  if (pass->pending || pass->stopped) {
    pass->unreadBitsPerSample = e;
    return;
  }
  uint64_t sum = 0;
  if (ReadListInPlace(r, e, pass, dir, [&sum](uint32_t bits) { sum += bits; }))
    KeepListValues(r, e, &dir->bitsPerSample);
  dir->bitsPerSampleSum = sum;  // 0 for a list the module refuses
}

void NoteFormat(DirectoryFacts* dir, uint32_t format) {
  if (format != kSampleFormatUnsigned && !dir->hasOtherFormat) {
    dir->hasOtherFormat = true;
    dir->otherFormat = format;
  }
}

void ReadSampleFormat(const Reader& r, const Entry& e, uint32_t value, DirectoryPass* pass,
                      DirectoryFacts* dir) {
  dir->sampleFormats.clear();
  dir->hasOtherFormat = false;
  pass->unreadSampleFormat.reset();
  if (e.count == 1) {
    dir->sampleFormats.push_back(value);
    NoteFormat(dir, value);
    return;
  }
  if (pass->stopped) {
    pass->unreadSampleFormat = e;
    return;
  }
  if (ReadListInPlace(r, e, pass, dir, [dir](uint32_t format) { NoteFormat(dir, format); }))
    KeepListValues(r, e, &dir->sampleFormats);
}

TagRational ReadRationalEntry(const Reader& r, const Entry& e, DirectoryFacts* dir) {
  TagRational value;
  uint64_t at = r.U32(e.at + kEntryValueAt);
  if (!r.Fits(at, 8)) {
    dir->badEntries.push_back(std::string(TagName(e.tag)) + " lies past the end of the file");
    return value;
  }
  value.numerator = r.U32(at);
  value.denominator = r.U32(at + 4);
  return value;
}

// The value of a single-valued tag as the module reads it: a SHORT held in
// the entry, anything else as the entry's 32-bit value field.
uint32_t SingleValue(const Reader& r, const Entry& e) {
  if (e.type == kTypeShort && (e.count == 1 || e.count == 2)) return r.U16(e.at + kEntryValueAt);
  return r.U32(e.at + kEntryValueAt);
}

bool ReadsCompression(uint32_t c) {
  return c == kCompressionNone || IsFaxCompression(c) || c == kCompressionLzw ||
         c == kCompressionPackBits;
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

// Whether the entry just read leaves the module a problem to report.
bool LeavesProblem(const DirectoryFacts& dir, uint16_t tag) {
  switch (tag) {
    case kTagBitsPerSample:
      return dir.bitsPerSampleCount > 1 &&
             (dir.bitsPerSampleSum == 0 || dir.bitsPerSampleSum > UINT32_MAX);
    case kTagCompression:
      return !ReadsCompression(dir.compression);
    case kTagPhotometric:
      return dir.samplesAtPhotometric < SamplesNeeded(dir.photometric);
    case kTagOrientation:
      return dir.orientation != kOrientationTopLeft;
    case kTagPlanarConfiguration:
      return dir.planar != kPlanarContiguous;
    case kTagPredictor:
      return !ReadsPredictor(dir.predictor);
    case kTagSampleFormat:
      return dir.hasOtherFormat;
    default:
      return false;
  }
}

bool IsMask(const DirectoryFacts& dir) {
  return dir.hasPhotometric && dir.photometric == kPhotometricMask;
}

DirectoryFacts ReadDirectoryFacts(const Reader& r, uint64_t offset, uint64_t* valuesReadInPlace) {
  DirectoryFacts dir;
  dir.offset = offset;
  if (!r.Fits(offset, kEntryCountBytes)) {
    dir.fits = false;
    return dir;
  }
  dir.entryCount = r.U16(offset);
  if (!r.Fits(offset + kEntryCountBytes, uint64_t(kEntryBytes) * dir.entryCount)) {
    dir.fits = false;
    return dir;
  }
  // The module notes the first problem it meets and, once the directory may
  // be passed over or PhotometricInterpretation has been read, stops at it;
  // it stops at once at an entry it cannot read. Entries after that point
  // are read here only for what `info` shows: nothing in them is refused,
  // and their lists are not read beyond the values shown.
  DirectoryPass pass;
  pass.valuesReadInPlace = valuesReadInPlace;
  for (uint32_t i = 0; i < dir.entryCount; ++i) {
    const size_t badBefore = dir.badEntries.size();
    Entry e;
    e.at = offset + kEntryCountBytes + uint64_t(kEntryBytes) * i;
    e.tag = uint16_t(r.U16(e.at));
    e.type = uint16_t(r.U16(e.at + kEntryTypeAt));
    e.count = r.U32(e.at + kEntryCountAt);
    uint32_t value = SingleValue(r, e);
    switch (e.tag) {
      case kTagNewSubfileType:
        if (!(value & kSubfilePage) && (value & (kSubfileReducedResolution | kSubfileMask)))
          dir.reducedOrPage = true;
        break;
      case kTagSubfileType:
        if (value == kSubfileTypeReducedResolution) dir.reducedOrPage = true;
        break;
      case kTagImageWidth:
        dir.hasWidth = true;
        dir.width = value;
        break;
      case kTagImageLength:
        dir.hasLength = true;
        dir.length = value;
        break;
      case kTagBitsPerSample:
        ReadBitsPerSample(r, e, value, &pass, &dir);
        break;
      case kTagCompression:
        dir.compression = value;
        break;
      case kTagPhotometric:
        dir.hasPhotometric = true;
        dir.photometric = value;
        dir.samplesAtPhotometric = dir.samplesPerPixel;
        dir.samplesSource = pass.samplesSource;
        break;
      case kTagFillOrder:
        dir.fillOrder = value;
        break;
      case kTagStripOffsets:
        dir.hasStripOffsets = true;
        dir.stripCount = e.count;
        CheckArray(r, e, &dir);
        break;
      case kTagOrientation:
        dir.orientation = value;
        break;
      case kTagSamplesPerPixel:
        dir.samplesPerPixel = value;
        break;
      case kTagRowsPerStrip:
        dir.rowsPerStrip = value;
        break;
      case kTagStripByteCounts:
      case kTagGrayResponseCurve:
      case kTagColorMap:
      case kTagStripRowCounts:
        CheckArray(r, e, &dir);
        break;
      case kTagXResolution:
        if (e.type == kTypeRational) {
          dir.hasXResolution = true;
          dir.xResolution = ReadRationalEntry(r, e, &dir);
        }
        break;
      case kTagYResolution:
        if (e.type == kTypeRational) {
          dir.hasYResolution = true;
          dir.yResolution = ReadRationalEntry(r, e, &dir);
        }
        break;
      case kTagPlanarConfiguration:
        dir.planar = value;
        break;
      case kTagResolutionUnit:
        dir.resolutionUnit = value;
        break;
      case kTagPredictor:
        dir.predictor = value;
        break;
      case kTagTileWidth:
        dir.hasTiles = true;
        dir.tileWidth = value;
        break;
      case kTagTileLength:
        dir.hasTiles = true;
        dir.tileLength = value;
        break;
      case kTagTileOffsets:
        dir.hasTiles = true;
        dir.tileCount = e.count;
        break;
      case kTagSampleFormat:
        ReadSampleFormat(r, e, value, &pass, &dir);
        break;
      default:
        break;
    }
    if (e.tag == kTagBitsPerSample) pass.samplesSource = "BitsPerSample";
    if (e.tag == kTagSamplesPerPixel) pass.samplesSource = "SamplesPerPixel";
    if (pass.stopped) dir.badEntries.resize(badBefore);
    pass.pending = pass.pending || LeavesProblem(dir, e.tag);
    if (!dir.badEntries.empty() ||
        (pass.pending && (dir.reducedOrPage || IsMask(dir) || e.tag == kTagPhotometric)))
      pass.stopped = true;
  }
  if (pass.unreadBitsPerSample) KeepListValues(r, *pass.unreadBitsPerSample, &dir.bitsPerSample);
  if (pass.unreadSampleFormat) {
    KeepListValues(r, *pass.unreadSampleFormat, &dir.sampleFormats);
    for (uint32_t format : dir.sampleFormats) NoteFormat(&dir, format);
  }
  return dir;
}

bool Skippable(const DirectoryFacts& dir) { return dir.reducedOrPage || IsMask(dir); }

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Problems of one directory, as the module finds them. A mask is refused as
// such only when it is the last directory left.
std::vector<Problem> DirectoryProblems(const DirectoryFacts& dir, bool last) {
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
  if (dir.bitsPerSampleSum == 0) add(ERR_CORRUPT, "BitsPerSample adds up to 0 bits");
  if (dir.bitsPerSampleSum > UINT32_MAX)
    add(ERR_CORRUPT, "BitsPerSample adds up to " + std::to_string(dir.bitsPerSampleSum) +
                         " bits, more than a 32-bit count holds");
  const uint32_t c = dir.compression;
  if (!ReadsCompression(c))
    add(ERR_UNSUPPORTED, "Compression " + Named(c, CompressionName(c)) +
                             " is not read by this filter");
  if (dir.hasPhotometric) {
    uint32_t p = dir.photometric, needed = SamplesNeeded(p);
    if (dir.samplesAtPhotometric < needed)
      add(ERR_CORRUPT, "PhotometricInterpretation " + Named(p, PhotometricName(p)) + " needs " +
                           Plural(needed, "sample", "samples") + " per pixel; " +
                           dir.samplesSource + " gives " +
                           std::to_string(dir.samplesAtPhotometric) +
                           " before it (tags are read in file order)");
  }
  if (dir.orientation != kOrientationTopLeft)
    add(ERR_CORRUPT, "Orientation " + Named(dir.orientation, OrientationName(dir.orientation)) +
                         ": this filter reads only Orientation 1 (top-left)");
  if (dir.planar != kPlanarContiguous)
    add(ERR_CORRUPT, "PlanarConfiguration " + Named(dir.planar, PlanarName(dir.planar)) +
                         ": this filter reads only 1 (contiguous samples)");
  if (!ReadsPredictor(dir.predictor))
    add(ERR_UNSUPPORTED, "Predictor " + Named(dir.predictor, PredictorName(dir.predictor)) +
                             " is not read by this filter");
  if (dir.hasOtherFormat)
    add(ERR_UNSUPPORTED, "SampleFormat " +
                             Named(dir.otherFormat, SampleFormatName(dir.otherFormat)) +
                             ": this filter reads unsigned integer samples only");
  if (!dir.hasStripOffsets || dir.stripCount == 0) {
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
  return problems;
}

// The module refuses at once, in any directory, for entries it cannot read.
bool RefusedOutright(const DirectoryFacts& dir) { return !dir.badEntries.empty(); }

// Whether the module ends its search at this directory: it decodes it, or
// refuses the file for it, since it may not be passed over or nothing
// follows it.
bool Decides(const DirectoryFacts& dir, bool last) {
  if (RefusedOutright(dir) || !Skippable(dir) || last) return true;
  return !IsMask(dir) && DirectoryProblems(dir, false).empty();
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
    const uint64_t entries = r.U16(offset);
    const uint64_t linkAt = offset + kEntryCountBytes + uint64_t(kEntryBytes) * entries;
    if (!r.Fits(offset, kEntryCountBytes) || entries == 0 || !r.Fits(linkAt, 4)) break;
    const uint64_t next = r.U32(linkAt);
    if (next < kHeaderBytes || !r.Fits(next, kEntryCountBytes) || r.U16(next) == 0 ||
        !r.Fits(next + kEntryCountBytes, uint64_t(kEntryBytes) * r.U16(next)) ||
        !seen.insert(next).second)
      break;
    chain.push_back(next);
    offset = next;
  }
  return chain;
}

}  // namespace

TiffFacts ReadTiffFacts(const uint8_t* data, size_t length) {
  TiffFacts facts;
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
  if (version == kBigTiffVersion) {
    facts.notTiffReason = "BigTIFF (version 43) is not read by this filter";
    return facts;
  }
  if (version != kTiffVersion) {
    facts.notTiffReason = "version " + std::to_string(version) + " where TIFF has 42";
    return facts;
  }
  uint32_t first = r.U32(kFirstDirectoryAt);
  if (first < kHeaderBytes) {
    facts.notTiffReason = "the first directory offset (" + std::to_string(first) +
                          ") points into the header";
    return facts;
  }
  facts.isTiff = true;
  const std::vector<uint64_t> chain = ChainOffsets(r, first);
  facts.chainLength = chain.size();
  uint64_t valuesReadInPlace = 0;  // over the whole file, as the module counts them
  for (uint64_t offset : chain) {
    facts.directories.push_back(ReadDirectoryFacts(r, offset, &valuesReadInPlace));
    if (Decides(facts.directories.back(), facts.directories.size() == chain.size())) break;
  }
  return facts;
}

size_t DecidingDirectory(const TiffFacts& facts) {
  const size_t count = facts.directories.size();
  for (size_t i = 0; i < count; ++i)
    if (Decides(facts.directories[i], i + 1 == facts.chainLength)) return i;
  return count ? count - 1 : 0;
}

std::vector<Problem> ProblemsOf(const TiffFacts& facts, size_t d) {
  if (d >= facts.directories.size()) return {};
  return DirectoryProblems(facts.directories[d], d + 1 == facts.chainLength);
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
  for (const Problem& p : ProblemsOf(facts, d)) {
    if (p.code != code || !given.insert(p.text).second) continue;
    if (!reason.empty()) reason += "; ";
    reason += p.text;
  }
  return reason;
}

const char* CompressionName(uint32_t c) {
  switch (c) {
    case 1: return "none";
    case 2: return "CCITT modified Huffman";
    case 3: return "CCITT Group 3";
    case 4: return "CCITT Group 4";
    case 5: return "LZW";
    case 6: return "old-style JPEG";
    case 7: return "JPEG";
    case 8: return "Deflate";
    case 9: return "JBIG";
    case 32773: return "PackBits";
    case 32946: return "Deflate";
    case 34661: return "JBIG";
    case 34712: return "JPEG 2000";
    case 34887: return "LERC";
    case 34925: return "LZMA";
    case 50000: return "Zstandard";
    case 50001: return "WebP";
    case 52546: return "JPEG XL";
    default: return nullptr;
  }
}

const char* PhotometricName(uint32_t p) {
  switch (p) {
    case 0: return "WhiteIsZero";
    case 1: return "BlackIsZero";
    case 2: return "RGB";
    case 3: return "Palette";
    case 4: return "TransparencyMask";
    case 5: return "Separated, CMYK";
    case 6: return "YCbCr";
    case 8: return "CIELab";
    case 9: return "ICCLab";
    case 10: return "ITULab";
    case 32844: return "LogL";
    case 32845: return "LogLuv";
    default: return nullptr;
  }
}

const char* PlanarName(uint32_t planar) {
  return planar == 1 ? "contiguous" : planar == 2 ? "separate planes" : nullptr;
}

const char* SampleFormatName(uint32_t f) {
  switch (f) {
    case 1: return "unsigned integer";
    case 2: return "signed integer";
    case 3: return "floating point";
    case 4: return "undefined";
    case 5: return "complex integer";
    case 6: return "complex floating point";
    default: return nullptr;
  }
}

const char* OrientationName(uint32_t o) {
  static const char* const kNames[] = {"top-left",  "top-right", "bottom-right", "bottom-left",
                                       "left-top",  "right-top", "right-bottom", "left-bottom"};
  return o >= 1 && o <= 8 ? kNames[o - 1] : nullptr;
}

const char* PredictorName(uint32_t p) {
  return p == 1 ? "none" : p == 2 ? "horizontal differencing" : p == 3 ? "floating point" : nullptr;
}

const char* ResolutionUnitName(uint32_t unit) {
  return unit == 1 ? "none" : unit == 2 ? "inch" : unit == 3 ? "centimetre" : nullptr;
}

std::string Named(uint32_t value, const char* name) {
  return name ? std::to_string(value) + " (" + name + ")" : std::to_string(value);
}

}  // namespace host
