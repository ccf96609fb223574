/*
 * Walks the directories of a TIFF file held in memory and words the reasons why the filter module
 * refuses it. ReadTiffFacts checks the header and follows the chain, and ReadDirectoryFacts
 * records each directory's tags in file order, since the order decides which problems the module
 * gets to see. DecidingDirectory then picks the directory whose outcome stands for the whole file.
 * RefusalReason joins that directory's problems that carry the given error code. The name
 * functions at the end supply the words for tag values in those texts.
 */
#include "tools/tiff_facts.h"

#include <unordered_set>

#include "include/balu_tif.h"
#include "tiff/tiff_values.h"

namespace host {

namespace {

// Tags the module does not act on (it reads strips only) that `info` reports.
enum : uint16_t { kTagTileWidth = 322, kTagTileLength = 323, kTagTileOffsets = 324 };

constexpr size_t kMinimumFile = 9;       // what the module accepts at all
// Caps a long chain of distinct offsets; a chain that loops is ended earlier by the set of offsets
// already seen.
constexpr size_t kMaxDirectories = 1 << 16;
// Only the lists are cut at this length. The sum of BitsPerSample still runs over the whole array.
constexpr uint32_t kKeptValues = 64;     // values of a list kept for display

// Reads of the file, each checked against its length.
class Reader {
 public:
  // Keeps the pointer without copying, so the file's bytes must outlive the Reader.
  Reader(const uint8_t* bytes, size_t size, bool big) : data(bytes), length(size), bigEndian(big) {}

