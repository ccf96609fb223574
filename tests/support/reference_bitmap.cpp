/*
 * Works out the BGR bitmap that a TIFF's first directory should give and compares pictures with
 * it. ReadFirstDirectory parses the entries, RulesFor folds them into conversion rules,
 * LibtiffDecode supplies packed rows, and RenderLikeModule turns rows and rules into pixels by a
 * table, an RGB or a CMYK path. MatchesRows, MatchesLibtiff and WithinLibtiff hold an actual
 * picture against that result, while DecodeWithLibtiff runs the whole chain after turning away
 * files the rules do not describe. libtiff's error text travels through a thread-local string that
 * is cleared whenever a LibtiffFile is opened.
 */
#include "tests/support/reference_bitmap.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "codecs/compression_table.h"
#include "tiff/tiff_values.h"

namespace test {

// ---- The first directory -----------------------------------------------------

namespace {

// Reads numbers in the file's byte order. The U16, U32 and U64 reads do not check bounds, so
// callers establish them first, mostly with Has. It holds a reference, so the file bytes must
// outlive it.
class FileReader {
 public:
  FileReader(const std::vector<uint8_t>& f, bool big) : file(f), bigEndian(big) {}
  // Subtracting instead of adding at and n keeps the test from wrapping. In a 100-byte file, 10
  // bytes at 90 fit, 11 do not, and a huge offset already fails the first comparison.
  bool Has(uint64_t at, uint64_t n) const { return at <= file.size() && file.size() - at >= n; }
  uint32_t U16(size_t at) const {
    return bigEndian ? uint32_t(file[at]) << 8 | file[at + 1] : uint32_t(file[at + 1]) << 8 | file[at];
  }
  uint32_t U32(size_t at) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(file[at + i]) << (bigEndian ? 24 - 8 * i : 8 * i);
    return v;
  }
  uint64_t U64(size_t at) const {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(file[at + i]) << (bigEndian ? 56 - 8 * i : 8 * i);
    return v;
  }

 private:
  const std::vector<uint8_t>& file;
  bool bigEndian;
};

}  // namespace

// When a tag occurs twice the last entry wins, which agrees with RulesFor, where a later entry
// overwrites an earlier one.
const DirEntry* TiffDirectory::Find(uint16_t tag) const {
  const DirEntry* found = nullptr;
  for (const DirEntry& e : entries)
    if (e.tag == tag) found = &e;
  return found;
}

// Fails when the header or the directory itself is unusable. An entry whose values lie outside the
// file, or whose type is not handled, is still kept, with an empty values list.
bool ReadFirstDirectory(const std::vector<uint8_t>& file, TiffDirectory* dir, std::string* error) {
  if (file.size() < 8 || !((file[0] == 'I' && file[1] == 'I') || (file[0] == 'M' && file[1] == 'M'))) {
    *error = "no TIFF header";
    return false;
  }
  dir->bigEndian = file[0] == 'M';
  FileReader r(file, dir->bigEndian);
  // BigTIFF: 8-byte offsets and counts, 20-byte entries with 8-byte fields.
  dir->bigTiff = r.U16(2) == 43 && file.size() >= 16;
  if (r.U16(2) != 42 && !dir->bigTiff) {
    *error = "neither classic TIFF nor BigTIFF";
    return false;
  }
  const bool big = dir->bigTiff;
  const uint64_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, countAt = 4, fieldAt = big ? 12 : 8,
                 fieldBytes = big ? 8 : 4;
  // Both reads are within the file: a BigTIFF reaches this point with at least 16 bytes and a
  // classic file with at least 8.
  const uint64_t at = big ? r.U64(8) : r.U32(4);
  if (!r.Has(at, countBytes)) {
    *error = "directory 0 outside the file";
    return false;
  }
  const uint64_t n = big ? r.U64(at) : r.U16(at);
  // The first comparison keeps n * entryBytes from wrapping, since a BigTIFF count can be any
  // 64-bit number.
  if (n > file.size() || !r.Has(at + countBytes, n * entryBytes)) {
    *error = "directory 0 runs past the end of the file";
    return false;
  }
  auto offsetAt = [&](size_t q) { return big ? r.U64(q) : r.U32(q); };
  dir->entries.clear();
  for (uint64_t i = 0; i < n; ++i) {
    size_t p = size_t(at + countBytes + i * entryBytes);
    DirEntry e;
    e.offset = p;
    e.tag = uint16_t(r.U16(p));
    e.type = uint16_t(r.U16(p + 2));
    const uint64_t count = big ? r.U64(p + countAt) : r.U32(p + countAt);
    e.count = uint32_t(count);
    const bool wide = e.type == 16 || e.type == 17 || e.type == 18;  // LONG8, SLONG8, IFD8
    // A short SHORT value sits in the first two bytes of its field, which matters in big-endian
    // files: 00 08 00 00 must give 8, not 0x00080000. For an array too big for the field, scalar
    // is simply the offset.
    e.scalar = (e.type == 3 && e.count <= 2) ? r.U16(p + fieldAt)
               : wide                        ? uint32_t(r.U64(p + fieldAt))
                                             : r.U32(p + fieldAt);
    // Bytes per number read. A RATIONAL counts as two 4-byte numbers, so one of them yields two
    // values, numerator first. Width 0 marks a type whose values are not collected.
    uint32_t width = e.type == 1 ? 1 : e.type == 3 ? 2 : e.type == 4 || e.type == 5 ? 4 : wide ? 8 : 0;
    uint64_t items = e.type == 5 ? count * 2 : count;
    // Capping items at the file size bounds the memory reserved and keeps items * width from
    // overflowing.
    if (width != 0 && items != 0 && items <= file.size()) {
      uint64_t bytes = items * width;
      // Values that fit the entry's field are stored in it, others at the offset it holds. Three
      // SHORTs take 6 bytes, so a classic file stores them elsewhere and a BigTIFF inline.
      uint64_t from = bytes <= fieldBytes ? p + fieldAt : offsetAt(p + fieldAt);
      if (r.Has(from, bytes)) {
        e.values.reserve(size_t(items));
        for (uint64_t k = 0; k < items; ++k) {
          size_t q = size_t(from + uint64_t(k) * width);
          // Eight-byte values keep their low 32 bits.
          e.values.push_back(width == 1 ? file[q] : width == 2 ? r.U16(q) : width == 4 ? r.U32(q) : uint32_t(r.U64(q)));
        }
      }
    }
    dir->entries.push_back(e);
  }
  return true;
}

