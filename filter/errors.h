// The one exception class of the module and its result codes.
#pragma once

#include <cstdint>

// The codes (ERR_NOT_TIFF ... ERR_INTERNAL) are the ones hosts see, defined
// once in the public header.
#include "include/balu_tif.h"

class CError {
 public:
  explicit CError(int32_t errorCode) : code(errorCode) {}
  int32_t code;
};

[[noreturn]] void RaiseError(int32_t code);
