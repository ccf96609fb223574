/*
 * Builds damaged, extreme and borderline TIFF files in memory and lists them as named cases, each
 * with the result codes that are acceptable for it. The small encoders come first: they pack
 * pixels, bit strings and LZW codes into strip bytes, which the file builders wrap in a directory
 * through TiffBuilder. The pixel checks are closures that a case can carry, to be run on the
 * decoded image. BadInputs joins all this in one table whose entries hold functions rather than
 * finished files, so a file is built when its case is used. Many cases patch bytes of a finished
 * file or build twice to learn an offset, and so depend on the builder's layout staying the same.
 */
#include "tests/support/bad_inputs.h"

#include "tests/support/builds.h"

namespace test {

using Bytes = std::vector<uint8_t>;

// Starts a directory with the entries that nearly all cases share, and leaves strips or tiles,
// further entries and Build to the caller. SamplesPerPixel is the length of the bits list, so {8,
// 8, 8} gives three samples. A case whose sample count disagrees with its list sets
// SamplesPerPixel again on the returned builder.
TiffBuilder Described(uint32_t width, uint32_t length, std::initializer_list<uint32_t> bits, uint32_t photometric,
                      uint32_t compression, bool big) {
  TiffBuilder b(big);
  b.Long(ImageWidth, {width}).Long(ImageLength, {length});
  b.Tag(BitsPerSample, SHORT, std::vector<uint32_t>(bits));
  b.Short(Compression, {compression}).Short(Photometric, {photometric});
  b.Short(SamplesPerPixel, {uint32_t(bits.size())});
  return b;
}

// Packs pixels most significant bit first, with every row starting on a new byte. Only the low
// bitsPerPixel bits of a value are written, and higher ones are dropped. Three 4-bit pixels 1, 2,
// 3 give the bytes 12 30 in hex. A 16-bit value comes out high byte first, which a little-endian
// file reads back swapped.
Bytes Pack(uint32_t width, uint32_t length, uint32_t bitsPerPixel,
           const std::function<uint32_t(uint32_t x, uint32_t y)>& pixel) {
  Bytes out;
  for (uint32_t y = 0; y < length; ++y) {
    uint64_t acc = 0;
    uint32_t n = 0;
    for (uint32_t x = 0; x < width; ++x) {
      uint64_t v = pixel(x, y);
      for (uint32_t k = bitsPerPixel; k-- > 0;) {
        acc = acc << 1 | ((v >> k) & 1);
        if (++n == 8) {
          out.push_back(uint8_t(acc));
          // Clearing both here keeps acc to the bits of one byte, so its 64 bits cannot overflow
          // however wide the row is.
          acc = n = 0;
        }
      }
    }
    // The n bits left over are moved to the top of the last byte and the rest is zero padding.
    // With 4 bits left the shift is 4. A row that ends on a byte boundary has n = 0 and adds
    // nothing.
    if (n) out.push_back(uint8_t(acc << (8 - n)));
  }
  return out;
}

// Turns a string of 0 and 1 characters into bytes, first character in the top bit. Other
// characters are skipped, so the cases can put spaces between codes. The last byte is filled up
// with zeros: "1 0111 10" is seven bits and gives the byte BC in hex. Those padding bits reach the
// decoder as if they were data.
Bytes Bits(const std::string& bits) {
  Bytes out;
  size_t n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(0x80u >> (n % 8));
    ++n;
  }
  return out;
}

// Writes LZW codes at the widths a TIFF decoder expects, without checking that the codes make
// sense, so that invalid sequences can be written too. It works from the number of codes since the
// last clear, not from a string table.
Bytes LzwCodes(const std::vector<uint32_t>& codes) {
  std::string bits;
  // count runs one ahead of the decoder's next free code, because the first code after a clear
  // adds no table entry but is counted here. The width therefore grows one code early, as TIFF's
  // LZW requires: 254 codes after a clear bring count from 258 to 512, and the 255th is written in
  // 10 bits.
  uint32_t width = 9, count = 258;
  for (uint32_t code : codes) {
    // The code is written before the width is updated, so a clear code still goes out at the old
    // width, 12 bits once the table is full, and the code after it at 9.
    for (uint32_t k = width; k-- > 0;) bits += (code >> k) & 1 ? '1' : '0';
    if (code == 256) {
      width = 9;
      count = 258;
    } else if (++count == (1u << width) && width < 12) {
      // The width stops at 12 bits. Codes written after that keep 12 bits until a clear, which the
      // cases with a full table depend on.
      ++width;
    }
  }
  return Bits(bits);
}

// GoogleTest finds this overload through the namespace of BadInput and prints the case's name in
// messages, instead of a dump of the object's bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// A case passes when its code is one of several, so membership is tested rather than equality. An
// empty set allows nothing.
bool Allowed(const Codes& codes, uint16_t code) {
  for (uint16_t c : codes)
    if (c == code) return true;
  return false;
}

// Joins the allowed codes as decimal numbers with " or " between them, for failure messages. An
// empty set gives an empty string.
std::string Describe(const Codes& codes) {
  std::string s;
  for (uint16_t c : codes) s += (s.empty() ? "" : " or ") + std::to_string(c);
  return s;
}

