// The JPEG strip decoder alone (codecs/jpeg.h), with and without
// JPEGTables, differential against libjpeg-turbo. The input:
//   byte 0     bit 0: JPEGTables follow; bit 1: convert YCbCr to RGB (three
//              components); bits 2-3: the strip may hold 0-3 x 8 rows more
//              than the frame; bit 4: decode 1 row fewer than the frame has
//   bytes 1-2  with bit 0, the length of JPEGTables (big-endian), then them
//   the rest   the strip
// The strip's shape (width, rows, components) is taken from its first
// SOF0 or SOF1 when there is one, so that most inputs reach the scan.
//
// Checked on every input: nothing is read or written outside the buffers
// (the output is exactly rows x width x components bytes); the plain code
// and every SIMD level the processor has give the same outcome and bytes;
// and where both
// we and libjpeg decode the strip completely (libjpeg without a warning),
// every sample is within 2 of libjpeg's (islow, fancy upsampling, as
// libtiff's RGB mode has it).
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it uses size_t and FILE without including them

#include "codecs/jpeg.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kMaxPixels = 1u << 18;  // keeps every run fast
constexpr int kAgreement = 2;
// Blocks no real image has are left out of the comparison. Dequantised
// coefficients of 8-bit images lie within about +-1024 (T.81 A.3.3) plus
// half a quantiser, and their exact samples overshoot 0-255 by little
// (ringing at edges). Beyond, T.81 leaves the result open: we saturate,
// and libjpeg's range limiting wraps values far outside (e.g. -217 becomes
// 255) while its vector code multiplies and sums in 16 bits.
constexpr double kRealCoefficients = 4096;
constexpr double kRealOvershoot = 64;

struct Shape {
  bool found = false;
  uint32_t width = 16, height = 16, components = 3;
};

// The frame's size from the first SOF0 or SOF1 of the strip.
Shape PeekFrame(const uint8_t* p, size_t n) {
  Shape s;
  for (size_t i = 0; i + 10 <= n; ++i) {
    if (p[i] != 0xFF || (p[i + 1] != 0xC0 && p[i + 1] != 0xC1)) continue;
    s.height = (uint32_t(p[i + 5]) << 8) | p[i + 6];
    s.width = (uint32_t(p[i + 7]) << 8) | p[i + 8];
    s.components = p[i + 9];
    s.found = true;
    break;
  }
  return s;
}

struct Ours {
  JpegResult result{};
  std::vector<uint8_t> pixels;
};

Ours DecodeOurs(const uint8_t* tables, size_t tableLength, const uint8_t* strip, size_t stripLength,
                const JpegStripShape& shape, uint32_t rows) {
  Ours out;
  std::unique_ptr<CJpegState> state(new CJpegState{});  // zero-filled, as the module's heap gives it
  if (tables) {
    out.result = JpegReadTables(*state, tables, tableLength);
    if (out.result.outcome != JpegOutcome::kComplete) return out;
  }
  out.result = JpegBegin(*state, strip, stripLength, shape);
  if (out.result.outcome != JpegOutcome::kComplete) return out;
  FUZZ_CHECK(state->scratchBytes <= kJpegMaxScratchBytes, "scratch above its limit");
  // Exactly the bytes asked for, so that the sanitizer sees any write past them.
  std::vector<uint8_t> scratch(state->scratchBytes);
  out.pixels.assign(size_t(rows) * shape.width * shape.components, 0);
  out.result = JpegDecode(*state, scratch.data(), scratch.size(), out.pixels.data(),
                          size_t(shape.width) * shape.components, rows);
  FUZZ_CHECK(out.result.rowsWritten <= rows, "more rows written than asked for");
  if (out.result.outcome == JpegOutcome::kComplete) FUZZ_CHECK(out.result.rowsWritten == rows, "complete but rows missing");
  return out;
}

struct LibjpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
  bool warned;
};

void ErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<LibjpegError*>(cinfo->err)->jump, 1); }
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0) reinterpret_cast<LibjpegError*>(cinfo->err)->warned = true;
}
void OutputMessage(j_common_ptr) {}

// libjpeg's decoding of the same rows; false when it fails or warns.
bool DecodeLibjpeg(const uint8_t* tables, size_t tableLength, const uint8_t* strip, size_t stripLength,
                   const JpegStripShape& shape, uint32_t rows, std::vector<uint8_t>* pixels) {
  jpeg_decompress_struct d;
  LibjpegError error;
  d.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = ErrorExit;
  error.manager.emit_message = EmitMessage;
  error.manager.output_message = OutputMessage;
  error.warned = false;
  std::vector<uint8_t> row;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  if (tables) {
    jpeg_mem_src(&d, tables, static_cast<unsigned long>(tableLength));
    if (jpeg_read_header(&d, FALSE) != JPEG_HEADER_TABLES_ONLY) {
      jpeg_destroy_decompress(&d);
      return false;
    }
  }
  jpeg_mem_src(&d, strip, static_cast<unsigned long>(stripLength));
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK || d.progressive_mode || d.arith_code ||
      d.image_width != shape.width || uint32_t(d.num_components) != shape.components) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  if (shape.colour == JpegColour::kYCbCrToRgb) {
    d.jpeg_color_space = JCS_YCbCr;
    d.out_color_space = JCS_RGB;
  } else {
    d.jpeg_color_space = JCS_UNKNOWN;
    d.out_color_space = JCS_UNKNOWN;
  }
  d.dct_method = JDCT_ISLOW;
  d.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&d);
  const size_t stride = size_t(shape.width) * shape.components;
  pixels->assign(size_t(rows) * stride, 0);
  while (d.output_scanline < rows) {
    JSAMPROW at = pixels->data() + stride * d.output_scanline;
    jpeg_read_scanlines(&d, &at, 1);
  }
  const bool clean = !error.warned;
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return clean;
}

