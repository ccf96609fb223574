// Interpretation of a directory's entries: which code a directory gets when
// several entries are wrong (the first code stands, except the two that
// replace it, and the loop stops where it must), the derived description,
// arithmetic on file values that must not wrap, and the resolution, whose
// arithmetic wraps on purpose.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/bitinput.h"
#include "tests/support/builds.h"
#include "tests/support/select_image.h"
#include "tests/support/builds.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"

#include "include/balu_tif.h"

namespace {

using test::kCorrupt;
using test::kInternal;
using test::kOk;
using test::kUnsupported;
using test::SelectedImage;
using test::TiffBuilder;
namespace t = test;

// Adds a case's entries to the builder. RunCases runs it once for each byte order, so it must give
// the same entries on every call.
typedef std::function<void(TiffBuilder&)> Recipe;
typedef std::function<void(const CTiffDecoder&)> Check;

// The recipe's entries, in order, after ImageWidth 4 and before one strip
// (unless the recipe brings its own strips, or none).
std::vector<uint8_t> Build(bool big, const Recipe& recipe, bool strip = true) {
  // The flag picks the byte order: true writes an MM file, false an II file.
  TiffBuilder b(big);
  // Since ImageWidth is written first, a recipe that adds its own ImageWidth gives the directory a
  // second, later one. The "ImageWidth 0" case depends on this.
  b.Short(t::ImageWidth, {4});
  recipe(b);
  // 64 zero bytes are enough for the usual 4 x 3 image even at 32 bits per pixel, which needs 48.
  // The strip goes in after the recipe, so its entries follow all of the recipe's.
  if (strip) b.Strips({std::vector<uint8_t>(64, 0)});
  return b.Build();
}

// Kept out of Build so that a case can leave ImageLength out or give it as 0, as UnstatedLength
// does. It has the signature of a Recipe, so a case with nothing to add passes it directly.
void Length(TiffBuilder& b) { b.Short(t::ImageLength, {3}); }

// One directory and what must come of it. An expected code other than kOk makes the check
// irrelevant, so such cases give {} for it, which is an empty function.
struct Case {
  const char* name;
  Recipe recipe;
  uint16_t code;
  Check check;  // of the accepted description; may be empty
  // When true, Build adds no strip. The recipe then either writes strips itself, as in
  // RowsPerStrip, or leaves the file without any, as in "no StripOffsets".
  bool ownStrips = false;
};

// Each case in both byte orders. The code comes from GetImageInfo asked for
// the resolution only, which never decodes.
void RunCases(const std::vector<Case>& cases) {
  for (bool big : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " (MM)" : " (II)"));
      std::vector<uint8_t> file = Build(big, c.recipe, !c.ownStrips);
      // GetImageInfo works on the copy, so the comparison after the call shows whether it wrote to
      // its input, for refused files as well as accepted ones.
      std::vector<uint8_t> copy(file);
      uint32_t dpi = 0;
      EXPECT_EQ(c.code, GetImageInfo(copy.data(), copy.size(), nullptr, &dpi));
      EXPECT_EQ(file, copy) << "the buffer was changed";
      // Tests the function itself as well as the code, because calling an empty std::function
      // throws.
      if (c.code != kOk || !c.check) continue;
      SelectedImage selected(file);
      // ASSERT rather than EXPECT, because the next line dereferences the decoder. A failure here
      // returns from RunCases, so the cases after it are not run.
      ASSERT_EQ(0, selected.code);
      c.check(*selected.decoder);
    }
}

class TagsTest : public t::LeakCheckedTest {};

