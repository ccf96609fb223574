/*
 * Puts what the module answered about one file beside what the file's own tags say, as indented
 * text or as a JSON object. InfoText and InfoJson begin with the result, then check HasDetails
 * before they pick a directory, and stop early when that directory does not fit in the file. The
 * small text helpers give an absent tag the value held in its DirectoryFacts field and mark it as
 * not given. JSON goes through JsonObject, which escapes strings by way of Quoted. Nothing is kept
 * between calls.
 */
#include "host/info_report.h"

#include <cstdio>

#include "host/filter_module.h"

namespace host {

namespace {

// A JSON string: quotes, backslashes and control characters escaped; bytes
// that are not UTF-8 become U+FFFD, so the line is always valid JSON.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += char(c);
      ++i;
    } else {
      // Length of a well-formed sequence starting here, or 0.
      size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      // A sequence cut off by the end of the text fails here, before the loop below could read
      // past it.
      bool good = length != 0 && i + length <= n;
      for (size_t k = 1; good && k < length; ++k)
        good = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      // The lead byte limits the second byte: E0 with less than A0 is an overlong form, and ED
      // with A0 or more is a UTF-16 surrogate.
      if (good && length == 3) {
        unsigned char d = static_cast<unsigned char>(text[i + 1]);
        good = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
      } else if (good && length == 4) {
        // Likewise F0 with less than 90 is overlong, and F4 with 90 or more lies above U+10FFFF.
        unsigned char d = static_cast<unsigned char>(text[i + 1]);
        good = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
      }
      if (good) {
        out.append(text, i, length);
        i += length;
      } else {
        // Only one byte is skipped, so whatever follows is examined afresh: E2 followed by "A"
        // gives U+FFFD and then "A", and the letter is not lost.
        out += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  return out + "\"";
}

// Fields of one JSON object, in the order they are added.
class JsonObject {
 public:
  JsonObject& Text(const char* key, const std::string& value) { return Raw(key, Quoted(value)); }
  JsonObject& Number(const char* key, uint64_t value) { return Raw(key, std::to_string(value)); }
  JsonObject& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  // An empty vector gives [], which is still valid JSON.
  JsonObject& Numbers(const char* key, const std::vector<uint32_t>& values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + std::to_string(values[i]);
    return Raw(key, list + "]");
  }
  // The other adders all end here. The key is quoted but the value goes in as it is, so it must
  // already be JSON. A key added twice appears twice, so callers must keep their branches
  // exclusive.
  JsonObject& Raw(const char* key, const std::string& value) {
    body += (body.empty() ? "" : ",") + Quoted(key) + ":" + value;
    return *this;
  }
  std::string Done() const { return "{" + body + "}"; }
  bool Empty() const { return body.empty(); }

 private:
  std::string body;
};

// 300, 72.5, or "1/0" for a rational as a person reads it.
std::string RationalText(const TagRational& r) {
  // Tested first, because the remainder below would divide by zero.
  if (r.denominator == 0) return std::to_string(r.numerator) + "/0";
  // An exact quotient is printed whole, so 600/2 gives 300; 145/2 leaves a remainder and goes on
  // to the six significant digits below as 72.5.
  if (r.numerator % r.denominator == 0) return std::to_string(r.numerator / r.denominator);
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", double(r.numerator) / r.denominator);
  return text;
}

// values may hold fewer entries than the tag's count. The values 8 and 8 with a count of 5 give
// "8, 8, ... (5 values)", so a shortened list is not mistaken for the whole.
std::string ListText(const std::vector<uint32_t>& values, uint32_t count) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  if (count > values.size()) text += ", ... (" + std::to_string(count) + " values)";
  return text;
}

// Strips win when the file has both kinds of tags, but only if there is at least one strip; an
// offsets tag with no strips falls through to the tiles. LayoutKind makes the same choice and has
// to change with this one, or the text and the JSON would disagree.
std::string LayoutText(const DirectoryFacts& dir) {
  if (dir.hasStripOffsets && dir.stripCount > 0) {
    std::string text = std::to_string(dir.stripCount) + (dir.stripCount == 1 ? " strip" : " strips");
    // The row count is left out for a single strip, and for 0xFFFFFFFF, the TIFF default that puts
    // the whole image in one strip.
    if (dir.stripCount > 1 && dir.rowsPerStrip != 0xFFFFFFFFu)
      text += " of " + std::to_string(dir.rowsPerStrip) + (dir.rowsPerStrip == 1 ? " row" : " rows");
    if (dir.hasTiles) text += " (the file also has tile tags)";
    return text;
  }
  if (dir.hasTiles)
    return "tiles of " + std::to_string(dir.tileWidth) + " x " + std::to_string(dir.tileLength) +
           " pixels, " + std::to_string(dir.tileCount) + " tiles";
  return "neither strips nor tiles";
}

const char* LayoutKind(const DirectoryFacts& dir) {
  if (dir.hasStripOffsets && dir.stripCount > 0) return "strips";
  return dir.hasTiles ? "tiles" : "none";
}

// Must hold before DecidingDirectory's answer is used as an index into directories, which may be
// empty.
bool HasDetails(const TiffFacts& facts) { return facts.isTiff && !facts.directories.empty(); }

// The words for a tag the file leaves out: the value the module applies.
std::string NotGiven(const std::string& applied, const char* why = "by default") {
  return "not given; " + applied + " " + why;
}

std::string CompressionText(const DirectoryFacts& dir) {
  const std::string named = Named(dir.compression, CompressionName(dir.compression));
  return dir.hasCompression ? named : NotGiven(named);
}

std::string BitsText(const DirectoryFacts& dir) {
  const std::string list = ListText(dir.bitsPerSample, dir.bitsPerSampleCount);
  return dir.hasBitsPerSample ? list : NotGiven(list);
}

// Without SamplesPerPixel the module counts the values of BitsPerSample.
std::string SamplesText(const DirectoryFacts& dir) {
  const std::string n = std::to_string(dir.samplesPerPixel);
  if (dir.hasSamplesPerPixel) return n;
  return dir.hasBitsPerSample ? NotGiven(n, "as BitsPerSample lists") : NotGiven(n);
}

std::string PlanarText(const DirectoryFacts& dir) {
  const std::string named = Named(dir.planar, PlanarName(dir.planar));
  return dir.hasPlanar ? named : NotGiven(named);
}

}  // namespace

