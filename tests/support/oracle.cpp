/*
 * Decodes a TIFF held in memory into a 24-bit BGR image that tests can use as the expected result.
 * libtiff unpacks the strips, while the code here turns the samples into colours.
 * DecodeWithLibtiff opens the buffer, has DescribeImage fill a Layout or refuse the file, builds
 * the colour table for indexed images, decodes the rows and then converts them pixel by pixel.
 * Layout carries the decisions from the first step to the others, and SampleReader carries the bit
 * position along a row. A refusal travels back as false with its reason in why.
 */
#include "tests/support/oracle.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace test {
namespace {

// ---- libtiff on a memory buffer ----------------------------------------------

struct MemoryFile {
  const std::vector<uint8_t>* bytes;
  uint64_t pos;
};

// Gives libtiff what is left when it asks for more than the file holds, and 0 once pos is at or
// past the end, which SeekMemory allows.
tmsize_t ReadMemory(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryFile* f = static_cast<MemoryFile*>(handle);
  uint64_t length = f->bytes->size();
  if (size <= 0 || f->pos >= length) return 0;
  uint64_t n = std::min<uint64_t>(uint64_t(size), length - f->pos);
  std::memcpy(buffer, f->bytes->data() + f->pos, size_t(n));
  f->pos += n;
  return tmsize_t(n);
}

tmsize_t WriteMemory(thandle_t, void*, tmsize_t) { return 0; }

toff_t SeekMemory(thandle_t handle, toff_t offset, int whence) {
  MemoryFile* f = static_cast<MemoryFile*>(handle);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->bytes->size() : 0;
  // offset is unsigned, so a negative seek arrives as a huge number and the 64-bit sum wraps round
  // to the intended position.
  f->pos = base + offset;
  return f->pos;
}

int CloseMemory(thandle_t) { return 0; }
toff_t SizeOfMemory(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes->size(); }
// Zero says there is no mapping, so libtiff fetches its bytes through ReadMemory.
int MapMemory(thandle_t, void**, toff_t*) { return 0; }
void UnmapMemory(thandle_t, void*, toff_t) {}

// libtiff's errors and warnings, kept for the reason of a failure.
int CollectMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string* log = static_cast<std::string*>(user);
  *log += std::string(module ? module : "libtiff") + ": " + text + "; ";
  return 1;  // handled: nothing is printed
}

// Owns the libtiff handle for its lifetime. The handle keeps pointers to memory and log, so the
// log and the file passed in must outlive this object, and a copy would close the handle twice.
class OpenTiff {
 public:
  OpenTiff(const std::vector<uint8_t>& file, std::string* log) : memory{&file, 0} {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, CollectMessage, log);
    TIFFOpenOptionsSetWarningHandlerExtR(options, CollectMessage, log);
    tif = TIFFClientOpenExt("memory", "rm", &memory, ReadMemory, WriteMemory, SeekMemory,
                            CloseMemory, SizeOfMemory, MapMemory, UnmapMemory, options);
    TIFFOpenOptionsFree(options);
  }
  ~OpenTiff() {
    if (tif) TIFFClose(tif);
  }
  OpenTiff(const OpenTiff&) = delete;
  OpenTiff& operator=(const OpenTiff&) = delete;

  TIFF* tif = nullptr;

 private:
  MemoryFile memory;
};

// ---- Entries libtiff does not report -----------------------------------------
// libtiff ignores GrayResponseUnit and GrayResponseCurve, fills in a guess for
// a missing PhotometricInterpretation, drops a ColorMap whose count is not
// 3 x 2^bits, and reports a single BitsPerSample. Those entries are read here
// straight from the directory libtiff read (the last entry of a tag counts).

struct RawEntry {
  bool present = false;
  bool readable = false;          // SHORT or LONG values inside the file
  std::vector<uint32_t> values;
};

