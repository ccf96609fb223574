#include "bench/libtiff_peer.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace bench {

namespace {

// ---------------------------------------------------------------------------
// The buffer as a libtiff client file: reads and seeks over memory, and a
// map procedure that hands libtiff the buffer itself.

struct MemoryFile {
  // Borrowed from the caller, who must keep the buffer alive until the TIFF is closed.
  uint8_t* data;
  size_t size;
  size_t pos;
};

// Reads short at the end of the buffer: with size 100 and pos 90, a request for 20 copies 10 and
// returns 10. Testing pos against size first keeps the subtraction below from wrapping when a seek
// has gone past the end.
tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  size_t count = std::min(size_t(n), f->size - f->pos);
  std::memcpy(buf, f->data + f->pos, count);
  f->pos += count;
  return tmsize_t(count);
}

// TIFFClientOpen insists on a write procedure even for reading; this one reports zero bytes
// written.
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }

// The target is not clamped to the buffer: a position past the end is accepted here, and ReadProc
// then returns 0.
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  uint64_t target = base + offset;  // offsets are unsigned; SEEK_CUR back wraps as in libtiff
  f->pos = size_t(target);
  return toff_t(target);
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }

// Returning 1 tells libtiff the mapping succeeded, so it can take strip data straight from the
// buffer instead of going through ReadProc.
int MapProc(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemoryFile*>(h);
  *base = f->data;
  *size = f->size;
  return 1;
}

// Nothing to undo, since MapProc only lent out the caller's pointer.
void UnmapProc(thandle_t, void*, toff_t) {}

// The benchmark runs on one thread; the last libtiff error is kept here for
// the report and nothing is printed.
char lastError[256];

// Each error overwrites the one before. snprintf returns the length the prefix would have needed,
// so a prefix that does not fit resets n to 0 and the message takes the whole buffer; a long
// message is cut at its end.
void RecordError(const char* module, const char* fmt, va_list ap) {
  int n = std::snprintf(lastError, sizeof lastError, "%s: ", module ? module : "libtiff");
  if (n < 0 || size_t(n) >= sizeof lastError) n = 0;
  std::vsnprintf(lastError + n, sizeof lastError - size_t(n), fmt, ap);
}

// libtiff's handlers are global to the process, so they are installed once, before the first open.
void Quiet() {
  static bool done = false;
  if (done) return;
  done = true;
  TIFFSetErrorHandler(RecordError);
  TIFFSetWarningHandler(nullptr);
}

// JPEG-coded YCbCr: libtiff's RGB mode, in which the JPEG library converts
// to RGB (with its SIMD code) and every strip or tile reads as 8-bit RGB.
void AskForRgb(TIFF* tif) {
  uint16_t compression = 0, photometric = 0;
  if (TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression) && compression == COMPRESSION_JPEG &&
      TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
}

class OpenFile {
 public:
  OpenFile(uint8_t* data, size_t size) : file{data, size, 0} {
    Quiet();
    lastError[0] = '\0';
    tif = TIFFClientOpen("buffer", "r", &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                         MapProc, UnmapProc);
    if (tif) AskForRgb(tif);
  }
  ~OpenFile() {
    if (tif) TIFFClose(tif);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  TIFF* get() const { return tif; }

 private:
  MemoryFile file;
  TIFF* tif = nullptr;
};

// Returns false in every case so that callers can write "return Fail(...)". The fallback serves
// failures outside libtiff, such as a refused allocation.
bool Fail(std::string* why, const char* fallback) {
  if (why) *why = lastError[0] ? lastError : fallback;
  return false;
}

// ---------------------------------------------------------------------------
// Conversion of decoded rows, by the rules our converters follow.

struct Layout {
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, planar = 1, inkSet = 1;
  uint16_t* colorMap[3] = {nullptr, nullptr, nullptr};
  bool tiled = false;
  uint16_t orientation = 1;  // 5 to 8: the upright picture is height x width
};

bool ReadLayout(TIFF* tif, Layout* l) {
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l->width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l->height))
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l->bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l->samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l->compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l->planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l->rowsPerStrip);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &l->inkSet);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &l->orientation);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l->photometric)) l->photometric = 0;
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &l->colorMap[0], &l->colorMap[1], &l->colorMap[2]))
    l->colorMap[0] = l->colorMap[1] = l->colorMap[2] = nullptr;
  l->tiled = TIFFIsTiled(tif) != 0;
  if (l->rowsPerStrip == 0 || l->rowsPerStrip > l->height) l->rowsPerStrip = l->height;
  return true;
}