// The size and dpi in result are used only when its code is 0; for a refusal the size comes from
// the tags instead.
std::string InfoText(const std::string& path, const InfoResult& result, const TiffFacts& facts,
                     const DataExtent& extent) {
  std::string text = path + ": ";
  if (result.code == 0) {
    text += std::to_string(result.width) + " x " + std::to_string(result.height) + " pixels, " +
            std::to_string(result.dpi) + " dpi";
  } else {
    // An empty reason means the facts explain nothing about this code, and the general description
    // of the code is used. ResultName can be null, hence the plain word "result" in its place.
    std::string reason = RefusalReason(facts, result.code);
    const char* name = ResultName(result.code);
    text += reason.empty() ? DescribeResult(result.code)
                           : std::string(name ? name : "result") + " (" +
                                 std::to_string(result.code) + "): " + reason;
  }
  if (!HasDetails(facts)) return text;

  const size_t d = DecidingDirectory(facts);
  const DirectoryFacts& dir = facts.directories[d];
  // Each line starts with its own line break instead of ending with one, so the report has no
  // trailing newline wherever it returns.
  auto line = [&](const char* label, const std::string& value) {
    text += "\n  ";
    text += label;
    text += ": " + value;
  };
  line("byte order", facts.bigEndian ? "big-endian (MM)" : "little-endian (II)");
  if (facts.bigTiff) line("format", "BigTIFF (version 43)");
  // The remaining fields are not reported for a directory that runs past the end of the file.
  if (!dir.fits) {
    line("directories", "the first one does not fit in the file");
    return text;
  }
  // An accepted file already has its size in the first line.
  if (result.code != 0 && (dir.hasWidth || dir.hasLength))
    line("size", std::to_string(dir.width) + " x " + std::to_string(dir.length) +
                     " pixels (ImageWidth x ImageLength)");
  line("compression", CompressionText(dir));
  const std::string photometric = Named(dir.photometric, PhotometricName(dir.photometric));
  line("photometric interpretation", dir.hasPhotometric ? photometric : NotGiven(photometric));
  line("bits per sample", BitsText(dir));
  line("samples per pixel", SamplesText(dir));
  if (!dir.sampleFormats.empty())
    line("sample format", Named(dir.sampleFormats[0], SampleFormatName(dir.sampleFormats[0])));
  line("layout", LayoutText(dir));
  if (extent.known) line("pixel data", ExtentText(extent));
  line("planar configuration", PlanarText(dir));
  // Three cases: a named unit gives " per " and its name, unit 1 gives " (no unit)", and a value
  // without a name is shown as a number, such as " (ResolutionUnit 9)".
  const char* unit = ResolutionUnitName(dir.resolutionUnit);
  const std::string per = unit && dir.resolutionUnit != 1 ? std::string(" per ") + unit
                          : unit ? std::string(" (no unit)")
                                 : " (ResolutionUnit " + std::to_string(dir.resolutionUnit) + ")";
  if (dir.hasXResolution && dir.hasYResolution)
    line("resolution", RationalText(dir.xResolution) + " x " + RationalText(dir.yResolution) + per);
  else if (dir.hasXResolution)
    line("resolution", RationalText(dir.xResolution) + per + ", no YResolution");
  else if (result.code == 0)
    line("resolution", "not given (" + std::to_string(result.dpi) + " dpi is the module's default)");
  else
    line("resolution", "not given");
  // d counts from 0 and people count from 1: with d = 1 in a chain of 3 this reads "3 (this is
  // number 2)".
  std::string directories = std::to_string(facts.chainLength);
  if (d != 0) directories += " (this is number " + std::to_string(d + 1) + ")";
  line("directories", directories);
  if (result.refusedWhileDecoding) line("pixels", "refused while decoding");
  return text;
}