uint32_t ModuleDpi(const TiffDirectory& dir) {
  // Products wrap in 32 bits, as the module computes them.
  const DirEntry* x = dir.Find(282);
  const DirEntry* unit = dir.Find(296);
  // 300/1 stands in when XResolution is missing, is not a RATIONAL or could not be read.
  uint32_t num = 300, den = 1;
  if (x && x->type == 5 && x->values.size() >= 2) {
    num = x->values[0];
    den = x->values[1];
  }
  // Unit 3 is the centimetre, and 254/100 converts to inches in whole numbers: 118 per cm gives
  // 29972 / 100 = 299. The division cuts off, so 1/2 per inch becomes 0 and ends up as 96 below.
  uint32_t dpi = unit && unit->scalar == 3 ? (num * 254u) / (den * 100u) : num / den;
  return dpi == 0 ? 96 : dpi;
}

// Overwrites a tag's value in place, without moving anything in the file. On false the bytes are
// unchanged.
bool PatchTagValue(std::vector<uint8_t>* file, uint16_t tag, uint32_t value) {
  TiffDirectory dir;
  std::string error;
  if (!ReadFirstDirectory(*file, &dir, &error)) return false;
  const DirEntry* e = dir.Find(tag);
  // A single SHORT or LONG is held in the entry itself. Anything else could have its value
  // elsewhere or in another width, so it is refused.
  if (!e || e->count != 1 || (e->type != 3 && e->type != 4)) return false;
  uint8_t* p = file->data() + e->offset + (dir.bigTiff ? 12 : 8);
  if (e->type == 3) {
    // A SHORT fills the first two bytes of the field in either byte order; the upper half of value
    // is dropped.
    p[dir.bigEndian ? 0 : 1] = uint8_t(value >> 8);
    p[dir.bigEndian ? 1 : 0] = uint8_t(value);
  } else {
    for (int i = 0; i < 4; ++i) p[dir.bigEndian ? i : 3 - i] = uint8_t(value >> (24 - 8 * i));
  }
  return true;
}

// ---- The module's reading of the tags -----------------------------------------

ConversionRules RulesFor(const TiffDirectory& dir) {
  // Entries are applied in file order and some cases use what earlier ones left: 262 falls back by
  // the sample count known so far, and 277 multiplies the bits per sample already read. Reordering
  // entries can therefore change the result.
  ConversionRules m;
  m.bigEndian = dir.bigEndian;
  // Stands in for a photometric value the rules do not take: RGB from three samples up, else
  // white-is-zero grey.
  auto fallback = [&m] { m.photometric = m.samplesPerPixel >= 3 ? 2 : 0; };
  for (const DirEntry& e : dir.entries) {
    switch (e.tag) {
      case 256:
        m.width = e.scalar;
        break;
      case 257:
        m.length = e.scalar;
        m.imageLengthEntry = e.offset;
        break;
      case 258:
        // The number of BitsPerSample values serves as the sample count until a SamplesPerPixel
        // entry replaces it.
        m.samplesPerPixel = e.count;
        if (e.count == 1) {
          m.bitsPerSample = m.bitsPerPixel = e.scalar;
        } else if (!e.values.empty()) {
          uint32_t sum = 0;
          bool same = true;
          for (uint32_t v : e.values) {
            sum += v;
            same = same && v == e.values[0];
          }
          // Equal values collapse into one number and an empty list; differing ones keep the list
          // and set bitsPerSample to 0. So 8,8,8 gives 24, 8 and no list, while 5,6,5 gives 16, 0
          // and the list.
          m.bitsPerPixel = sum;
          m.bitsPerSample = same ? e.values[0] : 0;
          m.bitsPerSampleList = same ? std::vector<uint32_t>() : e.values;
        }
        break;
      case 259:
        m.compression = e.scalar;
        break;
      case 262:
        m.photometric = e.scalar;
        if (m.photometric > 5) fallback();
        break;
      case 266:
        m.fillOrder = e.scalar;
        break;
      case 273:
        m.stripOffsets = e.values;
        break;
      case 277:
        m.samplesPerPixel = e.scalar;
        // With differing sample sizes bitsPerSample is 0, and the sum found under tag 258 has to
        // stand.
        if (m.bitsPerSample != 0) m.bitsPerPixel = e.scalar * m.bitsPerSample;
        break;
      case 278:
        m.rowsPerStrip = e.scalar;
        break;
      case 279:
        m.stripByteCounts = e.values;
        break;
      case 290:
        m.grayResponseUnit = e.scalar;
        break;
      case 291:
        m.grayResponseCurve = e.values;
        break;
      case 317:
        m.predictor = e.scalar;
        break;
      case 320:
        m.colorMap = e.values;
        break;
      case 332:
        // An InkSet other than 1 means the inks are not CMYK. The test needs photometric to be set
        // already, which ascending tag order ensures.
        if (m.photometric == 5 && e.scalar != 1) fallback();
        break;
    }
  }
  // Samples beyond the converter's own channels are extra: one channel for grey, palette and mask,
  // three for RGB, four for CMYK. Five RGB samples leave two extras.
  uint32_t n = m.samplesPerPixel;
  switch (m.photometric) {
    case 0:
    case 1:
    case 3:
      m.extraSamples = n > 1 ? n - 1 : 0;
      break;
    case 2:
      m.extraSamples = n > 3 ? n - 3 : 0;
      break;
    case 5:
      m.extraSamples = n > 4 ? n - 4 : 0;
      break;
    default:
      m.extraSamples = 0;
  }
  if (m.extraSamples != 0 && m.extraSamples < m.samplesPerPixel) {
    if (m.bitsPerSampleList.empty()) {
      m.extraBitsPerPixel = m.bitsPerSample * m.extraSamples;
    } else if (m.bitsPerSampleList.size() >= m.extraSamples) {
      // Extra samples follow the colour samples, so their sizes are the last ones in the list:
      // 8,8,8,4 as RGB gives 4 extra bits.
      for (size_t i = m.bitsPerSampleList.size() - m.extraSamples; i < m.bitsPerSampleList.size(); ++i)
        m.extraBitsPerPixel += m.bitsPerSampleList[i];
    }
  }
  // A strip height of 0 or 0xFFFFFFFF, or a single strip, means the strip covers the whole image.
  if (m.rowsPerStrip == 0xFFFFFFFF || m.rowsPerStrip == 0 || m.stripOffsets.size() == 1) m.rowsPerStrip = m.length;
  return m;
}