// The exact inverse DCT (T.81 A.3.3, in floating point) of one
// dequantised block, level-shifted: the samples before any clamping.
void ExactIdct(const double* f, double* out) {
  double basis[8][8];  // basis[x][u] = C(u) cos((2x + 1) u pi / 16) / 2
  for (int x = 0; x < 8; ++x)
    for (int u = 0; u < 8; ++u) basis[x][u] = (u ? 1.0 : std::sqrt(0.5)) * std::cos((2 * x + 1) * u * M_PI / 16) / 2;
  double rows[64];
  for (int v = 0; v < 8; ++v)
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int u = 0; u < 8; ++u) sum += basis[x][u] * f[8 * v + u];
      rows[8 * v + x] = sum;
    }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int v = 0; v < 8; ++v) sum += basis[y][v] * rows[8 * v + x];
      out[8 * y + x] = sum + 128;
    }
}

// Whether every block of the strip, as libjpeg's own entropy decoding
// reads it, has coefficients and exact samples that real 8-bit images can
// have (see kRealCoefficients, kRealOvershoot). A warning here is about
// data past the rows compared, which DecodeLibjpeg has checked.
bool RealisticBlocks(const uint8_t* tables, size_t tableLength, const uint8_t* strip, size_t stripLength) {
  jpeg_decompress_struct d;
  LibjpegError error;
  d.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = ErrorExit;
  error.manager.emit_message = EmitMessage;
  error.manager.output_message = OutputMessage;
  error.warned = false;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  if (tables) {
    jpeg_mem_src(&d, tables, static_cast<unsigned long>(tableLength));
    jpeg_read_header(&d, FALSE);
  }
  jpeg_mem_src(&d, strip, static_cast<unsigned long>(stripLength));
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  bool realistic = true;
  for (int c = 0; c < d.num_components && realistic; ++c) {
    const jpeg_component_info& info = d.comp_info[c];
    for (JDIMENSION row = 0; row < info.height_in_blocks && realistic; ++row) {
      JBLOCKARRAY blocks =
          (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[c], row, 1, FALSE);
      for (JDIMENSION b = 0; b < info.width_in_blocks && realistic; ++b) {
        double f[DCTSIZE2], samples[DCTSIZE2];
        for (int k = 0; k < DCTSIZE2; ++k) {
          f[k] = double(blocks[0][b][k]) * info.quant_table->quantval[k];
          if (std::fabs(f[k]) > kRealCoefficients) realistic = false;
        }
        ExactIdct(f, samples);
        for (double v : samples)
          if (v < -kRealOvershoot || v > 255 + kRealOvershoot) realistic = false;
      }
    }
  }
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return realistic;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const uint8_t* tables = nullptr;
  size_t tableLength = 0, at = 1;
  if (flags & 1) {
    if (size < 3) return 0;
    tableLength = (size_t(data[1]) << 8) | data[2];
    at = 3;
    if (size - at < tableLength) return 0;
    tables = data + at;
    at += tableLength;
  }
  const uint8_t* strip = data + at;
  const size_t stripLength = size - at;
  const Shape frame = PeekFrame(strip, stripLength);
  if (frame.width == 0 || frame.height == 0 || uint64_t(frame.width) * frame.height > kMaxPixels) return 0;
  if (frame.components != 1 && frame.components != 3 && frame.components != 4) return 0;
  const bool ycbcr = (flags & 2) && frame.components == 3;
  const uint32_t extraRows = ((flags >> 2) & 3) * 8;
  const uint32_t rows = (flags & 16) && frame.height > 1 ? frame.height - 1 : frame.height;
  JpegStripShape shape{frame.width, frame.height + extraRows, frame.components,
                       ycbcr ? JpegColour::kYCbCrToRgb : JpegColour::kAsStored, SIMD_PLAIN};

  const Ours plain = DecodeOurs(tables, tableLength, strip, stripLength, shape, rows);
  Ours best;
  for (SimdLevel level : {SIMD_SSSE3, SIMD_AVX2}) {
    if (level > BestSimdLevel()) break;
    shape.simd = level;
    best = DecodeOurs(tables, tableLength, strip, stripLength, shape, rows);
    FUZZ_CHECK(plain.result.outcome == best.result.outcome && plain.result.fault == best.result.fault &&
                   plain.result.rowsWritten == best.result.rowsWritten,
               "a SIMD level and the plain code give different outcomes");
    FUZZ_CHECK(plain.pixels == best.pixels, "a SIMD level and the plain code give different samples");
  }
  if (plain.result.outcome != JpegOutcome::kComplete) return 0;

  std::vector<uint8_t> reference;
  if (!RealisticBlocks(tables, tableLength, strip, stripLength)) return 0;
  if (!DecodeLibjpeg(tables, tableLength, strip, stripLength, shape, rows, &reference)) return 0;
  for (size_t i = 0; i < reference.size(); ++i)
    FUZZ_CHECK(std::abs(int(reference[i]) - int(plain.pixels[i])) <= kAgreement, "a sample differs from libjpeg's by more than 2");
  return 0;
}