// Keys appear in the order of the calls. Those that depend on a directory are missing when there
// is none or when it does not fit, so a reader of the JSON must treat them as optional.
std::string InfoJson(const std::string& path, const InfoResult& result, const TiffFacts& facts,
                     const DataExtent& extent) {
  JsonObject json;
  json.Text("file", path).Bool("ok", result.code == 0).Number("code", result.code);
  const char* name = ResultName(result.code);
  if (name) json.Text("result", name);
  if (result.code == 0) {
    json.Number("width", result.width).Number("height", result.height).Number("dpi", result.dpi);
    // The module's dpi is its default where the file gives no XResolution.
    if (HasDetails(facts) && facts.directories[DecidingDirectory(facts)].fits)
      json.Bool("dpiIsDefault", !facts.directories[DecidingDirectory(facts)].hasXResolution);
  } else {
    // The reason key is present for every refusal: first the explanation from the facts, then the
    // code's general meaning, then a fixed phrase.
    std::string reason = RefusalReason(facts, result.code);
    const char* meaning = ResultMeaning(result.code);
    json.Text("reason", reason.empty() ? (meaning ? meaning : "unknown result code") : reason);
    if (result.refusedWhileDecoding) json.Bool("refusedWhileDecoding", true);
  }
  if (!HasDetails(facts)) return json.Done();
  const size_t d = DecidingDirectory(facts);
  const DirectoryFacts& dir = facts.directories[d];
  json.Text("byteOrder", facts.bigEndian ? "big-endian" : "little-endian");
  json.Number("directories", facts.chainLength).Number("directory", d + 1);
  // The byte order and the directory numbers do not depend on the directory's contents, so they
  // are already in the object here.
  if (!dir.fits) return json.Done();
  // For code 0 the width and height were added above from the module's answer; the condition keeps
  // either key from appearing twice.
  if (result.code != 0) {
    if (dir.hasWidth) json.Number("width", dir.width);
    if (dir.hasLength) json.Number("height", dir.length);
  }
  // Only what the file holds: an absent tag is an absent key, and the
  // value the module applies in its place is under "defaults".
  JsonObject defaults;
  if (dir.hasCompression) {
    json.Number("compression", dir.compression);
    // The number is written even when it has no name; only the name key is then left out.
    if (const char* c = CompressionName(dir.compression)) json.Text("compressionName", c);
  } else {
    defaults.Number("compression", dir.compression);
  }
  if (dir.hasPhotometric) {
    json.Number("photometric", dir.photometric);
    if (const char* p = PhotometricName(dir.photometric)) json.Text("photometricName", p);
  } else {
    defaults.Number("photometric", dir.photometric);
  }
  (dir.hasBitsPerSample ? json : defaults).Numbers("bitsPerSample", dir.bitsPerSample);
  (dir.hasSamplesPerPixel ? json : defaults).Number("samplesPerPixel", dir.samplesPerPixel);
  if (!dir.sampleFormats.empty()) json.Numbers("sampleFormat", dir.sampleFormats);
  json.Text("layout", LayoutKind(dir));
  // This follows the tag and not the layout chosen above, so a file with both kinds of tags lists
  // strips and tiles, and "layout" tells which one counts.
  if (dir.hasStripOffsets) {
    json.Number("strips", dir.stripCount);
    if (dir.hasRowsPerStrip) json.Number("rowsPerStrip", dir.rowsPerStrip);
  }
  if (dir.hasTiles)
    json.Number("tileWidth", dir.tileWidth).Number("tileLength", dir.tileLength)
        .Number("tiles", dir.tileCount);
  if (extent.known) {
    json.Number("dataBytes", extent.bytes).Number("pastEnd", extent.pastEnd);
    json.Number("bytesPastEnd", extent.bytesPastEnd).Number("zeroByteCounts", extent.empty);
    if (extent.cutShortBeforeLast) json.Number("cutShortBeforeLast", extent.cutShortBeforeLast);
  }
  (dir.hasPlanar ? json : defaults).Number("planarConfiguration", dir.planar);
  // JSON cannot express 1/0, so a zero denominator becomes null. Other results of RationalText are
  // valid JSON numbers, even in exponent form: 2469135/2 gives 1.23457e+06.
  auto number = [](const TagRational& r) { return r.denominator ? RationalText(r) : "null"; };
  if (dir.hasXResolution) json.Raw("xResolution", number(dir.xResolution));
  if (dir.hasYResolution) json.Raw("yResolution", number(dir.yResolution));
  if (dir.hasResolutionUnit) json.Number("resolutionUnit", dir.resolutionUnit);
  // Nested as an object, hence Raw; Text would turn it into a quoted string.
  if (!defaults.Empty()) json.Raw("defaults", defaults.Done());
  return json.Done();
}

