// balu_decode_bench: decoding, and decoding with conversion, without the
// cost of a fresh bitmap; ours against libtiff, in the same process on the
// same buffers.
//
// For each input of manifest.tsv it times
//   ours decode     directory, row buffer (module heap, zero-filled) and every
//                   strip decoded into it through the internal strip driver
//                   (none for uncompressed rows that the converters read in
//                   place), then the decoder released
//   libtiff decode  open in place, TIFFReadEncodedStrip for every strip into
//                   one zero-filled block of a platform heap, close
//   ours +convert   the same, then the image's pixel converter into a bitmap
//                   made and touched before timing
//   libtiff +convert  libtiff's strip path (bench/libtiff_peer.cpp) into
//                   that same bitmap
// interleaved one call each per round in rotating order, medians over the
// rounds; decoding alone is also given in MB/s of output (the decoded rows,
// 10^6 bytes). Before timing, both sides' pixels are compared. An input
// this build does not read (ERR_UNSUPPORTED: the design build and Deflate)
// is skipped with a line saying so.
//
// usage: balu_decode_bench [--inputs DIR] [--only SUBSTR]... [--rounds N] [--quick]
//        balu_decode_bench --inputs DIR --only NAME --profile N
//            (N decodes of ours alone and nothing timed: for perf or callgrind)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/libtiff_peer.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/planes.h"
#include "tiff/strips.h"

namespace {

using Clock = std::chrono::steady_clock;

// Our rows decoded, and when bits is given converted into it; the error
// code, or 0.
int32_t Ours(std::vector<uint8_t>& file, uint8_t* bits, uint32_t stride) {
  CTiffDecoder* d = nullptr;
  int32_t code = 0;
  try {
    d = new CTiffDecoder;
    AttachBuffer(d, file.data(), file.size());
    SelectImage(d);
    PrepareImage(d);
    // As DecodeImage does: uncompressed rows lying back to back, and
    // uncompressed RGB planes, are converted where they lie, and not
    // decoded at all (the row buffer PrepareImage made stays unused).
    d->pixelRows = RowsInPlace(d);
    if (!d->pixelRows && PlanesInPlace(d)) UsePlanesInPlace(d);
    if (!d->pixelRows && !d->planesInPlace) DecodeStrips(d);
    if (bits) {
      d->dibBits = bits;
      d->dibStride = stride;
      d->pixelConverter.convert(d);
      d->dibBits = nullptr;
    }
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

bool SamePixels(const bench::Bitmap& a, const bench::Bitmap& b) {
  for (uint32_t y = 0; y < a.height; ++y)
    if (std::memcmp(a.bits + y * a.stride, b.bits + y * b.stride, size_t(a.width) * 3) != 0)
      return false;
  return true;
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
    else if (a == "--rounds" && i + 1 < argc) rounds = unsigned(std::max(1, std::atoi(argv[++i])));
    else if (a == "--profile" && i + 1 < argc) profile = unsigned(std::atoi(argv[++i]));
    else if (a == "--quick") rounds = 7;
    else {
      std::fprintf(stderr, "usage: %s [--inputs DIR] [--only SUBSTR]... [--rounds N] [--quick] [--profile N]\n",
                   argv[0]);
      return 2;
    }
  }
  std::ifstream manifest(inputs + "/manifest.tsv");
  if (!manifest) {
    std::fprintf(stderr, "no %s/manifest.tsv: run bench/run.sh first\n", inputs.c_str());
    return 1;
  }
  if (!profile)
    std::printf("Decoding alone, and decoding with conversion into a bitmap already mapped; median ms "
                "per call over %u rounds;\nratio = ours / libtiff; MB/s = decoded rows (10^6 bytes) "
                "per second of decoding alone\n"
                "%-20s | %8s %8s %6s | %7s %7s | %8s %8s %6s | %s\n", rounds, "input", "ours", "libtiff", "ratio",
                "ours", "libtiff", "ours", "libtiff", "ratio", "pixels");
  if (!profile)
    std::printf("%-20s | %8s %8s %6s | %7s %7s | %8s %8s %6s |\n", "", "decode", "decode", "", "MB/s",
                "MB/s", "+convert", "+convert", "");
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
    if (profile) {
      for (unsigned k = 0; k < profile; ++k) Ours(data, nullptr, 0);
      continue;
    }
    bench::PeerImage peer = bench::DescribeWithLibtiff(data.data(), data.size());
    bench::Bitmap mine, theirs;
    if (!peer.opened || !peer.convertible || !mine.Create(peer.width, peer.height) ||
        !theirs.Create(peer.width, peer.height)) {
      std::printf("%-20s | not compared: %s\n", name.c_str(), peer.why.c_str());
      continue;
    }
    int32_t code = Ours(data, mine.bits, uint32_t(mine.stride));
    if (code == ERR_UNSUPPORTED) {
      std::printf("%-20s | skipped: this build does not read it (error %d)\n", name.c_str(), int(code));
      continue;
    }
    bool peerOk = bench::ConvertInto(data.data(), data.size(), theirs.bits, theirs.stride);
    std::string check = code ? "error " + std::to_string(code)
                        : !peerOk ? "libtiff failed"
                        : SamePixels(mine, theirs) ? "ok" : "MISMATCH";
    if (check != "ok") {
      mismatch = true;
      std::printf("%-20s | %s\n", name.c_str(), check.c_str());
      continue;
    }
    std::vector<std::function<void()>> cases = {
        [&] { Ours(data, nullptr, 0); },
        [&] { bench::DecodeJob(data.data(), data.size()); },
        [&] { Ours(data, mine.bits, uint32_t(mine.stride)); },
        [&] { bench::ConvertInto(data.data(), data.size(), mine.bits, mine.stride); },
    };
    std::vector<std::vector<double>> times(cases.size());
    for (unsigned r = 0; r < rounds; ++r)
      for (size_t j = 0; j < cases.size(); ++j) {
        size_t k = (j + r) % cases.size();
        auto t0 = Clock::now();
        cases[k]();
        times[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    double m[4];
    for (int k = 0; k < 4; ++k) m[k] = Median(times[k]);
    const double rowBytes = (double(peer.width) * peer.bitsPerSample * peer.samplesPerPixel + 7) / 8;
    const double outputMB = std::floor(rowBytes) * peer.height / 1e6;
    std::printf("%-20s | %8.3f %8.3f %6.2f | %7.0f %7.0f | %8.3f %8.3f %6.2f | %s\n", name.c_str(), m[0],
                m[1], m[0] / m[1], outputMB / (m[0] / 1e3), outputMB / (m[1] / 1e3), m[2], m[3], m[2] / m[3],
                check.c_str());
  }
  return mismatch ? 1 : 0;
}