// Per-image conversion state: a row procedure chosen once, and its tables.
struct Converter {
  // Reads one decoded row and writes exactly width * 3 bytes. The tables below are uninitialised
  // until ChooseConverter fills those its chosen procedure needs.
  void (*row)(const Converter& c, const uint8_t* in, uint8_t* out) = nullptr;
  uint32_t width = 0;
  uint32_t step = 0;       // bytes from one pixel to the next (8- and 16-bit layouts)
  uint8_t table[256][3];   // BGR per index
  uint8_t expand[256][24];  // 1-bit: eight BGR pixels per byte
};

// Width 19 copies two whole groups of 24 bytes, then 9 bytes for the last three pixels. The test
// on rest avoids reading a byte past the row when the width is a multiple of 8.
void RowOneBit(const Converter& c, const uint8_t* in, uint8_t* out) {
  uint32_t whole = c.width / 8, rest = c.width % 8;
  for (uint32_t i = 0; i < whole; ++i, out += 24) std::memcpy(out, c.expand[in[i]], 24);
  if (rest) std::memcpy(out, c.expand[in[whole]], 3 * rest);
}

// The high nibble is the left pixel: byte 0x3A gives index 3, then 10.
void RowFourBit(const Converter& c, const uint8_t* in, uint8_t* out) {
  for (uint32_t x = 0; x < c.width; ++x, out += 3) {
    uint8_t byte = in[x / 2];
    std::memcpy(out, c.table[x % 2 ? byte & 15 : byte >> 4], 3);
  }
}

// Only the first sample of a pixel is looked up; step skips any extra ones.
void RowEightBitIndex(const Converter& c, const uint8_t* in, uint8_t* out) {
  for (uint32_t x = 0; x < c.width; ++x, in += c.step, out += 3) std::memcpy(out, c.table[*in], 3);
}

// 16-bit grey: the top eight bits index the 256-entry table.
void RowSixteenBitIndex(const Converter& c, const uint8_t* in, uint8_t* out) {
  for (uint32_t x = 0; x < c.width; ++x, in += c.step, out += 3) {
    uint16_t v;
    // libtiff has already put the samples in host byte order, so the shift below takes the most
    // significant byte: 0x12FF looks up entry 0x12.
    std::memcpy(&v, in, 2);
    std::memcpy(out, c.table[v >> 8], 3);
  }
}

