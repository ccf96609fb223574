// jpeg_alone: JPEG strips (Compression 7) decoded alone, our decoder
// (codecs/jpeg.h) against libtiff's TIFFReadEncodedStrip in its RGB mode
// (JPEGCOLORMODE_RGB for YCbCr), which runs libjpeg-turbo with its SIMD
// code. Same footing: the same file in memory (libtiff opened in place
// through client procedures that map the buffer, so neither side copies
// the strips), the same job (every strip, all its rows, into one block of
// width x height x samples bytes, allocated and touched once per file and
// zero-filled by each call, so that neither side pays page faults the
// other does not), in the same process, one call each per round in
// alternating order. Ours sets up as the module will: a zero-filled state
// and one scratch block for the image, both from calloc in each call,
// JPEGTables read once. Before timing, both sides' bytes are compared.
//
// usage: jpeg_alone [--rounds N] [--level plain|best] FILE...
// Prints, per file, megapixels per second: the median over the rounds and
// the lowest and highest, and ours / libtiff in time (median).
//
// The inputs of the table, from bench/make_inputs.py's photo:
//   bench/make_inputs.py DIR --no-scaling
//   tiffcp -c jpeg:75 -r 16 DIR/photo-raw.tif photo-jpeg75-r16.tif     (YCbCr 2 x 2)
//   tiffcp -c jpeg:75 -r 1500 DIR/photo-raw.tif photo-jpeg75-1strip.tif
//   the same with jpeg:95; the grey photo: tiffcp -c none DIR/grey-lzw.tif
//   grey-raw.tif, then tiffcp -c jpeg:75 -r 16 grey-raw.tif grey-jpeg75-r16.tif
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/jpeg.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- libtiff on a memory buffer --------------------------------------------

struct Memory {
  uint8_t* data;
  toff_t size, at;
};

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  Memory* m = static_cast<Memory*>(h);
  const toff_t left = m->at < m->size ? m->size - m->at : 0;
  const toff_t take = std::min<toff_t>(left, toff_t(n));
  std::memcpy(buf, m->data + m->at, take);
  m->at += take;
  return tmsize_t(take);
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  Memory* m = static_cast<Memory*>(h);
  m->at = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->at + off : m->size + off;
  return m->at;
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<Memory*>(h)->size; }
int MapProc(thandle_t h, void** base, toff_t* size) {
  *base = static_cast<Memory*>(h)->data;
  *size = static_cast<Memory*>(h)->size;
  return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

TIFF* OpenInPlace(Memory& m) {
  m.at = 0;
  return TIFFClientOpen("memory", "rm", &m, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc, UnmapProc);
}

// ---- The image, as both sides see it ------------------------------------------

struct Image {
  std::vector<uint8_t> file;
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t samples = 0, photometric = 0;
  std::vector<std::pair<uint64_t, uint64_t>> strips;  // offset, bytes
  std::vector<uint8_t> tables;
  size_t OutputBytes() const { return size_t(width) * height * samples; }
};

bool Describe(const std::string& path, Image* image) {
  std::ifstream in(path, std::ios::binary);
  image->file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  Memory m{image->file.data(), image->file.size(), 0};
  TIFF* t = OpenInPlace(m);
  if (!t) return false;
  uint16_t compression = 0;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &image->width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &image->height);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &image->rowsPerStrip);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &image->samples);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &image->photometric);
  image->rowsPerStrip = std::min(image->rowsPerStrip, image->height);
  uint64_t *offsets = nullptr, *counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (uint32_t i = 0; i < TIFFNumberOfStrips(t); ++i) image->strips.push_back({offsets[i], counts[i]});
  uint32_t n = 0;
  void* tables = nullptr;
  if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &n, &tables))
    image->tables.assign(static_cast<uint8_t*>(tables), static_cast<uint8_t*>(tables) + n);
  const bool ok = compression == COMPRESSION_JPEG && !TIFFIsTiled(t);
  TIFFClose(t);
  return ok;
}

// ---- The two jobs ---------------------------------------------------------------

