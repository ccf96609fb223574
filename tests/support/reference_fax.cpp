/*
 * Decodes fax-compressed strips bit by bit into rows of one bit per pixel, 1 for black. DecodeFax
 * builds a FaxDecoder, and its Run limits each strip to the file and picks a strip decoder by
 * compression and T4Options. The strip decoders read codes from tables built out of the code
 * lists, and Place writes the pixels. Runs travel upwards as numbers from 0, ends and errors as
 * negative ones. The row position and the reference line are shared state, so a row begins by
 * setting pixelsLeft, and NextRow moves on only after it is finished.
 */
#include "tests/support/reference_fax.h"

#include <algorithm>
#include <map>

namespace test {

namespace {

// Negative, so that one int32_t can carry either a run length (0 or more) or the reason there is
// none. Callers test the sign first and look at the particular value only when it is below 0.
enum : int32_t {
  kInvalid = -1,
  kEndOfInput = -2,
  kEol = -3,
  kRowFull = -4,
  kUncompressed = -5,
  kFill = -6,
  kExtension = -7,
  kTableIncomplete = -100,
};

// Codes shared by both colours: the extended make-up codes of T.4 and the
// leaves that begin with eight zeros.
const RunCode kShared[] = {
    {"00000001000", 1792},  {"00000001100", 1856},     {"00000001101", 1920},    {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112},    {"000000010101", 2176},   {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368},    {"000000011101", 2432},   {"000000011110", 2496},
    {"000000011111", 2560}, {"000000001", kExtension}, {"0000000001", kInvalid}, {"00000000001", kInvalid},
    {"000000000001", kEol}, {"000000000000", kFill},
};

// Takes the list by value, so the appended leaves go into the copy that is returned.
std::vector<RunCode> WithShared(std::vector<RunCode> codes) {
  codes.insert(codes.end(), std::begin(kShared), std::end(kShared));
  return codes;
}

}  // namespace

// Built on the first call and kept for the whole run, so the returned reference stays valid.
const std::vector<RunCode>& WhiteRunCodes() {
  static const std::vector<RunCode> codes = WithShared({
      {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},         {"1011", 4},
      {"1100", 5},         {"1110", 6},         {"1111", 7},         {"10011", 8},        {"10100", 9},
      {"00111", 10},       {"01000", 11},       {"001000", 12},      {"000011", 13},      {"110100", 14},
      {"110101", 15},      {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
      {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},     {"0101000", 24},
      {"0101011", 25},     {"0010011", 26},     {"0100100", 27},     {"0011000", 28},     {"00000010", 29},
      {"00000011", 30},    {"00011010", 31},    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},
      {"00010100", 35},    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
      {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},    {"00101101", 44},
      {"00000100", 45},    {"00000101", 46},    {"00001010", 47},    {"00001011", 48},    {"01010010", 49},
      {"01010011", 50},    {"01010100", 51},    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},
      {"01011000", 55},    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
      {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},    {"11011", 64},
      {"10010", 128},      {"010111", 192},     {"0110111", 256},    {"00110110", 320},   {"00110111", 384},
      {"01100100", 448},   {"01100101", 512},   {"01101000", 576},   {"01100111", 640},   {"011001100", 704},
      {"011001101", 768},  {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
      {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280}, {"011011010", 1344},
      {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
      {"010011011", 1728},
  });
  return codes;
}

// Needs a list of its own because the same bits can mean different runs: 0000100 is 23 in white
// and 10 in black.
const std::vector<RunCode>& BlackRunCodes() {
  static const std::vector<RunCode> codes = WithShared({
      {"0000110111", 0},
      {"010", 1},
      {"11", 2},
      {"10", 3},
      {"011", 4},
      {"0011", 5},
      {"0010", 6},
      {"00011", 7},
      {"000101", 8},
      {"000100", 9},
      {"0000100", 10},
      {"0000101", 11},
      {"0000111", 12},
      {"00000100", 13},
      {"00000111", 14},
      {"000011000", 15},
      {"0000010111", 16},
      {"0000011000", 17},
      {"0000001000", 18},
      {"00001100111", 19},
      {"00001101000", 20},
      {"00001101100", 21},
      {"00000110111", 22},
      {"00000101000", 23},
      {"00000010111", 24},
      {"00000011000", 25},
      {"000011001010", 26},
      {"000011001011", 27},
      {"000011001100", 28},
      {"000011001101", 29},
      {"000001101000", 30},
      {"000001101001", 31},
      {"000001101010", 32},
      {"000001101011", 33},
      {"000011010010", 34},
      {"000011010011", 35},
      {"000011010100", 36},
      {"000011010101", 37},
      {"000011010110", 38},
      {"000011010111", 39},
      {"000001101100", 40},
      {"000001101101", 41},
      {"000011011010", 42},
      {"000011011011", 43},
      {"000001010100", 44},
      {"000001010101", 45},
      {"000001010110", 46},
      {"000001010111", 47},
      {"000001100100", 48},
      {"000001100101", 49},
      {"000001010010", 50},
      {"000001010011", 51},
      {"000000100100", 52},
      {"000000110111", 53},
      {"000000111000", 54},
      {"000000100111", 55},
      {"000000101000", 56},
      {"000001011000", 57},
      {"000001011001", 58},
      {"000000101011", 59},
      {"000000101100", 60},
      {"000001011010", 61},
      {"000001100110", 62},
      {"000001100111", 63},
      {"0000001111", 64},
      {"000011001000", 128},
      {"000011001001", 192},
      {"000001011011", 256},
      {"000000110011", 320},
      {"000000110100", 384},
      {"000000110101", 448},
      {"0000001101100", 512},
      {"0000001101101", 576},
      {"0000001001010", 640},
      {"0000001001011", 704},
      {"0000001001100", 768},
      {"0000001001101", 832},
      {"0000001110010", 896},
      {"0000001110011", 960},
      {"0000001110100", 1024},
      {"0000001110101", 1088},
      {"0000001110110", 1152},
      {"0000001110111", 1216},
      {"0000001010010", 1280},
      {"0000001010011", 1344},
      {"0000001010100", 1408},
      {"0000001010101", 1472},
      {"0000001011010", 1536},
      {"0000001011011", 1600},
      {"0000001100100", 1664},
      {"0000001100101", 1728},
  });
  return codes;
}

namespace {

// The order matters: DecodeTwoDRow gets the distance of a vertical mode by subtraction, kVR2 - kV0
// = 2 to the right and kVL2 - kVR3 = 2 to the left. The values from 0 up cannot collide with the
// negative results of ReadCode.
enum Mode : int32_t { kPass = 0, kHorizontal, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3, kModeUncompressed };

}  // namespace

// The kInvalid leaves fill the gaps between the real modes, so that any bit sequence ends on some
// leaf within ten bits. An EOL starts with eleven zeros and therefore stops at the seven-zero leaf
// as kInvalid.
const std::vector<RunCode>& ModeCodes() {
  static const std::vector<RunCode> codes = {
      {"0001", kPass},
      {"001", kHorizontal},
      {"1", kV0},
      {"011", kVR1},
      {"000011", kVR2},
      {"0000011", kVR3},
      {"010", kVL1},
      {"000010", kVL2},
      {"0000010", kVL3},
      {"0000001111", kModeUncompressed},
      {"0000001110", kInvalid},
      {"000000110", kInvalid},
      {"00000010", kInvalid},
      {"0000000", kInvalid},
  };
  return codes;
}

namespace {

// Looks codes up by length and bits together. ReadCode asks again after each new bit, which finds
// the right code only while no code is the beginning of another.
class CodeTable {
 public:
  explicit CodeTable(const std::vector<RunCode>& codes) {
    for (const RunCode& c : codes) {
      uint32_t bits = 0, length = 0;
      for (const char* p = c.bits; *p; ++p, ++length) bits = bits << 1 | uint32_t(*p == '1');
      leaves[Key(length, bits)] = c.value;
    }
  }
  // The value of the code that bits form, if they form one.
  bool Find(uint32_t length, uint32_t bits, int32_t* value) const {
    auto it = leaves.find(Key(length, bits));
    if (it == leaves.end()) return false;
    *value = it->second;
    return true;
  }

 private:
  // The length has to be part of the key because leading zeros vanish in the number: black 11 (run
  // 2) and 0011 (run 5) both have the bits value 3.
  static uint64_t Key(uint32_t length, uint32_t bits) { return uint64_t(length) << 32 | bits; }
  std::map<uint64_t, int32_t> leaves;
};

// Decoding state of one image, following the strip driver's rows.
class FaxDecoder {
 public:
  // Keeps references to the file and the rules, so both must outlive the decoder. Rows start out
  // white, and Place only ever sets black bits.
  FaxDecoder(const std::vector<uint8_t>& f, const ConversionRules& r, uint32_t options)
      : file(f),
        m(r),
        t4Options(options),
        white(WhiteRunCodes()),
        black(BlackRunCodes()),
        bytesPerRow(r.BytesPerRow()) {
    rows.assign(size_t(bytesPerRow) * m.length, 0);
    coding.assign(m.width, 0);
    reference.assign(m.width, 0);
  }

  bool Run(std::string* error);
  // The result: m.length rows of bytesPerRow bytes, leftmost pixel in the highest bit whatever the
  // file's fill order. Rows that were not reached stay white.
  std::vector<uint8_t> rows;

 private:
  // Bit input over the current strip, in the file's fill order.
  bool NextBit(uint32_t* bit) {
    // Widened to 64 bits because a strip of 512 MiB or more has a bit count that does not fit in
    // 32. Run has already cut stripBytes to the file, so this test also keeps the index below
    // within the file.
    if (bitPos >= uint64_t(stripBytes) * 8) return false;
    uint8_t byte = file[stripStart + size_t(bitPos / 8)];
    // Fill order 2 takes the lowest bit first: a byte 0x01 then gives a 1 followed by seven zeros,
    // otherwise seven zeros followed by a 1.
    uint32_t k = uint32_t(bitPos % 8);
    *bit = m.fillOrder == 2 ? (byte >> k) & 1 : (byte >> (7 - k)) & 1;
    ++bitPos;
    return true;
  }
  // A position already on a boundary stays: 16 remains 16, while 9 becomes 16.
  void AlignToByte() { bitPos = (bitPos + 7) / 8 * 8; }

  int32_t ReadCode(const CodeTable& table) {
    uint32_t bits = 0, length = 0, bit = 0;
    while (true) {
      if (!NextBit(&bit)) return kEndOfInput;
      bits = bits << 1 | bit;
      int32_t value;
      if (table.Find(++length, bits, &value)) return value;
      // The longest code in the lists has 13 bits, so 14 bits without a match mean a hole in the
      // table, not bad data.
      if (length > 13) return kTableIncomplete;
    }
  }

  int32_t ReadExtension() {
    // 000000001 then 111: the way into uncompressed mode; 0, 10, 110 invalid.
    for (int i = 0; i < 3; ++i) {
      uint32_t bit;
      if (!NextBit(&bit)) return kEndOfInput;
      if (!bit) return kInvalid;
    }
    return kUncompressed;
  }

  // Reads one complete run, make-up codes included: white 11011 (64) followed by 000111 (1) gives
  // 65. Other results are the negative codes, except that an EOL outside Group 3 counts as a run
  // over the rest of the row.
  int32_t ReadRun(const CodeTable& table) {
    int32_t sum = 0;
    while (true) {
      int32_t r = ReadCode(table);
      if (r >= 0) {
        sum += r;
        if (r < 64) return sum;
        continue;  // make-up codes add up until a terminating code
      }
      if (r == kFill) {
        if (!group3) return kInvalid;  // Group 3 fill needs no T4Options bit
        uint32_t bit = 0;
        // Skips the remaining zeros up to the 1 that ends the EOL. With four fill bits before an
        // EOL there are 15 zeros: twelve made the kFill leaf, and the loop reads the other three
        // and the 1.
        do {
          if (!NextBit(&bit)) return kEndOfInput;
        } while (!bit);
        r = kEol;
      }
      if (r == kEol) {
        // Tells DecodeGroup3TwoDStrip that the EOL before the next row is already consumed, so it
        // goes straight to the tag bit.
        eolSeen = true;
        return group3 ? kEol : int32_t(pixelsLeft);
      }
      // Even when the extension is recognised, its result is negative and the row fails, since
      // uncompressed data is not read here.
      if (r == kExtension) return (t4Options & 2) && group3 ? ReadExtension() : kInvalid;
      return r;  // make-up codes read before are dropped
    }
  }

  // Writes n pixels at x to both the output and the coding line. Callers keep n within pixelsLeft,
  // which would wrap around otherwise.
  void Place(uint32_t n, bool isBlack) {
    for (uint32_t i = 0; i < n; ++i, ++x) {
      // The row test matters when RowsPerStrip is 0: the strip then has no real row limit, and its
      // data can run past the last row. Pixel 10 goes to byte 1 as 0x80 >> 2 = 0x20.
      if (isBlack && row < m.length) rows[size_t(row) * bytesPerRow + x / 8] |= uint8_t(0x80 >> (x % 8));
      if (x < coding.size()) coding[x] = isBlack;
    }
    pixelsLeft -= n;
  }
  // Returns the run length while the row has room left, and kRowFull once it is complete. With 10
  // pixels left, a run of 10 or of 12 places 10 and gives kRowFull. A run of 0 places nothing and
  // just lets the colour change.
  int32_t ReadColourRun(bool isBlack) {
    int32_t r = ReadRun(isBlack ? black : white);
    if (r <= 0) return r;
    uint32_t n = uint32_t(r);
    if (n >= pixelsLeft) {
      n = pixelsLeft;
      r = kRowFull;
    }
    Place(n, isBlack);
    return r;
  }
  // One row's runs, white first; the code that ended them.
  int32_t ReadRowRuns() {
    int32_t r;
    do {
      r = ReadColourRun(false);
      if (r < 0) break;
      r = ReadColourRun(true);
    } while (r >= 0);
    return r;
  }
  // False when the strip has no rows left. Decoders set stripRowsLeft to 1 to make the next call
  // end the strip while still counting the current row.
  bool NextRow() {
    ++row;
    x = 0;
    return --stripRowsLeft != 0;
  }
  // Clearing the coding line makes any pixels a short row never reaches white in the next
  // reference line too.
  void BeginRowPixels() {
    pixelsLeft = m.width;
    std::fill(coding.begin(), coding.end(), 0);
  }
  // The row just decoded becomes the reference line of the next.
  void CloseRow() { reference = coding; }

  int32_t DecodeOneDRow();
  int32_t DecodeTwoDRow();
  bool DecodeModifiedHuffmanStrip(std::string* error);
  bool DecodeGroup3Strip(std::string* error);
  bool DecodeGroup3TwoDStrip(std::string* error);
  bool DecodeGroup4Strip(std::string* error);
  bool Fail(int32_t r, std::string* error) {
    *error = r == kTableIncomplete    ? "code table incomplete"
             : r == kModeUncompressed ? "uncompressed mode, which this decoder does not read"
                                      : "fax code error in row " + std::to_string(row);
    return false;
  }

  const std::vector<uint8_t>& file;
  const ConversionRules& m;
  uint32_t t4Options;
  bool group3 = false;
  CodeTable white, black, modes{ModeCodes()};
  std::vector<uint8_t> coding, reference;  // pixels (1 black) of the row being decoded and the one above
  bool eolSeen = false;
  uint32_t bytesPerRow;
  size_t stripStart = 0;
  uint32_t stripBytes = 0;
  uint64_t bitPos = 0;
  uint32_t row = 0, x = 0, pixelsLeft = 0, stripRowsLeft = 0;
};

// A one-dimensionally coded row of a Group 3 two-dimensional strip; the
// code that ended it (kRowFull for a complete row).
int32_t FaxDecoder::DecodeOneDRow() {
  int32_t r = ReadRowRuns();
  // An EOL before the row is full is accepted as its end; the missing pixels stay white.
  if (r == kRowFull || r == kEol) {
    CloseRow();
    return kRowFull;
  }
  if (r == kEndOfInput) stripRowsLeft = 1;  // the reference line stays the row above
  return r;
}

// A two-dimensionally coded row, by T.4's definitions on pixels: b1 is the
// first pixel right of a0 (or at 0 at the row start) where the row above
// changes to the colour opposite a0's, b2 the next change after b1.
int32_t FaxDecoder::DecodeTwoDRow() {
  uint32_t w = m.width, a0 = 0;
  bool colour = false, atRowStart = true;
  // The pixel before the row counts as white, so a black first pixel is a change at 0.
  auto changesAt = [&](uint32_t p) { return p == 0 ? reference[0] != 0 : reference[p] != reference[p - 1]; };
  auto move = [&](uint32_t target, bool changeColour) {
    // A target at or left of a0 places no pixels, but the colour still changes. That is how a row
    // begins with black: b1 is 0 and V0 only flips the colour.
    if (target > a0) {
      Place(target - a0, colour);
      a0 = target;
    }
    if (changeColour) colour = !colour;
  };
  while (a0 < w) {
    uint32_t b1 = w, b2 = w;
    // With the row above 00111000 and white at the row start, b1 is 2 and b2 is 5. After V0, a0 is
    // 2 and the colour black, so the search from 3 finds the change to white at 5. Positions that
    // are not found stay at w, the row's end.
    for (uint32_t p = atRowStart ? 0 : a0 + 1; p < w; ++p) {
      if (changesAt(p) && (reference[p] != 0) != colour) {
        b1 = p;
        break;
      }
    }
    for (uint32_t p = b1 + 1; p < w; ++p) {
      if (changesAt(p)) {
        b2 = p;
        break;
      }
    }
    atRowStart = false;
    int32_t mode = ReadCode(modes);
    switch (mode) {
      case kPass:
        move(b2, false);
        break;
      case kV0:
        move(b1, true);
        break;
      case kVR1:
      case kVR2:
      case kVR3:
        move(std::min(b1 + uint32_t(mode - kV0), w), true);
        break;
      case kVL1:
      case kVL2:
      case kVL3: {
        uint32_t by = uint32_t(mode - kVR3);
        // Compared before subtracting because the positions are unsigned: b1 = 1 with three to the
        // left must give 0, not a huge number.
        move(b1 < by ? 0 : b1 - by, true);
        break;
      }
      case kHorizontal: {
        bool c = colour;
        int32_t r = ReadColourRun(c);
        if (r == kRowFull) {
          a0 = w;
          ReadColourRun(!c);  // its code is read; the row is full
          break;
        }
        if (r >= 0) {
          a0 += uint32_t(r);
          colour = !c;
          r = ReadColourRun(!c);
          if (r >= 0) {
            a0 += uint32_t(r);
            colour = c;
            break;
          }
        }
        // A run that ended the row, with `colour` the colour of that run.
        if (r == kRowFull || r == kEol) {
          // Matters for an EOL, where the rest of the row takes the colour of the run that was
          // being read. For kRowFull nothing is left to place.
          Place(pixelsLeft, colour);
          a0 = w;
        } else if (r == kEndOfInput) {
          a0 = w;
          stripRowsLeft = 1;
        } else {
          return r;
        }
        break;
      }
      case kModeUncompressed:
        return kModeUncompressed;
      case kTableIncomplete:
        return kTableIncomplete;
      default:  // end of input, EOL, EOFB or bits that form no mode: the strip ends
        a0 = w;
        stripRowsLeft = 1;
    }
  }
  CloseRow();
  return kRowFull;
}

// Every row is preceded by an EOL and a tag bit, 1 for one-dimensional and 0 for two-dimensional
// coding. Input that ends before a row starts is a normal end of the strip.
bool FaxDecoder::DecodeGroup3TwoDStrip(std::string* error) {
  while (true) {
    if (!eolSeen) {
      // The white table serves only to find the EOL, with any fill before it; a real run at this
      // place is an error.
      int32_t r = ReadRun(white);
      if (r == kEndOfInput) return true;
      if (r != kEol) return Fail(r == kTableIncomplete ? r : kInvalid, error);
    }
    uint32_t tag;
    if (!NextBit(&tag)) return true;
    BeginRowPixels();
    eolSeen = false;
    int32_t r = tag ? DecodeOneDRow() : DecodeTwoDRow();
    if (r != kRowFull && r != kEndOfInput) return Fail(r, error);
    if (!NextRow()) return true;
  }
}

bool FaxDecoder::DecodeGroup4Strip(std::string* error) {
  std::fill(reference.begin(), reference.end(), 0);  // an all-white row above the strip
  while (true) {
    BeginRowPixels();
    eolSeen = false;
    int32_t r = DecodeTwoDRow();
    if (r != kRowFull) return Fail(r, error);
    if (!NextRow()) return true;
  }
}

// Each row starts on a byte boundary and needs no reference line, so only pixelsLeft is reset.
// Input that runs out inside a row ends the strip but still counts that row.
bool FaxDecoder::DecodeModifiedHuffmanStrip(std::string* error) {
  while (true) {
    pixelsLeft = m.width;
    AlignToByte();
    int32_t r = ReadRowRuns();
    if (r == kEndOfInput) {
      stripRowsLeft = 1;
    } else if (r == kTableIncomplete) {
      *error = "code table incomplete";
      return false;
    } else if (r != kRowFull && r != kEol) {
      *error = "fax code error in row " + std::to_string(row);
      return false;
    }
    if (!NextRow()) return true;
  }
}

// One EOL before any pixel of a row is taken as the separator and skipped. A second one straight
// after it ends the row, which therefore stays white.
bool FaxDecoder::DecodeGroup3Strip(std::string* error) {
  while (true) {
    bool leadingEol = false;
    int32_t r;
    while (true) {
      pixelsLeft = m.width;
      r = ReadRowRuns();
      if (r != kEol) break;
      if (pixelsLeft == m.width && !leadingEol) {
        leadingEol = true;  // skipped once; the same row again
        continue;
      }
      r = kRowFull;  // the EOL ends the row, the rest stays white
      break;
    }
    if (r == kRowFull) {
      if (!NextRow()) return true;
      continue;
    }
    if (r == kEndOfInput) return true;  // the next strip continues in this row
    *error = r == kTableIncomplete ? "code table incomplete" : "fax code error in row " + std::to_string(row);
    return false;
  }
}

// Decodes the strips in file order. The row counter is not reset between strips, so each strip
// goes on where the one before it stopped.
bool FaxDecoder::Run(std::string* error) {
  if (m.length == 0) {
    *error = "the length is not stated";
    return false;
  }
  if (m.compression < 2 || m.compression > 4) {
    *error = "not fax data";
    return false;
  }
  group3 = m.compression == 3;
  uint32_t rowsToCome = m.length;
  // For 100 rows at 40 per strip, the strips get 40, 40 and min(40, 20) = 20 rows, and then
  // rowsToCome reaches 0.
  uint32_t stripRows = m.rowsPerStrip == 0 ? 0xFFFFFFFF : std::min(m.rowsPerStrip, rowsToCome);
  for (size_t i = 0; i < m.stripOffsets.size(); ++i) {
    uint64_t offset = m.stripOffsets[i];
    // A strip without a byte count extends to the end of the file. The 64-bit types keep offset +
    // count from wrapping.
    uint64_t count =
        i < m.stripByteCounts.size() ? m.stripByteCounts[i] : (offset <= file.size() ? file.size() - offset : 0);
    if (offset + count > file.size()) count = offset < file.size() ? file.size() - offset : 0;
    // A strip that is empty or starts past the end of the file is passed over without taking any
    // rows from rowsToCome.
    if (count == 0) continue;
    stripStart = size_t(offset);
    stripBytes = uint32_t(count);
    bitPos = 0;
    stripRowsLeft = stripRows;
    eolSeen = false;
    bool decoded = m.compression == 2   ? DecodeModifiedHuffmanStrip(error)
                   : m.compression == 4 ? DecodeGroup4Strip(error)
                   : (t4Options & 1)    ? DecodeGroup3TwoDStrip(error)
                                        : DecodeGroup3Strip(error);
    if (!decoded) return false;
    rowsToCome -= stripRows;
    if (rowsToCome == 0) break;
    stripRows = std::min(stripRows, rowsToCome);
  }
  return true;
}

}  // namespace

// The rows come in the layout of rules.BytesPerRow(), with 1 for black whatever the photometric
// value. On failure *rows is left untouched and *error gives the reason.
bool DecodeFax(const std::vector<uint8_t>& file, const ConversionRules& rules, uint32_t t4Options,
               std::vector<uint8_t>* rows, std::string* error) {
  FaxDecoder decoder(file, rules, t4Options);
  if (!decoder.Run(error)) return false;
  *rows = std::move(decoder.rows);
  return true;
}

}  // namespace test
