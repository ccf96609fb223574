// The JPEG decoder's scan: MCU rows of one interleaved, Huffman-coded,
// sequential scan (ITU-T T.81 annex F), each block dequantised, inverse
// transformed into its component's sample rows, then upsampled and
// converted into output rows.
//
// The hard part is the order of the MCU rows. A component at half the
// vertical resolution is upsampled with the rows above and below (the
// triangular filter of libjpeg's "fancy" upsampling, which libtiff's RGB
// mode uses), so the last output rows of MCU row m need the first sample
// row of MCU row m + 1. Each component therefore has two MCU rows of sample
// buffers: row m is output after row m + 1 is decoded into the other
// buffer, and before that decoding overwrites row m - 1 its last row is
// kept apart (`above`). At the frame's edges the edge row stands for the
// missing neighbour.
//
// Restart intervals (T.81 F.1.2.3): after each interval's MCUs the bits to
// the byte boundary are dropped, the next marker must be the next RSTn,
// and the DC predictions start again from 0.
#include <cstring>

#include "codecs/jpeg.h"
#include "codecs/jpeg_bits.h"
#include "codecs/jpeg_internal.h"

namespace jpeg {

ScratchLayout LayoutScratch(const Frame& frame) {
  // Every part starts 64-byte aligned from the block's start.
  constexpr uint64_t kAlign = 64;
  auto align = [](uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); };
  ScratchLayout layout{};
  uint64_t at = 0;
  const uint64_t rowWidth = uint64_t(frame.mcusAcross) * frame.hmax * kBlockSide;
  for (uint32_t i = 0; i < frame.components; ++i) {
    const Component& c = frame.comp[i];
    const uint64_t plane = uint64_t(c.planeStride) * c.v * kBlockSide;
    layout.plane[i][0] = at;
    at += align(plane);
    layout.plane[i][1] = at;
    at += align(plane);
    layout.above[i] = at;
    at += align(c.planeStride);
    layout.upsampled[i] = at;
    at += align(rowWidth);
  }
  layout.total = at;
  return layout;
}

