// balu_fax_bench: fax strip decoding alone, ours against libtiff, in the
// same process on the same buffers.
//
// For each fax input of manifest.tsv (Compression 2, 3 or 4) it times
//   ours     directory, row buffer and every strip decoded into it (the
//            internal strip driver, no bitmap), then the decoder released
//   libtiff  open in place, TIFFReadEncodedStrip for every strip into one
//            buffer, close
// interleaved one call each per round, medians over the rounds. Before
// timing, the decoded rows of both are compared byte for byte.
//
// usage: balu_fax_bench [--inputs DIR] [--only SUBSTR]... [--rounds N]
//        balu_fax_bench --inputs DIR --only NAME --profile N
//            (N calls of ours alone and nothing timed: for callgrind)
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Memory {
  const uint8_t* data;
  size_t size, pos;
};

tmsize_t Read(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  size_t count = n <= 0 || m->pos >= m->size ? 0 : std::min(size_t(n), m->size - m->pos);
  std::memcpy(buf, m->data + m->pos, count);
  m->pos += count;
  return tmsize_t(count);
}
tmsize_t Write(thandle_t, void*, tmsize_t) { return 0; }
toff_t Seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  m->pos = size_t((whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0) + off);
  return m->pos;
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<Memory*>(h)->size; }
int Map(thandle_t h, void** base, toff_t* size) {
  *base = const_cast<uint8_t*>(static_cast<Memory*>(h)->data);
  *size = static_cast<Memory*>(h)->size;
  return 1;
}
void Unmap(thandle_t, void*, toff_t) {}

// libtiff's rows, every strip back to back; false when it fails.
bool LibtiffStrips(const std::vector<uint8_t>& file, std::vector<uint8_t>* rows) {
  Memory m{file.data(), file.size(), 0};
  TIFF* t = TIFFClientOpen("buffer", "rm", &m, Read, Write, Seek, Close, Size, Map, Unmap);
  if (!t) return false;
  uint32_t length = 0;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length);
  size_t stripSize = size_t(TIFFStripSize(t)), total = size_t(TIFFScanlineSize(t)) * length;
  rows->resize(total);
  bool ok = true;
  size_t at = 0;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t) && at < total; ++s) {
    tmsize_t got = TIFFReadEncodedStrip(t, s, rows->data() + at, tmsize_t(std::min(stripSize, total - at)));
    if (got < 0) ok = false;
    at += size_t(std::max<tmsize_t>(got, 0));
  }
  TIFFClose(t);
  return ok;
}

uint16_t Compression(const std::vector<uint8_t>& file) {
  Memory m{file.data(), file.size(), 0};
  TIFF* t = TIFFClientOpen("buffer", "rm", &m, Read, Write, Seek, Close, Size, Map, Unmap);
  if (!t) return 0;
  uint16_t c = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &c);
  TIFFClose(t);
  return c;
}

// Our rows in the row buffer; the error code, or 0.
int32_t OurStrips(std::vector<uint8_t>& file, std::vector<uint8_t>* rows) {
  CTiffDecoder* d = nullptr;
  int32_t code = 0;
  try {
    d = new CTiffDecoder;
    AttachBuffer(d, file.data(), file.size());
    SelectImage(d);
    PrepareImage(d);
    DecodeStrips(d);
    if (rows) rows->assign(d->rowBuffer, d->rowBuffer + d->rowBufferSize);
  } catch (const CError& e) {
    code = e.code;
  }
  DestroyDecoder(d);
  return code;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string inputs = "build/bench-inputs";
  std::vector<std::string> only;
  unsigned rounds = 31, profile = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--inputs" && i + 1 < argc) inputs = argv[++i];
    else if (a == "--only" && i + 1 < argc) only.push_back(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = unsigned(std::atoi(argv[++i]));
    else if (a == "--profile" && i + 1 < argc) profile = unsigned(std::atoi(argv[++i]));
    else if (a == "--quick") rounds = 7;
    else if (a == "--min-time" || a == "--min-rounds" || a == "--max-rounds" || a == "--module") ++i;
    else if (a != "--reuse-memory") {
      std::fprintf(stderr, "usage: %s [--inputs DIR] [--only SUBSTR]... [--rounds N] [--profile N]\n", argv[0]);
      return 2;
    }
  }
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  std::ifstream manifest(inputs + "/manifest.tsv");
  if (!manifest) {
    std::fprintf(stderr, "no %s/manifest.tsv: run bench/run.sh first\n", inputs.c_str());
    return 1;
  }
  std::printf("Fax strip decoding, rows into a buffer, no bitmap; median ms per call over %u rounds\n",
              rounds);
  std::printf("%-20s %5s | %8s %8s %6s | %s\n", "input", "comp", "ours", "libtiff", "ratio",
              "rows vs libtiff");
  bool mismatch = false;
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string name, file;
    std::getline(ss, name, '\t');
    std::getline(ss, file, '\t');
    if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& s) {
          return name.find(s) != std::string::npos;
        }))
      continue;
    std::ifstream in(inputs + "/" + file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint16_t compression = Compression(data);
    if (compression < 2 || compression > 4) continue;
    if (profile) {
      for (unsigned k = 0; k < profile; ++k) OurStrips(data, nullptr);
      continue;
    }
    std::vector<uint8_t> ours, theirs;
    int32_t code = OurStrips(data, &ours);
    bool peerOk = LibtiffStrips(data, &theirs);
    std::string check = code ? "error " + std::to_string(code)
                        : !peerOk ? "libtiff failed"
                        : ours.size() >= theirs.size() &&
                                  std::equal(theirs.begin(), theirs.end(), ours.begin())
                            ? "ok"
                            : "MISMATCH";
    if (check != "ok") mismatch = true;
    std::vector<double> a, b;
    for (unsigned r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        bool oursFirst = (r + side) % 2 == 0;
        auto t0 = Clock::now();
        if (oursFirst)
          OurStrips(data, nullptr);
        else
          LibtiffStrips(data, &theirs);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        (oursFirst ? a : b).push_back(ms);
      }
    }
    double ma = Median(a), mb = Median(b);
    std::printf("%-20s %5u | %8.3f %8.3f %6.2f | %s\n", name.c_str(), compression, ma, mb, ma / mb,
                check.c_str());
  }
  return mismatch ? 1 : 0;
}
