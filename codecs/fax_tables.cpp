// The CCITT code trees: run lengths, two-dimensional modes, uncompressed
// mode and the one-dimensional extension.
//
// Every tree is built by the compiler from the code lists below, which are
// the code words of ITU-T T.4 (section 4.1.2 tables 1 to 3, 4.2.1.3 table 4,
// annex for uncompressed mode; the same tables appear in TIFF 6.0 section 10)
// written as bit strings. The builder lays each tree out in pre-order, the
// 0-branch first, and refuses (at build time) a list whose codes are not
// prefix-free or do not cover every bit sequence: a complete tree of n
// leaves has exactly 2n - 1 nodes, which the static_asserts check.
//
// From the run and mode trees the builder also makes the whole-code tables
// of the fast code reader (FastCode, codecs/fax.h): every prefix of the
// first-level width walked through the tree, and under each prefix that
// ends inside the tree a second-level table as deep as the rest of it. The
// tables are read-only data of the module, like the trees.
#include <cstddef>

#include "codecs/fax.h"

namespace {

struct CodeWord {
  const char* bits;  // '0' and '1', first bit first
  int32_t value;
};

// ---- White run lengths (T.4 tables 1 and 2)

constexpr CodeWord kWhiteTerminating[] = {
    {"00110101", 0},  {"000111", 1},    {"0111", 2},      {"1000", 3},      {"1011", 4},
    {"1100", 5},      {"1110", 6},      {"1111", 7},      {"10011", 8},     {"10100", 9},
    {"00111", 10},    {"01000", 11},    {"001000", 12},   {"000011", 13},   {"110100", 14},
    {"110101", 15},   {"101010", 16},   {"101011", 17},   {"0100111", 18},  {"0001100", 19},
    {"0001000", 20},  {"0010111", 21},  {"0000011", 22},  {"0000100", 23},  {"0101000", 24},
    {"0101011", 25},  {"0010011", 26},  {"0100100", 27},  {"0011000", 28},  {"00000010", 29},
    {"00000011", 30}, {"00011010", 31}, {"00011011", 32}, {"00010010", 33}, {"00010011", 34},
    {"00010100", 35}, {"00010101", 36}, {"00010110", 37}, {"00010111", 38}, {"00101000", 39},
    {"00101001", 40}, {"00101010", 41}, {"00101011", 42}, {"00101100", 43}, {"00101101", 44},
    {"00000100", 45}, {"00000101", 46}, {"00001010", 47}, {"00001011", 48}, {"01010010", 49},
    {"01010011", 50}, {"01010100", 51}, {"01010101", 52}, {"00100100", 53}, {"00100101", 54},
    {"01011000", 55}, {"01011001", 56}, {"01011010", 57}, {"01011011", 58}, {"01001010", 59},
    {"01001011", 60}, {"00110010", 61}, {"00110011", 62}, {"00110100", 63},
};

constexpr CodeWord kWhiteMakeUp[] = {
    {"11011", 64},      {"10010", 128},     {"010111", 192},    {"0110111", 256},
    {"00110110", 320},  {"00110111", 384},  {"01100100", 448},  {"01100101", 512},
    {"01101000", 576},  {"01100111", 640},  {"011001100", 704}, {"011001101", 768},
    {"011010010", 832}, {"011010011", 896}, {"011010100", 960}, {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};

// ---- Black run lengths (T.4 tables 1 and 2)

constexpr CodeWord kBlackTerminating[] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},
    {"011", 4},           {"0011", 5},          {"0010", 6},          {"00011", 7},
    {"000101", 8},        {"000100", 9},        {"0000100", 10},      {"0000101", 11},
    {"0000111", 12},      {"00000100", 13},     {"00000111", 14},     {"000011000", 15},
    {"0000010111", 16},   {"0000011000", 17},   {"0000001000", 18},   {"00001100111", 19},
    {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},
    {"00000010111", 24},  {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27},
    {"000011001100", 28}, {"000011001101", 29}, {"000001101000", 30}, {"000001101001", 31},
    {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34}, {"000011010011", 35},
    {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39},
    {"000001101100", 40}, {"000001101101", 41}, {"000011011010", 42}, {"000011011011", 43},
    {"000001010100", 44}, {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47},
    {"000001100100", 48}, {"000001100101", 49}, {"000001010010", 50}, {"000001010011", 51},
    {"000000100100", 52}, {"000000110111", 53}, {"000000111000", 54}, {"000000100111", 55},
    {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63},
};

