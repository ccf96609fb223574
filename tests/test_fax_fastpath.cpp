// The fast fax decoders against the bit-by-bit reference on random and
// mutated strips: both run through the whole strip driver (converting and
// measuring) and must leave the same result code, row count, rows, lines
// and decoder state (tests/fax_support.h, FastMatchesBitwise). The strips
// are code streams of every kind the decoders read (runs with make-up codes,
// EOLs, fill bits, the one-dimensional extension, every mode, uncompressed
// mode, EOFB), then cut short at any bit, bits flipped, or plain noise. The
// seeds are fixed, so a failure names its seed and case and repeats.
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/fax.h"
#include "tests/fax_support.h"
#include "tests/support/test_util.h"

using namespace faxtest;

namespace {

// The code words of a tree, value to bit string, read off the tree itself.
std::map<int32_t, std::string> CodeWords(const CodeNode* table) {
  std::map<int32_t, std::string> words;
  struct Visit {
    int32_t node;
    std::string bits;
  };
  std::vector<Visit> stack = {{0, ""}};
  while (!stack.empty()) {
    Visit v = stack.back();
    stack.pop_back();
    const CodeNode& n = table[v.node];
    if (v.node != 0 && n.isLeaf) {
      if (!words.count(n.value) || words[n.value].size() > v.bits.size()) words[n.value] = v.bits;
      continue;
    }
    stack.push_back({v.node + 1, v.bits + "0"});
    stack.push_back({n.value, v.bits + "1"});
  }
  return words;
}

struct Codes {
  std::map<int32_t, std::string> white = CodeWords(WhiteRunTable), black = CodeWords(BlackRunTable),
                                 modes = CodeWords(ModeTable), unc = CodeWords(UncompressedTable);
};

const Codes& AllCodes() {
  static const Codes codes;
  return codes;
}

const char* kEol = "000000000001";

// Writes random code streams: a run as its make-up codes (up to 2560 each)
// and terminating code; rows of runs, rows of modes; now and then a code
// that is not a run, as the decoders meet it in real and broken files.
class StreamWriter {
 public:
  explicit StreamWriter(uint32_t seed) : rng(seed) {}