// Walks the 12-byte entries of one directory: tag at 0, type at 2, count at 4, value or offset at
// 8. An entry of another type, without values or with values outside the file comes back present
// but not readable.
RawEntry FindEntry(const std::vector<uint8_t>& file, bool big, uint64_t directory, uint16_t tag) {
  auto u16 = [&](uint64_t at) -> uint32_t {
    return big ? uint32_t(file[at]) << 8 | file[at + 1] : uint32_t(file[at + 1]) << 8 | file[at];
  };
  auto u32 = [&](uint64_t at) -> uint32_t {
    return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at);
  };
  RawEntry found;
  if (directory + 2 > file.size()) return found;
  uint32_t count = u16(directory);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = directory + 2 + 12 * uint64_t(i);
    if (at + 12 > file.size()) break;
    if (u16(at) != tag) continue;
    // Starts afresh on a repeated tag, so values of an earlier entry do not survive when the last
    // one is unreadable.
    found = RawEntry();
    found.present = true;
    uint32_t type = u16(at + 2), n = u32(at + 4);
    uint32_t width = type == 3 ? 2 : type == 4 ? 4 : 0;
    if (width == 0 || n == 0) continue;
    // Up to 4 bytes sit in the entry itself: two SHORTs do, three take 6 bytes and are found
    // through the offset.
    uint64_t data = uint64_t(n) * width <= 4 ? at + 8 : u32(at + 8);
    if (data + uint64_t(n) * width > file.size()) continue;
    for (uint32_t k = 0; k < n; ++k)
      found.values.push_back(width == 2 ? u16(data + 2 * uint64_t(k)) : u32(data + 4 * uint64_t(k)));
    found.readable = true;
  }
  return found;
}

// ---- What the module's converters see -----------------------------------------

enum Converter { kIndexed, kRgb, kCmyk };

// Filled by DescribeImage and only read afterwards. The later steps rely on its limits: width,
// length and bits are not 0, samples is at least channels, and colorMap starts with three runs of
// colorMapEntries values.
struct Layout {
  uint32_t width, length, bits, samples, compression, photometric;
  Converter converter;
  uint32_t channels, extraBits;
  bool fax;
  bool samplesLittleEndian;  // how libtiff's output holds whole-byte deep samples
  size_t rowBytes;
  std::vector<uint32_t> colorMap;  // reds, greens, blues; empty when none
  uint64_t colorMapEntries;
};

