// A second, slow and plain decoder of fax data (modified Huffman, Group 3
// one- and two-dimensional, Group 4), written from ITU-T T.4 and T.6 and our
// own row rules: runs read code by code, make-up codes that an EOL
// interrupts dropped, a leading EOL skipped once per row, Group 3 rows
// delimited by their pixel count, fill bits before any Group 3 EOL, and
// two-dimensional rows decoded against the pixels of the row above (so a
// run of length 0 leaves no changing element behind). The corpus test uses
// it where libtiff reads such data by other rules. Uncompressed mode is not
// read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/reference_bitmap.h"

namespace test {

// The T.4 run-length code words of one colour, the extended make-up codes
// and our special leaves, as (bit string, value) pairs.
struct RunCode {
  const char* bits;
  int32_t value;
};
const std::vector<RunCode>& WhiteRunCodes();
const std::vector<RunCode>& BlackRunCodes();
// The two-dimensional mode codes, with the invalid leaves that complete them.
const std::vector<RunCode>& ModeCodes();

// Decodes every strip of a Compression 2, 3 or 4 image of stated length into
// rows of the module's layout (one bit a pixel, 1 for black). False and
// *error for another compression, when the data meets a code our rules
// refuse (the module's ERR_FAX_CODE) or enters uncompressed mode.
bool DecodeFax(const std::vector<uint8_t>& file, const ConversionRules& rules, uint32_t t4Options,
               std::vector<uint8_t>* rows, std::string* error);

}  // namespace test