void RowRgb8(const Converter& c, const uint8_t* in, uint8_t* out) {
  for (uint32_t x = 0; x < c.width; ++x, in += c.step, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
}

// v × 255 / 2^16, so 65535 gives 254.
void RowRgb16(const Converter& c, const uint8_t* in, uint8_t* out) {
  for (uint32_t x = 0; x < c.width; ++x, in += c.step, out += 3) {
    uint16_t s[3];
    std::memcpy(s, in, 6);
    out[0] = uint8_t((uint32_t(s[2]) * 255) >> 16);
    out[1] = uint8_t((uint32_t(s[1]) * 255) >> 16);
    out[2] = uint8_t((uint32_t(s[0]) * 255) >> 16);
  }
}

// Inks are subtractive, and black scales the other three. C 0, M 128, Y 255, K 51 gives k = 204,
// then blue 0, green 127 * 204 / 255 = 101 and red 204.
void RowCmyk8(const Converter& c, const uint8_t* in, uint8_t* out) {
  for (uint32_t x = 0; x < c.width; ++x, in += c.step, out += 3) {
    uint32_t k = 255u - in[3];
    out[0] = uint8_t((255u - in[2]) * k / 255u);
    out[1] = uint8_t((255u - in[1]) * k / 255u);
    out[2] = uint8_t((255u - in[0]) * k / 255u);
  }
}

// CMYK with extra samples: the floating-point formula, 2^8 as the divisor.
void RowCmyk8Extra(const Converter& c, const uint8_t* in, uint8_t* out) {
  // Results can differ by one from RowCmyk8: M 128 with K 51 gives 102 here and 101 there.
  for (uint32_t x = 0; x < c.width; ++x, in += c.step, out += 3) {
    double k = 255.0 * (1.0 - in[3] / 256.0);
    out[0] = uint8_t((1.0 - in[2] / 256.0) * k);
    out[1] = uint8_t((1.0 - in[1] / 256.0) * k);
    out[2] = uint8_t((1.0 - in[0] / 256.0) * k);
  }
}

// The colour table of a bilevel, grey or palette image of `bits` per index:
// ColorMap high bytes when there is one, else a ramp, inverted for
// WhiteIsZero (and for palettes without a map, unless fax-coded).
void BuildTable(const Layout& l, uint32_t bits, Converter* c) {
  std::memset(c->table, 0, sizeof c->table);
  // Must stay within the 256 table entries, so bits is at most 8; it is at least 1, which keeps n
  // - 1 below from being zero.
  uint32_t n = 1u << bits;
  // A map wins over the ramp whatever the photometric value. Its entries are 16-bit, in red,
  // green, blue order, and are stored reversed for BGR.
  if (l.colorMap[0]) {
    for (uint32_t i = 0; i < n; ++i) {
      c->table[i][0] = uint8_t(l.colorMap[2][i] / 256);
      c->table[i][1] = uint8_t(l.colorMap[1][i] / 256);
      c->table[i][2] = uint8_t(l.colorMap[0][i] / 256);
    }
    return;
  }
  bool fax = l.compression == 2 || l.compression == 3 || l.compression == 4;
  bool invert = fax ? l.photometric == 0 : l.photometric != 1;
  for (uint32_t i = 0; i < n; ++i) {
    // With 4 bits, index 3 gives 3 * 255 / 15 = 51, or 204 when inverted.
    uint32_t v = i * 255 / (n - 1);
    if (invert) v = 255 - v;
    c->table[i][0] = c->table[i][1] = c->table[i][2] = uint8_t(v);
  }
}

// Chooses the row procedure; false (with the reason) for layouts the
// benchmark has no conversion for.
bool ChooseConverter(const Layout& l, Converter* c, std::string* why) {
  c->width = l.width;
  c->step = uint32_t(l.samples) * (l.bits / 8);
  char text[160];
  // Tiles of contiguous samples are converted tile row by tile row, and
  // separate planes of whole-byte samples are interleaved into rows.
  if ((l.tiled && l.planar != 1) || (l.planar != 1 && (l.bits % 8 != 0 || l.samples < 2))) {
    *why = "no conversion for this layout of tiles or planes";
    return false;
  }
  switch (l.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
      if (l.bits == 1 && l.samples == 1) {
        BuildTable(l, 1, c);
        for (uint32_t byte = 0; byte < 256; ++byte)
          for (uint32_t k = 0; k < 8; ++k)
            std::memcpy(&c->expand[byte][3 * k], c->table[(byte >> (7 - k)) & 1], 3);
        c->row = RowOneBit;
        return true;
      }
      if (l.bits == 4 && l.samples == 1) {
        BuildTable(l, 4, c);
        c->row = RowFourBit;
        return true;
      }
      if (l.bits == 8) {
        BuildTable(l, 8, c);
        c->row = RowEightBitIndex;
        return true;
      }
      if (l.bits == 16 && l.photometric != PHOTOMETRIC_PALETTE) {
        BuildTable(l, 8, c);
        c->row = RowSixteenBitIndex;
        return true;
      }
      break;
    case PHOTOMETRIC_RGB:
      if (l.samples >= 3 && l.bits == 8) {
        c->row = RowRgb8;
        return true;
      }
      if (l.samples >= 3 && l.bits == 16) {
        c->row = RowRgb16;
        return true;
      }
      break;
    case PHOTOMETRIC_YCBCR:  // JPEG only, which the RGB mode hands over as RGB
      if (l.compression == COMPRESSION_JPEG && l.samples == 3 && l.bits == 8) {
        c->row = RowRgb8;
        return true;
      }
      break;
    case PHOTOMETRIC_SEPARATED:
      if (l.inkSet == INKSET_CMYK && l.bits == 8 && l.samples >= 4) {
        c->row = l.samples == 4 ? RowCmyk8 : RowCmyk8Extra;
        return true;
      }
      break;
    default:
      break;
  }
  std::snprintf(text, sizeof text, "no conversion for photometric %u at %u x %u bits",
                unsigned(l.photometric), unsigned(l.samples), unsigned(l.bits));
  *why = text;
  return false;
}

}  // namespace