TEST_F(TagsTest, CodePrecedence) {
  RunCases({
      {"no BitsPerSample is bilevel", Length, kOk,
       [](const CTiffDecoder& d) {
         EXPECT_EQ(1u, d.bitsPerSample);
         EXPECT_EQ(1u, d.samplesPerPixel);
         EXPECT_EQ(1u, d.bitsPerPixel);
         // Converters are compared by function address. With no Photometric entry either, the
         // single 1-bit sample goes to the indexed converter.
         EXPECT_EQ(&ConvertIndexed, d.pixelConverter.convert);
       }},
      {"BitsPerSample 0,0", [](TiffBuilder& b) { Length(b); b.Short(t::BitsPerSample, {0, 0}); }, kCorrupt, {}},
      {"BitsPerSample 0", [](TiffBuilder& b) { Length(b); b.Short(t::BitsPerSample, {0}); }, kCorrupt, {}},
      {"RGB sees one sample",
       [](TiffBuilder& b) {
         Length(b);
         // The order matters: Photometric 2 is met while BitsPerSample has given only one value
         // and SamplesPerPixel has not been reached. RGB needs three samples, so the 3 that
         // follows comes too late.
         b.Short(t::BitsPerSample, {8}).Short(t::Photometric, {2}).Short(t::SamplesPerPixel, {3});
       },
       kCorrupt, {}},
      {"Compression 6", [](TiffBuilder& b) { Length(b); b.Short(t::Compression, {6}); }, kUnsupported, {}},
      {"first code stands",
       [](TiffBuilder& b) {
         Length(b);
         // Where Orientation 3 is refused, its kCorrupt comes first and stands. Where it is read,
         // the first wrong entry is Compression 6, so the result is kUnsupported.
         b.Short(t::Orientation, {3}).Short(t::Compression, {6}).Short(t::Predictor, {3});
       },
       t::ByBuild(kCorrupt, kUnsupported), {}},  // the extended build reads Orientation 3
      {"first code stands, Orientation 9",
       [](TiffBuilder& b) {
         Length(b);
         // Orientation 9 is wrong in both builds, so kCorrupt has to outlast the two kUnsupported
         // entries after it whichever build is tested.
         b.Short(t::Orientation, {9}).Short(t::Compression, {6}).Short(t::Predictor, {3});
       },
       kCorrupt, {}},
      // The photometric check replaces the pending code and ends the loop:
      // the SampleFormat after it, which would replace it again, is not seen.
      {"photometric replaces and stops",
       [](TiffBuilder& b) {
         Length(b);
         // No entry gives a sample count, so Photometric 2 finds one sample and fails. kCorrupt
         // then takes the place of the kUnsupported left by Compression 6.
         b.Short(t::Compression, {6}).Short(t::Photometric, {2}).Short(t::SampleFormat, {3});
       },
       kCorrupt, {}},
      {"Orientation 3", [](TiffBuilder& b) { Length(b); b.Short(t::Orientation, {3}); }, t::ByBuild(kCorrupt, kOk),
       [](const CTiffDecoder& d) { EXPECT_EQ(3u, d.orientation); }},
      // Values TIFF does not define, in either build.
      {"Orientation 0", [](TiffBuilder& b) { Length(b); b.Short(t::Orientation, {0}); }, kCorrupt, {}},
      {"Orientation 9", [](TiffBuilder& b) { Length(b); b.Long(t::Orientation, {9}); }, kCorrupt, {}},
      {"Orientation 8 then 1: the last entry holds",
       [](TiffBuilder& b) { Length(b); b.Short(t::Orientation, {8}).Short(t::Orientation, {1}); },
       t::ByBuild(kCorrupt, kOk),
       [](const CTiffDecoder& d) { EXPECT_EQ(1u, d.orientation); }},
      // One sample is one plane, which the extended build reads.
      {"PlanarConfiguration 2", [](TiffBuilder& b) { Length(b); b.Short(t::PlanarConfig, {2}); },
       t::ByBuild<uint16_t>(kCorrupt, kOk), {}},
      {"PlanarConfiguration 3", [](TiffBuilder& b) { Length(b); b.Short(t::PlanarConfig, {3}); }, kCorrupt, {}},
      {"SampleFormat replaces",
       [](TiffBuilder& b) {
         Length(b);
         // The expected code is the same in both builds: SampleFormat 3 either replaces the
         // kCorrupt left by Orientation 3 or is itself the first wrong entry.
         b.Short(t::Orientation, {3}).Short(t::SampleFormat, {3});
       },
       kUnsupported, {}},
      {"SampleFormat list with a 2",
       [](TiffBuilder& b) {
         Length(b);
         // The odd value is in the middle, so a reader that looked only at the first value of the
         // list would accept the file.
         b.Short(t::BitsPerSample, {8, 8, 8}).Short(t::Photometric, {2}).Short(t::SampleFormat, {1, 2, 1});
       },
       kUnsupported, {}},
      {"Predictor 3", [](TiffBuilder& b) { Length(b); b.Short(t::Predictor, {3}); }, kUnsupported, {}},
      {"no StripOffsets", Length, kCorrupt, {}, true},
      {"ImageWidth 0", [](TiffBuilder& b) { Length(b); b.Short(t::ImageWidth, {0}); }, kCorrupt, {}},
  });
}