// ---- libtiff --------------------------------------------------------------------

namespace {

// The file as libtiff reads it: a private copy, also handed out as a memory
// map, as tiffcp maps its input (libtiff reads a mapped strip whole, while it
// reads an unmapped one in pieces as the scanlines need them).
struct MemoryFile {
  std::vector<uint8_t>* bytes;
  uint64_t pos;
};

tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t size = f->bytes->size();
  // Reading at or past the end gives 0 bytes, as at the end of a real file; a read that crosses
  // the end is shortened below.
  if (f->pos >= size || n <= 0) return 0;
  uint64_t take = std::min<uint64_t>(uint64_t(n), size - f->pos);
  std::memcpy(buf, f->bytes->data() + f->pos, size_t(take));
  f->pos += take;
  return tsize_t(take);
}
tsize_t MemWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->bytes->size();
  // The arithmetic is unsigned, so a negative offset wraps to the right position. Seeking past the
  // end is allowed, and MemRead then finds nothing.
  f->pos = base + off;
  return f->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes->size(); }
int MemMap(thandle_t h, tdata_t* base, toff_t* size) {
  auto* f = static_cast<MemoryFile*>(h);
  *base = f->bytes->data();
  *size = f->bytes->size();
  return 1;
}
// Nothing to release: the mapping is the vector owned by LibtiffFile.
void MemUnmap(thandle_t, tdata_t, toff_t) {}

thread_local std::string libtiffError;

void CollectError(const char* module, const char* fmt, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, fmt, ap);
  // The first message after a clear is kept and later ones are dropped, so the text names the
  // failure that came first.
  if (libtiffError.empty()) libtiffError = std::string(module ? module : "libtiff") + ": " + text;
}

// One open libtiff handle on a memory buffer; errors go to libtiffError.
class LibtiffFile {
 public:
  // libtiff gets a pointer to memory, which in turn points at copy, so an open object must stay at
  // its address. The handlers installed here are global to libtiff and stay in place after the
  // object is gone.
  LibtiffFile(const std::vector<uint8_t>& file, const char* mode) : copy(file), memory{&copy, 0} {
    TIFFSetErrorHandler(CollectError);
    TIFFSetWarningHandler(nullptr);
    libtiffError.clear();
    // On failure tif stays null; callers test get() before using the handle.
    tif = TIFFClientOpen("memory", mode, &memory, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
  }
  ~LibtiffFile() {
    if (tif) TIFFClose(tif);
  }
  TIFF* get() const { return tif; }
  std::string Error(const std::string& what) const {
    return what + (libtiffError.empty() ? "" : " (" + libtiffError + ")");
  }

 private:
  // Must be declared before memory, which takes its address. The destructor closes the handle
  // before either member goes away, so libtiff's callbacks still find their data.
  std::vector<uint8_t> copy;
  MemoryFile memory;
  TIFF* tif = nullptr;
};

// Pixel bits of a row from bit 0 of `from` to bit `at` of `to`, most
// significant bit first.
void PutBits(uint8_t* to, uint64_t at, const uint8_t* from, uint64_t bits) {
  // Bits are both set and cleared one at a time, so neighbouring pixels in a shared byte survive.
  // With 1-bit pixels a tile starting at x = 10 writes first to byte 1 under mask 0x20.
  for (uint64_t i = 0; i < bits; ++i) {
    uint64_t t = at + i;
    uint8_t mask = uint8_t(0x80u >> (t % 8));
    if ((from[i / 8] >> (7 - i % 8)) & 1)
      to[t / 8] |= mask;
    else
      to[t / 8] &= uint8_t(~mask);
  }
}

// Tiles with TIFFReadEncodedTile and separate planes strip by strip (or
// tile by tile), put together into contiguous rows as tiffcp -p contig
// would: the parts of edge tiles beyond the image dropped, each plane's
// samples interleaved.
bool LibtiffDecodeBlocks(const LibtiffFile& f, TIFF* tif, DecodedRows* out, std::string* error) {
  uint16_t planar = 1, spp = 1, bps = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  const bool tiled = TIFFIsTiled(tif);
  const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
  // The caller has already set the size and rowBytes and zeroed the bytes for the full image.
  const uint32_t w = out->width, h = out->height;
  uint32_t bw = w, bl = h;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &bw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &bl);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &bl);
    // Strips are handled as blocks as wide as the image. Limiting their height also deals with the
    // default RowsPerStrip of 0xFFFFFFFF.
    bl = std::min(bl, h);
  }
  if (bw == 0 || bl == 0) {
    *error = "no block size";
    return false;
  }
  // A block of a separate plane holds one sample per pixel, a contiguous one holds them all.
  const uint32_t pixelBits = separate ? bps : uint32_t(bps) * spp;
  const size_t blockRow = (size_t(bw) * pixelBits + 7) / 8;
  const tmsize_t blockSize = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  std::vector<uint8_t> block(size_t(blockSize > 0 ? blockSize : 0));
  for (uint16_t plane = 0; plane < (separate ? spp : 1); ++plane) {
    for (uint32_t y0 = 0; y0 < h; y0 += bl) {
      for (uint32_t x0 = 0; x0 < w; x0 += bw) {
        // Clearing keeps the previous block's data out of a block that decodes to fewer bytes.
        std::fill(block.begin(), block.end(), 0);
        tmsize_t got = tiled ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, plane), block.data(), blockSize)
                             : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y0, plane), block.data(), blockSize);
        if (got < 0) {
          *error = f.Error("libtiff fails on the block at " + std::to_string(x0) + "," + std::to_string(y0) +
                           " of plane " + std::to_string(plane));
          return false;
        }
        // The last blocks may reach past the image: at a width of 100 with tiles of 64, the second
        // tile supplies 36 columns.
        uint32_t rows = std::min(bl, h - y0), columns = std::min(bw, w - x0);
        for (uint32_t r = 0; r < rows && (r + 1) * blockRow <= block.size(); ++r) {
          uint8_t* to = out->bytes.data() + out->rowBytes * (y0 + r);
          const uint8_t* from = block.data() + blockRow * r;
          if (!separate) {
            PutBits(to, uint64_t(x0) * pixelBits, from, uint64_t(columns) * pixelBits);
            continue;
          }
          // Interleaving moves whole bytes, so bps must be a multiple of 8 here. With 8-bit RGB,
          // plane 1 of pixel 2 goes to byte 2 * 3 + 1 = 7 of the row.
          const size_t sb = bps / 8, stride = sb * spp;
          for (uint32_t x = 0; x < columns; ++x)
            std::memcpy(to + (x0 + x) * stride + plane * sb, from + x * sb, sb);
        }
      }
    }
  }
  out->rowsRead = h;
  return true;
}

}  // namespace