PeerImage DescribeWithLibtiff(uint8_t* file, size_t length) {
  PeerImage image;
  OpenFile tif(file, length);
  Layout l;
  if (!tif.get() || !ReadLayout(tif.get(), &l)) {
    image.why = lastError[0] ? lastError : "libtiff cannot open the file";
    return image;
  }
  image.opened = true;
  const bool swaps = l.orientation >= ORIENTATION_LEFTTOP;
  image.width = swaps ? l.height : l.width;
  image.height = swaps ? l.width : l.height;
  image.bitsPerSample = l.bits;
  image.samplesPerPixel = l.samples;
  image.photometric = l.photometric;
  image.compression = l.compression;
  std::unique_ptr<Converter> c(new Converter);
  image.convertible = ChooseConverter(l, c.get(), &image.why);
  return image;
}

// Drops any earlier section first. The public fields are set only after success, so a failed call
// leaves the object empty.
bool Bitmap::Create(uint32_t w, uint32_t h) {
  Release();
  BITMAPINFO info;
  std::memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = LONG(w);
  info.bmiHeader.biHeight = -LONG(h);  // top-down, as ours
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  handle = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (!handle || !pixels) {
    Release();
    return false;
  }
  width = w;
  height = h;
  // DIB rows are padded to four bytes: width 5 needs 15 bytes and gets a stride of 16.
  stride = (size_t(w) * 3 + 3) / 4 * 4;
  bits = static_cast<uint8_t*>(pixels);
  return true;
}

// Safe to repeat, as the handle is cleared. The pixels belong to the section, so bits must not be
// used afterwards.
void Bitmap::Release() {
  if (handle) DeleteObject(handle);
  handle = nullptr;
  bits = nullptr;
  width = height = 0;
  stride = 0;
}

HANDLE PeerHeap() {
  static HANDLE heap = HeapCreate(0, 0, 0);
  return heap;
}