TEST_F(TagsTest, SamplesAndConverters) {
  RunCases({
      {"8,8,8 RGB",
       [](TiffBuilder& b) {
         Length(b);
         b.Short(t::BitsPerSample, {8, 8, 8}).Short(t::Photometric, {2}).Short(t::SamplesPerPixel, {3});
         b.Short(t::SampleFormat, {1, 1, 1});
       },
       kOk,
       [](const CTiffDecoder& d) {
         EXPECT_EQ(8u, d.bitsPerSample);
         // Equal values are folded into the single bitsPerSample, and no list is kept.
         EXPECT_EQ(nullptr, d.bitsPerSampleList);
         EXPECT_EQ(24u, d.bitsPerPixel);
         EXPECT_EQ(0u, d.extraSamples);
         EXPECT_EQ(&ConvertRgb, d.pixelConverter.convert);
       }},
      {"5,6,5 keeps the list",
       [](TiffBuilder& b) {
         Length(b);
         b.Short(t::BitsPerSample, {5, 6, 5}).Short(t::Photometric, {2}).Short(t::SamplesPerPixel, {3});
       },
       kOk,
       [](const CTiffDecoder& d) {
         // With unequal values bitsPerSample is 0 and the widths are in the list, so the pixel
         // size is their sum: 5 + 6 + 5 = 16.
         EXPECT_EQ(0u, d.bitsPerSample);
         ASSERT_NE(nullptr, d.bitsPerSampleList);
         EXPECT_EQ(3u, d.bitsPerSampleListCount);
         EXPECT_EQ(6u, d.bitsPerSampleList[1]);
         EXPECT_EQ(16u, d.bitsPerPixel);
       }},
      {"two inline SHORTs",
       [](TiffBuilder& b) {
         Length(b);
         // Two SHORTs take 4 bytes and so fit in the entry's own value field, while three have to
         // be stored elsewhere in the file. This covers the inline form in both byte orders.
         b.Short(t::BitsPerSample, {4, 12});
       },
       kOk,
       [](const CTiffDecoder& d) {
         ASSERT_NE(nullptr, d.bitsPerSampleList);
         EXPECT_EQ(12u, d.bitsPerSampleList[1]);
         EXPECT_EQ(16u, d.bitsPerPixel);
         EXPECT_EQ(1u, d.extraSamples);
         // Without Photometric only the first sample carries colour. The second is extra, and its
         // 12 bits are part of the 16 in bitsPerPixel.
         EXPECT_EQ(12u, d.extraBitsPerPixel);
       }},
      // A later BitsPerSample replaces all an earlier one set, its list too.
      {"equal values after a list",
       [](TiffBuilder& b) {
         Length(b);
         b.Short(t::BitsPerSample, {5, 6, 5}).Short(t::BitsPerSample, {8, 8, 8}).Short(t::Photometric, {2});
       },
       kOk,
       [](const CTiffDecoder& d) {
         EXPECT_EQ(nullptr, d.bitsPerSampleList);
         EXPECT_EQ(0u, d.bitsPerSampleListCount);
         EXPECT_EQ(8u, d.bitsPerSample);
         EXPECT_EQ(24u, d.bitsPerPixel);
       }},
      {"one value after a list",
       [](TiffBuilder& b) {
         Length(b);
         b.Short(t::BitsPerSample, {5, 6, 5}).Short(t::BitsPerSample, {8});
       },
       kOk,
       [](const CTiffDecoder& d) {
         EXPECT_EQ(nullptr, d.bitsPerSampleList);
         // The sample count has to go back to one along with the list. If the earlier count of
         // three were kept, this would be 3 x 8 = 24.
         EXPECT_EQ(8u, d.bitsPerPixel);
         EXPECT_EQ(0u, d.extraBitsPerPixel);
       }},
      {"RGBA",
       [](TiffBuilder& b) {
         Length(b);
         b.Short(t::BitsPerSample, {8, 8, 8, 8}).Short(t::Photometric, {2}).Short(t::SamplesPerPixel, {4});
       },
       kOk,
       [](const CTiffDecoder& d) {
         EXPECT_EQ(1u, d.extraSamples);
         EXPECT_EQ(8u, d.extraBitsPerPixel);
         // bitsPerPixel includes the extra sample: 24 bits of colour and 8 extra.
         EXPECT_EQ(32u, d.bitsPerPixel);
       }},
      {"photometric 6, three samples",
       [](TiffBuilder& b) {
         Length(b);
         b.Short(t::BitsPerSample, {8, 8, 8}).Short(t::Photometric, {6});
       },
       kOk,
       [](const CTiffDecoder& d) {
         // Photometric 6 is rewritten according to the sample count: three samples become 2 (RGB),
         // and a single one becomes 0, as the next case shows.
         EXPECT_EQ(2u, d.photometric);
         EXPECT_EQ(&ConvertRgb, d.pixelConverter.convert);
       }},
      {"photometric 6, one sample",
       [](TiffBuilder& b) {
         Length(b);
         b.Short(t::BitsPerSample, {8}).Short(t::Photometric, {6});
       },
       kOk, [](const CTiffDecoder& d) { EXPECT_EQ(0u, d.photometric); }},
      {"CMYK with InkSet 2 is RGB plus one",
       [](TiffBuilder& b) {
         Length(b);
         // InkSet comes after Photometric, so the change from 5 to 2 has to take account of an
         // entry read later.
         b.Short(t::BitsPerSample, {8, 8, 8, 8}).Short(t::Photometric, {5}).Short(t::InkSet, {2});
       },
       kOk,
       [](const CTiffDecoder& d) {
         EXPECT_EQ(2u, d.photometric);
         EXPECT_EQ(4u, d.samplesPerPixel);
         // Read as RGB, three of the four samples are colour and one is left over. With InkSet 1
         // in the next case all four are colour and none is extra.
         EXPECT_EQ(1u, d.extraSamples);
         EXPECT_EQ(8u, d.extraBitsPerPixel);
       }},
      {"CMYK",
       [](TiffBuilder& b) {
         Length(b);
         b.Short(t::BitsPerSample, {8, 8, 8, 8}).Short(t::Photometric, {5}).Short(t::InkSet, {1});
       },
       kOk,
       [](const CTiffDecoder& d) {
         EXPECT_EQ(&ConvertCmyk, d.pixelConverter.convert);
         EXPECT_EQ(0u, d.extraSamples);
       }},
      {"palette", [](TiffBuilder& b) {
         Length(b);
         // Seven values are one more than the 2 x 3 that two palette entries need. The count keeps
         // all seven, while the number of entries stays 2.
         b.Short(t::BitsPerSample, {1}).Short(t::Photometric, {3}).Short(t::ColorMap, {1, 2, 3, 4, 5, 6, 7});
       },
       kOk,
       [](const CTiffDecoder& d) {
         EXPECT_EQ(7u, d.colorMapCount);
         EXPECT_EQ(2u, d.colorMapEntries);
         EXPECT_EQ(4u, d.colorMap[3]);
       }},
  });
}

