// The one exception class of the module and its result codes.
#pragma once

#include <cstdint>

enum : int32_t {
  ERR_NOT_TIFF = 5301,     // not a TIFF file, or unusable input arguments
  ERR_CORRUPT = 5309,      // damaged, inconsistent or incomplete structure
  ERR_NO_MEMORY = 5311,    // an allocation or the bitmap's creation failed
  ERR_FAX_CODE = 5319,     // an invalid code word in CCITT data
  ERR_UNSUPPORTED = 5341,  // a feature the decoder does not read
  ERR_INTERNAL = 5381,     // a fault inside the call, or an impossible state
};

class CError {
 public:
  explicit CError(int32_t errorCode) : code(errorCode) {}
  int32_t code;
};

[[noreturn]] void RaiseError(int32_t code);