namespace {

// JPEG-compressed YCbCr comes out of the JPEG library as RGB, as the
// module's JPEG decoder gives it.
void UseJpegRgbMode(TIFF* tif) {
  uint16_t compression = 1, photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
}

}  // namespace

bool LibtiffDecode(const std::vector<uint8_t>& file, DecodedRows* out, std::string* error, uint32_t rowLimit,
                   bool byRow) {
  LibtiffFile f(file, "r");
  TIFF* tif = f.get();
  if (!tif) {
    *error = f.Error("libtiff cannot open the file");
    return false;
  }
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // This has to come before any size is asked for, because the RGB mode changes the row and tile
  // sizes libtiff reports for subsampled data.
  UseJpegRgbMode(tif);
  uint16_t planar = 1, spp = 1, bps = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  if (TIFFIsTiled(tif) || (planar == PLANARCONFIG_SEPARATE && spp > 1)) {
    // Whole tiles or planes; a row limit does not apply.
    out->width = w;
    out->height = h;
    out->rowBytes = (size_t(w) * bps * spp + 7) / 8;
    out->bytes.assign(out->rowBytes * h, 0);
    out->rowsRead = 0;
    return LibtiffDecodeBlocks(f, tif, out, error);
  }
  tmsize_t line = TIFFScanlineSize(tif);
  if (line <= 0) {
    *error = f.Error("libtiff gives no scanline size");
    return false;
  }
  out->width = w;
  out->height = h;
  out->rowBytes = size_t(line);
  out->bytes.assign(out->rowBytes * h, 0);
  out->rowsRead = 0;
  // The limit shortens the reading, not the picture: height and the buffer keep the full size, and
  // rows not read stay zero.
  h = std::min(h, rowLimit);
  // tiffcp keeps the input's RowsPerStrip when the file states one no
  // larger than the image, and then copies whole strips; otherwise it copies
  // row by row. Damaged fax data can decode differently the two ways.
  uint32_t rowsPerStrip = 0;
  if (!byRow && TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) && rowsPerStrip != 0 &&
      (rowsPerStrip <= h || rowsPerStrip == 0xFFFFFFFFu)) {
    uint32_t stripRows = std::min(rowsPerStrip, h);
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif) && out->rowsRead < h; ++s) {
      // The last strip may be shorter: 100 rows in strips of 32 are read as 32, 32, 32 and 4.
      uint32_t rows = std::min(stripRows, h - out->rowsRead);
      tmsize_t size = TIFFVStripSize(tif, rows);
      // The strip must fit in what is left of the buffer before libtiff may write there; the order
      // of the two tests matters.
      if (size_t(size) > out->bytes.size() - out->rowBytes * out->rowsRead ||
          TIFFReadEncodedStrip(tif, s, out->bytes.data() + out->rowBytes * out->rowsRead, size) < 0) {
        *error = f.Error("libtiff fails on strip " + std::to_string(s));
        return false;
      }
      out->rowsRead += rows;
    }
    if (out->rowsRead < h) {
      *error = "libtiff has too few strips";
      return false;
    }
    return true;
  }
  // rowsRead advances after a row succeeds, so on failure it tells how many rows before the bad
  // one are usable.
  for (; out->rowsRead < h; ++out->rowsRead) {
    uint32_t y = out->rowsRead;
    if (TIFFReadScanline(tif, out->bytes.data() + out->rowBytes * y, y, 0) < 0) {
      *error = f.Error("libtiff fails at row " + std::to_string(y));
      return false;
    }
  }
  return true;
}

bool LibtiffDecodeUnits(const std::vector<uint8_t>& file, std::vector<std::vector<uint8_t>>* units,
                        std::string* error) {
  // The c in the mode turns off libtiff's strip chopping, which could present one large
  // uncompressed strip as several. The units then match the strips in the file.
  LibtiffFile f(file, "rc");
  TIFF* tif = f.get();
  if (!tif) {
    *error = f.Error("libtiff cannot open the file");
    return false;
  }
  bool tiled = TIFFIsTiled(tif);
  uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  units->clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> unit(size_t(size), 0);
    tmsize_t got =
        tiled ? TIFFReadEncodedTile(tif, i, unit.data(), size) : TIFFReadEncodedStrip(tif, i, unit.data(), size);
    if (got < 0) {
      *error = f.Error("libtiff fails on " + std::string(tiled ? "tile " : "strip ") + std::to_string(i));
      return false;
    }
    // The unit is cut to the bytes libtiff delivered, so a short last strip has no zero padding.
    unit.resize(size_t(got));
    units->push_back(std::move(unit));
  }
  return true;
}