namespace {

// Single-outcome sets for the table below. An entry names two sets: the first is for decoding the
// image, the second stays at kOk where only the strip data is bad, as with a broken LZW code.
const Codes kOkOnly = {kOk};
const Codes kCorruptOnly = {kCorrupt};
const Codes kNotTiffOnly = {kNotTiff};
const Codes kUnsupportedOnly = {kUnsupported};
const Codes kInternalOnly = {kInternal};
const Codes kFaxCodeOnly = {kFaxCode};
// Where more than one outcome is sound: an image, or a refusal.
const Codes kOpen = {kOk, kCorrupt, kUnsupported};

// Pixel (x, y) is grey v.
ImageCheck Grey(uint32_t x, uint32_t y, uint8_t v) {
  // The coordinates and value are captured by copy, since the check runs long after Grey has
  // returned. ASSERT_LT leaves this lambda when it fails, so p is not formed for a pixel outside
  // the image. The caller's loop carries on all the same.
  return [=](const Image& im) {
    ASSERT_LT(x, im.width);
    ASSERT_LT(y, im.height);
    const uint8_t* p = im.At(x, y);
    EXPECT_EQ(v, p[0]) << "pixel " << x << "," << y;
    EXPECT_EQ(v, p[1]) << "pixel " << x << "," << y;
    EXPECT_EQ(v, p[2]) << "pixel " << x << "," << y;
  };
}

// Checks row y from its left end for as many pixels as greys has. A list shorter than the row
// leaves the rest unchecked, and one longer than the row fails on the width assertion in Grey.
ImageCheck Row(uint32_t y, const std::vector<uint8_t>& greys) {
  return [=](const Image& im) {
    for (uint32_t x = 0; x < greys.size(); ++x) Grey(x, y, greys[x])(im);
  };
}

// Combines checks into one, because an entry has room for a single check. A failing one does not
// stop those after it, so one run reports all the wrong pixels.
ImageCheck All(std::vector<ImageCheck> checks) {
  return [=](const Image& im) {
    for (const ImageCheck& c : checks) c(im);
  };
}

// Reads the offset of the first directory from bytes 4 to 7 of a classic little-endian header.
// Cases use it to find the entry count, the two bytes at that offset, and patch it in the finished
// file. The file must hold at least 8 bytes.
uint32_t FirstDirectoryOffset(const Bytes& file) {
  return uint32_t(file[4]) | uint32_t(file[5]) << 8 | uint32_t(file[6]) << 16 | uint32_t(file[7]) << 24;
}

// A 4 x 4 grey image in one raw strip, with whatever entries `more` adds
// before the strip.
Bytes Grey4x4(const std::function<void(TiffBuilder&)>& more = nullptr) {
  TiffBuilder b = Described(4, 4, {8}, 1);
  if (more) more(b);
  // The value 10 y + x differs for each pixel, so a check can tell where a pixel came from. Row 3
  // is 30, 31, 32, 33, and turned upside down by Orientation 3 it is read as 33, 32, 31, 30 in row
  // 0.
  b.Strips({Pack(4, 4, 8, [](uint32_t x, uint32_t y) { return 10 * y + x; })});
  return b.Build();
}

// A width x length grey image (pixel 10 y + x) in tileWidth x tileLength
// uncompressed tiles, with `offsets` TileOffsets and `counts` TileByteCounts
// entries (all the tiles' when negative; entries beyond the tiles repeat
// the last one); tile `emptyTile` has a byte count of 0.
Bytes GreyTiles(uint32_t width, uint32_t length, uint32_t tileWidth, uint32_t tileLength, int offsets = -1,
                int counts = -1, int emptyTile = -1) {
  TiffBuilder b = Described(width, length, {8}, 1);
  b.Long(kTagTileWidth, {tileWidth}).Long(kTagTileLength, {tileLength});
  // Filled in step, one element per tile, left to right and then top to bottom, which is TIFF's
  // tile order. A 20 x 20 image in 16 x 16 tiles gives tiles at (0, 0), (16, 0), (0, 16) and (16,
  // 16).
  std::vector<uint32_t> at, bytes;
  for (uint32_t ty = 0; ty < length; ty += tileLength)
    for (uint32_t tx = 0; tx < width; tx += tileWidth) {
      // Tiles at the right and bottom edges are stored at full size too, as TIFF demands, with
      // zeros outside the image. The loops below stop at the image's edge: with a width of 20 the
      // second tile has pixels in its first 4 columns only.
      Bytes tile(size_t(tileWidth) * tileLength, 0);
      for (uint32_t y = 0; y < tileLength && ty + y < length; ++y)
        for (uint32_t x = 0; x < tileWidth && tx + x < width; ++x)
          tile[size_t(y) * tileWidth + x] = uint8_t(10 * (ty + y) + tx + x);
      at.push_back(b.AddData(tile));
      // bytes.size() is still the index of the tile being added, as the push comes after it is
      // read. The default emptyTile of -1 matches no tile. The empty tile's data is in the file
      // all the same, and only its count says 0.
      bytes.push_back(int(bytes.size()) == emptyTile ? 0 : uint32_t(tile.size()));
    }
  // Cuts or stretches an array to n entries, or leaves it alone when n is negative. For four
  // tiles, n = 3 loses the last tile's entry and n = 6 repeats it twice.
  auto sized = [](std::vector<uint32_t> v, int n) {
    if (n >= 0) v.resize(size_t(n), v.back());
    return v;
  };
  b.Tag(kTagTileOffsets, LONG, sized(at, offsets)).Tag(kTagTileByteCounts, LONG, sized(bytes, counts));
  return b.Build();
}

// A 4 x 2 RGB image in separate planes of `bits`-bit samples, one strip
// per plane for the first `planes` planes; red 10 x + 1, green 20, blue 30
// in the top bits.
Bytes RgbPlanes(uint32_t bits, uint32_t planes = 3) {
  TiffBuilder b = Described(4, 2, {bits, bits, bits}, 2);
  b.Short(PlanarConfig, {2});
  std::vector<Bytes> strips;
  // With planes below 3 the directory still declares three samples but has too few strips.
  // planar_missing_plane does this and expects the absent blue to read as 0.
  for (uint32_t p = 0; p < planes; ++p)
    strips.push_back(Pack(4, 2, bits, [=](uint32_t x, uint32_t) {
      // Red changes with x while green and blue are constant, so exchanged planes and shifted
      // columns both show up. The reds are 1, 11, 21 and 31. At 4 bits the values are cut down to
      // their top bits, but that case expects no image.
      uint32_t v = p == 0 ? 10 * x + 1 : p == 1 ? 20 : 30;
      // Packed most significant byte first, a 16-bit sample's bytes FF, v
      // are the little-endian value v x 256 + 255, which scales to v.
      return bits == 16 ? 0xFF00 | v : bits >= 8 ? v << (bits - 8) : v >> (8 - bits);
    }));
  b.Strips(strips);
  return b.Build();
}

// Pixel (x, y) is blue b, green g, red r.
ImageCheck Colour(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t bl) {
  return [=](const Image& im) {
    ASSERT_LT(x, im.width);
    ASSERT_LT(y, im.height);
    const uint8_t* p = im.At(x, y);
    // Pixels are stored blue first, while the arguments of Colour come in the order red, green,
    // blue. Hence bl is compared with p[0] and r with p[2].
    EXPECT_EQ(bl, p[0]) << "pixel " << x << "," << y;
    EXPECT_EQ(g, p[1]) << "pixel " << x << "," << y;
    EXPECT_EQ(r, p[2]) << "pixel " << x << "," << y;
  };
}

// The same image as BigTIFF, its integer tags LONG8 (and so its strips
// arrays); a field given replaces the entry of its tag.
Bytes BigGrey4x4(uint16_t replacedTag = 0, uint16_t type = 0, std::vector<uint64_t> values = {}) {
  TiffBuilder b = TiffBuilder::Big();
  // The pixel data must be added before the table below, which needs its offset as the value of
  // StripOffsets.
  const uint32_t strip = b.AddData(Pack(4, 4, 8, [](uint32_t x, uint32_t y) { return 10 * y + x; }));
  // Entries stand in ascending tag order, as TIFF wants them. Compression, SamplesPerPixel and
  // RowsPerStrip are left to TIFF's defaults: uncompressed, one sample, one strip for the whole
  // image.
  const struct {
    uint16_t tag, type;
    std::vector<uint64_t> values;
  } fields[] = {{ImageWidth, LONG8, {4}},           {ImageLength, LONG8, {4}},  {BitsPerSample, SHORT, {8}},
                {Photometric, SHORT, {1}},          {StripOffsets, LONG8, {strip}},
                {StripByteCounts, LONG8, {16}}};
  // A replacement takes the place of the entry with its tag, so the directory keeps one entry per
  // tag and its order. The default replacedTag of 0 matches none and gives the intact file.
  for (const auto& f : fields) {
    if (f.tag == replacedTag)
      b.Tag64(f.tag, type, values);
    else
      b.Tag64(f.tag, f.type, f.values);
  }
  // ColorMap is not in the table above, so the loop cannot replace it and it is added here
  // instead. Its tag is higher than the others, so the end is its proper place. Any further tag
  // missing from the table needs a line like this, or its replacement is silently ignored.
  if (replacedTag == ColorMap) b.Tag64(ColorMap, type, values);
  return b.Build();
}

// Reads the first directory's offset from bytes 8 to 15 of a BigTIFF header, lowest byte first.
// The BigTIFF counterpart of FirstDirectoryOffset, it needs a file of at least 16 bytes.
uint64_t BigFirstDirectory(const Bytes& f) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(f[8 + size_t(i)]) << (8 * i);
  return v;
}