namespace {

// A block of the peer's heap, freed when it goes.
class HeapBlock {
 public:
  // A refused allocation leaves p null, which callers check through get(). With flags 0 the
  // contents start undefined.
  HeapBlock(size_t bytes, DWORD flags) : p(static_cast<uint8_t*>(HeapAlloc(PeerHeap(), flags, bytes))) {}
  ~HeapBlock() {
    if (p) HeapFree(PeerHeap(), 0, p);
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  uint8_t* get() const { return p; }

 private:
  uint8_t* p;
};

}  // namespace

// Every strip of an open file decoded and converted into bits.
bool ConvertStrips(TIFF* tif, const Layout& l, const Converter& c, uint8_t* bits, size_t stride,
                   std::string* why) {
  const size_t rowBytes = size_t(TIFFScanlineSize64(tif));
  const tmsize_t stripBytes = TIFFStripSize(tif);
  HeapBlock strip(size_t(stripBytes), 0);  // libtiff writes every byte of it
  if (!strip.get()) return Fail(why, "out of memory");

  // Like ours, the rows' padding is left as the fresh section has it.
  const uint32_t strips = TIFFNumberOfStrips(tif);
  // Counts image rows across strips, so the last strip may be short: height 100 at 32 rows per
  // strip converts 32, 32, 32 and 4.
  uint32_t row = 0;
  for (uint32_t s = 0; s < strips && row < l.height; ++s) {
    uint32_t rows = std::min(l.rowsPerStrip, l.height - row);
    if (TIFFReadEncodedStrip(tif, s, strip.get(), tmsize_t(rows * rowBytes)) < 0)
      return Fail(why, "strip read failed");
    for (uint32_t r = 0; r < rows; ++r, ++row)
      c.row(c, strip.get() + r * rowBytes, bits + size_t(row) * stride);
  }
  return true;
}

// Every tile through TIFFReadEncodedTile, its rows converted into bits at
// the tile's place, the parts of edge tiles beyond the image left out.
bool ConvertTiles(TIFF* tif, const Layout& l, const Converter& c, uint8_t* bits, size_t stride,
                  std::string* why) {
  uint32_t tileWidth = 0, tileLength = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
  if (tileWidth == 0 || tileLength == 0) return Fail(why, "no tile size");
  const tmsize_t tileBytes = TIFFTileSize(tif);
  const size_t tileRow = size_t(TIFFTileRowSize(tif));
  HeapBlock tile(size_t(tileBytes), 0);  // libtiff writes every byte of it
  if (!tile.get()) return Fail(why, "out of memory");
  // One converter for whole tiles, one for the cropped right-hand column.
  std::unique_ptr<Converter> whole(new Converter(c)), edge(new Converter(c));
  whole->width = tileWidth;
  edge->width = l.width % tileWidth ? l.width % tileWidth : tileWidth;
  for (uint32_t y = 0; y < l.height; y += tileLength)
    for (uint32_t x = 0; x < l.width; x += tileWidth) {
      if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tile.get(), tileBytes) < 0)
        return Fail(why, "tile read failed");
      const Converter& conv = l.width - x < tileWidth ? *edge : *whole;
      uint32_t rows = std::min(tileLength, l.height - y);
      for (uint32_t r = 0; r < rows; ++r)
        conv.row(conv, tile.get() + r * tileRow, bits + size_t(y + r) * stride + size_t(x) * 3);
    }
  return true;
}

// Separate planes strip by strip: the strips of one band of rows, one per
// plane, then in one pass each row's samples interleaved and converted.
bool ConvertPlanes(TIFF* tif, const Layout& l, const Converter& c, uint8_t* bits, size_t stride,
                   std::string* why) {
  const size_t planeRow = size_t(TIFFScanlineSize64(tif));  // one plane's row
  const size_t stripBytes = size_t(TIFFStripSize(tif));
  const size_t sampleBytes = l.bits / 8;
  HeapBlock planes(stripBytes * l.samples, 0), row(planeRow * l.samples, 0);
  if (!planes.get() || !row.get()) return Fail(why, "out of memory");
  const uint32_t perPlane = TIFFNumberOfStrips(tif) / l.samples;
  uint32_t y = 0;
  for (uint32_t s = 0; s < perPlane && y < l.height; ++s) {
    uint32_t rows = std::min(l.rowsPerStrip, l.height - y);
    for (uint32_t p = 0; p < l.samples; ++p)
      if (TIFFReadEncodedStrip(tif, p * perPlane + s, planes.get() + p * stripBytes, tmsize_t(rows * planeRow)) < 0)
        return Fail(why, "strip read failed");
    for (uint32_t r = 0; r < rows; ++r, ++y) {
      uint8_t* to = row.get();
      for (uint32_t x = 0; x < l.width; ++x)
        for (uint32_t p = 0; p < l.samples; ++p, to += sampleBytes)
          std::memcpy(to, planes.get() + p * stripBytes + r * planeRow + x * sampleBytes, sampleBytes);
      c.row(c, row.get(), bits + size_t(y) * stride);
    }
  }
  return true;
}