// Cuts the decoded bytes into rows of another length without regard to the old row ends. With
// decoded rows of 10 bytes and rowBytes 12, the second new row starts at byte 2 of the second old
// row. Missing bytes at the end are 0 and surplus ones are dropped.
std::vector<uint8_t> Relayout(const DecodedRows& decoded, size_t rowBytes, uint32_t rows) {
  // With equal row sizes the stream cut anew is the same rows.
  std::vector<uint8_t> out(rowBytes * rows, 0);
  std::memcpy(out.data(), decoded.bytes.data(), std::min(out.size(), decoded.bytes.size()));
  return out;
}

// ---- The conversion rules ------------------------------------------------------

namespace {

// Reads the samples of one row in the order the module's bit reader takes
// them. Whole-byte samples above 8 bits hold their native value.
class SampleReader {
 public:
  SampleReader(const uint8_t* r, size_t n) : row(r), bytes(n) {}
  uint64_t Read(uint32_t bits) {
    // At a byte boundary these sizes are read least significant byte first, so 34 12 gives 0x1234.
    // The same sizes starting inside a byte go through the bit loop below, most significant bit
    // first.
    if ((bits == 16 || bits == 24 || bits == 32 || bits == 64) && pos % 8 == 0) {
      uint64_t v = 0;
      size_t at = size_t(pos / 8);
      for (uint32_t i = 0; i < bits / 8; ++i) v |= uint64_t(Byte(at + i)) << (8 * i);
      pos += bits;
      return v;
    }
    uint64_t v = 0;
    // Bits join from the top of each byte: two 4-bit reads of A5 give 10 and then 5.
    for (uint32_t i = 0; i < bits; ++i, ++pos) v = v << 1 | ((Byte(size_t(pos / 8)) >> (7 - pos % 8)) & 1);
    return v;
  }
  void Skip(uint64_t bits) { pos += bits; }