  // Subtracts instead of adding so that huge values cannot wrap: with length 100, offset 96 and
  // count 8, the test is 8 <= 4 and fails. The offset must be compared first, or length - offset
  // could itself wrap.
  bool Fits(uint64_t offset, uint64_t count) const {
    return offset <= length && count <= length - offset;
  }
  // A read outside the file gives 0, just like a stored 0, so callers that must tell the two apart
  // ask Fits first.
  uint32_t U16(uint64_t at) const {
    if (!Fits(at, 2)) return 0;
    const uint8_t* p = data + at;
    return bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
  }
  // The casts come before the shifts because a byte promotes to a signed int, which cannot hold
  // 0x80 shifted left by 24.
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

// Tag, type and count are held as the file states them, with nothing checked yet.
struct Entry {
  uint16_t tag, type;
  uint32_t count;
  uint64_t at;  // position of the entry
};

// An unknown type has width 0, which makes the byte total 0 whatever the count. Callers that loop
// over values therefore have to test the type as well as the fit.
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
  // Multiplied in 64 bits: 0x20000000 values of 8 bytes would wrap to 0 in 32 bits and look as if
  // they lay in the entry.
  uint64_t bytes = uint64_t(TypeWidth(e.type)) * e.count;
  // Two SHORTs take 4 bytes and lie at e.at + 8; three take 6, so the same field holds their
  // offset instead.
  return bytes <= 4 ? e.at + 8 : r.U32(e.at + 8);
}

// Tests the whole array at once. For a type of known width this also bounds a loop over the count,
// as a SHORT array that fits has at most half as many values as the file has bytes.
bool ValuesFit(const Reader& r, const Entry& e) {
  return r.Fits(ValuesAt(r, e), uint64_t(TypeWidth(e.type)) * e.count);
}

// The index is not compared with the count; callers loop below e.count after ValuesFit. Index 2 of
// a SHORT array at offset 200 is read from 204.
uint32_t Value(const Reader& r, const Entry& e, uint32_t index) {
  uint64_t at = ValuesAt(r, e) + uint64_t(index) * TypeWidth(e.type);
  switch (e.type) {
    case kTypeByte: return r.Fits(at, 1) ? r.data[at] : 0;
    case kTypeShort: return r.U16(at);
    default: return r.U32(at);
  }
}

// Has a name for each tag that is passed to CheckArray or ReadRationalEntry. A new caller of
// either needs a case here, or its message will say "a tag".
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
void CheckArray(const Reader& r, const Entry& e, DirectoryFacts* dir) {
  std::string name = TagName(e.tag);
  // Adds one text at most. The type is tested before the fit because a type of unknown width would
  // pass ValuesFit with a huge count.
  if (e.count == 0)
    dir->badEntries.push_back(name + " has no values");
  else if (e.type != kTypeShort && e.type != kTypeLong)
    dir->badEntries.push_back(name + " is of field type " + std::to_string(e.type) +
                              "; this filter reads SHORT and LONG arrays only");
  else if (!ValuesFit(r, e))
    dir->badEntries.push_back(name + " values run past the end of the file");
}

TagRational ReadRationalEntry(const Reader& r, const Entry& e, DirectoryFacts* dir) {
  TagRational value;
  // A RATIONAL takes 8 bytes and cannot lie in the four-byte field, so the field is taken as an
  // offset without asking ValuesAt.
  uint64_t at = r.U32(e.at + 8);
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
  // A SHORT fills only the first half of the field. In an MM file the value 1 is stored as 00 01
  // 00 00, which a 32-bit read would turn into 65536. With a count of 2 the first value is
  // returned; from 3 on the field holds an offset, and that is what comes back.
  if (e.type == kTypeShort && (e.count == 1 || e.count == 2)) return r.U16(e.at + 8);
  return r.U32(e.at + 8);
}

// Whether the entry just read leaves the module a problem to report.
bool LeavesProblem(const DirectoryFacts& dir, uint16_t tag) {
  // Tests only what the tag just read can have made wrong, against the facts gathered so far.
  // Absent tags and zero widths are left to DirectoryProblems, which runs once the directory is
  // complete.
  switch (tag) {
    case kTagBitsPerSample:
      // An array that could not be read leaves the sum at 0 and so counts as a problem here too.
      return dir.bitsPerSampleCount > 1 &&
             (dir.bitsPerSampleSum == 0 || dir.bitsPerSampleSum > 0xFFFFFFFFull);
    case kTagCompression: {
      const uint32_t c = dir.compression;
      // DirectoryProblems repeats this list of accepted values. Change both together, or the point
      // where reading stops will no longer agree with the problems reported.
      return !(c == 1 || c == 2 || c == 3 || c == 4 || c == 5 || c == 32773);
    }
    case kTagPhotometric:
      // Uses the sample count known when PhotometricInterpretation was reached, not the
      // directory's final one.
      return (dir.photometric <= 3 && dir.samplesAtPhotometric < 1) ||
             (dir.photometric == 2 && dir.samplesAtPhotometric < 3);
    case kTagOrientation:
      return dir.orientation != 1;
    case kTagPlanarConfiguration:
      return dir.planar != 1;
    case kTagPredictor:
      return dir.predictor != 1 && dir.predictor != 2;
    case kTagSampleFormat:
      for (uint32_t format : dir.sampleFormats)
        if (format != 1) return true;
      return false;
    default:
      return false;
  }
}

DirectoryFacts ReadDirectoryFacts(const Reader& r, uint64_t offset) {
  DirectoryFacts dir;
  dir.offset = offset;
  // The count has to be readable before it can size the table: 5 entries need 2 + 60 bytes. The
  // link after the entries is not part of the check.
  if (!r.Fits(offset, 2)) {
    dir.fits = false;
    return dir;
  }
  dir.entryCount = r.U16(offset);
  if (!r.Fits(offset + 2, uint64_t(kEntryBytes) * dir.entryCount)) {
    dir.fits = false;
    return dir;
  }
  // Names the tag that last set samplesPerPixel, so that the message about too few samples can say
  // where its number came from.
  const char* samplesSource = "the default";
  // The module notes the first problem it meets and, once the directory may
  // be passed over or PhotometricInterpretation has been read, stops at it:
  // entries after that point are not read, so nothing in them is refused.
  bool pending = false, stopped = false;
  for (uint32_t i = 0; i < dir.entryCount; ++i) {
    // Remembered so that texts added by this entry can be taken back if reading had already
    // stopped.
    const size_t badBefore = dir.badEntries.size();
    Entry e;
    e.at = offset + 2 + uint64_t(kEntryBytes) * i;
    e.tag = uint16_t(r.U16(e.at));
    e.type = uint16_t(r.U16(e.at + 2));
    e.count = r.U32(e.at + 4);
    uint32_t value = SingleValue(r, e);
    switch (e.tag) {
      case kTagNewSubfileType:
        // The page bit outweighs the others: 1, 4 and 5 mark the directory as one that may be
        // passed over, while 2 and 3 do not.
        if (!(value & 2) && (value & 5)) dir.reducedOrPage = true;
        break;
      case kTagSubfileType:
        if (value == 2) dir.reducedOrPage = true;
        break;
      case kTagImageWidth:
        dir.hasWidth = true;
        dir.width = value;
        break;
      case kTagImageLength:
        dir.hasLength = true;
        dir.length = value;
        break;
      case kTagBitsPerSample: {
        dir.bitsPerSampleCount = e.count;
        // The number of values doubles as the sample count, so 8, 8, 8 gives 3. A later
        // SamplesPerPixel replaces it, and the other way round: the last of the two in file order
        // wins.
        dir.samplesPerPixel = e.count;
        dir.bitsPerSample.clear();
        dir.bitsPerSampleSum = 0;
        // A single value comes from the entry itself through SingleValue, so the array rules on
        // type and position do not apply.
        if (e.count == 1) {
          dir.bitsPerSample.push_back(value);
          dir.bitsPerSampleSum = value;
          break;
        }
        if (!pending) CheckArray(r, e, &dir);  // unread after a problem
        // Repeats CheckArray's conditions because that function returns nothing and may have been
        // passed over. Leaving here keeps the sum at 0 and the loop below within the file.
        if (e.count == 0 || !ValuesFit(r, e) || (e.type != kTypeShort && e.type != kTypeLong)) break;
        for (uint32_t k = 0; k < e.count; ++k) {
          uint32_t bits = Value(r, e, k);
          dir.bitsPerSampleSum += bits;
          if (k < kKeptValues) dir.bitsPerSample.push_back(bits);
        }
        break;
      }
      case kTagCompression:
        dir.compression = value;
        break;
      case kTagPhotometric:
        dir.hasPhotometric = true;
        dir.photometric = value;
        // A snapshot: a SamplesPerPixel that follows this entry does not change what the
        // photometric check sees.
        dir.samplesAtPhotometric = dir.samplesPerPixel;
        dir.samplesSource = samplesSource;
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
        // A resolution of another type is ignored without a message, and its flag stays unset, so
        // its denominator is not tested either.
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
      // The tile tags are only recorded, to word the refusal of a directory without strips; their
      // arrays are not checked.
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
        dir.sampleFormats.clear();
        if (e.count == 1) {
          dir.sampleFormats.push_back(value);
          break;
        }
        CheckArray(r, e, &dir);
        if (e.count == 0 || !ValuesFit(r, e) || (e.type != kTypeShort && e.type != kTypeLong)) break;
        for (uint32_t k = 0; k < e.count && k < kKeptValues; ++k)
          dir.sampleFormats.push_back(Value(r, e, k));
        break;
      default:
        break;
    }
    if (e.tag == kTagBitsPerSample) samplesSource = "BitsPerSample";
    if (e.tag == kTagSamplesPerPixel) samplesSource = "SamplesPerPixel";
    // Runs before stopped is updated, so the entry that causes the stop keeps its own text and
    // only later ones lose theirs. Example: Compression 7 sets pending, PhotometricInterpretation
    // then stops the reading, and a ColorMap of type BYTE after it adds a text that is removed
    // here. Other facts from later entries are still recorded.
    if (stopped) dir.badEntries.resize(badBefore);
    // Once set, pending stays set, even if a repeated tag later brings an acceptable value.
    pending = pending || LeavesProblem(dir, e.tag);
    if (pending && (dir.reducedOrPage || (dir.hasPhotometric && dir.photometric == 4) ||
                    e.tag == kTagPhotometric))
      stopped = true;
  }
  return dir;
}

bool IsMask(const DirectoryFacts& dir) { return dir.hasPhotometric && dir.photometric == 4; }

// Such a directory may be passed over when it has problems, provided another one follows.
bool Skippable(const DirectoryFacts& dir) { return dir.reducedOrPage || IsMask(dir); }

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Problems of one directory, as the module finds them. A mask is refused as
// such only when it is the last directory left.
std::vector<Problem> DirectoryProblems(const DirectoryFacts& dir, bool last) {
  // Collects all problems under their error codes and leaves the choice to RefusalReason. A
  // directory that does not fit or has no entries returns early, since the other tests would only
  // judge values that were not read.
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
  const uint32_t c = dir.compression;
  if (!(c == 1 || c == 2 || c == 3 || c == 4 || c == 5 || c == 32773))
    add(ERR_UNSUPPORTED, "Compression " + Named(c, CompressionName(c)) +
                             " is not read by this filter");
  if (dir.hasPhotometric) {
    // RGB needs 3 samples and the other values up to 3 need 1. With SamplesPerPixel 1 ahead of
    // PhotometricInterpretation 2, the text says that 3 samples are needed and SamplesPerPixel
    // gives 1. Values above 3 are not tested for samples.
    uint32_t p = dir.photometric, needed = p == 2 ? 3 : 1;
    if ((p <= 3 && p != 2 && dir.samplesAtPhotometric < 1) ||
        (p == 2 && dir.samplesAtPhotometric < 3))
      add(ERR_CORRUPT, "PhotometricInterpretation " + Named(p, PhotometricName(p)) + " needs " +
                           Plural(needed, "sample", "samples") + " per pixel; " +
                           dir.samplesSource + " gives " +
                           std::to_string(dir.samplesAtPhotometric) +
                           " before it (tags are read in file order)");
  }
  if (dir.orientation != 1)
    add(ERR_CORRUPT, "Orientation " + Named(dir.orientation, OrientationName(dir.orientation)) +
                         ": this filter reads only Orientation 1 (top-left)");
  if (dir.planar != 1)
    add(ERR_CORRUPT, "PlanarConfiguration " + Named(dir.planar, PlanarName(dir.planar)) +
                         ": this filter reads only 1 (contiguous samples)");
  if (dir.predictor != 1 && dir.predictor != 2)
    add(ERR_UNSUPPORTED, "Predictor " + Named(dir.predictor, PredictorName(dir.predictor)) +
                             " is not read by this filter");
  // Stops at the first value that is not 1, so three floating point samples give one message, not
  // three.
  for (uint32_t format : dir.sampleFormats)
    if (format != 1) {
      add(ERR_UNSUPPORTED, "SampleFormat " + Named(format, SampleFormatName(format)) +
                               ": this filter reads unsigned integer samples only");
      break;
    }
  // Tiles matter only when there are no strips: a directory that has both is judged by its strips.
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
  // A missing ImageLength is a problem under every compression, while a stored 0 passes for
  // Compression 2 to 4.
  if (!dir.hasLength)
    add(ERR_CORRUPT, "ImageLength is missing");
  else if (dir.length == 0 && !(dir.compression >= 2 && dir.compression <= 4))
    add(ERR_CORRUPT, "ImageLength is 0, and only fax images have their rows counted");
  // A mask with another directory after it is simply passed over, so it becomes a problem only at
  // the end of the chain.
  if (IsMask(dir) && last)
    add(ERR_CORRUPT, "the last directory holds a transparency mask "
                     "(PhotometricInterpretation 4), not an image");
  return problems;
}

// The module refuses at once, in any directory, for entries it cannot read.
bool RefusedOutright(const DirectoryFacts& dir) { return !dir.badEntries.empty(); }

}  // namespace

TiffFacts ReadTiffFacts(const uint8_t* data, size_t length) {
  TiffFacts facts;
  // The length tests come first because the header reads below index data directly. Each early
  // return leaves its reason in notTiffReason and no directories.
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
  // Has to be settled before the version is read: 42 is stored as 00 2A after MM and as 2A 00
  // after II.
  facts.bigEndian = data[0] == 'M';
  Reader r(data, length, facts.bigEndian);
  uint32_t version = r.U16(2);
  if (version == 43) {
    facts.notTiffReason = "BigTIFF (version 43) is not read by this filter";
    return facts;
  }
  if (version != 42) {
    facts.notTiffReason = "version " + std::to_string(version) + " where TIFF has 42";
    return facts;
  }
  uint32_t first = r.U32(4);
  if (first < kHeaderBytes) {
    facts.notTiffReason = "the first directory offset (" + std::to_string(first) +
                          ") points into the header";
    return facts;
  }
  facts.isTiff = true;
  std::unordered_set<uint64_t> seen;
  uint64_t offset = first;
  // A loop such as 8, 200, 8 ends after two directories, when inserting 8 again fails. The first
  // directory is recorded even if it does not fit, so that DirectoryProblems can report it.
  while (facts.directories.size() < kMaxDirectories && seen.insert(offset).second) {
    facts.directories.push_back(ReadDirectoryFacts(r, offset));
    const DirectoryFacts& dir = facts.directories.back();
    if (!dir.fits || dir.entryCount == 0) break;
    // The link follows the last entry: a directory at 8 with 10 entries has it at 8 + 2 + 120 =
    // 130. If the file ends before it, U32 gives 0 and the chain ends there.
    uint64_t next = r.U32(offset + 2 + uint64_t(kEntryBytes) * dir.entryCount);
    if (next < kHeaderBytes) break;
    // A next directory that does not fit counts as no directory.
    if (!r.Fits(next, 2) || !r.Fits(next + 2, uint64_t(kEntryBytes) * r.U16(next)) ||
        r.U16(next) == 0)
      break;
    offset = next;
  }
  return facts;
}

// Goes through the chain until a directory settles the matter. A reduced image with an unsupported
// compression followed by a readable page gives 1; if nothing follows it, it gives 0. An empty
// chain also gives 0, so callers must compare the result with the number of directories.
size_t DecidingDirectory(const TiffFacts& facts) {
  const size_t count = facts.directories.size();
  for (size_t i = 0; i < count; ++i) {
    const DirectoryFacts& dir = facts.directories[i];
    // Comes before the test for passing over: even a reduced image decides the file when one of
    // its entries cannot be read.
    if (RefusedOutright(dir)) return i;
    // Asks with last as false, which leaves out the mask text, so a mask without other problems
    // has to be excluded separately.
    if (DirectoryProblems(dir, false).empty() && !IsMask(dir)) return i;  // the image
    if (!Skippable(dir) || i + 1 == count) return i;
  }
  return 0;
}

// An index past the end gives an empty list, the same answer as for a directory without problems.
std::vector<Problem> ProblemsOf(const TiffFacts& facts, size_t d) {
  if (d >= facts.directories.size()) return {};
  return DirectoryProblems(facts.directories[d], d + 1 == facts.directories.size());
}

// Returns an empty string when the facts hold nothing that explains the code, so callers must be
// ready for a refusal without a reason.
std::string RefusalReason(const TiffFacts& facts, uint16_t code) {
  if (!facts.isTiff) return code == ERR_NOT_TIFF ? facts.notTiffReason : std::string();
  const size_t d = DecidingDirectory(facts);
  if (d >= facts.directories.size()) return std::string();
  // The module stops at the first entry it cannot read.
  const DirectoryFacts& dir = facts.directories[d];
  // badEntries is in file order, so its first text belongs to the entry the module stops at; other
  // problems of the directory are left out.
  if (RefusedOutright(dir)) return code == ERR_CORRUPT ? dir.badEntries[0] : std::string();
  std::string reason;
  std::unordered_set<std::string> given;
  for (const Problem& p : ProblemsOf(facts, d)) {
    // Problems with another code are dropped, so a directory with both corrupt and unsupported
    // values is explained only by those that match the code.
    if (p.code != code || !given.insert(p.text).second) continue;
    if (!reason.empty()) reason += "; ";
    reason += p.text;
  }
  return reason;
}

// Null means the value has no name here, and Named then prints the bare number. Deflate and JBIG
// each stand under two numbers, which Named keeps apart by printing the number too.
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

// Also names values that the filter cannot read, because the names serve the refusal texts.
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
  // The range test guards the table, which starts at value 1: 6 takes kNames[5], "right-top",
  // while 0 and 9 give null.
  return o >= 1 && o <= 8 ? kNames[o - 1] : nullptr;
}

const char* PredictorName(uint32_t p) {
  return p == 1 ? "none" : p == 2 ? "horizontal differencing" : p == 3 ? "floating point" : nullptr;
}

const char* ResolutionUnitName(uint32_t unit) {
  return unit == 1 ? "none" : unit == 2 ? "inch" : unit == 3 ? "centimetre" : nullptr;
}

// Accepts the null that the name functions return: 7 with "JPEG" gives "7 (JPEG)", and 7 with null
// gives "7".
std::string Named(uint32_t value, const char* name) {
  return name ? std::to_string(value) + " (" + name + ")" : std::to_string(value);
}

}  // namespace host
