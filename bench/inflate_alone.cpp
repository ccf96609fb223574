// Decoding Deflate strips alone: our inflater (codecs/inflate.cpp) against
// zlib and libdeflate, on the strips of TIFF files read with libtiff.
//
// usage: inflate_alone [--rounds N] [--only ours|zlib|uncompress|libdeflate] FILE.tif...
//   (--only times one decoder, for a profiler)
//
// Every strip of each file is read raw (TIFFReadRawStrip) with its decoded
// size (TIFFVStripSize, the last strip's rows only), decoded once by each
// decoder and checked equal, then each decoder decodes all of the file's
// strips once per round, the decoders taking turns within a round. Each
// decoder keeps its state across strips, as a strip decoder would: ours one
// CInflateTables, zlib one z_stream reset per strip (inflateReset, then one
// inflate call into the whole strip), libdeflate one decompressor; zlib's
// uncompress sets up and frees its state for every strip. Printed:
// MB/s of output (10^6 bytes), the median of the rounds, with the slowest
// and fastest round beside it.
//
// bench/inflate_inputs.sh makes the inputs.
#include <libdeflate.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/inflate.h"

namespace {

struct Strip {
  std::vector<uint8_t> data;
  size_t outLength;
};

struct Input {
  std::string name;
  std::vector<Strip> strips;
  size_t outBytes = 0;
};

bool ReadStrips(const char* path, Input* input) {
  TIFF* tif = TIFFOpen(path, "r");
  if (!tif) return false;
  uint16_t compression = 0;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) {
    std::fprintf(stderr, "%s: not Deflate\n", path);
    TIFFClose(tif);
    return false;
  }
  uint64_t* counts = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  const uint32_t n = TIFFNumberOfStrips(tif);
  uint32_t rows = 0, length = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  rows = std::min(rows, length);
  for (uint32_t s = 0; s < n; ++s) {
    Strip strip;
    strip.data.resize(size_t(counts[s]));
    TIFFReadRawStrip(tif, s, strip.data.data(), tmsize_t(strip.data.size()));
    strip.outLength = size_t(TIFFVStripSize(tif, std::min(rows, length - s * rows)));
    input->outBytes += strip.outLength;
    input->strips.push_back(std::move(strip));
  }
  TIFFClose(tif);
  const char* slash = std::strrchr(path, '/');
  input->name = slash ? slash + 1 : path;
  return true;
}

struct Decoders {
  std::unique_ptr<CInflateTables> tables{new CInflateTables()};
  z_stream z{};
  libdeflate_decompressor* deflate = libdeflate_alloc_decompressor();
  Decoders() { inflateInit(&z); }
  ~Decoders() {
    inflateEnd(&z);
    libdeflate_free_decompressor(deflate);
  }
};

enum Which { kOurs, kZlib, kUncompress, kLibdeflate, kDecoders };
const char* const kNames[kDecoders] = {"ours", "zlib", "uncompress", "libdeflate"};

// Decodes one strip; false when the decoder did not fill the output.
bool Decode(Which which, Decoders& d, const Strip& s, uint8_t* out) {
  switch (which) {
    case kOurs: {
      const InflateResult r = InflateZlib(*d.tables, s.data.data(), s.data.size(), out, s.outLength);
      return r.outcome == InflateOutcome::kComplete;
    }
    case kZlib: {
      inflateReset(&d.z);
      d.z.next_in = const_cast<Bytef*>(s.data.data());
      d.z.avail_in = uInt(s.data.size());
      d.z.next_out = out;
      d.z.avail_out = uInt(s.outLength);
      const int code = inflate(&d.z, Z_FINISH);
      return (code == Z_STREAM_END || code == Z_BUF_ERROR || code == Z_OK) && d.z.avail_out == 0;
    }
    case kUncompress: {
      uLongf got = uLongf(s.outLength);
      const int code = uncompress(out, &got, s.data.data(), uLong(s.data.size()));
      return (code == Z_OK || code == Z_BUF_ERROR) && got == s.outLength;
    }
    case kLibdeflate: {
      size_t got = 0;
      const libdeflate_result r =
          libdeflate_zlib_decompress(d.deflate, s.data.data(), s.data.size(), out, s.outLength, &got);
      return (r == LIBDEFLATE_SUCCESS || r == LIBDEFLATE_INSUFFICIENT_SPACE) && got == s.outLength;
    }
    default:
      return false;
  }
}

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  int only = -1;
  std::vector<Input> inputs;
  TIFFSetWarningHandler(nullptr);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      ++i;
      for (int w = 0; w < kDecoders; ++w)
        if (std::strcmp(argv[i], kNames[w]) == 0) only = w;
      continue;
    }
    Input input;
    if (!ReadStrips(argv[i], &input)) return 1;
    inputs.push_back(std::move(input));
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: inflate_alone [--rounds N] FILE.tif...\n");
    return 2;
  }
  Decoders d;
  std::printf("%-24s %6s %6s  %-20s %-20s %-20s %-20s %s\n", "input", "strips", "MB out", "ours MB/s [min max]",
              "zlib", "uncompress", "libdeflate", "time: ours/zlib ours/libdeflate");
  for (const Input& in : inputs) {
    size_t largest = 0;
    for (const Strip& s : in.strips) largest = std::max(largest, s.outLength);
    std::vector<uint8_t> out(largest), check(largest);
    for (const Strip& s : in.strips) {
      if (!Decode(kZlib, d, s, check.data())) {
        std::fprintf(stderr, "%s: zlib does not decode a strip\n", in.name.c_str());
        return 1;
      }
      for (Which w : {kOurs, kUncompress, kLibdeflate}) {
        std::fill(out.begin(), out.end(), 0);
        if (!Decode(w, d, s, out.data()) || std::memcmp(out.data(), check.data(), s.outLength) != 0) {
          std::fprintf(stderr, "%s: %s differs from zlib\n", in.name.c_str(), kNames[w]);
          return 1;
        }
      }
    }
    std::vector<double> times[kDecoders];
    for (int r = 0; r < rounds; ++r) {
      for (int w = 0; w < kDecoders; ++w) {
        if (only >= 0 && w != only) {
          times[w].push_back(1);
          continue;
        }
        const double start = Seconds();
        for (const Strip& s : in.strips) Decode(Which(w), d, s, out.data());
        times[w].push_back(Seconds() - start);
      }
    }
    double median[kDecoders];
    char cells[kDecoders][64];
    for (int w = 0; w < kDecoders; ++w) {
      std::sort(times[w].begin(), times[w].end());
      median[w] = times[w][times[w].size() / 2];
      const double mb = double(in.outBytes) / 1e6;
      std::snprintf(cells[w], sizeof cells[w], "%5.0f [%4.0f %4.0f]", mb / median[w], mb / times[w].back(),
                    mb / times[w].front());
    }
    std::printf("%-24s %6zu %6.1f  %-20s %-20s %-20s %-20s %.2f %.2f\n", in.name.c_str(), in.strips.size(),
                double(in.outBytes) / 1e6, cells[kOurs], cells[kZlib], cells[kUncompress], cells[kLibdeflate],
                median[kOurs] / median[kZlib], median[kOurs] / median[kLibdeflate]);
  }
  return 0;
}