bool Fail(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

// The tag values behind the conversion, with the module's photometric
// fallback and its refusals.
bool DescribeImage(TIFF* tif, const std::vector<uint8_t>& file, Layout* l, std::string* why) {
  uint16_t bits = 1, samples = 1, compression = 1, photometric = 0, planar = 1, orientation = 1,
           format = 1, inkSet = INKSET_CMYK;
  uint32_t width = 0, length = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);

  if (TIFFIsTiled(tif)) return Fail(why, "tiled");
  if (!(compression == 1 || compression == 2 || compression == 3 || compression == 4 ||
        compression == 5 || compression == 32773))
    return Fail(why, "compression " + std::to_string(compression) + " is not read by the filter");
  if (planar != 1) return Fail(why, "planar configuration " + std::to_string(planar));
  if (orientation != 1) return Fail(why, "orientation " + std::to_string(orientation));
  if (format != 1) return Fail(why, "sample format " + std::to_string(format));
  if (width == 0 || length == 0) return Fail(why, "no width or no stated length");
  if (bits == 0) return Fail(why, "0 bits per sample");

  bool big = TIFFIsBigEndian(tif);
  uint64_t directory = TIFFCurrentDirOffset(tif);
  RawEntry bitsList = FindEntry(file, big, directory, TIFFTAG_BITSPERSAMPLE);
  for (uint32_t v : bitsList.values)
    if (v != bits) return Fail(why, "BitsPerSample values differ (libtiff reads one)");
  if (!FindEntry(file, big, directory, TIFFTAG_PHOTOMETRIC).present) photometric = 0;
  // Unknown photometrics, and separated images in an ink set other than CMYK, become RGB with
  // three samples or more and otherwise 0, where zero is white.
  if (photometric > 5 || (photometric == 5 && inkSet != INKSET_CMYK))
    photometric = samples >= 3 ? 2 : 0;
  if (photometric == 4) return Fail(why, "transparency mask: no converter");

  l->width = width;
  l->length = length;
  l->bits = bits;
  l->samples = samples;
  l->compression = compression;
  l->photometric = photometric;
  l->fax = compression >= 2 && compression <= 4;
  if (photometric == 2) {
    l->converter = kRgb;
    l->channels = 3;
  } else if (photometric == 5) {
    l->converter = kCmyk;
    l->channels = 4;
  } else {
    l->converter = kIndexed;
    l->channels = 1;
  }
  if (samples < l->channels) return Fail(why, "fewer samples than the converter's channels");
  // RGB with 4 samples of 8 bits leaves 8 bits for the pixel functions to step over; the check
  // above keeps the subtraction from wrapping.
  l->extraBits = (samples - l->channels) * bits;
  // RgbPixel multiplies a sample by 255 in 64 bits: 56 bits plus 8 just fit, 57 would overflow.
  uint32_t deepest = l->converter == kIndexed ? 63 : l->converter == kRgb ? 56 : 31;
  if (bits > deepest) return Fail(why, "samples too deep for the converter's arithmetic");

  // libtiff hands samples of 16, 24, 32 and 64 bits over in the host's byte
  // order (little-endian here); other sizes as the file stores them.
  bool swapped = TIFFIsByteSwapped(tif) && (bits == 16 || bits == 24 || bits == 32 || bits == 64);
  // A big-endian file with 16-bit samples arrives swapped and so little-endian here, while its
  // 40-bit samples keep the file's order.
  l->samplesLittleEndian = !big || swapped;

  l->rowBytes = size_t((uint64_t(width) * bits * samples + 7) / 8);
  if (TIFFScanlineSize64(tif) != l->rowBytes) return Fail(why, "libtiff's rows differ in size (subsampling?)");
  if (uint64_t(l->rowBytes) * length > (uint64_t(1) << 30) || uint64_t(width) * 3 * length > (uint64_t(1) << 30))
    return Fail(why, "image too large for the oracle");

  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  l->colorMap.clear();
  l->colorMapEntries = 0;
  if (bits <= 16 && TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
    // libtiff's three arrays hold 2^bits values per colour; 4 bits give 16 entries and a colorMap
    // of 48.
    uint64_t m = uint64_t(1) << bits;
    for (const uint16_t* channel : {red, green, blue}) l->colorMap.insert(l->colorMap.end(), channel, channel + m);
    l->colorMapEntries = m;
  } else {
    // Reached also when libtiff dropped a map of unexpected size. 10 values make 3 entries per
    // colour, and the tenth is unused.
    RawEntry map = FindEntry(file, big, directory, TIFFTAG_COLORMAP);
    if (map.present && !map.readable) return Fail(why, "unreadable ColorMap");
    l->colorMap = map.values;
    l->colorMapEntries = map.values.size() / 3;
  }
  return true;
}

// ---- Decoding ------------------------------------------------------------------

bool DecodeRows(TIFF* tif, const Layout& l, std::vector<uint8_t>* rows, std::string* why,
                const std::string& log) {
  // The filter reads uncompressed, PackBits and LZW rows as stored, whatever
  // their FillOrder; libtiff would bit-reverse them, so it is told MSB-first.
  if (!l.fax) TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  uint32_t rowsPerStrip = l.length;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  // A missing RowsPerStrip comes back as the largest 32-bit number, meaning one strip, and is cut
  // to the image length here.
  if (rowsPerStrip == 0 || rowsPerStrip > l.length) rowsPerStrip = l.length;
  // Zero-filled because a strip may decode to fewer bytes than asked, which is accepted; the rest
  // of its rows then stays 0.
  rows->assign(l.rowBytes * l.length, 0);
  uint32_t strips = TIFFNumberOfStrips(tif);
  for (uint32_t s = 0; s < strips; ++s) {
    uint64_t first = uint64_t(s) * rowsPerStrip;
    if (first >= l.length) break;
    uint64_t count = std::min<uint64_t>(rowsPerStrip, l.length - first);
    tmsize_t got = TIFFReadEncodedStrip(tif, s, rows->data() + first * l.rowBytes, tmsize_t(count * l.rowBytes));
    if (got < 0) return Fail(why, "libtiff could not decode strip " + std::to_string(s) + ": " + log);
  }
  return true;
}

// Samples of one row, most significant bit first, whole-byte deep samples by
// their value.
struct SampleReader {
  const uint8_t* row;
  uint64_t bit;
  uint32_t size;
  bool littleEndian;