namespace {

enum class BlockStatus : uint8_t { kDone, kBadCode, kBadDcSize };

// Decodes one block (T.81 F.2.2) into block, dequantised, natural order; the
// block is all zeros on entry. *last is the zig-zag position of the last
// AC coefficient decoded (0 for none).
ALWAYS_INLINE BlockStatus DecodeBlock(BitReader& r, const Component& c, int32_t& prediction, int16_t* block,
                                      uint32_t* last) {
  if (r.bits < kRefillBelow) Refill(r);
  const int32_t s = DecodeValue(r, *c.dc);
  if (s < 0) return BlockStatus::kBadCode;
  if (uint32_t(s) > kMaxDcSize) return BlockStatus::kBadDcSize;
  if (s) {
    // The DC prediction keeps 16 bits, as the coefficients do.
    prediction = int16_t(uint16_t(uint32_t(prediction) + uint32_t(ReceiveExtend(r, uint32_t(s)))));
  }
  const uint16_t* q = c.quant;
  block[0] = Saturate16(prediction * int32_t(q[0]));
  uint32_t lastAc = 0;
  // A run past the 64th coefficient is not refused (libjpeg takes it too):
  // kNaturalOrder's tail sends it to the last one.
  const HuffmanTable& acTable = *c.ac;
  for (uint32_t k = 1; k <= kLastCoefficient; ++k) {
    if (r.bits < kRefillBelow) Refill(r);
    const int32_t fast = acTable.fastAc[r.buf >> (64 - kLookaheadBits)];
    if (fast) {
      Consume(r, uint32_t(fast) & 0xFF);
      k += (uint32_t(fast) >> 8) & 0xFF;
      block[kNaturalOrder[k]] = Saturate16((fast >> 16) * int32_t(q[k < kBlockSize ? k : kLastCoefficient]));
      lastAc = k;
      continue;
    }
    const int32_t rs = DecodeValue(r, acTable);
    if (rs < 0) return BlockStatus::kBadCode;
    const uint32_t run = uint32_t(rs) >> 4, size = uint32_t(rs) & 0x0F;
    if (size == 0) {
      if (uint32_t(rs) != kZeroRunLength) break;  // end of block
      k += 15;
      continue;
    }
    k += run;
    const int32_t v = ReceiveExtend(r, size);
    block[kNaturalOrder[k]] = Saturate16(v * int32_t(q[k < kBlockSize ? k : kLastCoefficient]));
    lastAc = k;
  }
  *last = lastAc;
  return BlockStatus::kDone;
}

struct Scan {
  CJpegState& state;
  const Frame& f;
  uint8_t* planes[kMaxComponents][2];
  uint8_t* above[kMaxComponents];
  uint8_t* upsampled[kMaxComponents];
  IdctFn idct;
  IdctFn lowFrequencyIdct;
  YccToRgbFn yccToRgb;
  const UpsampleSteps& upsample;
  BitReader r;
  int32_t prediction[kMaxComponents];
  uint32_t restartsLeft;  // MCUs before the next restart marker
  uint32_t restartIndex;  // of the next restart marker, 0-7
};

// The decoding of an MCU row stopped: why.
enum class RowStatus : uint8_t { kDone, kEndedEarly, kCorrupt };
struct RowResult {
  RowStatus status;
  JpegFault fault;
};

// Past the data's end, reading stopped at a marker or the input's end: at
// EOI or the end, the data ended early; at any other marker, a marker stands
// where coded data must be.
RowResult PastTheData(const BitReader& r) {
  if (r.marker == 0 || r.marker == kEoi) return {RowStatus::kEndedEarly, JpegFault::kNone};
  return {RowStatus::kCorrupt, JpegFault::kMarkerInData};
}

// Finds and passes the restart marker that must come next.
RowResult Restart(Scan& s) {
  BitReader& r = s.r;
  if (r.marker == 0) {
    // Bytes before the marker beyond the interval's last bits are skipped,
    // as libjpeg skips them.
    const uint8_t* p = r.p;
    while (r.end - p >= 2 && !(p[0] == kMarkerPrefix && p[1] != kStuffedZero && p[1] != kMarkerPrefix)) ++p;
    if (r.end - p < 2) return {RowStatus::kEndedEarly, JpegFault::kNone};
    r.p = p;
    r.marker = p[1];
  }
  if (r.marker != kRst0 + s.restartIndex) return PastTheData(r);
  r.p += 2;
  r.marker = 0;
  r.buf = 0;
  r.bits = 0;
  r.padBits = 0;
  for (int32_t& p : s.prediction) p = 0;
  s.restartIndex = (s.restartIndex + 1) % kRestartMarkers;
  s.restartsLeft = s.f.restartInterval;
  return {RowStatus::kDone, JpegFault::kNone};
}

RowResult DecodeMcuRowWith(Scan& s, BitReader& r, uint32_t m);

// The reader is copied out of the scan for the row, so that it lives in
// registers, and back whatever the row's end.
RowResult DecodeMcuRow(Scan& s, uint32_t m) {
  BitReader r = s.r;
  const RowResult result = DecodeMcuRowWith(s, r, m);
  s.r = r;
  return result;
}

ALWAYS_INLINE RowResult DecodeMcuRowWith(Scan& s, BitReader& r, uint32_t m) {
  const Frame& f = s.f;
  int16_t* block = s.state.block;
  for (uint32_t mx = 0; mx < f.mcusAcross; ++mx) {
    if (f.restartInterval) {
      if (s.restartsLeft == 0) {
        s.r = r;
        const RowResult restarted = Restart(s);
        r = s.r;
        if (restarted.status != RowStatus::kDone) return restarted;
      }
      --s.restartsLeft;
    }
    for (uint32_t i = 0; i < f.components; ++i) {
      const Component& c = f.comp[i];
      uint8_t* plane = s.planes[i][m & 1];
      for (uint32_t by = 0; by < c.v; ++by) {
        for (uint32_t bx = 0; bx < c.h; ++bx) {
          uint32_t last = 0;
          const BlockStatus status = DecodeBlock(r, c, s.prediction[i], block, &last);
          if (status != BlockStatus::kDone) {
            // A code that reaches into the zeros past the data is the data's
            // end, not a bad code.
            if (r.padBits && r.bits < r.padBits + kMaxCodeLength) return PastTheData(r);
            return {RowStatus::kCorrupt,
                    status == BlockStatus::kBadCode ? JpegFault::kHuffmanCode : JpegFault::kCoefficient};
          }
          uint8_t* at = plane + size_t(by) * kBlockSide * c.planeStride + size_t(mx * c.h + bx) * kBlockSide;
          if (last == 0) {
            IdctDcOnly(block[0], at, c.planeStride);
            block[0] = 0;
          } else {
            (last <= kLowFrequencyLast ? s.lowFrequencyIdct : s.idct)(block, at, c.planeStride);
            std::memset(block, 0, sizeof(int16_t) * kBlockSize);
          }
        }
      }
    }
    if (r.padBits && UsedPadding(r)) return PastTheData(r);
  }
  return {RowStatus::kDone, JpegFault::kNone};
}

// The sample row a component gives output row `local` of MCU row m, at
// full resolution. haveNext: MCU row m + 1 is decoded.
const uint8_t* ComponentRow(Scan& s, uint32_t i, uint32_t m, uint32_t local, bool haveNext) {
  const Frame& f = s.f;
  const Component& c = f.comp[i];
  const uint8_t* plane = s.planes[i][m & 1];
  if (c.v == f.vmax) {
    const uint8_t* row = plane + size_t(local) * c.planeStride;
    if (c.h == f.hmax) return row;
    if (c.width <= kNarrowestFiltered)
      UpsampleH2V1Replicate(row, s.upsampled[i], f.width);
    else
      s.upsample.h2v1(row, c.width, s.upsampled[i], f.width);
    return s.upsampled[i];
  }
  const uint32_t rowsPerMcu = c.v * kBlockSide;
  const uint32_t inRow = local >> 1;
  if (c.h != f.hmax && c.width <= kNarrowestFiltered) {
    // Too narrow for the filter: libjpeg replicates each sample, across and down.
    UpsampleH2V1Replicate(plane + size_t(inRow) * c.planeStride, s.upsampled[i], f.width);
    return s.upsampled[i];
  }
  const bool lower = local & 1;
  const uint64_t g = uint64_t(m) * rowsPerMcu + inRow;  // the component's row in the frame
  const uint8_t* near = plane + size_t(inRow) * c.planeStride;
  const uint8_t* far = near;
  if (!lower && g > 0) {
    far = inRow > 0 ? near - c.planeStride : s.above[i];
  } else if (lower && g + 1 < c.height) {
    if (inRow + 1 < rowsPerMcu)
      far = near + c.planeStride;
    else if (haveNext)
      far = s.planes[i][(m + 1) & 1];
  }
  if (c.h == f.hmax)
    s.upsample.h1v2(near, far, f.width, s.upsampled[i], lower);
  else
    s.upsample.h2v2(near, far, c.width, s.upsampled[i], f.width);
  return s.upsampled[i];
}

void InterleaveRow(const uint8_t* const* rows, uint32_t components, uint32_t width, uint8_t* out) {
  if (components == 1) {
    std::memcpy(out, rows[0], width);
    return;
  }
  for (uint32_t x = 0; x < width; ++x)
    for (uint32_t i = 0; i < components; ++i) out[size_t(x) * components + i] = rows[i][x];
}

// Writes the output rows of MCU row m below `rows`.
uint32_t OutputMcuRow(Scan& s, uint32_t m, bool haveNext, uint8_t* out, size_t stride, uint32_t rows) {
  const Frame& f = s.f;
  const uint32_t first = m * f.vmax * kBlockSide;
  const uint32_t last = first + f.vmax * kBlockSide < rows ? first + f.vmax * kBlockSide : rows;
  for (uint32_t y = first; y < last; ++y) {
    const uint8_t* componentRows[kMaxComponents];
    for (uint32_t i = 0; i < f.components; ++i) componentRows[i] = ComponentRow(s, i, m, y - first, haveNext);
    uint8_t* row = out + size_t(y) * stride;
    if (f.colour == uint8_t(JpegColour::kYCbCrToRgb))
      s.yccToRgb(componentRows[0], componentRows[1], componentRows[2], row, f.width);
    else
      InterleaveRow(componentRows, f.components, f.width, row);
  }
  return last - first;
}

// Keeps the last sample row of MCU row m - 1 of each component at half
// the vertical resolution before MCU row m + 1 overwrites it.
void KeepAbove(Scan& s, uint32_t m) {
  if (m == 0) return;
  const Frame& f = s.f;
  for (uint32_t i = 0; i < f.components; ++i) {
    const Component& c = f.comp[i];
    if (c.v == f.vmax) continue;
    const uint8_t* last = s.planes[i][(m - 1) & 1] + size_t(c.v * kBlockSide - 1) * c.planeStride;
    std::memcpy(s.above[i], last, c.planeStride);
  }
}

bool NeedsNextRow(const Frame& f) {
  for (uint32_t i = 0; i < f.components; ++i)
    if (f.comp[i].v != f.vmax) return true;
  return false;
}

}  // namespace
}  // namespace jpeg