// Sums and products of file values are formed in 64 bits and refused when
// they do not fit the 32-bit description.
TEST_F(TagsTest, SampleArithmeticDoesNotWrap) {
  RunCases({
      {"BitsPerSample sum past 32 bits",
       [](TiffBuilder& b) {
         Length(b);
         // The sum is 2^32 + 8, which would wrap to a believable 8 bits per pixel.
         b.Long(t::BitsPerSample, {0x80000000u, 0x80000000u, 8});
       },
       kCorrupt, {}},
      {"SamplesPerPixel x BitsPerSample past 32 bits",
       [](TiffBuilder& b) {
         Length(b);
         // 2^16 x 2^16 = 2^32, which would wrap to 0.
         b.Long(t::BitsPerSample, {0x10000}).Long(t::SamplesPerPixel, {0x10000});
       },
       kCorrupt, {}},
      {"largest sum that fits",
       [](TiffBuilder& b) {
         Length(b);
         // 2^31 - 1 plus 2^31 is 2^32 - 1, the largest value a 32-bit field holds, so the limit
         // itself must still be accepted.
         b.Long(t::BitsPerSample, {0x7FFFFFFFu, 0x80000000u});
       },
       kOk, [](const CTiffDecoder& d) { EXPECT_EQ(0xFFFFFFFFu, d.bitsPerPixel); }},
  });
}