  uint64_t Bits(uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++bit) v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1);
    return v;
  }
  uint64_t Next() {
    // A 12-bit sample is read bit by bit; a 16-bit one stored as 34 12 gives 0x1234 when
    // littleEndian is set and 0x3412 otherwise.
    if (size <= 8 || size % 8 != 0) return Bits(size);
    uint64_t v = 0;
    for (uint32_t k = 0; k < size / 8; ++k) {
      uint64_t byte = Bits(8);
      v = littleEndian ? v | byte << (8 * k) : v << 8 | byte;
    }
    return v;
  }
};

struct Bgr {
  uint8_t b, g, r;
};

// The colour table: N entries from the ColorMap, the curve or a ramp.
bool ColourTable(const Layout& l, const std::vector<uint8_t>& file, TIFF* tif, std::array<Bgr, 256>* table,
                 std::string* why) {
  table->fill(Bgr{0, 0, 0});
  // Samples up to 8 bits index the table directly, 4 bits giving 16 entries. Deeper grey samples
  // are reduced to their top 8 bits, hence 256; deeper palette images get no entries and leave the
  // table black.
  uint32_t n = l.bits <= 8 ? 1u << l.bits : (l.photometric <= 1 ? 256 : 0);
  if (n == 0) return true;
  if (!l.colorMap.empty() && l.colorMapEntries >= n) {
    uint64_t m = l.colorMapEntries;
    for (uint32_t i = 0; i < n; ++i)
      (*table)[i] = Bgr{uint8_t(l.colorMap[2 * m + i] >> 8), uint8_t(l.colorMap[m + i] >> 8),
                        uint8_t(l.colorMap[i] >> 8)};
    return true;
  }
  bool big = TIFFIsBigEndian(tif);
  uint64_t directory = TIFFCurrentDirOffset(tif);
  RawEntry curve = FindEntry(file, big, directory, TIFFTAG_GRAYRESPONSECURVE);
  if (curve.present && !curve.readable) return Fail(why, "unreadable GrayResponseCurve");
  if (curve.values.size() >= n) {
    RawEntry unitEntry = FindEntry(file, big, directory, TIFFTAG_GRAYRESPONSEUNIT);
    uint64_t unit = unitEntry.values.empty() ? 2 : unitEntry.values[0];
    // 2 x 10^unit modulo 2^32; from unit 31 on it is 0 and the filter refuses.
    uint64_t scale = 2;
    for (uint64_t i = 0; i < unit && scale != 0; ++i) scale = scale * 10 % (uint64_t(1) << 32);
    if (scale == 0) return Fail(why, "GrayResponseUnit makes the curve's scale 0 (ERR_INTERNAL)");
    const std::vector<uint32_t>& c = curve.values;
    // Sample 0 has to come out dark under photometric 1 and light under 0; a curve running the
    // other way is inverted.
    bool flip = (l.photometric == 1 && c[0] > c[n - 1]) || (l.photometric == 0 && c[0] < c[n - 1]);
    for (uint32_t i = 0; i < n; ++i) {
      // Unit 2, also the default, gives a scale of 200, so a curve value of 100 becomes 25500 /
      // 200 = 127.
      uint32_t v = uint32_t(uint32_t(c[i] * 255ull) / scale);
      if (flip) v = 255 - v;
      (*table)[i] = Bgr{uint8_t(v), uint8_t(v), uint8_t(v)};
    }
    return true;
  }
  if (n == 1) return Fail(why, "one-entry ramp (ERR_INTERNAL)");
  // Fax data is inverted for photometric 0 alone, other data for whatever is not 1, palette images
  // without a usable map included. With 16 entries, 5 gives 85, inverted 170.
  bool flip = l.fax ? l.photometric == 0 : l.photometric != 1;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t v = uint8_t(flip ? 255 - i * 255 / (n - 1) : i * 255 / (n - 1));
    (*table)[i] = Bgr{v, v, v};
  }
  return true;
}