// Without a usable directory only the opening phrase is returned, and the second line appears only
// when the extent is known. Unlike InfoText, this prints the applied compression, bits and planar
// values without marking them as not given.
std::string DecodingRefusalFacts(const TiffFacts& facts, const DataExtent& extent) {
  std::string text = "  found while decoding the pixels";
  if (!HasDetails(facts)) return text;
  const DirectoryFacts& dir = facts.directories[DecidingDirectory(facts)];
  if (!dir.fits) return text;
  text += ": compression " + Named(dir.compression, CompressionName(dir.compression));
  if (dir.hasPhotometric) text += ", photometric " + Named(dir.photometric, PhotometricName(dir.photometric));
  text += ", " + ListText(dir.bitsPerSample, dir.bitsPerSampleCount) + " bits per sample";
  // The planar configuration makes a difference only when a pixel has more than one sample.
  if (dir.samplesPerPixel > 1) text += ", planar configuration " + Named(dir.planar, PlanarName(dir.planar));
  text += ", " + LayoutText(dir);
  if (extent.known) text += "\n  pixel data: " + ExtentText(extent);
  return text;
}

std::string InfoJsonError(const std::string& path, const std::string& error) {
  return JsonObject().Text("file", path).Bool("ok", false).Text("error", error).Done();
}

}  // namespace host
