// The row buffer's bounds, for the strip driver and the strip decoders alike.
#pragma once

#include <cstdint>

#include "tiff/decoder.h"

// One past the last byte of the row buffer.
inline uint8_t* RowBufferEnd(const CTiffDecoder* d) { return d->rowBuffer + d->rowBufferSize; }