Bgr IndexedPixel(const Layout& l, const std::array<Bgr, 256>& table, SampleReader* in) {
  uint64_t v = in->Next();
  in->bit += l.extraBits;
  // The 1-, 4- and 8-bit layouts without extra samples read the table only.
  bool tableOnly = l.extraBits == 0 && (l.bits == 1 || l.bits == 4 || l.bits == 8);
  // Serves deep palettes and short maps: with 12 map entries for 4-bit samples plus extra ones,
  // value 11 comes from the map and 12 from the table.
  if (!tableOnly && v < l.colorMapEntries) {
    uint64_t m = l.colorMapEntries;
    return Bgr{uint8_t(l.colorMap[2 * m + v] >> 8), uint8_t(l.colorMap[m + v] >> 8), uint8_t(l.colorMap[v] >> 8)};
  }
  // A 16-bit 0x1234 uses entry 0x12.
  return table[l.bits > 8 ? v >> (l.bits - 8) : v];
}

Bgr RgbPixel(const Layout& l, SampleReader* in) {
  uint64_t c[3];
  for (uint64_t& v : c) v = in->Next();
  in->bit += l.extraBits;
  if (l.bits == 8) return Bgr{uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0])};
  // Divides by 2^bits, not 2^bits - 1, so a full 16-bit sample gives 65535 * 255 / 65536 = 254.
  auto scale = [&](uint64_t v) { return uint8_t(v * 255 / (uint64_t(1) << l.bits)); };
  return Bgr{scale(c[2]), scale(c[1]), scale(c[0])};
}

Bgr CmykPixel(const Layout& l, SampleReader* in) {
  uint64_t c[4];
  for (uint64_t& v : c) v = in->Next();
  in->bit += l.extraBits;
  // The two formulas differ slightly: with cyan and black at 200 this one gives 55 * 55 / 255 =
  // 11, while the floating-point one below, dividing by 256, gives 12.
  if (l.bits == 8 && l.extraBits == 0) {
    uint32_t k = 255 - uint32_t(c[3]);
    return Bgr{uint8_t((255 - c[2]) * k / 255), uint8_t((255 - c[1]) * k / 255), uint8_t((255 - c[0]) * k / 255)};
  }
  double p = double(uint64_t(1) << l.bits);
  double x = 255.0 * (1.0 - double(c[3]) / p);
  auto ink = [&](uint64_t v) { return uint8_t(int((1.0 - double(v) / p) * x)); };
  return Bgr{ink(c[2]), ink(c[1]), ink(c[0])};
}

}  // namespace

bool DecodeWithLibtiff(const std::vector<uint8_t>& file, Image* out, std::string* why) {
  const uint16_t probe = 1;
  if (*reinterpret_cast<const uint8_t*>(&probe) != 1) return Fail(why, "the oracle assumes a little-endian host");
  // Declared before the handle so that it is destroyed after it; libtiff may still write messages
  // while closing.
  std::string log;
  OpenTiff open(file, &log);
  if (!open.tif) return Fail(why, "libtiff cannot open the file: " + log);
  Layout l;
  if (!DescribeImage(open.tif, file, &l, why)) return false;
  std::array<Bgr, 256> table;
  if (l.converter == kIndexed && !ColourTable(l, file, open.tif, &table, why)) return false;
  std::vector<uint8_t> rows;
  if (!DecodeRows(open.tif, l, &rows, why, log)) return false;

  out->width = l.width;
  out->height = l.length;
  out->dpi = 0;
  // Rows are padded to a multiple of 4 bytes: width 5 needs 15 and gets 16.
  out->stride = (l.width * 3 + 3) / 4 * 4;
  out->pixels.assign(size_t(out->stride) * l.length, 0);
  for (uint32_t y = 0; y < l.length; ++y) {
    // A new reader per row skips the unused bits at the end of the previous one.
    SampleReader in{rows.data() + size_t(y) * l.rowBytes, 0, l.bits, l.samplesLittleEndian};
    uint8_t* dst = out->pixels.data() + size_t(y) * out->stride;
    for (uint32_t x = 0; x < l.width; ++x, dst += 3) {
      Bgr p = l.converter == kIndexed ? IndexedPixel(l, table, &in)
              : l.converter == kRgb   ? RgbPixel(l, &in)
                                      : CmykPixel(l, &in);
      dst[0] = p.b;
      dst[1] = p.g;
      dst[2] = p.r;
    }
  }
  return true;
}

}  // namespace test