// An ImageLength of 0 is accepted here only with CCITT compression, and the entry must be present.
// These recipes do not call Length, since it would add a length of 3.
TEST_F(TagsTest, UnstatedLength) {
  RunCases({
      {"CCITT with ImageLength 0",
       [](TiffBuilder& b) { b.Short(t::ImageLength, {0}).Short(t::Compression, {3}); }, kOk,
       [](const CTiffDecoder& d) {
         // The accepted description has no height yet: the flag asks for the rows to be counted,
         // the position of the ImageLength entry is kept, and rowsPerStrip stays 0.
         EXPECT_TRUE(d.flags & DF_COUNT_ROWS);
         EXPECT_NE(0u, d.imageLengthEntry);
         EXPECT_EQ(0u, d.rowsPerStrip);
       }},
      {"CCITT without ImageLength", [](TiffBuilder& b) { b.Short(t::Compression, {4}); }, kCorrupt, {}},
      {"LZW with ImageLength 0", [](TiffBuilder& b) { b.Short(t::ImageLength, {0}).Short(t::Compression, {5}); },
       kCorrupt, {}},
      {"RGBA with ImageLength 0",
       [](TiffBuilder& b) {
         b.Short(t::ImageLength, {0}).Short(t::BitsPerSample, {8, 8, 8, 8}).Short(t::Photometric, {2});
       },
       kCorrupt, {}},
  });
}

TEST_F(TagsTest, RowsPerStrip) {
  // Makes a check for one expected value. It captures by copy because the returned function
  // outlives the parameter.
  auto rows = [](uint32_t expected) {
    return [expected](const CTiffDecoder& d) { EXPECT_EQ(expected, d.rowsPerStrip); };
  };
  // Makes a recipe for an image of 100 rows. An empty list leaves the RowsPerStrip entry out,
  // which is a different case from {0}, where the entry is present and holds 0. Strips of 16 rows
  // need seven to cover the image, as six reach only row 96.
  auto image = [](std::vector<uint32_t> rowsPerStrip, size_t strips) {
    return [rowsPerStrip, strips](TiffBuilder& b) {
      b.Short(t::ImageLength, {100});
      if (!rowsPerStrip.empty()) b.Tag(t::RowsPerStrip, t::LONG, rowsPerStrip);
      b.Strips(std::vector<std::vector<uint8_t>>(strips, std::vector<uint8_t>(8, 0)));
    };
  };
  RunCases({
      {"one strip of 16 rows is the whole image", image({16}, 1), kOk, rows(100), true},
      {"seven strips of 16", image({16}, 7), kOk, rows(16), true},
      {"RowsPerStrip 0", image({0}, 7), kOk, rows(100), true},
      {"no RowsPerStrip", image({}, 7), kOk, rows(100), true},
  });
}