// The smallest value that does not fit 32 bits. Cases add a small number to it, so that a reader
// dropping the upper half would see something plausible: 2^32 + 4 would become the correct width
// 4, and the file would be accepted instead of refused.
constexpr uint64_t kBeyond32Bits = uint64_t(1) << 32;

// A directory that is passed over when it fails: a reduced-resolution image
// in old-style JPEG, which no build reads.
void SkippableFailing(TiffBuilder& b) {
  // The size and a strip offset are given, so compression 6 is what rules the directory out. The
  // cases that chain such directories into a loop or to an offset past the end expect
  // kUnsupported, the result of the skipped directory, and not an error about the link.
  b.Long(NewSubfileType, {1}).Long(ImageWidth, {4}).Long(ImageLength, {4}).Short(Compression, {6});
  b.Long(StripOffsets, {8});
}

Bytes Lzw8(uint32_t width, uint32_t length, const std::vector<uint32_t>& codes,
           std::initializer_list<uint32_t> bits = {8}, uint32_t predictor = 1) {
  // The bits list sets both the depth and the sample count, so the name's 8 holds for the default
  // only. The codes carry bytes, not samples: a 16-bit pixel takes two literals.
  TiffBuilder b = Described(width, length, bits, 1, 5);
  // A predictor of 1 means none and is also TIFF's default, so the entry is left out.
  if (predictor != 1) b.Short(Predictor, {predictor});
  b.Strips({LzwCodes(codes)});
  return b.Build();
}

Bytes PackBits8(uint32_t width, uint32_t length, const Bytes& strip,
                const std::function<void(TiffBuilder&)>& more = nullptr) {
  // The extra entries are added before the strip, as in Grey4x4.
  TiffBuilder b = Described(width, length, {8}, 1, 32773);
  if (more) more(b);
  b.Strips({strip});
  return b.Build();
}

Bytes Fax(uint32_t compression, uint32_t width, uint32_t length, const std::string& bits, uint32_t t4Options = 0,
          uint32_t bitsPerSample = 1) {
  // Photometric 0 makes 0 bits white, so a white run is checked as grey 255 and a black one as 0.
  // Compression 2 is Modified Huffman, 3 is Group 3 and 4 is Group 4.
  TiffBuilder b = Described(width, length, {bitsPerSample}, 0, compression);
  // T4Options belongs to Group 3 alone, so for the other two the argument is ignored. Its lowest
  // bit selects two-dimensional coding and the next allows uncompressed mode, so 3 turns on both.
  if (compression == 3) b.Long(T4Options, {t4Options});
  b.Strips({Bits(bits)});
  return b.Build();
}

