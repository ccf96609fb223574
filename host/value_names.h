// The names of TIFF values as `tif2bmp info` gives them: compressions from
// the module's own table (codecs/compression_table.h), the others here.
#pragma once

#include <cstdint>
#include <string>

namespace host {

const char* CompressionName(uint32_t compression);  // null when unknown
const char* PhotometricName(uint32_t photometric);
const char* PlanarName(uint32_t planar);
const char* SampleFormatName(uint32_t format);
const char* OrientationName(uint32_t orientation);
const char* PredictorName(uint32_t predictor);
const char* ResolutionUnitName(uint32_t unit);  // "inch", "centimetre", "none"

// "8 (Deflate)", or "8" for a value without a name.
std::string Named(uint32_t value, const char* name);

}  // namespace host