using namespace jpeg;

JpegResult JpegDecode(CJpegState& state, uint8_t* scratch, size_t scratchLength, uint8_t* out, size_t stride,
                      uint32_t rows) {
  const Frame& f = state.frame;
  if (!f.haveScan) return {JpegOutcome::kCorrupt, JpegFault::kNoScan, 0};
  if (rows > f.height) return {JpegOutcome::kCorrupt, JpegFault::kRowsOutOfFrame, 0};
  if (scratchLength < state.scratchBytes) return {JpegOutcome::kCorrupt, JpegFault::kScratchTooSmall, 0};
  if (stride < uint64_t(f.width) * f.components) return {JpegOutcome::kCorrupt, JpegFault::kStrideTooSmall, 0};
  Scan s{state, f, {}, {}, {}, IdctAt(f.simd), LowFrequencyIdctAt(f.simd), YccToRgbAt(f.simd), UpsampleAt(f.simd), {}, {},
         f.restartInterval, 0};
  const ScratchLayout layout = LayoutScratch(f);
  for (uint32_t i = 0; i < f.components; ++i) {
    s.planes[i][0] = scratch + layout.plane[i][0];
    s.planes[i][1] = scratch + layout.plane[i][1];
    s.above[i] = scratch + layout.above[i];
    s.upsampled[i] = scratch + layout.upsampled[i];
  }
  s.r.p = state.data;
  s.r.end = state.dataEnd;
  std::memset(state.block, 0, sizeof state.block);

  const uint32_t mcuRowsWanted = uint32_t((uint64_t(rows) + f.vmax * kBlockSide - 1) / (f.vmax * kBlockSide));
  const bool needsNext = NeedsNextRow(f);
  uint32_t written = 0;
  if (mcuRowsWanted == 0) return {JpegOutcome::kComplete, JpegFault::kNone, 0};
  RowResult row = DecodeMcuRow(s, 0);
  if (row.status != RowStatus::kDone)
    return {row.status == RowStatus::kCorrupt ? JpegOutcome::kCorrupt : JpegOutcome::kEndedEarly, row.fault, 0};
  for (uint32_t m = 0; m < mcuRowsWanted; ++m) {
    bool haveNext = false;
    RowResult next{RowStatus::kDone, JpegFault::kNone};
    const bool wantNext = m + 1 < mcuRowsWanted || (needsNext && m + 1 < f.mcuRows);
    KeepAbove(s, m);
    if (wantNext) {
      next = DecodeMcuRow(s, m + 1);
      haveNext = next.status == RowStatus::kDone;
    }
    // A row decoded only for the context of the rows wanted may end early.
    if (next.status == RowStatus::kCorrupt) {
      written += OutputMcuRow(s, m, false, out, stride, rows);
      return {JpegOutcome::kCorrupt, next.fault, written};
    }
    written += OutputMcuRow(s, m, haveNext, out, stride, rows);
    if (next.status == RowStatus::kEndedEarly && m + 1 < mcuRowsWanted)
      return {JpegOutcome::kEndedEarly, JpegFault::kNone, written};
  }
  return {JpegOutcome::kComplete, JpegFault::kNone, written};
}