 private:
  // Reading past the row gives zero bits, so a row too short for its samples does not run into the
  // next one.
  uint8_t Byte(size_t at) const { return at < bytes ? row[at] : 0; }
  const uint8_t* row;
  size_t bytes;
  uint64_t pos = 0;
};

struct Bgr {
  uint8_t b = 0, g = 0, r = 0;
};

// Fills the table from the first source that is large enough: the ColorMap, then the gray response
// curve, then an even ramp. The ColorMap is tried whatever the photometric value is. False means
// that no table can be computed.
bool ColourTable(const ConversionRules& m, Bgr table[256], std::string* whyNot) {
  uint32_t d = m.bitsPerPixel - m.extraBitsPerPixel;
  // Up to 8 colour bits get one entry per value. Deeper grey shares 256 entries, and other deeper
  // images get no table, so the caller's entries stay black.
  uint32_t n = d <= 8 ? 1u << d : (m.photometric == 0 || m.photometric == 1) ? 256 : 0;
  if (n == 0) return true;
  // The map holds its reds, then greens, then blues, maps of each. With a map larger than n the
  // greens still start at maps, not at n.
  uint32_t maps = uint32_t(m.colorMap.size() / 3);
  if (!m.colorMap.empty() && maps >= n) {
    for (uint32_t i = 0; i < n; ++i) {
      table[i].r = uint8_t(m.colorMap[i] / 256);
      table[i].g = uint8_t(m.colorMap[maps + i] / 256);
      table[i].b = uint8_t(m.colorMap[2 * maps + i] / 256);
    }
    return true;
  }
  if (!m.grayResponseCurve.empty() && m.grayResponseCurve.size() >= n) {
    const std::vector<uint32_t>& curve = m.grayResponseCurve;
    // The curve is flipped when it falls for black-is-zero or rises for white-is-zero. With
    // photometric 1, unit 3 and a curve starting at 2000 and falling, the scale is 2000, so entry
    // 0 is 255 and turns into 0, black.
    bool invert = (m.photometric == 1 && curve[0] > curve[n - 1]) || (m.photometric == 0 && curve[0] < curve[n - 1]);
    uint32_t scale = 1;
    for (uint32_t u = 0; u < m.grayResponseUnit; ++u) scale *= 10;
    scale *= 2;
    // The product wraps in 32 bits, and from a unit of 31 on it is a multiple of 2^32. The check
    // prevents a division by zero.
    if (scale == 0) {
      *whyNot = "GrayResponseUnit makes the scale 0";
      return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t v = curve[i] * 255u / scale;
      if (invert) v = 255 - v;
      table[i].r = table[i].g = table[i].b = uint8_t(v);
    }
    return true;
  }
  // With no colour bits n is 1, and the ramp below would divide by n - 1 = 0.
  if (n == 1) {
    *whyNot = "a one-entry ramp";
    return false;
  }
  bool ccitt = m.compression == 2 || m.compression == 3 || m.compression == 4;
  // Fax data is inverted for photometric 0 alone, other data for anything but 1. The two differ
  // for a palette image without a usable map.
  bool invert = ccitt ? m.photometric == 0 : m.photometric != 1;
  for (uint32_t i = 0; i < n; ++i) {
    // The ramp reaches both ends exactly: with 16 entries, entry 5 is 5 * 255 / 15 = 85 and entry
    // 15 is 255.
    uint32_t v = i * 255 / (n - 1);
    if (invert) v = 255 - v;
    table[i].r = table[i].g = table[i].b = uint8_t(v);
  }
  return true;
}

void Put(Image* out, uint32_t x, uint32_t y, Bgr c) {
  uint8_t* p = &out->pixels[size_t(y) * out->stride + 3 * size_t(x)];
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
}

bool RenderIndexed(const ConversionRules& m, const std::vector<uint8_t>& rows, Image* out, std::string* whyNot) {
  Bgr table[256];
  if (!ColourTable(m, table, whyNot)) return false;
  size_t bpr = m.BytesPerRow();
  uint32_t a = m.FirstSampleBits();
  // Pixels of 1, 4 or 8 bits without extras index the table directly; other layouts go through the
  // scaling and skipping below.
  bool fast = m.extraBitsPerPixel == 0 && (m.bitsPerPixel == 1 || m.bitsPerPixel == 4 || m.bitsPerPixel == 8);
  // Shifting a 64-bit 1 by 64 or more is undefined, so such samples are refused before p is
  // formed.
  if (!fast && a >= 64) {
    *whyNot = "first sample of " + std::to_string(a) + " bits";
    return false;
  }
  uint64_t p = fast ? 0 : uint64_t(1) << a;
  // c is how many neighbouring values share a table entry. At 16 bits p is 65536 and c is 256, so
  // 40000 uses entry 156; up to 8 bits c is 1. The index therefore stays below 256.
  uint64_t c = p > 256 ? p / 256 : 1;
  uint64_t maps = m.colorMap.size() / 3;
  for (uint32_t y = 0; y < m.length; ++y) {
    // A fresh reader for each row starts it on a byte boundary, whatever padding bits the previous
    // row left.
    SampleReader in(rows.data() + bpr * y, bpr);
    for (uint32_t x = 0; x < m.width; ++x) {
      if (fast) {
        Put(out, x, y, table[in.Read(m.bitsPerPixel)]);
        continue;
      }
      uint64_t v = in.Read(a);
      Bgr colour;
      // A value inside the map is looked up there at full depth. Values beyond it take the shared
      // table.
      if (!m.colorMap.empty() && v < maps) {
        colour.r = uint8_t(m.colorMap[v] / 256);
        colour.g = uint8_t(m.colorMap[maps + v] / 256);
        colour.b = uint8_t(m.colorMap[2 * maps + v] / 256);
      } else {
        colour = table[v / c];
      }
      in.Skip(m.extraBitsPerPixel);
      Put(out, x, y, colour);
    }
  }
  return true;
}

// Gives the bit size of each colour channel. An empty list means they are equal; from a longer
// list the leading sizes are taken and those of extra samples ignored.
bool ChannelSizes(const ConversionRules& m, size_t channels, std::vector<uint32_t>* sizes, std::string* whyNot) {
  if (m.bitsPerSampleList.empty()) {
    sizes->assign(channels, m.bitsPerSample);
  } else if (m.bitsPerSampleList.size() >= channels) {
    sizes->assign(m.bitsPerSampleList.begin(), m.bitsPerSampleList.begin() + channels);
  } else {
    *whyNot = "fewer BitsPerSample values than channels";
    return false;
  }
  return true;
}

bool RenderRgb(const ConversionRules& m, const std::vector<uint8_t>& rows, Image* out, std::string* whyNot) {
  size_t bpr = m.BytesPerRow();
  if (m.bitsPerSample == 8 && m.extraBitsPerPixel % 8 == 0) {
    // Extra bytes are stepped over, not blended: 8-bit RGB with one extra sample advances 4 bytes
    // per pixel.
    size_t step = 3 + m.extraBitsPerPixel / 8;
    for (uint32_t y = 0; y < m.length; ++y) {
      const uint8_t* s = rows.data() + bpr * y;
      for (uint32_t x = 0; x < m.width; ++x, s += step) Put(out, x, y, Bgr{s[2], s[1], s[0]});
    }
    return true;
  }
  std::vector<uint32_t> size;
  if (!ChannelSizes(m, 3, &size, whyNot)) return false;
  for (uint32_t s : size) {
    // Up to 56 bits, a sample times 255 still fits in 64 bits.
    if (s > 56) {
      *whyNot = "RGB channel of " + std::to_string(s) + " bits";
      return false;
    }
  }
  for (uint32_t y = 0; y < m.length; ++y) {
    SampleReader in(rows.data() + bpr * y, bpr);
    for (uint32_t x = 0; x < m.width; ++x) {
      uint8_t v[3];
      // The divisor is the number of values, not the largest one, so full intensity falls short of
      // 255: a 5-bit 31 gives 31 * 255 / 32 = 247.
      for (int k = 0; k < 3; ++k) v[k] = uint8_t(in.Read(size[k]) * 255 / (uint64_t(1) << size[k]));
      in.Skip(m.extraBitsPerPixel);
      Put(out, x, y, Bgr{v[2], v[1], v[0]});
    }
  }
  return true;
}

bool RenderCmyk(const ConversionRules& m, const std::vector<uint8_t>& rows, Image* out, std::string* whyNot) {
  size_t bpr = m.BytesPerRow();
  if (m.bitsPerSample == 8 && m.extraBitsPerPixel == 0) {
    for (uint32_t y = 0; y < m.length; ++y) {
      const uint8_t* s = rows.data() + bpr * y;
      for (uint32_t x = 0; x < m.width; ++x, s += 4) {
        // k is the light that black lets through, and it scales each of the other inks. With cyan
        // 100 and black 55, red is 155 * 200 / 255 = 121.
        uint32_t k = 255 - s[3];
        Put(out, x, y,
            Bgr{uint8_t((255 - s[2]) * k / 255), uint8_t((255 - s[1]) * k / 255), uint8_t((255 - s[0]) * k / 255)});
      }
    }
    return true;
  }
  std::vector<uint32_t> size;
  if (!ChannelSizes(m, 4, &size, whyNot)) return false;
  for (uint32_t s : size) {
    // Sizes below 32 keep the 32-bit shift that forms p defined.
    if (s >= 32) {
      *whyNot = "CMYK channel of " + std::to_string(s) + " bits";
      return false;
    }
  }
  for (uint32_t y = 0; y < m.length; ++y) {
    SampleReader in(rows.data() + bpr * y, bpr);
    for (uint32_t x = 0; x < m.width; ++x) {
      double v[4], p[4];
      for (int k = 0; k < 4; ++k) {
        v[k] = double(uint32_t(in.Read(size[k])));
        p[k] = double(uint32_t(1) << size[k]);
      }
      in.Skip(m.extraBitsPerPixel);
      // As each ink is divided by 2^size, full ink still lets a little light through. A 4-bit cyan
      // of 15 without black gives red 255 / 16, cut to 15, where the 8-bit path reaches 0.
      double light = 255.0 * (1.0 - v[3] / p[3]);
      Put(out, x, y,
          Bgr{uint8_t(int((1.0 - v[2] / p[2]) * light)), uint8_t(int((1.0 - v[1] / p[1]) * light)),
              uint8_t(int((1.0 - v[0] / p[0]) * light))});
    }
  }
  return true;
}

}  // namespace