bool Ours(const Image& image, SimdLevel level, uint8_t* out) {
  std::memset(out, 0, image.OutputBytes());
  CJpegState* state = static_cast<CJpegState*>(std::calloc(1, sizeof(CJpegState)));
  if (!image.tables.empty() &&
      JpegReadTables(*state, image.tables.data(), image.tables.size()).outcome != JpegOutcome::kComplete)
    return false;
  const JpegColour colour = image.photometric == PHOTOMETRIC_YCBCR ? JpegColour::kYCbCrToRgb : JpegColour::kAsStored;
  const JpegStripShape shape{image.width, image.rowsPerStrip, image.samples, colour, level};
  uint8_t* scratch = nullptr;
  size_t scratchBytes = 0;
  bool ok = true;
  const size_t stride = size_t(image.width) * image.samples;
  for (size_t i = 0; i < image.strips.size() && ok; ++i) {
    const uint8_t* strip = image.file.data() + image.strips[i].first;
    ok = JpegBegin(*state, strip, image.strips[i].second, shape).outcome == JpegOutcome::kComplete;
    if (!ok) break;
    if (state->scratchBytes > scratchBytes) {
      std::free(scratch);
      scratchBytes = state->scratchBytes;
      scratch = static_cast<uint8_t*>(std::calloc(scratchBytes, 1));
    }
    const uint32_t first = uint32_t(i) * image.rowsPerStrip;
    const uint32_t rows = std::min(image.rowsPerStrip, image.height - first);
    ok = JpegDecode(*state, scratch, scratchBytes, out + stride * first, stride, rows).outcome ==
         JpegOutcome::kComplete;
  }
  std::free(scratch);
  std::free(state);
  return ok;
}

bool Libtiff(Image& image, uint8_t* out) {
  std::memset(out, 0, image.OutputBytes());
  Memory m{image.file.data(), image.file.size(), 0};
  TIFF* t = OpenInPlace(m);
  if (!t) return false;
  if (image.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  const size_t stride = size_t(image.width) * image.samples;
  bool ok = true;
  for (uint32_t i = 0; i < image.strips.size() && ok; ++i) {
    const uint32_t first = i * image.rowsPerStrip;
    const uint32_t rows = std::min(image.rowsPerStrip, image.height - first);
    ok = TIFFReadEncodedStrip(t, i, out + stride * first, tmsize_t(stride * rows)) == tmsize_t(stride * rows);
  }
  TIFFClose(t);
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

SimdLevel BestLevel() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return SIMD_AVX2;
  if (__builtin_cpu_supports("ssse3")) return SIMD_SSSE3;
#endif
  return SIMD_PLAIN;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  SimdLevel level = BestLevel();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (a == "--level" && i + 1 < argc)
      level = std::string(argv[++i]) == "plain" ? SIMD_PLAIN : BestLevel();
    else
      files.push_back(a);
  }
  TIFFSetWarningHandler(nullptr);
  const std::string version = TIFFGetVersion();
  std::printf("jpeg_alone: %d rounds, our SIMD level %u, %s\n", rounds, unsigned(level),
              version.substr(0, version.find('\n')).c_str());
  std::printf("%-28s %8s %26s %26s %8s\n", "file", "Mpx", "ours Mpx/s med (min-max)", "libtiff Mpx/s med (min-max)",
              "ours/lt");
  for (const std::string& path : files) {
    Image image;
    if (!Describe(path, &image)) {
      std::printf("%s: not a stripped JPEG TIFF\n", path.c_str());
      continue;
    }
    std::vector<uint8_t> a(image.OutputBytes()), b(image.OutputBytes());
    const bool okA = Ours(image, level, a.data()), okB = Libtiff(image, b.data());
    size_t equal = 0;
    for (size_t i = 0; okA && okB && i < image.OutputBytes(); ++i) equal += a[i] == b[i];
    if (!okA || !okB) {
      std::printf("%s: %s failed\n", path.c_str(), okA ? "libtiff" : "ours");
      continue;
    }
    const double megapixels = double(image.width) * image.height / 1e6;
    std::vector<double> ours, peer;
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        const bool oursNow = (side == 0) == (r % 2 == 0);
        const Clock::time_point start = Clock::now();
        const bool ok = oursNow ? Ours(image, level, a.data()) : Libtiff(image, a.data());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) return 1;
        (oursNow ? ours : peer).push_back(seconds);
      }
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    auto rate = [&](const std::vector<double>& t) {
      char text[64];
      std::snprintf(text, sizeof text, "%7.1f (%6.1f-%6.1f)", megapixels / Median(t),
                    megapixels / *std::max_element(t.begin(), t.end()), megapixels / *std::min_element(t.begin(), t.end()));
      return std::string(text);
    };
    std::printf("%-28s %8.2f %26s %26s %8.2f   exact %.4f%%\n", name.c_str(), megapixels, rate(ours).c_str(),
                rate(peer).c_str(), Median(ours) / Median(peer), 100.0 * double(equal) / double(image.OutputBytes()));
  }
  return 0;
}