  uint32_t Below(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

  // Mostly short runs, some long ones, now and then beyond any row.
  uint32_t RunLength(uint32_t width) {
    switch (Below(8)) {
      case 0:
        return Below(width + 2);
      case 1:
        return 64 + Below(3000);
      case 2:
        return OneIn(20) ? 5000 + Below(3000) : Below(64);
      default:
        return Below(12);
    }
  }

  void Run(bool black, uint32_t n) {
    const auto& words = black ? AllCodes().black : AllCodes().white;
    while (n >= 64) {
      uint32_t part = std::min<uint32_t>(n, 2560) / 64 * 64;
      out += words.at(int32_t(part));
      n -= part;
    }
    out += words.at(int32_t(n));
  }

  // Something other than a run, where a run code is read.
  void Oddity() {
    switch (Below(6)) {
      case 0:
        out += kEol;
        break;
      case 1:
        out += std::string(12 + Below(10), '0') + "1";  // fill bits and EOL
        break;
      case 2:
        out += "000000001111";  // the one-dimensional entrance to uncompressed mode
        break;
      case 3:
        out += "00000000" + std::string(1 + Below(3), '0') + "1";  // undefined and extension
        break;
      case 4:
        out += "11011";  // a make-up code with the terminating one left out
        break;
      default:
        for (uint32_t i = 0, n = 1 + Below(16); i < n; ++i) out += OneIn(2) ? '1' : '0';
    }
  }

  void OneDRow(uint32_t width) {
    uint32_t runs = 1 + Below(12);
    for (uint32_t i = 0; i < runs; ++i) {
      if (OneIn(40)) Oddity();
      Run(i % 2 == 1, RunLength(width));
    }
  }

  void UncompressedMode() {
    out += AllCodes().modes.at(MODE_UNCOMPRESSED);
    const auto& unc = AllCodes().unc;
    std::vector<int32_t> values;
    for (const auto& [value, bits] : unc)
      if (!(value & (UNC_EXIT_WHITE | UNC_EXIT_BLACK)) && value >= 0) values.push_back(value);
    for (uint32_t i = 0, n = Below(12); i < n; ++i) out += unc.at(values[Below(uint32_t(values.size()))]);
    if (OneIn(10)) {
      out += "00000000000";  // invalid inside uncompressed mode
      return;
    }
    uint32_t whites = Below(5);
    out += unc.at(int32_t(whites | (OneIn(2) ? UNC_EXIT_BLACK : UNC_EXIT_WHITE)));
  }

  void TwoDRow(uint32_t width) {
    static const int32_t kModes[] = {MODE_V0,  MODE_V0,  MODE_V0,  MODE_V0,  MODE_VR1,
                                     MODE_VL1, MODE_VR2, MODE_VL2, MODE_VR3, MODE_VL3,
                                     MODE_PASS, MODE_PASS, MODE_HORIZONTAL, MODE_HORIZONTAL};
    uint32_t modes = 1 + Below(20);
    bool black = false;
    for (uint32_t i = 0; i < modes; ++i) {
      if (OneIn(60)) {
        UncompressedMode();
        continue;
      }
      if (OneIn(80)) {
        out += OneIn(2) ? kEol : "0000001110";  // an EOL or undefined extension where a mode goes
        continue;
      }
      int32_t mode = kModes[Below(sizeof kModes / sizeof kModes[0])];
      out += AllCodes().modes.at(mode);
      if (mode == MODE_HORIZONTAL) {
        if (OneIn(60)) Oddity();
        Run(black, RunLength(width));
        if (OneIn(60)) Oddity();
        Run(!black, RunLength(width));
      } else if (mode != MODE_PASS) {
        black = !black;
      }
    }
  }

  // A strip of the coding, rows of it in order.
  std::string Strip(uint32_t compression, uint32_t t4Options, uint32_t width) {
    out.clear();
    uint32_t rows = 1 + Below(10);
    for (uint32_t y = 0; y < rows; ++y) {
      switch (compression) {
        case 2:
          OneDRow(width);
          while (out.size() % 8) out += OneIn(4) ? '1' : '0';  // rows start on a byte
          break;
        case 3:
          if (t4Options & 1) {
            if (!OneIn(30)) {
              if (t4Options & 4) out += std::string(Below(12), '0');
              out += kEol;
            }
            bool oneD = OneIn(3);
            out += oneD ? "1" : "0";
            if (oneD)
              OneDRow(width);
            else
              TwoDRow(width);
          } else {
            if (OneIn(2)) {
              if (t4Options & 4) out += std::string(Below(12), '0');
              out += kEol;
            }
            OneDRow(width);
          }
          break;
        default:
          TwoDRow(width);
      }
    }
    if (compression == 4 && OneIn(2)) out += std::string(kEol) + kEol;  // EOFB
    if (compression == 3 && OneIn(3))
      for (int i = 0; i < 6; ++i) out += kEol;  // RTC
    return out;
  }

  // The bit string damaged: cut at any bit, bits flipped, bits inserted.
  void Mutate(std::string* bits) {
    switch (Below(4)) {
      case 0:
        if (!bits->empty()) bits->resize(Below(uint32_t(bits->size())));
        break;
      case 1:
        for (uint32_t i = 0, n = 1 + Below(4); i < n && !bits->empty(); ++i) {
          char& c = (*bits)[Below(uint32_t(bits->size()))];
          c = c == '0' ? '1' : '0';
        }
        break;
      case 2: {
        std::string noise;
        for (uint32_t i = 0, n = 1 + Below(20); i < n; ++i) noise += OneIn(3) ? '1' : '0';
        bits->insert(Below(uint32_t(bits->size()) + 1), noise);
        break;
      }
      default:
        break;  // left whole
    }
  }

  // Bytes of noise, sparse in ones to a degree, so that long codes, EOLs and
  // fill bits turn up.
  std::vector<uint8_t> Noise(size_t n) {
    uint32_t density = 1 + Below(4);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) {
      uint32_t v = rng();
      for (uint32_t k = 1; k < density; ++k) v &= rng();
      b = uint8_t(v);
    }
    return bytes;
  }

  std::mt19937 rng;

 private:
  std::string out;
};

// A random image around random strips: coding, options, fill order, byte
// order, width, a stated or unstated length, rows per strip.
FaxImage RandomImage(StreamWriter& w, uint32_t* kind) {
  static const uint32_t kWidths[] = {1, 2, 7, 8, 9, 31, 64, 100, 333, 1728, 2600};
  FaxImage image;
  static const uint32_t kCompressions[] = {2, 3, 3, 4};
  image.compression = kCompressions[w.Below(4)];
  image.t4Options = image.compression == 3 ? w.Below(8) : 0;
  image.fillOrder = w.OneIn(2) ? 1 : 2;
  image.bigEndian = w.OneIn(2);
  image.width = w.OneIn(4) ? 1 + w.Below(200) : kWidths[w.Below(sizeof kWidths / sizeof kWidths[0])];
  image.length = w.OneIn(3) ? 0 : 1 + w.Below(12);
  if (w.OneIn(3)) image.rowsPerStrip = 1 + w.Below(4);
  uint32_t strips = 1 + w.Below(3);
  *kind = w.Below(4);
  for (uint32_t i = 0; i < strips; ++i) {
    if (*kind == 0) {
      image.strips.push_back(w.Noise(1 + w.Below(200)));
      continue;
    }
    std::string bits = w.Strip(image.compression, image.t4Options, image.width);
    if (*kind >= 2) w.Mutate(&bits);
    image.strips.push_back(Bits(bits, image.fillOrder == 2));
    if (image.strips.back().empty()) image.strips.back().push_back(uint8_t(w.rng()));
  }
  return image;
}

class FaxFastPath : public test::LeakCheckedTest {};

TEST_F(FaxFastPath, AgreesWithTheBitwiseReferenceOnRandomStrips) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    StreamWriter w(seed);
    for (int i = 0; i < 4000; ++i) {
      uint32_t kind = 0;
      FaxImage image = RandomImage(w, &kind);
      ASSERT_TRUE(FastMatchesBitwise(image.Build()))
          << "seed " << seed << " case " << i << " (kind " << kind << ", compression "
          << image.compression << ", T4Options " << image.t4Options << ", width " << image.width
          << ")";
    }
  }
}