bool RenderLikeModule(const ConversionRules& m, const std::vector<uint8_t>& rows, Image* out, std::string* whyNot) {
  out->width = m.width;
  out->height = m.length;
  // Rows are rounded up to 32 bits: 7 pixels are 168 bits, which become 192 bits or 24 bytes.
  out->stride = uint32_t(((uint64_t(m.width) * 24 + 31) & ~uint64_t(31)) / 8);
  out->pixels.assign(size_t(out->stride) * m.length, 0);
  // The renderers index rows without checking its length, so this test has to come before them.
  if (rows.size() < size_t(m.BytesPerRow()) * m.length) {
    *whyNot = "fewer decoded bytes than rows";
    return false;
  }
  switch (m.photometric) {
    case 0:
    case 1:
    case 3:
      return RenderIndexed(m, rows, out, whyNot);
    case 2:
      return RenderRgb(m, rows, out, whyNot);
    case 5:
      return RenderCmyk(m, rows, out, whyNot);
  }
  *whyNot = "photometric " + std::to_string(m.photometric) + " has no converter";
  return false;
}

::testing::AssertionResult MatchesRows(const Image& actual, const ConversionRules& m,
                                       const std::vector<uint8_t>& rows) {
  Image expected;
  std::string whyNot;
  if (!RenderLikeModule(m, rows, &expected, &whyNot))
    return ::testing::AssertionFailure() << "the conversion rules give no image: " << whyNot;
  return SamePixels(actual, expected);
}

::testing::AssertionResult MatchesLibtiff(const Image& actual, const ConversionRules& m,
                                          const std::vector<uint8_t>& decodedFile) {
  DecodedRows decoded;
  std::string error;
  if (!LibtiffDecode(decodedFile, &decoded, &error)) return ::testing::AssertionFailure() << error;
  // Sizes are compared before the rows are laid out anew, because Relayout would hide a difference
  // by cutting or padding.
  if (decoded.width != m.width || decoded.height != m.length)
    return ::testing::AssertionFailure() << "libtiff decodes " << decoded.width << "x" << decoded.height;
  return MatchesRows(actual, m, Relayout(decoded, m.BytesPerRow(), m.length));
}

namespace {

// The rows with every byte moved by delta, held to 0..255.
std::vector<uint8_t> MovedSamples(const std::vector<uint8_t>& rows, int delta) {
  std::vector<uint8_t> moved(rows.size());
  // Clamping keeps a small sample small: 1 moved by -2 is 0 and does not wrap to 255.
  for (size_t i = 0; i < rows.size(); ++i) moved[i] = uint8_t(std::clamp(int(rows[i]) + delta, 0, 255));
  return moved;
}

}  // namespace

::testing::AssertionResult WithinLibtiff(const Image& actual, const ConversionRules& m,
                                         const std::vector<uint8_t>& decodedFile, uint32_t tolerance,
                                         double* exactShare) {
  *exactShare = 0;
  // Samples are moved byte by byte, which is a step of the given size just when each sample is one
  // byte.
  if (m.bitsPerSample != 8) return ::testing::AssertionFailure() << "a tolerance needs 8-bit samples";
  DecodedRows decoded;
  std::string error;
  if (!LibtiffDecode(decodedFile, &decoded, &error)) return ::testing::AssertionFailure() << error;
  if (decoded.width != m.width || decoded.height != m.length)
    return ::testing::AssertionFailure() << "libtiff decodes " << decoded.width << "x" << decoded.height;
  const std::vector<uint8_t> rows = Relayout(decoded, m.BytesPerRow(), m.length);
  Image exact, low, high;
  std::string whyNot;
  if (!RenderLikeModule(m, rows, &exact, &whyNot) ||
      !RenderLikeModule(m, MovedSamples(rows, -int(tolerance)), &low, &whyNot) ||
      !RenderLikeModule(m, MovedSamples(rows, int(tolerance)), &high, &whyNot))
    return ::testing::AssertionFailure() << "the conversion rules give no image: " << whyNot;
  if (actual.width != exact.width || actual.height != exact.height)
    return ::testing::AssertionFailure() << "size " << actual.width << "x" << actual.height << ", expected "
                                         << exact.width << "x" << exact.height;
  // Every converter is monotonic in each sample, so a channel of samples
  // each within the tolerance lies between those of the moved images.
  uint64_t equal = 0, outside = 0;
  uint32_t firstX = 0, firstY = 0;
  for (uint32_t y = 0; y < actual.height; ++y)
    for (uint32_t x = 0; x < actual.width; ++x) {
      const uint8_t *a = actual.At(x, y), *e = exact.At(x, y), *l = low.At(x, y), *h = high.At(x, y);
      equal += std::memcmp(a, e, 3) == 0;
      // A higher sample can give a darker channel, as with inks or inverted grey, so either moved
      // image may hold the lower bound.
      for (int c = 0; c < 3; ++c)
        if (a[c] < std::min(l[c], h[c]) || a[c] > std::max(l[c], h[c])) {
          // The break counts a pixel once, however many of its channels are out of range.
          if (outside++ == 0) firstX = x, firstY = y;
          break;
        }
    }
  const uint64_t pixels = uint64_t(actual.width) * actual.height;
  *exactShare = pixels ? double(equal) / double(pixels) : 1.0;
  // exactShare is already set for both outcomes, so a test can also demand a minimum of exact
  // pixels.
  if (outside == 0) return ::testing::AssertionSuccess();
  const uint8_t *a = actual.At(firstX, firstY), *e = exact.At(firstX, firstY);
  return ::testing::AssertionFailure() << outside << " pixels beyond +-" << tolerance << "; first at (" << firstX
                                       << ", " << firstY << "): BGR " << int(a[0]) << "," << int(a[1]) << ","
                                       << int(a[2]) << ", expected " << int(e[0]) << "," << int(e[1]) << ","
                                       << int(e[2]);
}