// libtiff's own path for the layout: strips, tiles or planes.
bool ConvertImage(TIFF* tif, const Layout& l, const Converter& c, uint8_t* bits, size_t stride, std::string* why) {
  if (l.tiled) return ConvertTiles(tif, l, c, bits, stride, why);
  if (l.planar != 1) return ConvertPlanes(tif, l, c, bits, stride, why);
  return ConvertStrips(tif, l, c, bits, stride, why);
}

// The file's layout and the converter for it; false, with why, when libtiff
// cannot open it or our rules have no converter for it.
bool OpenForConversion(const OpenFile& tif, Layout* l, Converter* c, std::string* why) {
  // Fail prefers libtiff's text here, while the converter's refusal below is passed on as it is,
  // so that a recorded libtiff message cannot replace it.
  if (!tif.get() || !ReadLayout(tif.get(), l)) return Fail(why, "cannot open");
  std::string reason;
  if (!ChooseConverter(*l, c, &reason)) {
    if (why) *why = reason;
    return false;
  }
  return true;
}

bool ConvertInto(uint8_t* file, size_t length, uint8_t* bits, size_t stride, std::string* why) {
  OpenFile tif(file, length);
  Layout l;
  std::unique_ptr<Converter> c(new Converter);
  if (!OpenForConversion(tif, &l, c.get(), why)) return false;
  return ConvertImage(tif.get(), l, *c, bits, stride, why);
}

namespace {

// The second pass for a picture stored turned: the converted rows, as
// stored, into the upright bitmap. Bands of 16 stored rows, so that a
// stored column lands as 16 neighbouring pixels of a bitmap row.
void TurnUpright(const uint8_t* stored, size_t storedStride, uint32_t width, uint32_t height,
                 uint16_t orientation, Bitmap* out) {
  constexpr uint32_t kBand = 16;
  for (uint32_t r0 = 0; r0 < height; r0 += kBand) {
    const uint32_t r1 = std::min(height, r0 + kBand);
    for (uint32_t c = 0; c < width; ++c) {
      for (uint32_t r = r0; r < r1; ++r) {
        uint32_t x = c, y = r;
        switch (orientation) {
          case ORIENTATION_TOPRIGHT: x = width - 1 - c; break;
          case ORIENTATION_BOTRIGHT: x = width - 1 - c, y = height - 1 - r; break;
          case ORIENTATION_BOTLEFT: y = height - 1 - r; break;
          case ORIENTATION_LEFTTOP: x = r, y = c; break;
          case ORIENTATION_RIGHTTOP: x = height - 1 - r, y = c; break;
          case ORIENTATION_RIGHTBOT: x = height - 1 - r, y = width - 1 - c; break;
          case ORIENTATION_LEFTBOT: x = r, y = width - 1 - c; break;
          default: break;
        }
        std::memcpy(out->bits + size_t(y) * out->stride + 3 * size_t(x), stored + r * storedStride + 3 * size_t(c), 3);
      }
    }
  }
}

}  // namespace

bool StripJob(uint8_t* file, size_t length, Bitmap* out, std::string* why) {
  OpenFile tif(file, length);
  Layout l;
  std::unique_ptr<Converter> c(new Converter);
  if (!OpenForConversion(tif, &l, c.get(), why)) return false;
  if (l.orientation != ORIENTATION_TOPLEFT) {
    // The strip path into rows as stored, then the second pass.
    const bool swaps = l.orientation >= ORIENTATION_LEFTTOP;
    if (!out->Create(swaps ? l.height : l.width, swaps ? l.width : l.height))
      return Fail(why, "CreateDIBSection failed");
    const size_t stride = (size_t(l.width) * 3 + 3) / 4 * 4;
    HeapBlock stored(stride * l.height, 0);
    if (!stored.get()) return Fail(why, "out of memory");
    if (ConvertStrips(tif.get(), l, *c, stored.get(), stride, why)) {
      TurnUpright(stored.get(), stride, l.width, l.height, l.orientation, out);
      return true;
    }
    out->Release();
    return false;
  }
  if (!out->Create(l.width, l.height)) return Fail(why, "CreateDIBSection failed");
  if (ConvertImage(tif.get(), l, *c, out->bits, out->stride, why)) return true;
  out->Release();
  return false;
}

