// The JPEG datastream's markers and segments (ITU-T T.81 annex B), up to
// the start of the scan. The one hard part is what a strip may take from
// JPEGTables: TIFF Technical Note #2 lets a strip be an abbreviated
// datastream that uses the tables of JPEGTables, and tables a strip
// defines itself replace those of the same slot for that strip only. So
// the two sets are kept apart and each component's tables are chosen when
// the scan starts: the strip's own if it defined that slot, else the
// shared one, else the strip is corrupt.
#include <cstring>

#include "codecs/jpeg.h"
#include "codecs/jpeg_internal.h"

namespace jpeg {
namespace {

JpegResult Result(JpegOutcome outcome, JpegFault fault = JpegFault::kNone) { return {outcome, fault, 0}; }
JpegResult Corrupt(JpegFault fault) { return Result(JpegOutcome::kCorrupt, fault); }
JpegResult Unsupported(JpegFault fault) { return Result(JpegOutcome::kUnsupported, fault); }
JpegResult EndedEarly() { return Result(JpegOutcome::kEndedEarly); }
JpegResult Done() { return Result(JpegOutcome::kComplete); }

// A read position in a segment or the datastream; every read checks what is left.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  size_t Left() const { return size_t(end - p); }
};

uint32_t Read16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// The next marker at c (fill bytes 0xFF before it skipped). 0 with
// *endedEarly when the input ends first; 0 without when a byte other than a
// marker is there.
uint8_t NextMarker(Cursor& c, bool* endedEarly) {
  *endedEarly = false;
  if (c.Left() == 0) {
    *endedEarly = true;
    return 0;
  }
  if (c.p[0] != kMarkerPrefix) return 0;
  while (c.Left() >= 1 && c.p[0] == kMarkerPrefix) ++c.p;
  if (c.Left() == 0) {
    *endedEarly = true;
    return 0;
  }
  const uint8_t marker = *c.p++;
  // 0xFF 0x00 is not a marker.
  return marker == kStuffedZero ? 0 : marker;
}

bool IsStandalone(uint8_t marker) { return marker == kTem || (marker >= kRst0 && marker <= kRst7); }

JpegResult ReadDqt(Cursor s, TableSet& set) {
  while (s.Left() > 0) {
    const uint32_t precision = s.p[0] >> 4, slot = s.p[0] & 0x0F;
    ++s.p;
    if (slot >= kTableSlots || precision > 1) return Corrupt(JpegFault::kQuantTable);
    const size_t bytes = precision ? 2 * kBlockSize : kBlockSize;
    if (s.Left() < bytes) return Corrupt(JpegFault::kSegmentLength);
    for (uint32_t k = 0; k < kBlockSize; ++k)
      set.quant[slot][k] = uint16_t(precision ? Read16(s.p + 2 * k) : s.p[k]);
    s.p += bytes;
    set.quantDefined |= uint8_t(1u << slot);
  }
  return Done();
}

JpegResult ReadDht(Cursor s, TableSet& set) {
  while (s.Left() > 0) {
    if (s.Left() < 1 + kMaxCodeLength) return Corrupt(JpegFault::kSegmentLength);
    const uint32_t tableClass = s.p[0] >> 4, slot = s.p[0] & 0x0F;
    if (tableClass > 1 || slot >= kTableSlots) return Corrupt(JpegFault::kHuffmanTable);
    const uint8_t* counts = s.p + 1;
    uint32_t total = 0;
    for (uint32_t i = 0; i < kMaxCodeLength; ++i) total += counts[i];
    s.p += 1 + kMaxCodeLength;
    if (total > kMaxHuffmanValues) return Corrupt(JpegFault::kHuffmanTable);
    if (s.Left() < total) return Corrupt(JpegFault::kSegmentLength);
    HuffmanTable& table = tableClass ? set.ac[slot] : set.dc[slot];
    if (!BuildHuffmanTable(counts, s.p, total, table)) return Corrupt(JpegFault::kHuffmanTable);
    s.p += total;
    (tableClass ? set.acDefined : set.dcDefined) |= uint8_t(1u << slot);
  }
  return Done();
}

JpegResult ReadDri(Cursor s, Frame& frame) {
  if (s.Left() != 2) return Corrupt(JpegFault::kSegmentLength);
  frame.restartInterval = Read16(s.p);
  return Done();
}

// The coding a start-of-frame marker other than SOF0 and SOF1 names.
JpegFault UnsupportedFrame(uint8_t marker) {
  if (marker == kSof2) return JpegFault::kProgressive;
  if (marker == kSof3) return JpegFault::kLossless;
  if (marker >= kSof5 && marker <= kSof7) return JpegFault::kHierarchical;
  return JpegFault::kArithmetic;  // SOF9-SOF15
}

bool IsFrameMarker(uint8_t marker) {
  return marker >= kSof0 && marker <= kSof15 && marker != kDht && marker != kJpg && marker != kDac;
}

// Whether a component's factors are ones the upsampler takes: the
// largest factors are the first component's, and every other component
// has them or half of them in each direction.
bool SamplingTaken(const Frame& f) {
  if (f.comp[0].h != f.hmax || f.comp[0].v != f.vmax) return false;
  if (f.hmax != 1 && f.hmax != 2) return false;
  if (f.vmax != 1 && f.vmax != 2) return false;
  for (uint32_t i = 1; i < f.components; ++i) {
    const Component& c = f.comp[i];
    if (c.h != f.hmax && 2 * c.h != f.hmax) return false;
    if (c.v != f.vmax && 2 * c.v != f.vmax) return false;
  }
  return true;
}

uint32_t CeilDiv(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

JpegResult ReadSof(Cursor s, Frame& frame, const JpegStripShape& shape) {
  if (frame.haveFrame) return Corrupt(JpegFault::kFrame);
  if (s.Left() < 6) return Corrupt(JpegFault::kSegmentLength);
  const uint32_t precision = s.p[0], height = Read16(s.p + 1), width = Read16(s.p + 3), count = s.p[5];
  s.p += 6;
  if (s.Left() != size_t(count) * 3) return Corrupt(JpegFault::kSegmentLength);
  if (precision != kSamplePrecision) return Unsupported(JpegFault::kPrecision);
  if (width == 0 || count == 0) return Corrupt(JpegFault::kFrame);
  if (height == 0) return Unsupported(JpegFault::kHeightInDnl);
  if (count != shape.components) return Corrupt(JpegFault::kComponentCount);
  if (count > kMaxComponents || count == 2) return Corrupt(JpegFault::kComponentCount);
  if (width != shape.width || height > shape.maxRows) return Corrupt(JpegFault::kFrameSize);
  frame.width = width;
  frame.height = height;
  frame.components = count;
  frame.hmax = frame.vmax = 1;
  for (uint32_t i = 0; i < count; ++i) {
    Component& c = frame.comp[i];
    c.id = s.p[3 * i];
    c.h = uint8_t(s.p[3 * i + 1] >> 4);
    c.v = uint8_t(s.p[3 * i + 1] & 0x0F);
    c.quantSlot = s.p[3 * i + 2];
    if (c.h == 0 || c.v == 0 || c.h > kMaxSampling || c.v > kMaxSampling || c.quantSlot >= kTableSlots)
      return Corrupt(JpegFault::kFrame);
    // A scan of one component codes its blocks one by one, whatever its
    // factors say.
    if (count == 1) c.h = c.v = 1;
    if (c.h > frame.hmax) frame.hmax = c.h;
    if (c.v > frame.vmax) frame.vmax = c.v;
  }
  if (!SamplingTaken(frame)) return Unsupported(JpegFault::kSampling);
  frame.mcusAcross = CeilDiv(width, uint64_t(kBlockSide) * frame.hmax);
  frame.mcuRows = CeilDiv(height, uint64_t(kBlockSide) * frame.vmax);
  for (uint32_t i = 0; i < count; ++i) {
    Component& c = frame.comp[i];
    c.width = CeilDiv(uint64_t(width) * c.h, frame.hmax);
    c.height = CeilDiv(uint64_t(height) * c.v, frame.vmax);
    c.planeStride = frame.mcusAcross * c.h * kBlockSide;
  }
  frame.haveFrame = true;
  return Done();
}

// Chooses the strip's table of a slot, or the shared one.
template <typename T>
const T* Choose(uint8_t stripMask, uint8_t sharedMask, uint32_t slot, const T* strip, const T* shared) {
  if (stripMask & (1u << slot)) return strip + slot;
  if (sharedMask & (1u << slot)) return shared + slot;
  return nullptr;
}

JpegResult ReadSos(Cursor s, CJpegState& state) {
  Frame& frame = state.frame;
  if (!frame.haveFrame) return Corrupt(JpegFault::kScan);
  if (s.Left() < 1) return Corrupt(JpegFault::kSegmentLength);
  const uint32_t count = s.p[0];
  ++s.p;
  if (s.Left() != size_t(count) * 2 + 3) return Corrupt(JpegFault::kSegmentLength);
  if (count == 0 || count > frame.components) return Corrupt(JpegFault::kScan);
  if (count != frame.components) return Unsupported(JpegFault::kPartialScan);
  const TableSet& own = state.strip;
  const TableSet& shared = state.shared;
  for (uint32_t i = 0; i < count; ++i) {
    // The scan's components come in the frame's order (T.81 B.2.3).
    Component& c = frame.comp[i];
    if (s.p[2 * i] != c.id) return Corrupt(JpegFault::kScan);
    const uint32_t dcSlot = s.p[2 * i + 1] >> 4, acSlot = s.p[2 * i + 1] & 0x0F;
    if (dcSlot >= kTableSlots || acSlot >= kTableSlots) return Corrupt(JpegFault::kScan);
    const uint16_t(*quant)[kBlockSize] =
        Choose(own.quantDefined, shared.quantDefined, c.quantSlot, own.quant, shared.quant);
    c.quant = quant ? *quant : nullptr;
    c.dc = Choose(own.dcDefined, shared.dcDefined, dcSlot, own.dc, shared.dc);
    c.ac = Choose(own.acDefined, shared.acDefined, acSlot, own.ac, shared.ac);
    if (!c.quant || !c.dc || !c.ac) return Corrupt(JpegFault::kUndefinedTable);
  }
  // Spectral selection and successive approximation are fixed for a
  // sequential scan; like libjpeg, other values are not refused.
  frame.haveScan = true;
  return Done();
}

// Reads the segment after a marker: its length, checked against the input.
// 0 with *endedEarly when the input ends inside it.
bool SegmentOf(Cursor& c, Cursor* segment, JpegResult* failure) {
  if (c.Left() < 2) {
    *failure = EndedEarly();
    return false;
  }
  const uint32_t length = Read16(c.p);
  if (length < 2) {
    *failure = Corrupt(JpegFault::kSegmentLength);
    return false;
  }
  if (c.Left() < length) {
    *failure = EndedEarly();
    return false;
  }
  segment->p = c.p + 2;
  segment->end = c.p + length;
  c.p += length;
  return true;
}

// Reads markers from after SOI up to EOI (tablesOnly) or the end of the
// SOS segment.
JpegResult ReadMarkers(CJpegState& state, Cursor& c, TableSet& set, const JpegStripShape* shape) {
  const bool tablesOnly = shape == nullptr;
  for (;;) {
    bool endedEarly = false;
    const uint8_t marker = NextMarker(c, &endedEarly);
    if (endedEarly) return tablesOnly ? Corrupt(JpegFault::kSegmentLength) : EndedEarly();
    if (marker == 0) return Corrupt(JpegFault::kMarkerExpected);
    if (marker == kEoi) return tablesOnly ? Done() : EndedEarly();
    if (marker == kSoi) return Corrupt(JpegFault::kMarkerExpected);
    if (IsStandalone(marker)) continue;
    Cursor segment;
    JpegResult failure;
    if (!SegmentOf(c, &segment, &failure)) {
      if (tablesOnly && failure.outcome == JpegOutcome::kEndedEarly) return Corrupt(JpegFault::kSegmentLength);
      return failure;
    }
    JpegResult r = Done();
    if (marker == kDqt) {
      r = ReadDqt(segment, set);
    } else if (marker == kDht) {
      r = ReadDht(segment, set);
    } else if (marker == kDri) {
      r = ReadDri(segment, state.frame);
    } else if (IsFrameMarker(marker) || marker == kSos) {
      if (tablesOnly) return Corrupt(JpegFault::kTablesOnly);
      if (marker == kSof0 || marker == kSof1)
        r = ReadSof(segment, state.frame, *shape);
      else if (marker == kSos)
        r = ReadSos(segment, state);
      else
        r = Unsupported(UnsupportedFrame(marker));
      if (r.outcome == JpegOutcome::kComplete && marker == kSos) return r;
    }
    // Anything else (APPn, COM, DAC, DNL, DHP, EXP, JPGn) is skipped by its length.
    if (r.outcome != JpegOutcome::kComplete) return r;
  }
}

bool StartsWithSoi(const uint8_t* in, size_t length) {
  return length >= 2 && in[0] == kMarkerPrefix && in[1] == kSoi;
}

}  // namespace
}  // namespace jpeg

