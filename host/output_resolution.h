// The resolution written into a BMP or PNG output, one value per axis, read
// from the file by the host program: the module reports one dpi, which a
// fax page of 204 x 98 dpi would stretch to 204 x 204.
#pragma once

#include <cstdint>

#include "host/tiff_facts.h"

namespace host {

// Pixels per metre on each axis; 0 where the directory gives no usable
// resolution in inches or centimetres (the writer then uses the module's
// dpi). A lone XResolution stands for both axes.
struct AxisResolution {
  uint32_t x = 0, y = 0;
};

AxisResolution OutputResolution(const DirectoryFacts& dir);

}  // namespace host