namespace {

// Why the module makes no image of the first directory that the rules here
// describe, or why they do not describe it; empty when they do.
std::string OutsideTheRules(const TiffDirectory& dir, const ConversionRules& m) {
  auto valueOf = [&dir](uint16_t tag) -> uint32_t {
    const DirEntry* e = dir.Find(tag);
    // An absent entry counts as 1, the TIFF default for both tags asked for here.
    return e ? e->scalar : 1;
  };
  if (!kExtendedBuild && dir.Find(TIFFTAG_TILEWIDTH)) return "tiled";
  if (!(m.compression == kCompressionNone || IsFaxCompression(m.compression) ||
        m.compression == kCompressionLzw || m.compression == kCompressionPackBits))
    return "compression " + std::to_string(m.compression) + " is not read by the filter";
  uint32_t planar = valueOf(TIFFTAG_PLANARCONFIG);
  // Separate planes need samples of 8, 16 or 32 bits because LibtiffDecodeBlocks interleaves whole
  // bytes; with a single sample there is nothing to interleave.
  bool planesRead = kExtendedBuild && planar == 2 &&
                    (m.samplesPerPixel == 1 || m.bitsPerSample == 8 || m.bitsPerSample == 16 || m.bitsPerSample == 32);
  if (planar != 1 && !planesRead) return "planar configuration " + std::to_string(planar);
  if (valueOf(TIFFTAG_ORIENTATION) != 1) return "orientation " + std::to_string(valueOf(TIFFTAG_ORIENTATION));
  if (const DirEntry* format = dir.Find(TIFFTAG_SAMPLEFORMAT)) {
    // If the values could not be collected, the entry's scalar is checked instead.
    for (uint32_t v : format->values.empty() ? std::vector<uint32_t>{format->scalar} : format->values)
      if (v != 1) return "sample format " + std::to_string(v);
  }
  if (m.width == 0 || m.length == 0) return "no width or no stated length";
  if (m.bitsPerPixel == 0) return "0 bits per sample";
  if (!m.bitsPerSampleList.empty()) return "BitsPerSample values differ (libtiff reads one)";
  if (m.photometric == kPhotometricMask) return "transparency mask: no converter";
  uint32_t channels = m.photometric == kPhotometricRgb ? 3 : m.photometric == kPhotometricSeparated ? 4 : 1;
  // Each converter reads a fixed number of channels per pixel; with fewer samples it would take
  // them from the next pixel.
  if (m.samplesPerPixel < channels) return "fewer samples than the converter's channels";
  // Both the packed rows and the 24-bit picture are limited to 2^30 bytes, computed in 64 bits so
  // that the products do not wrap at 32.
  if (uint64_t(m.BytesPerRow()) * m.length > (uint64_t(1) << 30) || uint64_t(m.width) * 3 * m.length > (uint64_t(1) << 30))
    return "image too large for the oracle";
  return "";
}

}  // namespace

// Returns a picture, or false with the reason in *why, which is empty on success. The checks run
// before decoding, so a file outside the rules never reaches libtiff.
bool DecodeWithLibtiff(const std::vector<uint8_t>& file, Image* out, std::string* why) {
  TiffDirectory dir;
  if (!ReadFirstDirectory(file, &dir, why)) return false;
  const ConversionRules m = RulesFor(dir);
  *why = OutsideTheRules(dir, m);
  if (!why->empty()) return false;
  // The module reads uncompressed, PackBits and LZW rows as stored, whatever
  // their FillOrder; libtiff is told they are most significant bit first.
  std::vector<uint8_t> decodedFile = file;
  // Fax data keeps its FillOrder, which libtiff must obey to decode it. The patch goes into the
  // copy, so the caller's file is unchanged.
  if (!IsFaxCompression(m.compression) && m.fillOrder != kFillOrderHighBitFirst &&
      !PatchTagValue(&decodedFile, TIFFTAG_FILLORDER, kFillOrderHighBitFirst)) {
    *why = "a FillOrder entry that cannot be rewritten";
    return false;
  }
  DecodedRows decoded;
  if (!LibtiffDecode(decodedFile, &decoded, why)) return false;
  // The decoded bytes are rendered without Relayout, so libtiff's row length must equal the one
  // the rules give.
  if (decoded.width != m.width || decoded.height != m.length || decoded.rowBytes != m.BytesPerRow()) {
    *why = "libtiff's rows differ in size (subsampling?)";
    return false;
  }
  if (!RenderLikeModule(m, decoded.bytes, out, why)) return false;
  // Resolution is not worked out here; ModuleDpi derives it from the directory.
  out->dpi = 0;
  return true;
}

::testing::AssertionResult SamePixels(const Image& actual, const Image& expected) {
  if (actual.width != expected.width || actual.height != expected.height)
    return ::testing::AssertionFailure() << "size " << actual.width << "x" << actual.height << ", expected "
                                         << expected.width << "x" << expected.height;
  uint64_t differing = 0;
  uint32_t rowsDiffering = 0, firstX = 0, firstY = 0;
  for (uint32_t y = 0; y < actual.height; ++y) {
    const uint8_t* a = &actual.pixels[size_t(y) * actual.stride];
    const uint8_t* e = &expected.pixels[size_t(y) * expected.stride];
    // The comparison covers the pixels of a row and leaves out its padding, so strides may differ
    // too.
    if (std::memcmp(a, e, size_t(actual.width) * 3) == 0) continue;
    if (rowsDiffering++ == 0) {
      firstY = y;
      // The loop needs no bound, since the memcmp above has shown that some pixel in this row
      // differs.
      for (firstX = 0; std::memcmp(a + 3 * firstX, e + 3 * firstX, 3) == 0; ++firstX) {
      }
    }
    for (uint32_t x = 0; x < actual.width; ++x) differing += std::memcmp(a + 3 * x, e + 3 * x, 3) != 0;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  const uint8_t* a = actual.At(firstX, firstY);
  const uint8_t* e = expected.At(firstX, firstY);
  std::ostringstream s;
  s << differing << " pixels in " << rowsDiffering << " rows differ; first at (" << firstX << ", " << firstY
    << "): BGR " << int(a[0]) << "," << int(a[1]) << "," << int(a[2]) << ", expected " << int(e[0]) << "," << int(e[1])
    << "," << int(e[2]);
  return ::testing::AssertionFailure() << s.str();
}

}  // namespace test