// Every tile into a zero-filled block of the image's rows, each tile's rows
// copied to its place, edge tiles cropped.
bool DecodeTiles(TIFF* tif, std::vector<uint8_t>* rows) {
  Layout l;
  uint32_t tileWidth = 0, tileLength = 0;
  if (!ReadLayout(tif, &l) || !TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) ||
      !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) || l.planar != 1 ||
      size_t(tileWidth) * l.bits * l.samples % 8 != 0)
    return false;  // tiles that start inside a byte: not timed
  const size_t pixelBits = size_t(l.bits) * l.samples, rowBytes = (l.width * pixelBits + 7) / 8;
  const size_t tileRow = size_t(TIFFTileRowSize(tif));
  const tmsize_t tileBytes = TIFFTileSize(tif);
  HeapBlock block(rowBytes * l.height, HEAP_ZERO_MEMORY), tile(size_t(tileBytes), 0);
  if (!block.get() || !tile.get()) return false;
  bool ok = true;
  for (uint32_t y = 0; y < l.height; y += tileLength)
    for (uint32_t x = 0; x < l.width; x += tileWidth) {
      if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tile.get(), tileBytes) < 0) ok = false;
      const size_t at = x * pixelBits / 8, bytes = std::min(tileRow, rowBytes - at);
      for (uint32_t r = 0; r < tileLength && y + r < l.height; ++r)
        std::memcpy(block.get() + (y + r) * rowBytes + at, tile.get() + r * tileRow, bytes);
    }
  if (rows) rows->assign(block.get(), block.get() + rowBytes * l.height);
  return ok;
}

bool DecodeJob(uint8_t* file, size_t length, std::vector<uint8_t>* rows) {
  OpenFile tif(file, length);
  uint32_t height = 0;
  if (!tif.get() || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) return false;
  if (TIFFIsTiled(tif.get())) return DecodeTiles(tif.get(), rows);
  // Separate planes: every plane's strips one after another, not interleaved.
  uint16_t planar = 1, samples = 1;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  const size_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  const size_t stripSize = size_t(TIFFStripSize(tif.get()));
  const size_t total = size_t(TIFFScanlineSize64(tif.get())) * height * planes;
  HeapBlock block(total, HEAP_ZERO_MEMORY);  // as ours: one zero-filled block for every row
  if (!block.get()) return false;
  bool ok = true;
  size_t at = 0;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif.get()) && at < total; ++s) {
    tmsize_t got = TIFFReadEncodedStrip(tif.get(), s, block.get() + at, tmsize_t(std::min(stripSize, total - at)));
    if (got < 0) ok = false;
    at += size_t(std::max<tmsize_t>(got, 0));
  }
  if (rows) rows->assign(block.get(), block.get() + total);
  return ok;
}

bool RgbaJob(uint8_t* file, size_t length, std::string* why) {
  OpenFile tif(file, length);
  uint32_t width = 0, height = 0;
  if (!tif.get() || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
    return Fail(why, "cannot open");
  // Four bytes per pixel; widening width first keeps the product out of 32-bit arithmetic.
  HeapBlock raster(size_t(width) * height * 4, 0);
  if (!raster.get()) return Fail(why, "out of memory");
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, reinterpret_cast<uint32_t*>(raster.get()),
                                 ORIENTATION_TOPLEFT, 0))
    return Fail(why, "TIFFReadRGBAImageOriented failed");
  return true;
}

// Reads tags only and decodes no strip. A missing XResolution is reported as 0, and a missing unit
// takes libtiff's default.
bool InfoJob(uint8_t* file, size_t length, uint32_t* width, uint32_t* height, float* xResolution,
             uint16_t* unit) {
  OpenFile tif(file, length);
  if (!tif.get() || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, height))
    return false;
  if (!TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, xResolution)) *xResolution = 0;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, unit);
  return true;
}

std::string LibtiffVersion() {
  std::string v = TIFFGetVersion();
  size_t nl = v.find('\n');
  return nl == std::string::npos ? v : v.substr(0, nl);
}

}  // namespace bench