constexpr CodeWord kBlackMakeUp[] = {
    {"0000001111", 64},     {"000011001000", 128},  {"000011001001", 192},
    {"000001011011", 256},  {"000000110011", 320},  {"000000110100", 384},
    {"000000110101", 448},  {"0000001101100", 512}, {"0000001101101", 576},
    {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960},
    {"0000001110100", 1024}, {"0000001110101", 1088}, {"0000001110110", 1152},
    {"0000001110111", 1216}, {"0000001010010", 1280}, {"0000001010011", 1344},
    {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// ---- Shared by both colours: the extended make-up codes (T.4 table 3) and
// the codes that begin with eight zeros, which T.4 gives no run: the
// one-dimensional extension prefix, two undefined patterns, EOL, and twelve
// zeros (fill bits ahead of an EOL, resolved by ReadRun).

constexpr CodeWord kCommonRunCodes[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},
    {"000000010010", 1984}, {"000000010011", 2048}, {"000000010100", 2112},
    {"000000010101", 2176}, {"000000010110", 2240}, {"000000010111", 2304},
    {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
    {"000000001", CODE_EXTENSION_1D},
    {"0000000001", CODE_INVALID},
    {"00000000001", CODE_INVALID},
    {"000000000001", CODE_EOL},
    {"000000000000", CODE_FILL},
};

// ---- The three bits after the one-dimensional extension prefix: only 111,
// the entrance to uncompressed mode, is defined.

constexpr CodeWord kExtension1D[] = {
    {"0", CODE_INVALID},
    {"10", CODE_INVALID},
    {"110", CODE_INVALID},
    {"111", CODE_UNCOMPRESSED},
};

// ---- Two-dimensional modes (T.4 table 4). The seven zeros that begin an
// EOL or EOFB, and the undefined extensions, are invalid as modes.

constexpr CodeWord kModes[] = {
    {"0001", MODE_PASS},        {"001", MODE_HORIZONTAL},  {"1", MODE_V0},
    {"011", MODE_VR1},          {"000011", MODE_VR2},      {"0000011", MODE_VR3},
    {"010", MODE_VL1},          {"000010", MODE_VL2},      {"0000010", MODE_VL3},
    {"0000001111", MODE_UNCOMPRESSED},
    {"0000001110", CODE_INVALID},
    {"000000110", CODE_INVALID},
    {"00000010", CODE_INVALID},
    {"0000000", CODE_INVALID},
};

// ---- Uncompressed mode (T.4 annex): whites in the low byte, UNC_BLACK for
// a black pixel after them, UNC_EXIT_* for an exit code with its T bit.

constexpr CodeWord kUncompressed[] = {
    {"1", UNC_BLACK},
    {"01", UNC_BLACK | 1},
    {"001", UNC_BLACK | 2},
    {"0001", UNC_BLACK | 3},
    {"00001", UNC_BLACK | 4},
    {"000001", 5},
    {"00000010", UNC_EXIT_WHITE},         {"00000011", UNC_EXIT_BLACK},
    {"000000010", UNC_EXIT_WHITE | 1},    {"000000011", UNC_EXIT_BLACK | 1},
    {"0000000010", UNC_EXIT_WHITE | 2},   {"0000000011", UNC_EXIT_BLACK | 2},
    {"00000000010", UNC_EXIT_WHITE | 3},  {"00000000011", UNC_EXIT_BLACK | 3},
    {"000000000010", UNC_EXIT_WHITE | 4}, {"000000000011", UNC_EXIT_BLACK | 4},
    {"00000000000", CODE_INVALID},
};

// ---- The compile-time tree builder

struct CodeList {
  const CodeWord* words;
  size_t count;
};

template <size_t N>
constexpr CodeList List(const CodeWord (&words)[N]) {
  return {words, N};
}

struct CodeSet {
  CodeList parts[3];
  size_t partCount;

  constexpr size_t Count() const {
    size_t n = 0;
    for (size_t i = 0; i < partCount; ++i) n += parts[i].count;
    return n;
  }
  constexpr const CodeWord& At(size_t index) const {
    size_t part = 0;
    while (index >= parts[part].count) index -= parts[part++].count;
    return parts[part].words[index];
  }
};

constexpr size_t kMaxCodeLength = 16;

template <size_t Leaves>
struct BuiltTree {
  CodeNode nodes[2 * Leaves - 1] = {};
  size_t used = 0;
  size_t depth = 0;
  bool ok = true;
};

constexpr size_t Length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

constexpr bool HasPrefix(const char* code, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (code[i] != prefix[i]) return false;  // also stops at code's end
  return true;
}

// Lays out the subtree of every code that begins with prefix[0..length).
template <size_t Leaves>
constexpr void BuildSubtree(BuiltTree<Leaves>& tree, const CodeSet& set, char* prefix,
                            size_t length) {
  size_t longer = 0;
  size_t exact = 0, exactIndex = 0;
  for (size_t i = 0; i < set.Count(); ++i) {
    const char* bits = set.At(i).bits;
    if (!HasPrefix(bits, prefix, length)) continue;
    if (Length(bits) == length) {
      ++exact;
      exactIndex = i;
    } else {
      ++longer;
    }
  }
  if (tree.used == 2 * Leaves - 1) {
    tree.ok = false;
    return;
  }
  CodeNode& node = tree.nodes[tree.used++];
  if (exact != 0) {
    // A code that is also the prefix of another, or given twice, is an error.
    if (exact != 1 || longer != 0 || length == 0) tree.ok = false;
    node.isLeaf = 1;
    node.value = set.At(exactIndex).value;
    if (length > tree.depth) tree.depth = length;
    return;
  }
  if (longer == 0 || length + 1 >= kMaxCodeLength) {
    tree.ok = false;  // a bit sequence that no code covers: incomplete
    node.isLeaf = 1;
    node.value = CODE_INVALID;
    return;
  }
  node.isLeaf = 0;
  prefix[length] = '0';
  BuildSubtree(tree, set, prefix, length + 1);
  node.value = int32_t(tree.used);
  prefix[length] = '1';
  BuildSubtree(tree, set, prefix, length + 1);
}

template <size_t Leaves>
constexpr BuiltTree<Leaves> BuildTree(const CodeSet& set) {
  BuiltTree<Leaves> tree;
  char prefix[kMaxCodeLength] = {};
  BuildSubtree(tree, set, prefix, 0);
  if (tree.used != 2 * Leaves - 1) tree.ok = false;
  return tree;
}

constexpr CodeSet kWhiteSet = {
    {List(kWhiteTerminating), List(kWhiteMakeUp), List(kCommonRunCodes)}, 3};
constexpr CodeSet kBlackSet = {
    {List(kBlackTerminating), List(kBlackMakeUp), List(kCommonRunCodes)}, 3};
constexpr CodeSet kExtensionSet = {{List(kExtension1D)}, 1};
constexpr CodeSet kModeSet = {{List(kModes)}, 1};
constexpr CodeSet kUncompressedSet = {{List(kUncompressed)}, 1};

constexpr auto kWhiteTree = BuildTree<kWhiteSet.Count()>(kWhiteSet);
constexpr auto kBlackTree = BuildTree<kBlackSet.Count()>(kBlackSet);
constexpr auto kExtensionTree = BuildTree<kExtensionSet.Count()>(kExtensionSet);
constexpr auto kModeTree = BuildTree<kModeSet.Count()>(kModeSet);
constexpr auto kUncompressedTree = BuildTree<kUncompressedSet.Count()>(kUncompressedSet);

static_assert(kWhiteSet.Count() == 64 + 27 + 18, "white codes");
static_assert(kBlackSet.Count() == 64 + 27 + 18, "black codes");
static_assert(kWhiteTree.ok && kWhiteTree.depth == 12, "white run tree complete, 12 bits deep");
static_assert(kBlackTree.ok && kBlackTree.depth == 13, "black run tree complete, 13 bits deep");
static_assert(kExtensionTree.ok && kExtensionTree.depth == 3, "extension tree complete");
static_assert(kModeTree.ok && kModeTree.depth == 10, "mode tree complete, 10 bits deep");
static_assert(kUncompressedTree.ok && kUncompressedTree.depth == 12,
              "uncompressed tree complete, 12 bits deep");

// ---- The whole-code tables: every first-level prefix walked through a
// tree, and below each prefix that ends inside the tree a second-level
// table as deep as the rest of that subtree.

// Bits from node to its deepest leaf.
template <size_t Leaves>
constexpr uint32_t Depth(const BuiltTree<Leaves>& tree, int32_t node) {
  if (tree.nodes[node].isLeaf) return 0;
  uint32_t zero = Depth(tree, node + 1), one = Depth(tree, tree.nodes[node].value);
  return 1 + (zero > one ? zero : one);
}

// Where the walk from node along the `length` bits of `bits` (most
// significant first) ends: at a leaf after `taken` bits, or at an inner
// node after all of them.
struct WalkEnd {
  int32_t node;
  uint32_t taken;
};

template <size_t Leaves>
constexpr WalkEnd Walk(const BuiltTree<Leaves>& tree, int32_t node, uint32_t bits, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    node = (bits >> (length - 1 - i)) & 1 ? tree.nodes[node].value : node + 1;
    if (tree.nodes[node].isLeaf) return {node, i + 1};
  }
  return {node, length};
}

template <size_t Leaves>
constexpr size_t FastSize(const BuiltTree<Leaves>& tree, uint32_t first) {
  size_t size = size_t(1) << first;
  for (uint32_t prefix = 0; prefix < (1u << first); ++prefix) {
    WalkEnd end = Walk(tree, 0, prefix, first);
    if (!tree.nodes[end.node].isLeaf) size += size_t(1) << Depth(tree, end.node);
  }
  return size;
}

template <size_t Size>
struct FastTable {
  FastCode entries[Size] = {};
  bool ok = true;
};

template <size_t Size, size_t Leaves>
constexpr FastTable<Size> BuildFast(const BuiltTree<Leaves>& tree, uint32_t first) {
  FastTable<Size> table;
  size_t used = size_t(1) << first;
  for (uint32_t prefix = 0; prefix < (1u << first); ++prefix) {
    WalkEnd end = Walk(tree, 0, prefix, first);
    const CodeNode& reached = tree.nodes[end.node];
    if (reached.isLeaf) {
      table.entries[prefix] = {int16_t(reached.value), uint8_t(end.taken), 0};
      if (reached.value != int16_t(reached.value)) table.ok = false;
      continue;
    }
    uint32_t extra = Depth(tree, end.node);
    table.entries[prefix] = {int16_t(used), 0, uint8_t(extra)};
    if (used > 0x7FFF) table.ok = false;
    for (uint32_t rest = 0; rest < (1u << extra); ++rest) {
      WalkEnd leaf = Walk(tree, end.node, rest, extra);
      const CodeNode& code = tree.nodes[leaf.node];
      if (!code.isLeaf) table.ok = false;
      table.entries[used + rest] = {int16_t(code.value), uint8_t(first + leaf.taken), 0};
    }
    used += size_t(1) << extra;
  }
  if (used != Size) table.ok = false;
  return table;
}

constexpr auto kWhiteFast =
    BuildFast<FastSize(kWhiteTree, kRunLookupBits)>(kWhiteTree, kRunLookupBits);
constexpr auto kBlackFast =
    BuildFast<FastSize(kBlackTree, kRunLookupBits)>(kBlackTree, kRunLookupBits);
constexpr auto kModeFast =
    BuildFast<FastSize(kModeTree, kModeLookupBits)>(kModeTree, kModeLookupBits);

static_assert(kWhiteFast.ok && kBlackFast.ok && kModeFast.ok, "whole-code tables");
static_assert(sizeof kWhiteFast.entries == sizeof(FastCodeTables::white) &&
                  sizeof kBlackFast.entries == sizeof(FastCodeTables::black) &&
                  sizeof kModeFast.entries == sizeof(FastCodeTables::modes),
              "table sizes in codecs/fax.h");

constexpr FastCodeTables CollectFastCodes() {
  FastCodeTables t = {};
  for (size_t i = 0; i < sizeof t.white / sizeof t.white[0]; ++i) t.white[i] = kWhiteFast.entries[i];
  for (size_t i = 0; i < sizeof t.black / sizeof t.black[0]; ++i) t.black[i] = kBlackFast.entries[i];
  for (size_t i = 0; i < sizeof t.modes / sizeof t.modes[0]; ++i) t.modes[i] = kModeFast.entries[i];
  return t;
}

// Spot checks: white 2 is 0111, black 3 is 10, V0 is 1; EOL (eleven zeros
// and a one) is reached through the link of eleven zeros; the mode table's
// one link is 0000001 with three more bits.
static_assert(kRunLookupBits == 11, "the spot checks' indices");
static_assert(kWhiteFast.entries[0x380].value == 2 && kWhiteFast.entries[0x380].bits == 4, "white 2");
static_assert(kBlackFast.entries[0x400].value == 3 && kBlackFast.entries[0x400].bits == 2, "black 3");
static_assert(kModeFast.entries[0x7F].value == MODE_V0 && kModeFast.entries[0x7F].bits == 1, "V0");
static_assert(kWhiteFast.entries[0].extra == 1 &&
                  kWhiteFast.entries[kWhiteFast.entries[0].value + 1].value == CODE_EOL &&
                  kWhiteFast.entries[kWhiteFast.entries[0].value + 1].bits == 12,
              "EOL");
static_assert(kModeFast.entries[1].extra == 3 &&
                  kModeFast.entries[kModeFast.entries[1].value + 7].value == MODE_UNCOMPRESSED &&
                  kModeFast.entries[kModeFast.entries[1].value + 7].bits == 10,
              "uncompressed mode");

constexpr ModeSteps MakeModeSteps() {
  ModeSteps t = {};
  for (uint32_t p = 0; p < (1u << kModeLookupBits); ++p) {
    const FastCode e = kModeFast.entries[p];
    if (e.extra != 0) continue;
    if (!IsModeMove(e.value)) continue;
    const ModeMove m = kModeMoves[e.value];
    t.step[p] = {m.shift, m.fromB2, m.flip, e.bits};
  }
  return t;
}

constexpr ModeSteps kModeStepTable = MakeModeSteps();
static_assert(kModeStepTable.step[0x7F].bits == 1 && kModeStepTable.step[0x7F].flip == 1 &&
                  kModeStepTable.step[0x08].bits == 4 && kModeStepTable.step[0x08].fromB2 == 1 &&
                  kModeStepTable.step[0x02].bits == 7 && kModeStepTable.step[0x02].shift == -3 &&
                  kModeStepTable.step[0x10].bits == 0,
              "mode steps: V0 1, pass 0001, VL3 0000010, horizontal 001 none");

// The first-level entry of a run table for the top kRunLookupBits of the
// `length` bits of prefix (zeros after them when it is shorter).
template <size_t Size>
constexpr FastCode FirstLevel(const FastTable<Size>& table, uint32_t prefix, uint32_t length) {
  return table.entries[length >= kRunLookupBits ? prefix >> (length - kRunLookupBits)
                                                : prefix << (kRunLookupBits - length)];
}

template <size_t First, size_t Second>
constexpr void FillRunPairs(uint16_t* pairs, const FastTable<First>& first,
                            const FastTable<Second>& second) {
  constexpr uint32_t n = kPairLookupBits;
  for (uint32_t p = 0; p < (1u << n); ++p) {
    const FastCode a = FirstLevel(first, p, n);
    if (a.extra != 0 || a.value < 0 || a.value >= 64 || a.bits >= n) continue;
    const uint32_t rest = (p << a.bits) & ((1u << n) - 1);
    const FastCode b = FirstLevel(second, rest, n);
    if (b.extra != 0 || b.value < 0 || b.value >= 64 || a.bits + b.bits > n) continue;
    pairs[p] = uint16_t(uint32_t(a.value) | uint32_t(b.value) << 6 | uint32_t(a.bits + b.bits) << 12);
  }
}

constexpr RunPairs MakeRunPairs() {
  RunPairs t = {};
  FillRunPairs(t.whiteBlack, kWhiteFast, kBlackFast);
  FillRunPairs(t.blackWhite, kBlackFast, kWhiteFast);
  return t;
}

constexpr RunPairs kRunPairTable = MakeRunPairs();
static_assert(kPairLookupBits == 12 && kPairLookupBits < 16, "pair lengths fit four bits");
// White 2 (0111) then black 3 (10): 011110 and six bits of anything.
static_assert(kRunPairTable.whiteBlack[0x780] == (2 | 3 << 6 | 6 << 12) &&
                  kRunPairTable.whiteBlack[0x7BF] == (2 | 3 << 6 | 6 << 12),
              "pair white 2, black 3");
// White 0 (00110101) then black 1 (010): eleven bits.
static_assert(kRunPairTable.whiteBlack[0x354] == (0 | 1 << 6 | 11 << 12), "pair white 0, black 1");
// A white make-up code (64: 11011) is no pair.
static_assert(kRunPairTable.whiteBlack[0xD80] == 0, "no make-up code in a pair");
// Black 3 (10) then white 2 (0111).
static_assert(kRunPairTable.blackWhite[0x9C0] == (3 | 2 << 6 | 6 << 12), "pair black 3, white 2");

}  // namespace

extern const RunPairs kRunPairs;
constexpr RunPairs kRunPairs = kRunPairTable;

extern const ModeSteps kModeSteps;
constexpr ModeSteps kModeSteps = kModeStepTable;

// Constant-initialised: placed in read-only data when the module is built.
extern const FastCodeTables kFastCodes;
constexpr FastCodeTables kFastCodes = CollectFastCodes();

const FastCode* FastCodesOf(const CodeNode* table) {
  if (table == kWhiteTree.nodes) return kFastCodes.white;
  if (table == kBlackTree.nodes) return kFastCodes.black;
  if (table == kModeTree.nodes) return kFastCodes.modes;
  return nullptr;
}

const CodeNode* const WhiteRunTable = kWhiteTree.nodes;
const CodeNode* const BlackRunTable = kBlackTree.nodes;
const CodeNode* const Extension1DTable = kExtensionTree.nodes;
const CodeNode* const ModeTable = kModeTree.nodes;
const CodeNode* const UncompressedTable = kUncompressedTree.nodes;