// Every prefix of a few whole strips, cut at each bit: the end of the
// input meets every code at every place.
TEST_F(FaxFastPath, AgreesWithTheBitwiseReferenceOnEveryTruncation) {
  StreamWriter w(99);
  for (uint32_t compression : {2u, 3u, 4u}) {
    for (uint32_t t4Options : compression == 3 ? std::vector<uint32_t>{0, 1, 5, 7} : std::vector<uint32_t>{0}) {
      const uint32_t width = 40;
      std::string bits = w.Strip(compression, t4Options, width);
      if (bits.size() > 600) bits.resize(600);
      for (size_t cut = 0; cut <= bits.size(); ++cut) {
        FaxImage image;
        image.compression = compression;
        image.t4Options = t4Options;
        image.width = width;
        image.length = 0;
        image.fillOrder = cut % 2 ? 2 : 1;
        // A strip of whole bytes, the last padded with zeros or with ones,
        // so that codes are cut short by the end of the strip or by the
        // padding's codes.
        std::string cutBits = bits.substr(0, cut);
        std::vector<uint8_t> strip = Bits(cutBits, image.fillOrder == 2);
        if (cut % 8 && (cut / 8) % 2) {
          uint8_t pad = uint8_t(0xFF >> (cut % 8));
          strip.back() |= image.fillOrder == 2 ? uint8_t(~(0xFFu >> (8 - cut % 8)) & 0xFF) : pad;
        }
        if (strip.empty()) strip.push_back(0xFF);
        image.strips = {strip};
        ASSERT_TRUE(FastMatchesBitwise(image.Build()))
            << "compression " << compression << " T4Options " << t4Options << " cut at bit " << cut;
      }
    }
  }
}

// The fax files of the shared corpus, written by many encoders, whole and
// damaged: a few bits flipped, or the file cut short.
TEST_F(FaxFastPath, AgreesWithTheBitwiseReferenceOnTheCorpus) {
  BALU_SKIP_WITHOUT_CORPUS();
  std::ifstream manifest(test::CorpusDir() + "/MANIFEST.tsv");
  ASSERT_TRUE(manifest) << test::CorpusDir();
  std::mt19937 rng(11);
  int files = 0;
  for (std::string line; std::getline(manifest, line);) {
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields.size() < 8 || fields[7].empty() || fields[7][0] < '2' || fields[7][0] > '4' ||
        fields[7][1] != ' ')
      continue;  // Compression 2, 3 or 4 only
    SCOPED_TRACE(fields[0]);
    const std::vector<uint8_t> file = test::ReadFile(test::CorpusDir() + "/" + fields[0]);
    ASSERT_FALSE(file.empty());
    ++files;
    EXPECT_TRUE(FastMatchesBitwise(file));
    for (int k = 0; k < 12; ++k) {
      std::vector<uint8_t> damaged = file;
      if (k < 8) {
        for (int flips = 1 + int(rng() % 3); flips > 0; --flips) {
          size_t bit = rng() % (damaged.size() * 8);
          damaged[bit / 8] ^= uint8_t(1u << (bit % 8));
        }
      } else {
        damaged.resize(damaged.size() / 2 + rng() % (damaged.size() / 2 + 1));
      }
      EXPECT_TRUE(FastMatchesBitwise(damaged)) << "damaged copy " << k;
    }
  }
  EXPECT_GT(files, 0);
}

// The code readers at every bit of streams of every kind, both fill orders.
TEST_F(FaxFastPath, CodeReadersAgreeOnGeneratedStreams) {
  StreamWriter w(5);
  for (uint32_t compression : {2u, 3u, 4u}) {
    std::string bits;
    while (bits.size() < 3000) bits += w.Strip(compression, compression == 3 ? 7 : 0, 300);
    for (uint32_t fillOrder : {1u, 2u})
      EXPECT_TRUE(CodeReadersAgree(Bits(bits, fillOrder == 2), fillOrder)) << compression;
  }
}

}  // namespace
