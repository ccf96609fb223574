#include "host/output_resolution.h"

namespace host {
namespace {

constexpr uint32_t kUnitInch = 2, kUnitCentimetre = 3;
// Both formats store pixels per metre as a signed 32-bit number.
constexpr uint64_t kMaxPixelsPerMetre = 0x7FFFFFFFu;

// numerator / denominator per unit, in pixels per metre, rounded; 0 when the
// rational is not a positive number.
uint32_t PerMetre(const TagRational& r, uint32_t unit) {
  if (r.numerator == 0 || r.denominator == 0) return 0;
  // A metre is 10000 / 254 inches or 100 centimetres; 64 bits hold either
  // product of 32-bit values.
  const uint64_t scale = unit == kUnitInch ? 10000 : 100;
  const uint64_t per = unit == kUnitInch ? uint64_t(254) * r.denominator : r.denominator;
  const uint64_t ppm = (uint64_t(r.numerator) * scale + per / 2) / per;
  return ppm > kMaxPixelsPerMetre ? uint32_t(kMaxPixelsPerMetre) : uint32_t(ppm);
}

}  // namespace

AxisResolution OutputResolution(const DirectoryFacts& dir) {
  AxisResolution out;
  if (dir.resolutionUnit != kUnitInch && dir.resolutionUnit != kUnitCentimetre) return out;
  if (!dir.hasXResolution) return out;
  out.x = PerMetre(dir.xResolution, dir.resolutionUnit);
  if (out.x == 0) return out;
  out.y = dir.hasYResolution ? PerMetre(dir.yResolution, dir.resolutionUnit) : out.x;
  if (out.y == 0) out.x = 0;  // half a resolution is none: the module's dpi for both
  return out;
}

}  // namespace host