using namespace jpeg;

JpegResult JpegReadTables(CJpegState& state, const uint8_t* in, size_t length) {
  if (!StartsWithSoi(in, length)) return Corrupt(JpegFault::kNoStartOfImage);
  Cursor c{in + 2, in + length};
  state.frame = Frame{};
  JpegResult r = ReadMarkers(state, c, state.shared, nullptr);
  state.frame = Frame{};
  return r;
}

JpegResult JpegBegin(CJpegState& state, const uint8_t* in, size_t length, const JpegStripShape& shape) {
  state.frame = Frame{};
  state.strip.quantDefined = state.strip.dcDefined = state.strip.acDefined = 0;
  state.data = state.dataEnd = nullptr;
  state.scratchBytes = 0;
  if (length < 2) return EndedEarly();
  if (!StartsWithSoi(in, length)) return Corrupt(JpegFault::kNoStartOfImage);
  Cursor c{in + 2, in + length};
  JpegResult r = ReadMarkers(state, c, state.strip, &shape);
  if (r.outcome != JpegOutcome::kComplete) {
    state.frame.haveScan = false;
    return r;
  }
  state.frame.colour = uint8_t(shape.colour);
  state.frame.simd = shape.simd;
  if (shape.colour == JpegColour::kYCbCrToRgb && state.frame.components != 3)
    return Corrupt(JpegFault::kComponentCount);
  const ScratchLayout layout = LayoutScratch(state.frame);
  if (layout.total > kJpegMaxScratchBytes) {
    state.frame.haveScan = false;
    return Corrupt(JpegFault::kScratchTooLarge);
  }
  state.scratchBytes = layout.total;
  state.data = c.p;
  state.dataEnd = c.end;
  return r;
}