// dpiX = numerator / denominator, or numerator x 254 / (denominator x 100)
// for centimetres, in unsigned 32-bit arithmetic that wraps.
TEST_F(TagsTest, Resolution) {
  struct DpiCase {
    const char* name;
    uint32_t numerator, denominator;
    int unit;  // 0: no ResolutionUnit entry
    uint16_t code;
    // Compared only when the code is kOk; the zeros in the failing cases are never looked at.
    uint32_t dpi;
  } cases[] = {
      {"300/1 per centimetre", 300, 1, 3, kOk, 762},
      {"1/2 per inch is 0, reported as 96", 1, 2, 2, kOk, 96},
      {"no unit means inch", 150, 1, 0, kOk, 150},
      {"unit 1", 150, 2, 1, kOk, 75},
      {"unlisted unit", 600, 1, 9, kOk, 600},
      {"denominator 0", 300, 0, 2, kCorrupt, 0},
      // 16909321 x 254 = 2^32 + 238 wraps to 238; 238 / 100 = 2.
      {"numerator product wraps", 16909321, 1, 3, kOk, 2},
      // 2^30 x 100 wraps to 0: the divisor vanishes.
      {"divisor product wraps to 0", 1, 0x40000000, 3, kInternal, 0},
  };
  // Has its own loop because RunCases does not compare the resolution that GetImageInfo returns.
  for (bool big : {false, true})
    for (const DpiCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " (MM)" : " (II)"));
      // Capturing by reference is fine here, as Build calls the recipe before it returns and does
      // not keep it.
      std::vector<uint8_t> file = Build(big, [&](TiffBuilder& b) {
        Length(b);
        b.Rational(t::XResolution, c.numerator, c.denominator);
        // The cast is needed because an int variable inside braces would be a narrowing conversion
        // to an unsigned element.
        if (c.unit) b.Short(t::ResolutionUnit, {uint32_t(c.unit)});
      });
      uint32_t w, h, dpi;
      EXPECT_EQ(c.code, t::Info(file, &w, &h, &dpi));
      if (c.code == kOk) {
        EXPECT_EQ(c.dpi, dpi);
      }
    }
  // These cases look at fields of the decoder or at the code alone, so they go through RunCases.
  // An XResolution that is not a RATIONAL is no error: it is passed over and dpiX is 300. A zero
  // denominator in YResolution still refuses the file, although the reported resolution is checked
  // above through XResolution only.
  RunCases({
      {"XResolution as LONG is ignored",
       [](TiffBuilder& b) { Length(b); b.Long(t::XResolution, {72}); }, kOk,
       [](const CTiffDecoder& d) { EXPECT_EQ(300u, d.dpiX); }},
      {"YResolution denominator 0", [](TiffBuilder& b) { Length(b); b.Rational(t::YResolution, 1, 0); },
       kCorrupt, {}},
      {"FillOrder 2 selects least significant bit first",
       [](TiffBuilder& b) { Length(b); b.Short(t::FillOrder, {2}); }, kOk,
       [](const CTiffDecoder& d) { EXPECT_EQ(kFillOrderLsbFirst, d.bitMasks); }},
      {"any other FillOrder, most significant first",
       [](TiffBuilder& b) { Length(b); b.Short(t::FillOrder, {3}); }, kOk,
       [](const CTiffDecoder& d) { EXPECT_EQ(kFillOrderMsbFirst, d.bitMasks); }},
  });
}

}  // namespace