// A clear code followed by count single-byte codes. Each one after the first adds a table entry,
// so count literals leave the next free code at 257 + count, which is how the cases below fill the
// table to an exact point. The values run from 0 to 250 and repeat, staying below the clear code
// 256.
std::vector<uint32_t> Literals(uint32_t count) {
  std::vector<uint32_t> codes = {256};
  for (uint32_t i = 0; i < count; ++i) codes.push_back(i % 251);
  return codes;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid. An entry holds the name, the function that builds the file, the two sets of
// allowed codes and, for some, a check on the image. ByBuild takes the design build's set first
// and the extended build's second.
const std::vector<BadInput>& BadInputs() {
  static const std::vector<BadInput> kBadInputs = {
    // ---- Header
    {"eight_bytes", [] { return Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}; }, kNotTiffOnly, kNotTiffOnly},
    {"version_43", [] { Bytes f = Grey4x4(); f[2] = 43; return f; }, kNotTiffOnly, kNotTiffOnly},
    {"first_directory_offset_7",
     [] { Bytes f = Grey4x4(); f[4] = 7; f[5] = f[6] = f[7] = 0; return f; }, kNotTiffOnly, kNotTiffOnly},
    {"first_directory_offset_past_end",
     [] { Bytes f = Grey4x4(); f[4] = f[5] = f[6] = 0xF0; f[7] = 0x7F; return f; }, kCorruptOnly, kCorruptOnly},

    // ---- Directories
    {"directory_entry_count_past_end",
     [] { Bytes f = Grey4x4(); uint32_t at = FirstDirectoryOffset(f); f[at] = f[at + 1] = 0xFF; return f; },
     kCorruptOnly, kCorruptOnly},
    {"directory_last_entry_one_byte_past_end",
     [] { Bytes f = Grey4x4(); f.resize(f.size() - 5); return f; }, kCorruptOnly, kCorruptOnly},
    {"directory_ending_at_buffer_end",
     [] { Bytes f = Grey4x4(); f.resize(f.size() - 4); return f; }, kOkOnly, kOkOnly, Row(3, {30, 31, 32, 33})},
    {"directory_without_entries",
     [] { Bytes f = Grey4x4(); uint32_t at = FirstDirectoryOffset(f); f[at] = f[at + 1] = 0; return f; },
     kCorruptOnly, kCorruptOnly},
    {"directory_loop_to_itself",
     [] { TiffBuilder b; SkippableFailing(b); b.NextDirectory(TiffBuilder::kSelf); return b.Build(); },
     kUnsupportedOnly, kUnsupportedOnly},
    {"directory_loop_of_two",
     [] {
       auto build = [](uint32_t link) {
         TiffBuilder b;
         SkippableFailing(b);
         b.NewDirectory();
         SkippableFailing(b);
         b.NextDirectory(link);
         return b.Build();
       };
       // Build once with link 0, which ends the chain, to learn where the first directory lies,
       // then again with the second directory linked back to it. This works because the link is a
       // value in a field of fixed size and moves nothing.
       return build(FirstDirectoryOffset(build(0)));
     },
     kUnsupportedOnly, kUnsupportedOnly},
    {"directory_chain_of_300_skipped",
     [] {
       // The usable image is directory 301, so this fails if the reader gives up on a long chain
       // that has no loop in it.
       TiffBuilder b;
       for (int i = 0; i < 300; ++i) {
         SkippableFailing(b);
         b.NewDirectory();
       }
       b.Long(ImageWidth, {3}).Long(ImageLength, {1}).Short(BitsPerSample, {8}).Short(Photometric, {1});
       b.Strips({Bytes{0, 128, 255}});
       return b.Build();
     },
     kOkOnly, kOkOnly, Row(0, {0, 128, 255})},
    {"next_directory_offset_past_end",
     [] { TiffBuilder b; SkippableFailing(b); b.NextDirectory(0xFFFFFFF0u); return b.Build(); },
     kUnsupportedOnly, kUnsupportedOnly},
    {"transparency_mask_last",
     [] {
       // Photometric 4 and NewSubfileType 4 both mark a transparency mask. It is the file's only
       // directory, so no picture is left to select.
       TiffBuilder b = Described(4, 4, {1}, 4);
       b.Long(NewSubfileType, {4}).Strips({Bytes(4, 0)});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},

    // ---- Tag arrays: offsets and counts past the end, count x size wrapping
    {"strip_offsets_past_end",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripOffsets, test::LONG, 2, 0xFFFFFF00u); }); },
     kCorruptOnly, kCorruptOnly},
    {"strip_offsets_count_times_4_wraps",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripOffsets, test::LONG, 0x40000001u, 8); }); },
     kCorruptOnly, kCorruptOnly},
    {"strip_byte_counts_count_times_2_wraps",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripByteCounts, test::SHORT, 0x80000001u, 8); }); },
     kCorruptOnly, kCorruptOnly},
    {"colormap_count_times_2_wraps",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(ColorMap, test::SHORT, 0x80000003u, 8); }); },
     kCorruptOnly, kCorruptOnly},
    {"bits_per_sample_count_huge",
     [] {
       // The values would end at 8 + 2 x 0xFFFFFFFF, which is 6 in 32-bit arithmetic and so looks
       // as if it lay inside the file. The bounds test has to be made without wrapping.
       TiffBuilder b;
       b.Long(ImageWidth, {4}).Long(ImageLength, {4}).Raw(BitsPerSample, test::SHORT, 0xFFFFFFFFu, 8);
       b.Strips({Bytes(16, 0)});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},
    {"strip_offsets_of_type_byte",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripOffsets, test::BYTE, 1, 8); }); }, kCorruptOnly, kCorruptOnly},
    {"strip_offsets_count_zero",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripOffsets, test::LONG, 0, 8); }); }, kCorruptOnly, kCorruptOnly},
    {"rational_offset_wraps",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(XResolution, test::RATIONAL, 1, 0xFFFFFFFCu); }); },
     kCorruptOnly, kCorruptOnly},
    {"resolution_denominator_zero",
     [] { return Grey4x4([](TiffBuilder& b) { b.Rational(XResolution, 300, 0); }); }, kCorruptOnly, kCorruptOnly},
    {"resolution_divisor_wraps_to_zero",
     [] {
       // Unit 3 is the centimetre, so the resolution must be scaled to dots per inch. A
       // denominator of 2^30 multiplied by any multiple of 4 is 0 in 32 bits. The expected code is
       // kInternal, unlike the kCorrupt for a denominator that is 0 in the file.
       return Grey4x4([](TiffBuilder& b) { b.Rational(XResolution, 300, 1u << 30).Short(ResolutionUnit, {3}); });
     },
     kInternalOnly, kInternalOnly},

    // ---- Image description
    {"image_width_zero", [] { TiffBuilder b = Described(0, 4, {8}, 1); b.Strips({Bytes(4)}); return b.Build(); },
     kCorruptOnly, kCorruptOnly},
    {"bits_per_sample_zero", [] { TiffBuilder b = Described(4, 4, {0}, 1); b.Strips({Bytes(4)}); return b.Build(); },
     kCorruptOnly, kCorruptOnly},
    {"bits_per_sample_list_all_zero",
     [] { TiffBuilder b = Described(4, 4, {0, 0}, 1); b.Strips({Bytes(4)}); return b.Build(); },
     kCorruptOnly, kCorruptOnly},
    // The extended build turns the picture upright.
    {"orientation_3", [] { return Grey4x4([](TiffBuilder& b) { b.Short(Orientation, {3}); }); },
     ByBuild(kCorruptOnly, kOkOnly), ByBuild(kCorruptOnly, kOkOnly), Row(0, {33, 32, 31, 30})},
    // On its side: stored row 0 is the right column, read from the top.
    {"orientation_6", [] { return Grey4x4([](TiffBuilder& b) { b.Short(Orientation, {6}); }); },
     ByBuild(kCorruptOnly, kOkOnly), ByBuild(kCorruptOnly, kOkOnly), Row(0, {30, 20, 10, 0})},
    {"orientation_9", [] { return Grey4x4([](TiffBuilder& b) { b.Short(Orientation, {9}); }); },
     kCorruptOnly, kCorruptOnly},
    // One sample is one plane: the extended build reads it as contiguous.
    {"planar_configuration_2", [] { return Grey4x4([](TiffBuilder& b) { b.Short(PlanarConfig, {2}); }); },
     ByBuild(kCorruptOnly, kOkOnly), ByBuild(kCorruptOnly, kOkOnly)},
    {"planar_configuration_3", [] { return Grey4x4([](TiffBuilder& b) { b.Short(PlanarConfig, {3}); }); },
     kCorruptOnly, kCorruptOnly},
    {"sample_format_float", [] { return Grey4x4([](TiffBuilder& b) { b.Short(SampleFormat, {3}); }); },
     kUnsupportedOnly, kUnsupportedOnly},
    {"compression_6", [] { TiffBuilder b = Described(4, 4, {8}, 1, 6); b.Strips({Bytes(16)}); return b.Build(); },
     kUnsupportedOnly, kUnsupportedOnly},
    // JPEG, read by the extended build, which finds no JPEG datastream here.
    {"compression_7", [] { TiffBuilder b = Described(4, 4, {8}, 1, 7); b.Strips({Bytes(16)}); return b.Build(); },
     ByBuild(kUnsupportedOnly, kCorruptOnly), ByBuild(kUnsupportedOnly, kOkOnly)},
    {"tiles_without_strip_offsets",
     [] {
       TiffBuilder b = Described(16, 16, {8}, 1);
       b.Long(322, {16}).Long(323, {16}).Long(324, {8}).Long(325, {256});
       return b.Build();
     },
     ByBuild(kCorruptOnly, kOkOnly), ByBuild(kCorruptOnly, kOkOnly)},
    // Tiles and separate planes: refused by the design build, which reads
    // strips of contiguous samples; their own rules in the extended build.
    {"tile_width_0", [] { return Grey4x4([](TiffBuilder& b) { b.Long(kTagTileWidth, {0}).Long(kTagTileLength, {16}); }); },
     ByBuild(kOkOnly, kCorruptOnly), ByBuild(kOkOnly, kCorruptOnly)},
    {"tile_length_0", [] { return Grey4x4([](TiffBuilder& b) { b.Long(kTagTileWidth, {16}).Long(kTagTileLength, {0}); }); },
     ByBuild(kOkOnly, kCorruptOnly), ByBuild(kOkOnly, kCorruptOnly)},
    {"tiles_fewer_offsets", [] { return GreyTiles(20, 20, 16, 16, 3, 4); }, kCorruptOnly, kCorruptOnly},
    {"tiles_fewer_byte_counts", [] { return GreyTiles(20, 20, 16, 16, 4, 3); }, kCorruptOnly, kCorruptOnly},
    {"tiled_length_unstated",
     [] {
       // A length of 0 stands for an unstated one. Both builds are expected to refuse it for a
       // tiled image, for information as well as for decoding.
       TiffBuilder b = Described(4, 0, {8}, 1);
       b.Long(kTagTileWidth, {16}).Long(kTagTileLength, {16}).Long(kTagTileOffsets, {8}).Long(kTagTileByteCounts, {256});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},
    {"tiles_edge_cropped", [] { return GreyTiles(20, 19, 16, 16); }, ByBuild(kCorruptOnly, kOkOnly),
     ByBuild(kCorruptOnly, kOkOnly), All({Row(18, {180, 181}), Grey(19, 18, 199), Grey(16, 15, 166)})},
    {"tiles_extra_entries", [] { return GreyTiles(20, 20, 16, 16, 6, 6); }, ByBuild(kCorruptOnly, kOkOnly),
     ByBuild(kCorruptOnly, kOkOnly), All({Grey(17, 17, 187), Grey(3, 2, 23)})},
    {"tile_byte_count_0", [] { return GreyTiles(20, 20, 16, 16, -1, -1, 1); }, ByBuild(kCorruptOnly, kOkOnly),
     ByBuild(kCorruptOnly, kOkOnly), All({Grey(17, 3, 0), Grey(15, 3, 45), Grey(17, 16, 177)})},
    {"tile_row_past_32_bits",
     [] {
       // A tile row of 2^31 pixels at 8 bits is 2^34 bits, which is 0 in 32-bit arithmetic. The
       // image itself is only 4 x 4, so its description is still readable in the extended build.
       TiffBuilder b = Described(4, 4, {8}, 1);
       b.Long(kTagTileWidth, {0x80000000u}).Long(kTagTileLength, {16}).Long(kTagTileOffsets, {8});
       b.Long(kTagTileByteCounts, {16});
       return b.Build();
     },
     ByBuild(kCorruptOnly, Codes{kCorrupt}), ByBuild(kCorruptOnly, kOkOnly)},
    {"planar_rgb_8", [] { return RgbPlanes(8); }, ByBuild(kCorruptOnly, kOkOnly), ByBuild(kCorruptOnly, kOkOnly),
     All({Colour(0, 0, 1, 20, 30), Colour(3, 1, 31, 20, 30)})},
    {"planar_rgb_16", [] { return RgbPlanes(16); }, ByBuild(kCorruptOnly, kOkOnly), ByBuild(kCorruptOnly, kOkOnly),
     All({Colour(0, 0, 1, 20, 30), Colour(2, 1, 21, 20, 30)})},
    {"planar_missing_plane", [] { return RgbPlanes(8, 2); }, ByBuild(kCorruptOnly, kOkOnly),
     ByBuild(kCorruptOnly, kOkOnly), All({Colour(1, 0, 11, 20, 0), Colour(3, 1, 31, 20, 0)})},
    {"planar_4_bit_samples", [] { return RgbPlanes(4); }, ByBuild(kCorruptOnly, kUnsupportedOnly),
     ByBuild(kCorruptOnly, kUnsupportedOnly)},
    {"image_length_zero_lzw", [] { return Lzw8(2, 0, {256, 65, 66, 257}); }, kCorruptOnly, kCorruptOnly},
    {"rgb_with_one_bits_per_sample_value",
     [] {
       TiffBuilder b = Described(2, 2, {8}, 2);
       b.Short(SamplesPerPixel, {3}).Strips({Bytes(12)});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},

    // ---- Sizes: width x bits and huge dimensions
    {"width_times_bits_exceeds_32_bits",
     [] {
       // Four 16-bit samples make 64 bits per pixel, and 64 x 0xFFFFFFFF is far beyond 32 bits.
       // Refusing it as corrupt or for lack of memory is equally acceptable, while the description
       // alone reads normally.
       TiffBuilder b = Described(0xFFFFFFFFu, 1, {16, 16, 16, 16}, 2);
       b.Strips({Bytes(64)});
       return b.Build();
     },
     {kCorrupt, kNoMemory}, kOkOnly},
    {"bits_per_pixel_exceeds_32_bits",
     [] {
       // 65536 samples of 65536 bits are 2^32 bits per pixel, or 0 in 32 bits. Both entries are
       // LONG because 65536 does not fit a SHORT, and Described is not used because it would write
       // them as SHORT.
       TiffBuilder b;
       b.Long(ImageWidth, {1}).Long(ImageLength, {1}).Long(BitsPerSample, {65536}).Short(Photometric, {1});
       b.Long(SamplesPerPixel, {65536}).Strips({Bytes(8)});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},
    {"huge_dimensions_bitmap_too_large",
     [] {
       // At 24 bits a row takes 196605 bytes, padded to 196608, so 65535 rows need about 12.9
       // billion bytes. That is more than 32 bits can count, although the file holds just 32 bytes
       // of pixels.
       TiffBuilder b = Described(65535, 65535, {1}, 1);
       b.Strips({Bytes(32, 0xFF)});
       return b.Build();
     },
     {kNoMemory, kCorrupt}, kOkOnly},
    {"huge_length_width_one",
     [] {
       // A length with all bits set is -1 when read as a signed number, so this catches a signed
       // row count as well as the oversized bitmap.
       TiffBuilder b = Described(1, 0xFFFFFFFFu, {8}, 1);
       b.Strips({Bytes{1, 2, 3}});
       return b.Build();
     },
     {kNoMemory, kCorrupt}, kOkOnly},
    {"fax_width_beyond_line_arithmetic", [] { return Fax(4, 0xFFFFFFFFu, 1, "1"); },
     {kCorrupt, kNoMemory}, kOkOnly},

    // ---- Strips
    {"strip_not_last_runs_past_end",
     [] {
       TiffBuilder b = Described(4, 4, {8}, 1);
       b.Long(RowsPerStrip, {2});
       // The two declarators are evaluated in order, so strip a lies before strip c in the file.
       // The huge byte count is given to a, the first strip. A last strip with too large a count
       // is cut instead, as the next case shows.
       uint32_t a = b.AddData(Bytes(8, 1)), c = b.AddData(Bytes(8, 2));
       b.Long(StripOffsets, {a, c}).Long(StripByteCounts, {0xFFFFFF00u, 8});
       return b.Build();
     },
     kCorruptOnly, kOkOnly},
    {"last_strip_cut_at_buffer_end",
     [] {
       // The strip starts 6 bytes before the end of the file (inside the
       // directory's link) and claims 100 bytes.
       auto build = [](uint32_t offset) {
         TiffBuilder b = Described(4, 4, {8}, 1);
         b.Long(StripOffsets, {offset}).Long(StripByteCounts, {100});
         return b.Build();
       };
       // The first build only measures. The offset is a value of fixed size, so the second file is
       // just as long and size - 6 points where it should. Six bytes are left of the 100 claimed,
       // and the rows they do not reach stay 0.
       uint32_t size = uint32_t(build(0).size());
       return build(size - 6);
     },
     kOkOnly, kOkOnly, All({Grey(2, 0, 0), Grey(3, 0, 0), Row(1, {0, 0, 0, 0}), Row(3, {0, 0, 0, 0})})},
    {"strip_offset_past_end_is_skipped",
     [] {
       // The bad strip comes first and takes up no rows: the good strip's 9, 8, 7, 6 land in row
       // 0, not row 1, and the last row stays 0.
       TiffBuilder b = Described(4, 2, {8}, 1);
       b.Long(RowsPerStrip, {1});
       uint32_t a = b.AddData(Bytes{9, 8, 7, 6});
       b.Long(StripOffsets, {0xFFFFFFF0u, a}).Long(StripByteCounts, {4, 4});
       return b.Build();
     },
     kOkOnly, kOkOnly, All({Row(0, {9, 8, 7, 6}), Row(1, {0, 0, 0, 0})})},
    {"strip_byte_count_zero_is_skipped",
     [] {
       // A strip with a count of 0 gives no rows either, even though its offset is valid. The
       // second strip moves up to row 0, and the 1s of the first must not appear.
       TiffBuilder b = Described(4, 2, {8}, 1);
       b.Long(RowsPerStrip, {1});
       uint32_t a = b.AddData(Bytes{1, 1, 1, 1}), c = b.AddData(Bytes{5, 6, 7, 8});
       b.Long(StripOffsets, {a, c}).Long(StripByteCounts, {0, 4});
       return b.Build();
     },
     kOkOnly, kOkOnly, All({Row(0, {5, 6, 7, 8}), Row(1, {0, 0, 0, 0})})},
    {"compressed_strip_without_count_offset_past_end",
     [] {
       // No StripByteCounts entry is written, and the only strip starts past the end. Unlike the
       // skipped strip among several above, this is refused as corrupt.
       TiffBuilder b = Described(4, 2, {8}, 1, 32773);
       b.Long(StripOffsets, {0xFFFFFFF0u});
       return b.Build();
     },
     kCorruptOnly, kOkOnly},
    {"rows_per_strip_zero",
     [] {
       // With 0 rows per strip the first strip is taken to hold the whole image. Its 8 bytes fill
       // rows 0 and 1, the second strip is not used, and rows 2 and 3 stay 0 instead of showing 4.
       TiffBuilder b = Described(4, 4, {8}, 1);
       b.Long(RowsPerStrip, {0});
       b.Strips({Bytes(8, 3), Bytes(8, 4)});
       return b.Build();
     },
     kOkOnly, kOkOnly, All({Row(1, {3, 3, 3, 3}), Row(2, {0, 0, 0, 0})})},
    {"rows_per_strip_all_ones",
     [] {
       // All ones is TIFF's default for RowsPerStrip and means a single strip, so the expected
       // picture is the same as for 0.
       TiffBuilder b = Described(4, 4, {8}, 1);
       b.Long(RowsPerStrip, {0xFFFFFFFFu});
       b.Strips({Bytes(8, 3), Bytes(8, 4)});
       return b.Build();
     },
     kOkOnly, kOkOnly, All({Row(1, {3, 3, 3, 3}), Row(2, {0, 0, 0, 0})})},
    // More bytes than the row buffer holds: dropped or refused.
    {"raw_strip_longer_than_image",
     [] { TiffBuilder b = Described(4, 2, {8}, 1); b.Strips({Bytes(4000, 77)}); return b.Build(); },
     {kOk, kCorrupt}, kOkOnly, Row(1, {77, 77, 77, 77})},
    {"strip_row_counts_zero_raw",
     [] {
       // The row counts claim nothing while each strip brings 4000 bytes for an image of 8. Limits
       // taken from the row counts alone would not protect the buffer. If an image comes out, it
       // must show the first strip's 5s.
       TiffBuilder b = Described(4, 2, {8}, 1);
       b.Long(StripRowCounts, {0, 0});
       b.Strips({Bytes(4000, 5), Bytes(4000, 6)});
       return b.Build();
     },
     {kOk, kCorrupt}, kOkOnly, Row(1, {5, 5, 5, 5})},
    {"strip_row_counts_zero_packbits",
     [] {
       Bytes strip;
       // The header FD is -3 as a signed byte and repeats the next byte 1 + 3 = 4 times, so each
       // pair is one full row. The strip holds 300 rows for an image of 3.
       for (int i = 0; i < 300; ++i) strip.insert(strip.end(), {0xFD, uint8_t(i)});  // 4 x i
       return PackBits8(4, 3, strip, [](TiffBuilder& b) { b.Long(StripRowCounts, {0}); });
     },
     kOpen, kOkOnly},
    {"strip_row_counts_zero_lzw_then_more_strips",
     [] {
       TiffBuilder b = Described(4, 2, {8}, 1, 5);
       b.Long(StripRowCounts, {0, 1});
       // Each strip decodes to 40 bytes, while the whole image has 8, so the first strip overfills
       // it and the second then starts with no room left.
       b.Strips({LzwCodes(Literals(40)), LzwCodes(Literals(40))});
       return b.Build();
     },
     kOpen, kOkOnly},

    // ---- LZW
    {"lzw_code_beyond_table", [] { return Lzw8(4, 1, {256, 65, 300, 257}); }, kCorruptOnly, kOkOnly},
    {"lzw_first_code_not_clear", [] { return Lzw8(4, 1, {65, 66, 257}); }, kCorruptOnly, kOkOnly},
    {"lzw_code_258_after_clear", [] { return Lzw8(4, 1, {256, 258, 257}); }, kCorruptOnly, kOkOnly},
    {"lzw_strip_of_one_byte",
     [] { TiffBuilder b = Described(4, 1, {8}, 1, 5); b.Strips({Bytes{0x80}}); return b.Build(); },
     kCorruptOnly, kOkOnly},
    // With the next free code at 4094 a data code still adds an entry, and
    // past 4096 codes go on at 12 bits; only a code above the next free code
    // is refused.
    {"lzw_data_code_after_table_full",
     [] {
       // After 3837 literals the next free code is 4094, and the output stands at 59 x 64 + 61,
       // the pixel (61, 59). The last literal was 3836 % 251 = 71.
       std::vector<uint32_t> codes = Literals(3837);
       // Code 7 writes 7 and makes entry 4094 the pair 71, 7. Code 4094 writes that pair and makes
       // 4095 the pair 7, 71, which the next code writes. Entry 300 dates from the literals 42 and
       // 43, so it begins with 42. The check follows these values from (61, 59) to (2, 60).
       codes.insert(codes.end(), {7, 4094, 4095, 300, 257});
       return Lzw8(64, 64, codes);
     },
     kOkOnly, kOkOnly, All({Grey(61, 59, 7), Grey(62, 59, 71), Grey(63, 59, 7), Grey(0, 60, 7), Grey(1, 60, 71),
          Grey(2, 60, 42)})},
    {"lzw_code_above_next_free_after_table_full",
     [] {
       std::vector<uint32_t> codes = Literals(3837);
       // The next free code is again 4094, the highest that could be accepted here, so 4095 is one
       // too many.
       codes.insert(codes.end(), {4095, 257});
       return Lzw8(64, 64, codes);
     },
     kCorruptOnly, kOkOnly},
    {"lzw_clear_after_table_full",
     [] {
       std::vector<uint32_t> codes = Literals(3837);
       // The clear is written in 12 bits and 200 in 9, so a decoder that does not reset its width
       // misreads the 200 expected at (61, 59).
       codes.insert(codes.end(), {256, 200, 257});
       return Lzw8(64, 64, codes);
     },
     kOkOnly, kOkOnly, All({Row(0, {0, 1, 2, 3}), Grey(61, 59, 200)})},
    {"lzw_code_equal_to_next_free", [] { return Lzw8(3, 1, {256, 65, 258, 257}); }, kOkOnly, kOkOnly,
     Row(0, {65, 65, 65})},
    // A string longer than the room left is written as far as it fits.
    {"lzw_string_longer_than_room", [] { return Lzw8(3, 1, {256, 65, 66, 258, 257}); }, kOkOnly, kOkOnly,
     Row(0, {65, 66, 65})},

    // ---- PackBits overruns
    {"packbits_literal_beyond_row_end",
     [] { return PackBits8(4, 2, {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 3, 11, 12, 13, 14}); }, kOkOnly, kOkOnly,
     All({Row(0, {1, 2, 3, 4}), Row(1, {11, 12, 13, 14})})},
    {"packbits_repeat_beyond_row_end", [] { return PackBits8(4, 2, {0xF7, 42, 0xFF, 9, 0xFE, 8}); }, kOkOnly,
     kOkOnly, All({Row(0, {42, 42, 42, 42}), Row(1, {9, 9, 8, 8})})},
    {"packbits_literal_past_strip_end", [] { return PackBits8(4, 2, {127, 1, 2, 3}); }, kOkOnly, kOkOnly,
     All({Row(0, {1, 2, 3, 0}), Row(1, {0, 0, 0, 0})})},
    {"packbits_only_no_op_headers", [] { return PackBits8(4, 1, {0x80, 0x80, 0x80}); }, kOkOnly, kOkOnly,
     Row(0, {0, 0, 0, 0})},
    {"packbits_more_rows_than_image",
     [] {
       Bytes strip;
       // Each pair is one row of four equal pixels, as FD repeats a byte 4 times. Row i holds i,
       // so the check on row 1 also shows that none of the 48 surplus rows has overwritten it.
       for (int i = 0; i < 50; ++i) strip.insert(strip.end(), {0xFD, uint8_t(i)});
       return PackBits8(4, 2, strip);
     },
     kOkOnly, kOkOnly, Row(1, {1, 1, 1, 1})},

    // ---- Fax
    // White 0, black make-up 64, black 0 on a row of 16: the run fills the
    // row and its excess is dropped; the next row is white 16, black 0.
    {"mh_run_past_row_end", [] { return Fax(2, 16, 2, "00110101 0000001111 0000110111 0000  101010 0000110111"); },
     kOkOnly, kOkOnly, All({Grey(0, 0, 0), Grey(15, 0, 0), Grey(0, 1, 255), Grey(15, 1, 255)})},
    {"mh_fill_bits_without_option", [] { return Fax(2, 8, 1, "000000000000 1"); }, kFaxCodeOnly, kOkOnly},
    // Group 3 takes fill before an EOL whatever T4Options says; here the row
    // after it is white 0, black 8.
    {"g3_fill_bits_without_option", [] { return Fax(3, 8, 1, "0000 000000000001 00110101 000101"); }, kOkOnly,
     kOkOnly, Row(0, {0, 0, 0, 0, 0, 0, 0, 0})},
    {"g3_white_run_longer_than_row",
     // White make-up 1728 (010011011) + white 0 on a row of 100.
     [] { return Fax(3, 100, 1, "010011011 00110101"); }, kOkOnly, kOkOnly, Grey(99, 0, 255)},
    {"g3_2d_row_without_eol", [] { return Fax(3, 8, 1, "1 0111 10 1000", 1); }, kFaxCodeOnly, kOkOnly},
    // Row 0: horizontal, white 1 black 3. Row 1: VR3 from b1 = 1 reaches the
    // width. Row 2: VL3 from b1 = 4 gives a0 = 1, then V0 finds no b1 left
    // on the reference line and paints black to the end. Then EOFB.
    {"g4_b1_near_the_width",
     [] { return Fax(4, 4, 3, "001 000111 10  0000011  0000010 1 000000000001 000000000001"); }, kOkOnly, kOkOnly,
     All({Row(0, {255, 0, 0, 0}), Row(1, {255, 255, 255, 255}), Row(2, {255, 0, 0, 0})})},
    {"g4_vertical_beyond_reference_end", [] { return Fax(4, 3, 2, "0000011 0000011 0000011 0000011"); }, kOkOnly,
     kOkOnly},
    // Uncompressed mode (0000001111) on the last row: 00001 gives four whites
    // and a black, more than the row holds, twice; then exit.
    {"g4_uncompressed_mode_at_row_end",
     [] { return Fax(4, 3, 1, "0000001111 00001 00001 0000001 1"); }, {kOk}, kOkOnly},
    {"g4_uncompressed_mode_across_rows",
     [] { return Fax(4, 5, 2, "0000001111 00001 00001 00001 00001 00001 0000001 1 1 1"); }, {kOk}, kOkOnly},
    {"g3_2d_uncompressed_mode_at_strip_end",
     [] { return Fax(3, 4, 1, "000000000001 0 0000001111 000001 000001 000001", 3); }, kOkOnly, kOkOnly},
    {"fax_unstated_length_no_rows", [] { return Fax(4, 8, 0, "000000000001 000000000001"); }, kCorruptOnly,
     kCorruptOnly},
    {"fax_bits_per_sample_2", [] { return Fax(4, 8, 1, "1", 0, 2); }, kCorruptOnly, kOkOnly},

    // ---- Palette indices beyond the ColorMap, converters short of samples
    {"palette8_index_beyond_short_colormap",
     [] {
       // Four colours for 256 possible indices: the grey ramp, inverted for
       // a palette image outside the CCITT compressions, serves instead.
       TiffBuilder b = Described(3, 1, {8}, 3);
       // Twelve values are three channels of four colours, where 8-bit indices call for 768. All
       // are full white, so using the map would show in the first pixel's neighbours: the ramp
       // gives 255 - 200 = 55 for index 200.
       b.Tag(ColorMap, SHORT, std::vector<uint32_t>(12, 0xFFFF));
       b.Strips({Bytes{0, 200, 255}});
       return b.Build();
     },
     kOkOnly, kOkOnly, Row(0, {255, 55, 0})},
    {"palette16_index_beyond_colormap",
     [] {
       TiffBuilder b = Described(3, 1, {16}, 3);
       // Two colours, stored as two reds, two greens and two blues. Index 50000 is far outside,
       // and the check wants black for it.
       b.Tag(ColorMap, SHORT, {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000});
       b.Strips({Bytes{0, 0, 1, 0, 0x50, 0xC3}});  // 0, 1, 50000 little-endian
       return b.Build();
     },
     kOkOnly, kOkOnly, Grey(2, 0, 0)},
    {"colormap_count_not_a_multiple_of_3",
     [] {
       TiffBuilder b = Described(8, 1, {1}, 3);
       // Seven values make two whole colours, and the seventh is left over. Taken by channel,
       // colour 0 is white and colour 1 black, so AA, the bits 1010 1010, gives 0, 255, 0, 255. A
       // wrong channel length would mix the colours.
       b.Tag(ColorMap, SHORT, {0xFF00, 0x0000, 0xFF00, 0x0000, 0xFF00, 0x0000, 0x1234});
       b.Strips({Bytes{0xAA}});
       return b.Build();
     },
     kOkOnly, kOkOnly, Row(0, {0, 255, 0, 255})},
    {"cmyk_with_one_sample",
     [] { TiffBuilder b = Described(3, 2, {8}, 5); b.Strips({Bytes(6, 9)}); return b.Build(); }, kOpen, kOkOnly},
    {"cmyk_with_bits_list_of_two",
     [] {
       TiffBuilder b = Described(3, 2, {8, 4}, 5);
       // Four samples are declared but only two depths listed, 8 and 4, so a converter that reads
       // a depth for each of the four inks would run off the list.
       b.Short(SamplesPerPixel, {4}).Strips({Bytes(9, 0x5A)});
       return b.Build();
     },
     kOpen, kOkOnly},
    {"rgb_bits_list_shorter_than_samples",
     [] {
       TiffBuilder b = Described(3, 2, {8, 8, 4}, 2);
       // Two of the five samples have no depth in the list of three. The strip is larger than the
       // image needs at 8 bits a sample.
       b.Short(SamplesPerPixel, {5}).Strips({Bytes(30, 0x33)});
       return b.Build();
     },
     kOpen, kOkOnly},
    {"grey_64_bit_samples",
     [] { TiffBuilder b = Described(2, 2, {64}, 1); b.Strips({Bytes(32, 0xC7)}); return b.Build(); }, kOpen,
     kOkOnly},
    {"rgb_channels_of_60_bits",
     [] { TiffBuilder b = Described(1, 1, {60, 60, 60}, 2); b.Strips({Bytes(23, 0xFF)}); return b.Build(); },
     kOpen, kOkOnly},
    {"gray_response_unit_31",
     [] {
       TiffBuilder b = Described(4, 1, {4}, 1);
       // The curve has the full 16 entries for 4-bit samples, so the unit is the only thing out of
       // range, TIFF's own units being 1 to 5. The failure belongs to the decoding; the
       // description still reads as kOk.
       b.Short(GrayResponseUnit, {31}).Tag(GrayResponseCurve, SHORT, std::vector<uint32_t>(16, 100));
       b.Strips({Bytes{0x12, 0x34}});
       return b.Build();
     },
     kInternalOnly, kOkOnly},
    {"colour_table_of_one_entry",
     [] {
       // All the bits of a pixel are extra samples: a ramp of one entry.
       TiffBuilder b = Described(2, 1, {0, 8}, 1);
       b.Strips({Bytes{1, 2}});
       return b.Build();
     },
     kInternalOnly, kOkOnly},

    // ---- Predictor on depths it does not apply to
    {"predictor_one_sample_4_bits", [] { return Lzw8(4, 1, {256, 1, 2, 257}, {4}, 2); }, kUnsupportedOnly, kOkOnly},
    // One 16-bit sample is undone as whole values: 0x0201, then 0x0403 +
    // 0x0201, shown by their top bytes.
    {"predictor_one_sample_16_bits", [] { return Lzw8(2, 1, {256, 1, 2, 3, 4, 257}, {16}, 2); }, kOkOnly,
     kOkOnly, Row(0, {2, 6})},
    {"predictor_one_sample_12_bits", [] { return Lzw8(4, 1, {256, 1, 2, 3, 4, 5, 6, 257}, {12}, 2); },
     kUnsupportedOnly, kOkOnly},
    {"predictor_rgb_4_bits", [] { return Lzw8(2, 1, {256, 1, 2, 3, 257}, {4, 4, 4}, 2); }, kUnsupportedOnly,
     kOkOnly},
    {"predictor_rgb_565", [] { return Lzw8(2, 1, {256, 1, 2, 3, 4, 257}, {5, 6, 5}, 2); }, kUnsupportedOnly,
     kOkOnly},
    {"predictor_3", [] { return Lzw8(2, 1, {256, 1, 2, 257}, {8}, 3); }, kUnsupportedOnly, kUnsupportedOnly},
    {"predictor_ignored_outside_lzw",
     [] { return PackBits8(4, 1, {0x03, 1, 2, 3, 4}, [](TiffBuilder& b) { b.Short(Predictor, {2}); }); }, kOkOnly,
     kOkOnly, Row(0, {1, 2, 3, 4})},

    // ---- BigTIFF, which only the extended build reads
    {"bigtiff", [] { return BigGrey4x4(); }, ByBuild(kNotTiffOnly, kOkOnly), ByBuild(kNotTiffOnly, kOkOnly),
     Row(3, {30, 31, 32, 33})},
    {"bigtiff_offset_size_4", [] { Bytes f = BigGrey4x4(); f[4] = 4; return f; }, kNotTiffOnly, kNotTiffOnly},
    {"bigtiff_reserved_bits_set", [] { Bytes f = BigGrey4x4(); f[7] = 1; return f; }, kNotTiffOnly, kNotTiffOnly},
    {"bigtiff_first_directory_beyond_32_bits", [] { Bytes f = BigGrey4x4(); f[12] = 1; return f; },
     ByBuild(kNotTiffOnly, kCorruptOnly), ByBuild(kNotTiffOnly, kCorruptOnly)},
    {"bigtiff_entry_count_beyond_32_bits",
     [] { Bytes f = BigGrey4x4(); f[size_t(BigFirstDirectory(f)) + 4] = 1; return f; },
     ByBuild(kNotTiffOnly, kCorruptOnly), ByBuild(kNotTiffOnly, kCorruptOnly)},
    {"bigtiff_last_entry_one_byte_past_end", [] { Bytes f = BigGrey4x4(); f.resize(f.size() - 9); return f; },
     ByBuild(kNotTiffOnly, kCorruptOnly), ByBuild(kNotTiffOnly, kCorruptOnly)},
    {"bigtiff_width_beyond_32_bits", [] { return BigGrey4x4(ImageWidth, LONG8, {kBeyond32Bits + 4}); },
     ByBuild(kNotTiffOnly, kCorruptOnly), ByBuild(kNotTiffOnly, kCorruptOnly)},
    {"bigtiff_width_slong8_negative", [] { return BigGrey4x4(ImageWidth, SLONG8, {~uint64_t(0)}); },
     ByBuild(kNotTiffOnly, kCorruptOnly), ByBuild(kNotTiffOnly, kCorruptOnly)},
    {"bigtiff_strip_offset_beyond_32_bits", [] { return BigGrey4x4(StripOffsets, LONG8, {kBeyond32Bits + 16}); },
     ByBuild(kNotTiffOnly, kCorruptOnly), ByBuild(kNotTiffOnly, kCorruptOnly)},
    // The strip arrays are read only to decode.
    {"bigtiff_second_strip_byte_count_beyond_32_bits",
     [] { return BigGrey4x4(StripByteCounts, LONG8, {16, kBeyond32Bits}); }, ByBuild(kNotTiffOnly, kCorruptOnly),
     ByBuild(kNotTiffOnly, kOkOnly)},
    {"bigtiff_bits_per_sample_value_beyond_32_bits",
     [] { return BigGrey4x4(BitsPerSample, LONG8, {8, kBeyond32Bits}); }, ByBuild(kNotTiffOnly, kCorruptOnly),
     ByBuild(kNotTiffOnly, kCorruptOnly)},
    {"bigtiff_colormap_value_beyond_32_bits",
     [] { return BigGrey4x4(ColorMap, LONG8, {0, 1, 2, kBeyond32Bits, 4, 5}); },
     ByBuild(kNotTiffOnly, kCorruptOnly), ByBuild(kNotTiffOnly, kCorruptOnly)},
    {"bigtiff_strip_offsets_of_type_double", [] { return BigGrey4x4(StripOffsets, DOUBLE, {16}); },
     ByBuild(kNotTiffOnly, kCorruptOnly), ByBuild(kNotTiffOnly, kCorruptOnly)},
    {"bigtiff_directory_loop_to_itself",
     [] {
       TiffBuilder b = TiffBuilder::Big();
       // The same loop as in the classic case, but with 64-bit links. The design build stops at
       // the header with kNotTiff and does not get as far as the directory.
       SkippableFailing(b);
       b.NextDirectory(TiffBuilder::kSelf);
       return b.Build();
     },
     ByBuild(kNotTiffOnly, kUnsupportedOnly), ByBuild(kNotTiffOnly, kUnsupportedOnly)},
    {"classic_strip_offsets_of_type_long8",
     [] { return Grey4x4([](TiffBuilder& b) { b.Tag64(StripOffsets, LONG8, {8}); }); }, kCorruptOnly,
     kCorruptOnly},
  };
  return kBadInputs;
}

}  // namespace test
