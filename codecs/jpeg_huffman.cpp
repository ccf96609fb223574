// Huffman decode tables of the JPEG decoder (ITU-T T.81 annex C and
// F.2.2.3). The hard part is the split between the look-up of short codes
// and the canonical search for long ones: every code of up to
// kLookaheadBits bits fills all the look-up entries it prefixes, so an entry
// left 0 is a prefix of a longer code (or of none), and the search by
// length then starts past the look-up's bits.
#include "codecs/jpeg_internal.h"

namespace jpeg {

bool BuildHuffmanTable(const uint8_t counts[kMaxCodeLength], const uint8_t* values, uint32_t valueCount,
                       HuffmanTable& table) {
  for (uint16_t& entry : table.fast) entry = 0;
  for (uint32_t i = 0; i < valueCount && i < kMaxHuffmanValues; ++i) table.values[i] = values[i];
  for (uint32_t i = valueCount; i < kMaxHuffmanValues; ++i) table.values[i] = 0;
  table.maxCode[0] = -1;
  table.valueOffset[0] = 0;
  uint32_t code = 0, index = 0;
  for (uint32_t length = 1; length <= kMaxCodeLength; ++length) {
    const uint32_t n = counts[length - 1];
    table.maxCode[length] = n ? int32_t(code + n - 1) : -1;
    table.valueOffset[length] = int32_t(index) - int32_t(code);
    for (uint32_t i = 0; i < n; ++i, ++code, ++index) {
      if (length > kLookaheadBits) continue;
      const uint32_t spread = kLookaheadBits - length;
      const uint32_t first = code << spread;
      // Codes past the look-up's range only come from an over-subscribed
      // table, which the check below refuses.
      if (first >= (1u << kLookaheadBits)) continue;
      for (uint32_t j = 0; j < (1u << spread); ++j)
        table.fast[first + j] = uint16_t((length << 8) | values[index]);
    }
    // Like libjpeg, a code of all one bits (T.81 C.2) is refused with the
    // over-subscribed tables.
    if (n && code >= (1u << length)) return false;
    code <<= 1;
  }
  // The AC look-up with the coefficient's value: T.81 F.2.2.1's EXTEND of
  // the extra bits that follow the code inside the prefix.
  for (uint32_t prefix = 0; prefix < (1u << kLookaheadBits); ++prefix) {
    const uint16_t entry = table.fast[prefix];
    const uint32_t length = entry >> 8, size = entry & 0x0F, run = (entry >> 4) & 0x0F;
    table.fastAc[prefix] = 0;
    if (entry == 0 || size == 0 || length + size > kLookaheadBits) continue;
    const uint32_t extra = (prefix >> (kLookaheadBits - length - size)) & ((1u << size) - 1);
    const int32_t value = extra < (1u << (size - 1)) ? int32_t(extra) - int32_t((1u << size) - 1) : int32_t(extra);
    table.fastAc[prefix] = int32_t(uint32_t(value) << 16) | int32_t(run << 8) | int32_t(length + size);
  }
  return true;
}

}  // namespace jpeg
