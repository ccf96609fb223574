// The host program build/tif2bmp, run as a user runs it: its info lines,
// its error lines and exit status, and the BMP and PNG files it writes.
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/compression_table.h"
#include "host/filter_module.h"
#include "host/module_build.h"
#include "host/tiff_facts.h"
#include "tests/support/bad_inputs.h"
#include "tests/support/builds.h"
#include "tests/support/corpus_manifest.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

using namespace test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// An 8-bit RGB image whose pixel (x, y) has red 40x + y, green 60y, blue
// 200 - 10x; width 5 makes the 15-byte rows need a byte of padding.
constexpr uint32_t kWidth = 5, kHeight = 3;

// The largest values are 40 x 4 + 2 = 162, 60 x 2 = 120 and 200, so none of the three wraps in a
// byte. Red differs at each pixel, which exposes swapped rows or columns, and the three formulas
// together expose swapped channels.
uint8_t Red(uint32_t x, uint32_t y) { return uint8_t(40 * x + y); }
uint8_t Green(uint32_t, uint32_t y) { return uint8_t(60 * y); }
uint8_t Blue(uint32_t x, uint32_t) { return uint8_t(200 - 10 * x); }

// Packs the pixels row after row with no padding, 5 x 3 x 3 = 45 bytes in one strip. Only the
// entries depend on the byte order, as 8-bit samples have none, so both variants must convert to
// the same picture.
Bytes RgbImage(bool bigEndian) {
  Bytes strip;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      strip.push_back(Red(x, y));
      strip.push_back(Green(x, y));
      strip.push_back(Blue(x, y));
    }
  TiffBuilder b(bigEndian);
  // BitsPerSample stands before Photometric because the module checks RGB against the samples it
  // has counted so far.
  b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kHeight}).Short(BitsPerSample, {8, 8, 8});
  b.Short(Photometric, {2}).Short(SamplesPerPixel, {3}).Rational(XResolution, 150, 1);
  b.Strips({strip});
  return b.Build();
}

class Tif2Bmp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  // Only joins the names. Tests also use it for files that must not exist.
  std::string Path(const std::string& name) const { return dir + "/" + name; }

  std::string Put(const std::string& name, const Bytes& bytes) const {
    EXPECT_TRUE(WriteBytes(Path(name), bytes));
    return Path(name);
  }

  // Runs program (build/tif2bmp unless given) with args, stdout and stderr
  // captured in files.
  ProgramRun Exec(const std::vector<std::string>& args, const std::string& program = Tif2BmpProgram()) const {
    RunSettings settings;
    settings.workingDir = workingDir;
    return RunProgram(program, args, dir, settings);
  }

  // Converts with the given arguments.
  ProgramRun Convert(const std::vector<std::string>& args) { return Exec(args); }

  test::ScratchDir scratch;
  const std::string dir = scratch.path;
  std::string workingDir;  // of the program run; empty: the test's own
};

// Needs four bytes from at onwards. It starts at the last one, so the bytes 36 00 00 00 in hex
// give 0x36 = 54. The cast to uint8_t keeps bytes of 0x80 and above from being sign-extended.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

// Checks a BMP file against the RGB image: headers, row order, padding.
void ExpectBmpOfRgbImage(const std::string& file, bool topDown) {
  // A BMP row is padded to a multiple of 4 bytes, so 5 x 3 = 15 becomes 16. The file is then 54
  // header bytes plus 3 x 16, 102 in all.
  const uint32_t stride = 16;
  // Fatal, because the reads below index into the file and would run past the end of a shorter
  // one.
  ASSERT_EQ(54u + stride * kHeight, file.size());
  EXPECT_EQ("BM", file.substr(0, 2));
  EXPECT_EQ(file.size(), Le32(file, 2));
  EXPECT_EQ(54u, Le32(file, 10));
  EXPECT_EQ(40u, Le32(file, 14));
  EXPECT_EQ(kWidth, Le32(file, 18));
  // A top-down BMP stores its height as a negative number: -3 reads back as 0xFFFFFFFD.
  EXPECT_EQ(topDown ? uint32_t(-int32_t(kHeight)) : kHeight, Le32(file, 22));
  // The word at 26 holds the plane count in its low half and the bit count in its high half, hence
  // the shift.
  EXPECT_EQ(24u, Le32(file, 26) >> 16);                 // biBitCount
  EXPECT_EQ(0u, Le32(file, 30));                        // BI_RGB
  // 150 / 0.0254 is 5905.5, which is rounded up.
  EXPECT_EQ(5906u, Le32(file, 38)) << "150 dpi in pixels per metre";
  for (uint32_t y = 0; y < kHeight; ++y) {
    // Bottom-up, the top row of the picture comes last: y = 0 lies at 54 + 2 x 16 = 86. Top-down
    // it lies at 54.
    size_t row = 54 + size_t(topDown ? y : kHeight - 1 - y) * stride;
    for (uint32_t x = 0; x < kWidth; ++x) {
      // BMP stores blue first, so the channels are compared in the reverse of the TIFF's order.
      const char* p = &file[row + 3 * x];
      EXPECT_EQ(Blue(x, y), uint8_t(p[0])) << x << "," << y;
      EXPECT_EQ(Green(x, y), uint8_t(p[1])) << x << "," << y;
      EXPECT_EQ(Red(x, y), uint8_t(p[2])) << x << "," << y;
    }
    // The pixels fill bytes 0 to 14 of the row, and byte 15 must be written as zero, not left with
    // whatever was in memory.
    EXPECT_EQ(0, file[row + 15]) << "padding of row " << y;
  }
}

// Reads a PNG with libpng into top-down RGB bytes.
bool ReadPng(const std::string& path, uint32_t* width, uint32_t* height, Bytes* rgb) {
  // libpng's simplified reader requires a zeroed structure with the version set before the first
  // call.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set between the two calls: begin fills in the file's own format, and finish converts to the
  // one requested here.
  image.format = PNG_FORMAT_RGB;
  // The size depends on the format just chosen, so it is computed after it: 5 x 3 x 3 = 45 bytes
  // for the test image.
  rgb->resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, the layout the callers index. Width and
  // height are stored only on success.
  if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) return false;
  *width = image.width;
  *height = image.height;
  return true;
}

// ---------------------------------------------------------------------------
// info

// The lines of a report that begin a file's block (details are indented).
std::vector<std::string> Headlines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    // An empty line does not begin with two spaces, so a stray one would be listed and make the
    // comparison fail.
    if (line.compare(0, 2, "  ") != 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The block of one file in a text report: its headline and details.
std::string BlockOf(const std::string& out, const std::string& path) {
  // The colon and space belong to the search, so a path that merely begins another file's name is
  // not taken for it.
  size_t start = out.find(path + ": ");
  if (start == std::string::npos) return std::string();
  size_t end = start;
  // Moves to the start of the next line and goes on while that line is indented. At the end of the
  // text the comparison sees an empty string and the loop stops.
  do {
    end = out.find('\n', end);
    if (end == std::string::npos) return out.substr(start);
    ++end;
  } while (out.compare(end, 2, "  ") == 0);
  return out.substr(start, end - start);
}

// TIFF tag numbers of the tiled layout, used to build the file that has tiles and no strips.
constexpr uint16_t kTileWidth = 322, kTileLength = 323, kTileOffsets = 324;

// A 7 x 5 8-bit grey image with more entries added before its strip.
Bytes GreyWith(const std::function<void(TiffBuilder&)>& extra, bool withStrip = true) {
  // The extra entries follow PhotometricInterpretation, so the module has passed its photometric
  // check before it meets them. A case that needs another order builds its file by hand.
  TiffBuilder b;
  b.Short(ImageWidth, {7}).Short(ImageLength, {5}).Short(BitsPerSample, {8}).Short(Photometric, {1});
  b.Rational(XResolution, 200, 1).Rational(YResolution, 200, 1);
  extra(b);
  // 7 x 5 bytes of one grey value. Without the strip, StripOffsets is either absent or supplied by
  // extra.
  if (withStrip) b.Strips({Bytes(35, 1)});
  return b.Build();
}

// One table serves both the text and the JSON tests: line is compared as it stands for text and
// taken apart again for JSON.
struct InfoCase {
  // Also the name of the file the tests write, so it has to be unique within the table.
  const char* name;
  Bytes file;
  // A line that begins with ERR_ marks a refused file; the tests sort good from refused by that
  // prefix alone.
  std::string line;  // what follows "FILE: " on its first line
};

// One row per reason a file is refused for (the words come from tif2bmp's
// own reader, the code from the module), and files the module reads.
std::vector<InfoCase> InfoCases() {
  std::vector<InfoCase> cases;
  auto add = [&](const char* name, Bytes file, std::string line) {
    cases.push_back({name, std::move(file), std::move(line)});
  };
  add("grey.tif", GreyWith([](TiffBuilder&) {}), "7 x 5 pixels, 200 dpi");
  {
    TiffBuilder b(true);
    b.Long(ImageWidth, {1728}).Long(ImageLength, {9}).Short(BitsPerSample, {1}).Short(Photometric, {0});
    b.Rational(XResolution, 300, 1).Short(ResolutionUnit, {3}).Strips({Bytes(216 * 9, 0)});
    add("big-endian-cm.tif", b.Build(), "1728 x 9 pixels, 762 dpi");
  }
  const std::string unsupported = "ERR_UNSUPPORTED (5341): ", corrupt = "ERR_CORRUPT (5309): ",
                    notTiff = "ERR_NOT_TIFF (5301): ";
  // Deflate is read by the extended build only, which the design build's
  // refusal says.
  const std::string deflateRefused = unsupported + "Deflate compression (8) is read by the extended build";
  add("deflate.tif", GreyWith([](TiffBuilder& b) { b.Short(Compression, {8}); }),
      ByBuild<std::string>(deflateRefused, "7 x 5 pixels, 200 dpi"));
  // So is JPEG; old-style JPEG by neither.
  const std::string jpegRefused = unsupported + "JPEG compression (7) is read by the extended build";
  add("jpeg.tif", GreyWith([](TiffBuilder& b) { b.Short(Compression, {7}); }),
      ByBuild<std::string>(jpegRefused, "7 x 5 pixels, 200 dpi"));
  add("old-jpeg.tif", GreyWith([](TiffBuilder& b) { b.Short(Compression, {6}); }),
      unsupported + "Compression 6 (old-style JPEG) is not read by this filter");
  add("unknown-compression.tif", GreyWith([](TiffBuilder& b) { b.Short(Compression, {40000}); }),
      unsupported + "Compression 40000 is not read by this filter");
  add("float.tif", GreyWith([](TiffBuilder& b) { b.Short(SampleFormat, {3}); }),
      unsupported + "SampleFormat 3 (floating point): this filter reads unsigned integer samples only");
  add("float-predictor.tif", GreyWith([](TiffBuilder& b) { b.Short(Predictor, {3}); }),
      unsupported + "Predictor 3 (floating point) is not read by this filter");
  {
    // The module stops at PhotometricInterpretation with the compression
    // noted, so the unreadable StripOffsets after it is never refused.
    TiffBuilder b;
    b.Short(ImageWidth, {7}).Short(ImageLength, {5}).Short(BitsPerSample, {8}).Short(Compression, {8});
    b.Short(Photometric, {1}).Tag(StripOffsets, BYTE, {8, 9});
    add("deflate-then-bad-strips.tif", b.Build(),
        ByBuild<std::string>(deflateRefused,
                             corrupt + "StripOffsets is of field type 1; this filter reads SHORT and LONG arrays only"));
  }
  add("tiled.tif",
      GreyWith([](TiffBuilder& b) {
        b.Short(kTileWidth, {16}).Short(kTileLength, {16}).Long(kTileOffsets, {8});
      }, false),
      ByBuild<std::string>(
          corrupt + "tiled layout (tiles of 16 x 16 pixels and no StripOffsets): this filter reads strips only",
          "7 x 5 pixels, 200 dpi"));
  // What the extended build refuses of tiles and planes; the design build
  // passes over the tile tags and refuses every PlanarConfiguration 2.
  add("tile-width-0.tif",
      GreyWith([](TiffBuilder& b) { b.Short(kTileWidth, {0}).Short(kTileLength, {16}); }),
      ByBuild<std::string>("7 x 5 pixels, 200 dpi", corrupt + "tiles of 0 x 16 pixels: neither may be 0"));
  add("too-few-tiles.tif",
      GreyWith([](TiffBuilder& b) { b.Short(kTileWidth, {4}).Short(kTileLength, {4}).Long(kTileOffsets, {8}); },
               false),
      corrupt + ByBuild<std::string>("tiled layout (tiles of 4 x 4 pixels and no StripOffsets): this filter reads "
                                     "strips only",
                                     "the image has 4 tiles and 1 tile offsets"));
  add("no-strips.tif", GreyWith([](TiffBuilder&) {}, false),
      corrupt + "no StripOffsets: the file does not say where the image data lies");
  add("planar.tif", GreyWith([](TiffBuilder& b) { b.Short(PlanarConfig, {2}); }),
      ByBuild<std::string>(
          corrupt + "PlanarConfiguration 2 (separate planes): this filter reads only 1 (contiguous samples)",
          "7 x 5 pixels, 200 dpi"));
  {
    TiffBuilder b;
    b.Short(ImageWidth, {4}).Short(ImageLength, {2}).Short(BitsPerSample, {4, 4, 4}).Short(Photometric, {2});
    b.Short(SamplesPerPixel, {3}).Short(PlanarConfig, {2}).Strips({Bytes(2), Bytes(2), Bytes(2)});
    add("planar-4-bit.tif", b.Build(),
        ByBuild<std::string>(
            corrupt + "PlanarConfiguration 2 (separate planes): this filter reads only 1 (contiguous samples)",
            unsupported + "PlanarConfiguration 2 (separate planes) is read for samples of 8, 16 or 32 bits, "
                          "all of one size"));
  }
  // The extended build turns Orientation 2 to 8 upright: the 7 x 5 picture
  // stored on its side is 5 x 7.
  add("rotated.tif", GreyWith([](TiffBuilder& b) { b.Short(Orientation, {6}); }),
      ByBuild<std::string>(corrupt + "Orientation 6 (right-top): this filter reads only Orientation 1 (top-left)",
                           "5 x 7 pixels, 200 dpi"));
  add("orientation-9.tif", GreyWith([](TiffBuilder& b) { b.Short(Orientation, {9}); }),
      corrupt + ByBuild<std::string>("Orientation 9: this filter reads only Orientation 1 (top-left)",
                                     "Orientation 9: TIFF defines Orientation 1 to 8 only"));
  {
    // SamplesPerPixel comes after PhotometricInterpretation, which is
    // checked against the one sample BitsPerSample gives.
    TiffBuilder b;
    b.Short(ImageWidth, {5}).Short(ImageLength, {3}).Short(BitsPerSample, {8}).Short(Photometric, {2});
    b.Short(SamplesPerPixel, {3}).Strips({Bytes(45, 1)});
    add("rgb-one-sample.tif", b.Build(),
        corrupt + "PhotometricInterpretation 2 (RGB) needs 3 samples per pixel; BitsPerSample gives "
                  "1 before it (tags are read in file order)");
  }
  {
    TiffBuilder b;
    b.Short(ImageLength, {5}).Short(BitsPerSample, {8}).Short(Photometric, {1}).Strips({Bytes(35, 1)});
    add("no-width.tif", b.Build(), corrupt + "ImageWidth is missing or 0");
  }
  {
    TiffBuilder b;
    b.Short(ImageWidth, {7}).Short(ImageLength, {0}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    b.Strips({Bytes(35, 1)});
    add("length-0.tif", b.Build(),
        corrupt + "ImageLength is 0, and only fax images have their rows counted");
  }
  add("strips-past-end.tif",
      GreyWith([](TiffBuilder& b) { b.Raw(StripOffsets, LONG, 4, 100000); }, false),
      corrupt + "StripOffsets values run past the end of the file");
  add("strips-of-bytes.tif",
      GreyWith([](TiffBuilder& b) { b.Tag(StripOffsets, BYTE, {8, 9}); }, false),
      corrupt + "StripOffsets is of field type 1; this filter reads SHORT and LONG arrays only");
  {
    TiffBuilder b;
    b.Short(ImageWidth, {8}).Short(ImageLength, {2}).Short(BitsPerSample, {1}).Short(Photometric, {4});
    b.Strips({Bytes(2, 0)});
    add("mask-only.tif", b.Build(),
        corrupt + "the last directory holds a transparency mask (PhotometricInterpretation 4), "
                  "not an image");
  }
  {
    // A reduced-resolution image the module passes over, then the image.
    TiffBuilder b;
    b.Long(NewSubfileType, {1}).Short(ImageWidth, {3}).Short(ImageLength, {2}).Short(BitsPerSample, {8});
    b.Short(Compression, {kCompressionLzma}).Short(Photometric, {1}).Strips({Bytes(6, 1)});
    b.NewDirectory();
    b.Short(ImageWidth, {7}).Short(ImageLength, {5}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    b.Short(PlanarConfig, {2}).Strips({Bytes(35, 1)});
    add("second-directory-planar.tif", b.Build(),
        ByBuild<std::string>(
            corrupt + "PlanarConfiguration 2 (separate planes): this filter reads only 1 (contiguous samples)",
            "7 x 5 pixels, 300 dpi"));
  }
  // The extended build reads BigTIFF: this header's directory lies past the end.
  add("bigtiff.tif", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0},
      ByBuild<std::string>(notTiff + "BigTIFF (version 43) is read by the extended build",
                           corrupt + "the directory at offset 16 runs past the end of the file"));
  add("version-41.tif", Bytes{'I', 'I', 41, 0, 8, 0, 0, 0, 0}, notTiff + "version 41 where TIFF has 42");
  add("offset-4.tif", Bytes{'M', 'M', 0, 42, 0, 0, 0, 4, 0},
      notTiff + "the first directory offset (4) points into the header");
  add("directory-past-end.tif", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 5, 0},
      corrupt + "the directory at offset 8 runs past the end of the file");
  add("text.tif", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 't', 'i', 'f', 'f', '\n'},
      notTiff + "the file does not begin with the byte-order mark II or MM");
  add("short.tif", Bytes{'I', 'I', 42, 0, 8, 0}, notTiff + "the file holds only 6 bytes; a TIFF file has at least 9");
  add("empty.tif", Bytes{}, notTiff + "the file is empty");
  return cases;
}

// Finds a case by name, so that rows can be added or moved without upsetting the tests that pick
// one.
size_t CaseIndex(const std::vector<InfoCase>& cases, const std::string& name) {
  for (size_t i = 0; i < cases.size(); ++i)
    if (name == cases[i].name) return i;
  // A wrong name fails the test but does not end it. Returning 0 keeps the caller's index valid,
  // as the table is not empty.
  ADD_FAILURE() << "no case " << name;
  return 0;
}

TEST_F(Tif2Bmp, InfoExplainsEachRefusalInOrder) {
  std::vector<std::string> args{"info"}, good{"info"}, expected, expectedGood;
  for (const InfoCase& c : InfoCases()) {
    std::string path = Put(c.name, c.file);
    args.push_back(path);
    expected.push_back(path + ": " + c.line);
    if (c.line.compare(0, 4, "ERR_") != 0) {
      good.push_back(path);
      expectedGood.push_back(expected.back());
    }
  }
  ProgramRun all = Exec(args);
  EXPECT_EQ(1, all.status) << "some files are refused";
  EXPECT_EQ(expected, Headlines(all.out));

  // Worker threads finish in any order; the reports still come in input order.
  args.insert(args.begin() + 1, {"-j", "3"});
  ProgramRun threaded = Exec(args);
  EXPECT_EQ(1, threaded.status);
  EXPECT_EQ(all.out, threaded.out);

  ProgramRun ok = Exec(good);
  EXPECT_EQ(0, ok.status) << ok.err;
  EXPECT_EQ(expectedGood, Headlines(ok.out));
}

TEST_F(Tif2Bmp, InfoDescribesWhatTheFileHolds) {
  TiffBuilder b(true);
  b.Short(ImageWidth, {5}).Short(ImageLength, {3}).Short(BitsPerSample, {8, 8, 8}).Short(Photometric, {2});
  b.Short(SamplesPerPixel, {3}).Short(RowsPerStrip, {1}).Rational(XResolution, 150, 1);
  b.Rational(YResolution, 75, 2).Short(Compression, {32773});
  b.Strips({Bytes{0x8E, 7}, Bytes{0x8E, 8}, Bytes{0x8E, 9}});  // each row one PackBits run
  const std::string rgb = Put("rgb.tif", b.Build());
  const std::vector<InfoCase> cases = InfoCases();
  const std::string second = Put("second.tif", cases[CaseIndex(cases, "second-directory-planar.tif")].file);
  const std::string tiled = Put("tiled.tif", cases[CaseIndex(cases, "tiled.tif")].file);
  ProgramRun run = Exec({"info", rgb, second, tiled});
  // The extended build reads the planar and the tiled file.
  EXPECT_EQ(ByBuild(1, 0), run.status);
  EXPECT_EQ(rgb + ": 5 x 3 pixels, 150 dpi\n"
                  "  byte order: big-endian (MM)\n"
                  "  compression: 32773 (PackBits)\n"
                  "  photometric interpretation: 2 (RGB)\n"
                  "  bits per sample: 8, 8, 8\n"
                  "  samples per pixel: 3\n"
                  "  layout: 3 strips of 1 row\n"
                  "  pixel data: 6 bytes in 3 strips, inside the file\n"
                  "  planar configuration: not given; 1 (contiguous) by default\n"
                  "  resolution: 150 x 37.5 per inch\n"
                  "  directories: 1\n"
                  "  pixels: not decoded (info --decode decodes them)\n",
            BlockOf(run.out, rgb));
  // A refusal describes the directory it concerns, with its size from the tags.
  const std::string block = BlockOf(run.out, second);
  EXPECT_EQ(ByBuild(true, false), block.find("\n  size: 7 x 5 pixels (ImageWidth x ImageLength)\n") != std::string::npos)
      << block;
  EXPECT_NE(std::string::npos, block.find("\n  planar configuration: 2 (separate planes)\n")) << block;
  EXPECT_NE(std::string::npos, block.find("\n  directories: 2 (this is number 2)\n")) << block;
  EXPECT_NE(std::string::npos,
            BlockOf(run.out, tiled).find("\n  layout: tiles of 16 x 16 pixels, 1 tiles\n"))
      << run.out;
}

// A BigTIFF file, described as the extended build reads it (its values in
// LONG8 and inline in 8-byte fields), and refused by the design build with
// words that name the build that reads it.
TEST_F(Tif2Bmp, InfoDescribesABigTiffFile) {
  TiffBuilder b = TiffBuilder::Big(true);
  b.Tag64(ImageWidth, LONG8, {5}).Tag64(ImageLength, LONG8, {3}).Short(BitsPerSample, {8, 8, 8});
  b.Short(Photometric, {2}).Short(SamplesPerPixel, {3}).Tag64(RowsPerStrip, LONG8, {1});
  b.Rational(XResolution, 150, 1).Rational(YResolution, 75, 2).Short(Compression, {32773});
  b.Strips({Bytes{0x8E, 7}, Bytes{0x8E, 8}, Bytes{0x8E, 9}}, true, LONG8);
  const std::string big = Put("big.tif", b.Build());
  ProgramRun run = Exec({"info", big});
  EXPECT_EQ(ByBuild(1, 0), run.status);
  EXPECT_EQ(ByBuild<std::string>(big + ": ERR_NOT_TIFF (5301): BigTIFF (version 43) is read by the extended build\n",
                                 big + ": 5 x 3 pixels, 150 dpi\n"
                                       "  byte order: big-endian (MM)\n"
                                       "  format: BigTIFF (version 43)\n"
                                       "  compression: 32773 (PackBits)\n"
                                       "  photometric interpretation: 2 (RGB)\n"
                                       "  bits per sample: 8, 8, 8\n"
                                       "  samples per pixel: 3\n"
                                       "  layout: 3 strips of 1 row\n"
                                       "  pixel data: 6 bytes in 3 strips, inside the file\n"
                                       "  planar configuration: not given; 1 (contiguous) by default\n"
                                       "  resolution: 150 x 37.5 per inch\n"
                                       "  directories: 1\n"
                                       "  pixels: not decoded (info --decode decodes them)\n"),
            BlockOf(run.out, big));
}

// info reads the directory; the pixel data may still be refused, which
// info --decode finds by converting the file.
TEST_F(Tif2Bmp, InfoDecodeReportsRefusalsFoundWhileDecoding) {
  TiffBuilder b;
  b.Short(ImageWidth, {8}).Short(ImageLength, {2}).Short(BitsPerSample, {8}).Short(Photometric, {1});
  b.Short(Compression, {5}).Rational(XResolution, 100, 1);
  b.Strips({Bytes{0xFF, 0xFF, 0xFF, 0xFF}});  // LZW data that does not begin with Clear
  const std::string bad = Put("bad.tif", b.Build());
  const std::string good = Put("good.tif", RgbImage(false));
  ProgramRun run = Exec({"info", bad});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_NE(std::string::npos, BlockOf(run.out, bad).find("\n  pixels: not decoded")) << run.out;

  run = Exec({"info", "--decode", bad, good});
  EXPECT_EQ(1, run.status) << run.out;
  EXPECT_EQ(0u, Headlines(run.out)[0].find(bad + ": ERR_")) << run.out;
  EXPECT_EQ(good + ": 5 x 3 pixels, 150 dpi", Headlines(run.out)[1]) << run.out;
  EXPECT_NE(std::string::npos, BlockOf(run.out, good).find("\n  pixels: decoded\n")) << run.out;

  run = Exec({"info", "--decode", "--json", bad});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.out.find("\"ok\":false")) << run.out;
  EXPECT_EQ(2, Exec({"--decode", good, Path("a.bmp")}).status) << "--decode goes with info";
}

// The corpus files refused only while decoding pass info and fail
// info --decode.
TEST_F(Tif2Bmp, InfoDecodeRefusesWhatTheCorpusRefusesWhileDecoding) {
  BALU_SKIP_WITHOUT_CORPUS();
  ASSERT_EQ("", CorpusManifestError());
  std::vector<std::string> args{"info", "--decode", "-j", "4"};
  for (const ManifestRow& listed : CorpusManifest()) {
    const ManifestRow row = ForThisBuild(listed);
    if (row.outcome == ManifestRow::kRefuse && row.decodingOnly) args.push_back(CorpusDir() + "/" + row.path);
  }
  ASSERT_GT(args.size(), 4u);
  ProgramRun run = Exec(args);
  EXPECT_EQ(1, run.status);
  const std::vector<std::string> lines = Headlines(run.out);
  ASSERT_EQ(args.size() - 4, lines.size()) << run.out;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(0u, lines[i].find(args[i + 4] + ": ERR_")) << lines[i];
}

// Refused files of the shared corpus: every refusal the module makes before
// decoding gets a reason in words, not only the code's general meaning.
TEST_F(Tif2Bmp, InfoExplainsEveryRefusalInTheCorpus) {
  BALU_SKIP_WITHOUT_CORPUS();
  ASSERT_EQ("", CorpusManifestError());
  std::vector<std::string> args{"info", "-j", "4"};
  std::vector<ManifestRow> rows;
  for (const ManifestRow& listed : CorpusManifest()) {
    const ManifestRow row = ForThisBuild(listed);
    if (row.outcome != ManifestRow::kRefuse || row.decodingOnly) continue;
    args.push_back(CorpusDir() + "/" + row.path);
    rows.push_back(row);
  }
  ASSERT_FALSE(rows.empty());
  ProgramRun run = Exec(args);
  EXPECT_EQ(1, run.status);
  std::vector<std::string> lines = Headlines(run.out);
  ASSERT_EQ(rows.size(), lines.size()) << run.out;
  const char* const general[] = {"not a TIFF file, or unusable input", "structure is damaged",
                                 "a feature the decoder does not read", "result code"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    const std::string prefix = args[i + 3] + ": ";
    ASSERT_EQ(prefix, lines[i].substr(0, prefix.size()));
    // Code 0: the extended build's manifest names no code, only a refusal.
    const std::string code = rows[i].code ? " (" + std::to_string(rows[i].code) + "): " : " (53";
    EXPECT_NE(std::string::npos, lines[i].find(code)) << lines[i];
    for (const char* words : general) EXPECT_EQ(std::string::npos, lines[i].find(words)) << lines[i];
  }
}

// Each JSON line as "key=value" pairs (values in JSON), parsed back by
// Python's json module: an independent parser.
std::vector<std::map<std::string, std::string>> ParseJsonLines(const std::string& dir,
                                                               const std::string& text) {
  const std::string in = dir + "/.json", out = dir + "/.parsed";
  WriteBytes(in, Bytes(text.begin(), text.end()));
  const std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    obj = json.loads(line)\n"
      "    print('\\x1e'.join(k + '=' + json.dumps(v, sort_keys=True) for k, v in obj.items()))\n";
  const std::string command = "python3 -c \"$BALU_SCRIPT\" '" + in + "' > '" + out + "'";
  setenv("BALU_SCRIPT", script.c_str(), 1);
  std::vector<std::map<std::string, std::string>> objects;
  if (std::system(command.c_str()) != 0) return objects;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '\x1e');) {
      size_t eq = part.find('=');
      fields[part.substr(0, eq)] = part.substr(eq + 1);
    }
    objects.push_back(fields);
  }
  return objects;
}

TEST_F(Tif2Bmp, InfoJsonIsOneObjectPerFile) {
  if (std::system("python3 -c 'import json' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  std::vector<std::string> args{"info", "--json"};
  std::vector<InfoCase> cases = InfoCases();
  for (const InfoCase& c : cases) args.push_back(Put(c.name, c.file));
  // A name that needs escaping, and a file that cannot be read.
  args.push_back(Put("odd \"name\"\\\t.tif", cases[0].file));
  args.push_back(Path("missing.tif"));
  ProgramRun run = Exec(args);
  EXPECT_EQ(1, run.status);
  auto objects = ParseJsonLines(dir, run.out);
  ASSERT_EQ(cases.size() + 2, objects.size()) << run.out;
  auto quoted = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) q += c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\t' ? "\\t" : std::string(1, c);
    return q + "\"";
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& o = objects[i];
    EXPECT_EQ(quoted(args[i + 2]), o["file"]);
    const bool ok = cases[i].line.compare(0, 4, "ERR_") != 0;
    EXPECT_EQ(ok ? "true" : "false", o["ok"]);
    if (ok) {
      // "7 x 5 pixels, 200 dpi"
      unsigned w = 0, h = 0, dpi = 0;
      ASSERT_EQ(3, std::sscanf(cases[i].line.c_str(), "%u x %u pixels, %u dpi", &w, &h, &dpi));
      EXPECT_EQ(std::to_string(w), o["width"]);
      EXPECT_EQ(std::to_string(h), o["height"]);
      EXPECT_EQ(std::to_string(dpi), o["dpi"]);
      EXPECT_EQ("0", o["code"]);
    } else {
      // "ERR_X (code): reason"
      size_t open = cases[i].line.find(" ("), close = cases[i].line.find("): ");
      EXPECT_EQ("\"" + cases[i].line.substr(0, open) + "\"", o["result"]);
      EXPECT_EQ(cases[i].line.substr(open + 2, close - open - 2), o["code"]);
      EXPECT_EQ(quoted(cases[i].line.substr(close + 3)), o["reason"]);
    }
  }
  auto& big = objects[CaseIndex(cases, "big-endian-cm.tif")];
  EXPECT_EQ("\"big-endian\"", big["byteOrder"]);
  EXPECT_EQ("[1]", big["bitsPerSample"]);
  EXPECT_EQ("\"strips\"", big["layout"]);
  EXPECT_EQ("1", big["strips"]);
  EXPECT_EQ("3", big["resolutionUnit"]);
  EXPECT_EQ("\"WhiteIsZero\"", big["photometricName"]);
  auto& tiled = objects[CaseIndex(cases, "tiled.tif")];
  EXPECT_EQ("\"tiles\"", tiled["layout"]);
  EXPECT_EQ("16", tiled["tileWidth"]);
  EXPECT_EQ("2", objects[CaseIndex(cases, "second-directory-planar.tif")]["directory"])
      << "the second directory is the one refused";
  EXPECT_EQ(quoted(args[cases.size() + 2]), objects[cases.size()]["file"]);
  EXPECT_EQ("true", objects[cases.size()]["ok"]);
  auto& missing = objects[cases.size() + 1];
  EXPECT_EQ("false", missing["ok"]);
  EXPECT_NE(std::string::npos, missing["error"].find("No such file")) << missing["error"];
}

// JSON holds only the resolution tags the file holds, as the text says
// "not given"; the dpi the module reports then is named its default.
TEST_F(Tif2Bmp, InfoJsonReportsOnlyTheResolutionTheFileHolds) {
  auto image = [](bool x, bool y, bool unit) {
    TiffBuilder b;
    b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kHeight}).Short(BitsPerSample, {8, 8, 8});
    b.Short(Photometric, {2}).Short(SamplesPerPixel, {3});
    if (x) b.Rational(XResolution, 204, 1);
    if (y) b.Rational(YResolution, 98, 1);
    if (unit) b.Short(ResolutionUnit, {2});
    b.Strips({Bytes(size_t(kWidth) * kHeight * 3, 0x80)});
    return b.Build();
  };
  const std::string none = Put("none.tif", image(false, false, false));
  const std::string xOnly = Put("x.tif", image(true, false, false));
  const std::string all = Put("all.tif", image(true, true, true));
  ProgramRun run = Exec({"info", "--json", none, xOnly, all});
  ASSERT_EQ(0, run.status) << run.err;
  auto objects = ParseJsonLines(dir, run.out);
  ASSERT_EQ(3u, objects.size()) << run.out;
  EXPECT_EQ(0u, objects[0].count("xResolution")) << run.out;
  EXPECT_EQ(0u, objects[0].count("yResolution")) << run.out;
  EXPECT_EQ(0u, objects[0].count("resolutionUnit")) << run.out;
  EXPECT_EQ("true", objects[0]["dpiIsDefault"]);
  EXPECT_EQ("204", objects[1]["xResolution"]);
  EXPECT_EQ(0u, objects[1].count("yResolution")) << run.out;
  EXPECT_EQ(0u, objects[1].count("resolutionUnit")) << run.out;
  EXPECT_EQ("false", objects[1]["dpiIsDefault"]);
  EXPECT_EQ("98", objects[2]["yResolution"]);
  EXPECT_EQ("2", objects[2]["resolutionUnit"]);

  run = Exec({"info", none});
  EXPECT_NE(std::string::npos,
            run.out.find("\n  resolution: not given (" + objects[0]["dpi"] + " dpi is the module's default)\n"))
      << run.out;
}

TEST_F(Tif2Bmp, InfoOfUnreadableFileFails) {
  ProgramRun run = Exec({"info", Path("missing.tif")});
  EXPECT_EQ(1, run.status);
  // On stderr, as every other error of the program.
  EXPECT_EQ("tif2bmp: cannot read " + Path("missing.tif") + ": No such file or directory\n", run.err);
  EXPECT_TRUE(run.out.empty()) << run.out;
}

// ---------------------------------------------------------------------------
// Usage and loading

TEST_F(Tif2Bmp, UsageErrorsExitWithTwoAndWriteNothing) {
  std::string in = Put("in.tif", RgbImage(false));
  std::string copy = dir + "/sub/in.tif";
  fs::create_directories(dir + "/sub");
  fs::copy_file(in, copy);
  const std::string out = Path("out");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"info"},
      {in},
      {in, Path("a.jpg")},
      {in, Path("a.bmp"), Path("b.bmp")},
      {in, copy},
      {"--bogus", in, Path("a.bmp")},
      {"-j", "many", "-o", out, in},
      {"-j"},
      {"-f", "gif", "-o", out, in},
      {"-f", "png", in, Path("a.png")},
      {"info", "-o", out, in},
      {"info", "--force", in},
      {"--json", in, Path("a.bmp")},
      {"--json", "-o", out, in},
      {"info", in, "--module"},
      {"--module", "", in, Path("a.bmp")},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    ProgramRun run = Exec(args);
    EXPECT_EQ(2, run.status) << "tif2bmp" << shown;
    // One line, which points to the usage.
    EXPECT_EQ(0u, run.err.find("tif2bmp: ")) << shown;
    EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << shown << "\n" << run.err;
    EXPECT_NE(std::string::npos, run.err.find("tif2bmp --help")) << shown;
    EXPECT_TRUE(run.out.empty()) << shown;
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(Path("a.bmp")));
  EXPECT_FALSE(fs::exists(Path("a.png")));
}

// The version is the project's (CMakeLists.txt), and the README states
// the same one.
TEST_F(Tif2Bmp, VersionIsTheProjectsAndTheReadmeSaysIt) {
  ProgramRun run = Exec({"--version"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("tif2bmp " BALU_VERSION "\n", run.out);
  EXPECT_TRUE(run.err.empty()) << run.err;
  const std::vector<uint8_t> readme = ReadFile(std::string(BALU_SOURCE_DIR) + "/README.md");
  EXPECT_NE(std::string::npos, std::string(readme.begin(), readme.end()).find("Version " BALU_VERSION "."));
}

TEST_F(Tif2Bmp, ModuleIsLoadedFromTheProgramsOwnDirectory) {
  // A copy of the program beside the platform library but without the
  // module: it must not find one anywhere else.
  const std::string bin = std::string(BALU_BINARY_DIR);
  fs::copy_file(bin + "/tif2bmp", Path("tif2bmp"));
  fs::copy_file(bin + "/libbalu_platform.so", Path(BALU_PLATFORM_SONAME));
  std::string in = Put("in.tif", RgbImage(false));
  ProgramRun missing = Exec({"info", in}, Path("tif2bmp"));
  EXPECT_EQ(2, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("cannot load the filter module")) << missing.err;
  EXPECT_NE(std::string::npos, missing.err.find(Path("balu_tif.flt"))) << missing.err;

  fs::copy_file(bin + "/balu_tif.flt", Path("balu_tif.flt"));
  ProgramRun found = Exec({"info", in}, Path("tif2bmp"));
  EXPECT_EQ(0, found.status) << found.err;
  EXPECT_EQ(std::vector<std::string>{in + ": 5 x 3 pixels, 150 dpi"}, Headlines(found.out));
}

// --module loads the module named, and only that one: a missing one is a
// loading error, though one lies beside the program.
TEST_F(Tif2Bmp, ModuleOptionLoadsTheModuleNamed) {
  const std::string bin = std::string(BALU_BINARY_DIR);
  fs::create_directories(Path("elsewhere"));
  fs::copy_file(bin + "/balu_tif.flt", Path("elsewhere/other.flt"));
  std::string in = Put("in.tif", RgbImage(false));
  ProgramRun named = Exec({"info", "--module", Path("elsewhere/other.flt"), in});
  EXPECT_EQ(0, named.status) << named.err;
  EXPECT_EQ(std::vector<std::string>{in + ": 5 x 3 pixels, 150 dpi"}, Headlines(named.out));
  ProgramRun converted = Exec({"--module", Path("elsewhere/other.flt"), in, Path("out.bmp")});
  EXPECT_EQ(0, converted.status) << converted.err;
  EXPECT_TRUE(fs::exists(Path("out.bmp")));

  // A bare name is the file in the working folder.
  workingDir = Path("elsewhere");
  ProgramRun bare = Exec({"info", "--module", "other.flt", in});
  EXPECT_EQ(0, bare.status) << bare.err;
  workingDir.clear();

  ProgramRun missing = Exec({"info", "--module", Path("none.flt"), in});
  EXPECT_EQ(2, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("cannot load the filter module")) << missing.err;
  EXPECT_NE(std::string::npos, missing.err.find(Path("none.flt"))) << missing.err;
  EXPECT_TRUE(missing.out.empty());
}

// The probe tells the two builds apart by a compression only the extended
// one reads and by separate planes, which it alone reads.
TEST_F(Tif2Bmp, ProbeFindsTheLoadedModulesBuild) {
  host::FilterModule module;
  std::string error;
  ASSERT_TRUE(module.Load(std::string(BALU_BINARY_DIR) + "/balu_tif.flt", &error)) << error;
  EXPECT_EQ(ByBuild(host::ModuleBuild::kDesign, host::ModuleBuild::kExtended), host::ProbeBuild(module));
}

// For every row of the compression table, the words of a refusal follow
// the row: nothing for a compression the build reads, "read by the
// extended build" for the design build and an extended-only compression,
// "not read by this filter" otherwise. Checked for both builds on the
// reader, and on the program with the module of this build.
TEST_F(Tif2Bmp, CompressionRefusalsFollowTheTable) {
  const host::ModuleBuild thisBuild = ByBuild(host::ModuleBuild::kDesign, host::ModuleBuild::kExtended);
  std::vector<std::string> args{"info", "--module", std::string(BALU_BINARY_DIR) + "/balu_tif.flt"};
  std::vector<std::string> expectedLines;
  for (const CompressionFacts& row : kCompressionFacts) {
    SCOPED_TRACE(row.value);
    TiffBuilder b;
    b.Short(ImageWidth, {4}).Short(ImageLength, {1}).Short(BitsPerSample, {8});
    b.Short(Compression, {uint16_t(row.value)}).Short(Photometric, {1}).Strips({Bytes(4, 9)});
    const Bytes file = b.Build();
    for (host::ModuleBuild build : {host::ModuleBuild::kDesign, host::ModuleBuild::kExtended}) {
      SCOPED_TRACE(host::BuildName(build));
      const bool read = row.readBy == ReadBy::kDesign ||
                        (row.readBy == ReadBy::kExtended && build == host::ModuleBuild::kExtended);
      const std::string name = row.name, value = std::to_string(row.value);
      const std::string words =
          read ? ""
          : row.readBy == ReadBy::kExtended ? name + " compression (" + value + ") is read by the extended build"
                                            : "Compression " + value + " (" + name + ") is not read by this filter";
      EXPECT_EQ(read, host::ReadsCompression(row.value, build));
      EXPECT_EQ(words, host::RefusalReason(host::ReadTiffFacts(file.data(), file.size(), build), kUnsupported));
      if (build != thisBuild) continue;
      args.push_back(Put("c" + value + ".tif", file));
      uint32_t width, height, dpi;
      ASSERT_EQ(read ? kOk : kUnsupported, Info(file, &width, &height, &dpi));
      expectedLines.push_back(args.back() + ": " +
                              (read ? "4 x 1 pixels, 300 dpi" : "ERR_UNSUPPORTED (5341): " + words));
    }
  }
  ProgramRun run = Exec(args);
  EXPECT_EQ(expectedLines, Headlines(run.out)) << run.err;
}

// tif2bmp's own reader against the module over the bad-input catalogue of
// the robustness tests: for every file the module refuses from its tags
// (GetImageInfo), the reader finds a reason with that very code, and `info`
// gives it in words; for every file GetImageInfo accepts, the reader finds
// nothing to refuse, and `info` says it is readable even where the
// conversion then refuses what only decoding finds (the conversion gives
// that code's general meaning).
TEST_F(Tif2Bmp, InfoAgreesWithTheModuleOverTheBadInputs) {
  const host::ModuleBuild build = ByBuild(host::ModuleBuild::kDesign, host::ModuleBuild::kExtended);
  std::vector<std::string> args{"info", "-j", "4"};
  std::vector<std::string> expected;
  for (const BadInput& row : BadInputs()) {
    SCOPED_TRACE(row.name);
    const Bytes file = row.make();
    uint32_t width = 0, height = 0, dpi = 0;
    const uint16_t infoCode = Info(file, &width, &height, &dpi);
    Bytes copy = file;
    BitmapResult record{};
    const uint16_t convertCode = ConvertBufToBmp(&record, copy.data(), copy.size());
    if (convertCode == kOk) DeleteObject(record.handle);
    const host::TiffFacts facts = host::ReadTiffFacts(file.data(), file.size(), build);
    const std::string path = Put(std::string(row.name) + ".tif", file);
    args.push_back(path);
    if (infoCode == kOk) {
      if (facts.isTiff) {
        for (const host::Problem& p : host::ProblemsOf(facts, host::DecidingDirectory(facts)))
          ADD_FAILURE() << "the reader refuses " << p.code << ": " << p.text;
      } else {
        ADD_FAILURE() << "the reader finds no TIFF: " << facts.notTiffReason;
      }
      expected.push_back(path + ": " + std::to_string(width) + " x " + std::to_string(height) + " pixels, " +
                         std::to_string(dpi) + " dpi");
      if (convertCode != kOk) {
        EXPECT_EQ("", host::RefusalReason(facts, convertCode)) << "a reason for a refusal found in decoding";
      }
      continue;
    }
    EXPECT_EQ(infoCode, convertCode) << "refused from the tags alone, by both functions";
    const std::string reason = host::RefusalReason(facts, infoCode);
    EXPECT_NE("", reason) << "the reader finds no reason with code " << infoCode;
    expected.push_back(path + ": " + host::ResultName(infoCode) + " (" + std::to_string(infoCode) + "): " + reason);
  }
  ProgramRun run = Exec(args);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(expected, Headlines(run.out));
}

// ---------------------------------------------------------------------------
// Conversion

TEST_F(Tif2Bmp, WritesBmpBottomUpOrTopDown) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    fs::remove(Path("out.bmp"));
    fs::remove(Path("OUT.BMP"));
    std::string in = Put("in.tif", RgbImage(big));
    ProgramRun run = Convert({in, Path("out.bmp")});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(run.err.empty()) << "no progress line for a single file: " << run.err;
    ExpectBmpOfRgbImage(ReadText(Path("out.bmp")), false);

    run = Exec({"--top-down", in, Path("OUT.BMP")});
    ASSERT_EQ(0, run.status) << run.err;
    ExpectBmpOfRgbImage(ReadText(Path("OUT.BMP")), true);
  }
}

// Both outputs record the file's resolution on each axis, as pixels per
// metre: a fax page of 204 x 98 dpi keeps its aspect; a lone XResolution
// serves both axes; centimetres are converted as such.
TEST_F(Tif2Bmp, OutputsCarryTheResolutionOfEachAxis) {
  auto image = [](uint32_t x, uint32_t y, uint32_t unit) {
    TiffBuilder b;
    b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kHeight}).Short(BitsPerSample, {8, 8, 8});
    b.Short(Photometric, {2}).Short(SamplesPerPixel, {3}).Rational(XResolution, x, 1);
    if (y) b.Rational(YResolution, y, 1);
    if (unit) b.Short(ResolutionUnit, {unit});
    b.Strips({Bytes(size_t(kWidth) * kHeight * 3, 0x80)});
    return b.Build();
  };
  auto big32 = [](const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
  };
  auto little32 = [](const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
  };
  struct Case {
    const char* what;
    uint32_t x, y, unit;
    uint32_t xPerMetre, yPerMetre;
  } cases[] = {
      {"fax page, 204 x 98 dpi", 204, 98, 0, 8031, 3858},
      {"XResolution alone", 150, 0, 0, 5906, 5906},
      {"centimetres", 80, 40, 3, 8000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = Put("in.tif", image(c.x, c.y, c.unit));
    fs::remove(Path("out.bmp"));
    fs::remove(Path("out.png"));
    ASSERT_EQ(0, Exec({in, Path("out.bmp")}).status);
    ASSERT_EQ(0, Exec({in, Path("out.png")}).status);
    const std::string bmp = ReadText(Path("out.bmp"));
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ(c.xPerMetre, little32(bmp, 14 + 24));  // biXPelsPerMeter
    EXPECT_EQ(c.yPerMetre, little32(bmp, 14 + 28));  // biYPelsPerMeter
    const std::string png = ReadText(Path("out.png"));
    const size_t phys = png.find("pHYs");
    ASSERT_NE(std::string::npos, phys);
    ASSERT_GE(png.size(), phys + 13);
    EXPECT_EQ(c.xPerMetre, big32(png, phys + 4));
    EXPECT_EQ(c.yPerMetre, big32(png, phys + 8));
    EXPECT_EQ(1, png[phys + 12]) << "unit: the metre";
  }
}

// An image the output format cannot hold is refused before it is decoded,
// with the limit named: the strip here is far too short to decode.
TEST_F(Tif2Bmp, OutputFormatLimitsAreCheckedBeforeDecoding) {
  auto bilevel = [](uint32_t width, uint32_t height) {
    TiffBuilder b;
    b.Long(ImageWidth, {width}).Long(ImageLength, {height}).Short(BitsPerSample, {1});
    b.Short(Photometric, {0}).Rational(XResolution, 200, 1);
    b.Strips({Bytes(16, 0)});
    return b.Build();
  };
  struct Case {
    const char* output;
    uint32_t width, height;
    const char* words;
  } cases[] = {
      {"wide.png", 67180288, 16,
       "a PNG file holds at most 1000000 pixels a side (libpng's limit), not 67180288 x 16 pixels"},
      {"tall.png", 8, 1000001, "a PNG file holds at most 1000000 pixels a side"},
      {"wide.bmp", 0x80000000u, 1, "a BMP file holds at most 2147483647 pixels a side"},
      {"big.bmp", 1000000, 1500, "a BMP file holds at most 4 GiB, and 1000000 x 1500 pixels need more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string in = Put("in.tif", bilevel(c.width, c.height));
    ProgramRun run = Exec({in, Path(c.output)});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(0u, run.err.find("tif2bmp: " + in + ": cannot write " + Path(c.output) + ": " + c.words))
        << run.err;
    EXPECT_FALSE(fs::exists(Path(c.output)));
  }
}

TEST_F(Tif2Bmp, WritesPng) {
  std::string in = Put("in.tif", RgbImage(false));
  const std::string out = Path("new/dir/out.png");
  // OUT's folder must be there: a mistyped one is not made.
  ProgramRun run = Convert({in, out});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("tif2bmp: " + in + ": cannot write " + out + ": no folder " + Path("new/dir/") + "\n", run.err);
  EXPECT_FALSE(fs::exists(Path("new")));
  fs::create_directories(Path("new/dir"));
  run = Convert({in, out});
  ASSERT_EQ(0, run.status) << run.err;
  uint32_t width = 0, height = 0;
  Bytes rgb;
  ASSERT_TRUE(ReadPng(out, &width, &height, &rgb));
  ASSERT_EQ(kWidth, width);
  ASSERT_EQ(kHeight, height);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
      EXPECT_EQ(Red(x, y), p[0]) << x << "," << y;
      EXPECT_EQ(Green(x, y), p[1]) << x << "," << y;
      EXPECT_EQ(Blue(x, y), p[2]) << x << "," << y;
    }
  // 150 dpi as pixels per metre in the pHYs chunk.
  std::string file = ReadText(out);
  size_t phys = file.find("pHYs");
  ASSERT_NE(std::string::npos, phys);
  EXPECT_EQ(std::string("\x00\x00\x17\x12\x00\x00\x17\x12\x01", 9), file.substr(phys + 4, 9));
}

// The RGB image with one row per strip and a byte between strips, so that
// its rows cannot be read in place and go through the strip decoder.
Bytes RgbImageStripsApart() {
  TiffBuilder b;
  std::vector<uint32_t> offsets, counts;
  for (uint32_t y = 0; y < kHeight; ++y) {
    Bytes row;
    for (uint32_t x = 0; x < kWidth; ++x) row.insert(row.end(), {Red(x, y), Green(x, y), Blue(x, y)});
    offsets.push_back(b.AddData(row));
    counts.push_back(uint32_t(row.size()));
    b.AddData({0x5A});
  }
  b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kHeight}).Short(BitsPerSample, {8, 8, 8});
  b.Short(Photometric, {2}).Short(SamplesPerPixel, {3}).Short(RowsPerStrip, {1});
  b.Rational(XResolution, 150, 1).Tag(StripOffsets, LONG, offsets).Tag(StripByteCounts, LONG, counts);
  return b.Build();
}

// A 21 x 6 bilevel page (WhiteIsZero), one strip.
Bytes BilevelPage() {
  constexpr uint32_t kPageWidth = 21, kPageLength = 6, kRowBytes = (kPageWidth + 7) / 8;
  Bytes strip(kRowBytes * kPageLength, 0);
  for (uint32_t y = 0; y < kPageLength; ++y)
    for (uint32_t x = 0; x < kPageWidth; ++x)
      if ((x / 3 + y + x * y) % 3 == 0) strip[y * kRowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
  TiffBuilder b;
  b.Short(ImageWidth, {kPageWidth}).Short(ImageLength, {kPageLength}).Short(BitsPerSample, {1});
  b.Short(Photometric, {0}).Rational(XResolution, 200, 1);
  b.Strips({strip});
  return b.Build();
}

// Every compression the module reads gives the bitmap of the uncompressed
// file: a decoder that stops converting fails here.
TEST_F(Tif2Bmp, EveryCompressionGivesTheUncompressedBitmap) {
  struct Case {
    const char* name;
    Bytes plain;
    std::vector<std::string> tiffcpOptions;
  };
  const Case cases[] = {
      {"rgb", RgbImage(false), {"-c packbits", "-c lzw", "-c lzw:2", "-c lzw -r 1"}},
      {"bilevel", BilevelPage(), {"-c packbits", "-c lzw", "-c g3:1d", "-c g3:2d", "-c g3:2d:fill -r 2", "-c g4"}},
  };
  for (const Case& c : cases) {
    const std::string plain = Put(std::string(c.name) + ".tif", c.plain);
    ASSERT_EQ(0, Exec({plain, Path(std::string(c.name) + ".bmp")}).status);
    const std::string expected = ReadText(Path(std::string(c.name) + ".bmp"));
    for (const std::string& options : c.tiffcpOptions) {
      SCOPED_TRACE(std::string(c.name) + ", tiffcp " + options);
      const std::string coded = Path("coded.tif"), out = Path("coded.bmp");
      ASSERT_EQ(0, std::system(("tiffcp " + options + " " + plain + " " + coded + " 2>/dev/null").c_str()));
      ProgramRun run = Exec({"--force", coded, out});
      ASSERT_EQ(0, run.status) << run.err;
      EXPECT_TRUE(ReadText(out) == expected) << "the bitmap differs from the uncompressed file's";
    }
  }
  // Uncompressed strips that the decoder copies, rather than rows read in place.
  ProgramRun run = Exec({Put("apart.tif", RgbImageStripsApart()), Path("apart.bmp")});
  ASSERT_EQ(0, run.status) << run.err;
  ExpectBmpOfRgbImage(ReadText(Path("apart.bmp")), false);
}

TEST_F(Tif2Bmp, BatchConvertsWhatItCanAndNamesEachFailure) {
  std::vector<std::string> inputs;
  for (const char* name : {"first.tif", "second.tiff", "third.TIF"})
    inputs.push_back(Put(name, RgbImage(name[0] == 's')));
  inputs.insert(inputs.begin() + 1, Put("broken.tif", Bytes{'I', 'I', 42, 0, 4, 0, 0, 0, 0}));
  inputs.push_back(Path("absent.tif"));
  const std::string out = Path("out/png");  // created on demand

  std::vector<std::string> args{"-j", "3", "-f", "png", "-o", out};
  args.insert(args.end(), inputs.begin(), inputs.end());
  ProgramRun run = Convert(args);
  EXPECT_EQ(1, run.status) << run.err;
  EXPECT_TRUE(run.out.empty());

  for (const char* stem : {"first", "second", "third"}) {
    uint32_t width = 0, height = 0;
    Bytes rgb;
    EXPECT_TRUE(ReadPng(out + "/" + stem + ".png", &width, &height, &rgb)) << stem;
    EXPECT_EQ(kWidth, width);
  }
  EXPECT_FALSE(fs::exists(out + "/broken.png")) << "no output for a failed file";
  EXPECT_FALSE(fs::exists(out + "/absent.png"));
  for (const auto& entry : fs::directory_iterator(out))
    EXPECT_EQ(".png", entry.path().extension()) << "left behind: " << entry.path();

  // One line per failure naming the file and the code, and a summary.
  EXPECT_NE(std::string::npos,
            run.err.find("tif2bmp: " + Path("broken.tif") + ": ERR_NOT_TIFF (5301): "))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("tif2bmp: cannot read " + Path("absent.tif")))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("5 of 5 files done, 2 failed\n")) << run.err;
  size_t lines = 0;
  for (char c : run.err) lines += c == '\n';
  EXPECT_EQ(3u, lines) << run.err;

  // The same batch without the failures succeeds; -q drops the summary.
  ProgramRun clean = Exec({"-q", "-o", out, inputs[0], inputs[2], inputs[3]});
  EXPECT_EQ(0, clean.status) << clean.err;
  EXPECT_TRUE(clean.err.empty()) << clean.err;
  ExpectBmpOfRgbImage(ReadText(out + "/third.bmp"), false);
}

TEST_F(Tif2Bmp, RefusesToOverwriteItsInput) {
  // A TIFF misnamed .bmp, converted into its own directory.
  std::string in = Put("picture.bmp", RgbImage(false));
  ProgramRun run = Exec({"-o", dir, in});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("is the input itself")) << run.err;
  EXPECT_EQ(RgbImage(false).size(), fs::file_size(in));
}

// Every file below root, as paths relative to it.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> files;
  // A folder that was never created counts as empty; the iterator would throw on it.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  // Directory order is not defined, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The newline at the end of the text does not produce an extra empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(Tif2Bmp, OutputFolderKeepsTheInputsFolders) {
  for (const char* sub : {"in/x/y", "in/z"}) fs::create_directories(Path(sub));
  const Bytes image = RgbImage(false);
  const std::vector<std::string> inputs = {Put("in/a.tif", image), Put("in/x/a.tif", image),
                                           Put("in/x/y/b.tif", image), Put("in/z/a.tif", image)};
  const std::string out = Path("out");
  std::vector<std::string> args{"-q", "-j", "4", "-o", out};
  args.insert(args.end(), inputs.begin(), inputs.end());
  ProgramRun run = Convert(args);
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ((std::vector<std::string>{"a.bmp", "x/a.bmp", "x/y/b.bmp", "z/a.bmp"}), FilesUnder(out));
  ExpectBmpOfRgbImage(ReadText(out + "/x/y/b.bmp"), false);

  // Inputs given by relative paths with "..", from another folder: the
  // folder they share is found by their normalised paths, and nothing is
  // written outside DIR.
  workingDir = Path("in/x");
  const std::string out2 = Path("out2");
  run = Exec({"-q", "-o", out2, "../z/a.tif", "./y/../y//b.tif"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ((std::vector<std::string>{"x/y/b.bmp", "z/a.bmp"}), FilesUnder(out2));
}

TEST_F(Tif2Bmp, InputsWithOneOutputConvertOnlyTheFirst) {
  fs::create_directories(Path("in/x"));
  const Bytes image = RgbImage(false);
  const std::string a = Put("in/a.tif", image), aa = Put("in/a.tiff", image);
  const std::string again = Path("in/x/../a.tif"), b = Put("in/b.tif", image);
  const std::string out = Path("out");
  ProgramRun run = Convert({"-o", out, a, aa, again, b});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ((std::vector<std::string>{
                "tif2bmp: " + aa + ": its output " + out + "/a.bmp is also the output of " + a,
                "tif2bmp: " + again + ": its output " + out + "/a.bmp is also the output of " + a,
                "tif2bmp: 4 of 4 files done, 2 failed"}),
            LinesOf(run.err));
  EXPECT_EQ((std::vector<std::string>{"a.bmp", "b.bmp"}), FilesUnder(out));
}

TEST_F(Tif2Bmp, ExistingOutputsAreReplacedOnlyWithForce) {
  const std::string a = Put("a.tif", RgbImage(false)), b = Put("b.tif", RgbImage(true));
  const std::string out = Path("out");
  fs::create_directories(out);
  WriteBytes(out + "/a.bmp", Bytes{'k', 'e', 'e', 'p'});
  ProgramRun run = Convert({"-o", out, a, b});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ((std::vector<std::string>{
                "tif2bmp: " + a + ": " + out + "/a.bmp already exists (--force replaces it)",
                "tif2bmp: 2 of 2 files done, 1 failed"}),
            LinesOf(run.err));
  EXPECT_EQ("keep", ReadText(out + "/a.bmp"));
  ExpectBmpOfRgbImage(ReadText(out + "/b.bmp"), false);  // the batch went on

  run = Exec({"-q", "--force", "-o", out, a, b});
  EXPECT_EQ(0, run.status) << run.err;
  ExpectBmpOfRgbImage(ReadText(out + "/a.bmp"), false);
  EXPECT_EQ((std::vector<std::string>{"a.bmp", "b.bmp"}), FilesUnder(out));

  // So is an output named on the command line.
  WriteBytes(Path("named.bmp"), Bytes{'o', 'l', 'd'});
  run = Exec({a, Path("named.bmp")});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("tif2bmp: " + a + ": " + Path("named.bmp") + " already exists (--force replaces it)\n", run.err);
  EXPECT_EQ("old", ReadText(Path("named.bmp")));
  run = Exec({"--force", a, Path("named.bmp")});
  EXPECT_EQ(0, run.status) << run.err;
  ExpectBmpOfRgbImage(ReadText(Path("named.bmp")), false);
}

// Inputs that cannot be converted, each with the words its one line holds.
TEST_F(Tif2Bmp, BadInputsGiveOneLineEachAndLeaveNothing) {
  fs::create_directories(Path("in"));
  const Bytes image = RgbImage(false);
  const std::string good = Put("in/good.tif", image);
  struct Bad {
    std::string path, words;
  };
  std::vector<Bad> bad = {
      {Path("in/missing.tif"), "cannot read " + Path("in/missing.tif") + ": No such file or directory"},
      {Put("in/empty.tif", Bytes{}), Path("in/empty.tif") + ": ERR_NOT_TIFF (5301): the file is empty"},
      {Path("in/folder.tif"), "cannot read " + Path("in/folder.tif") + ": Is a directory"},
      // Reading it fails whoever runs the test (root reads a mode-0 file).
      {Path("in/unreadable.tif"), "cannot read " + Path("in/unreadable.tif") + ": Input/output error"},
      {Put("in/truncated.tif", Bytes(image.begin(), image.begin() + 40)),
       Path("in/truncated.tif") + ": ERR_CORRUPT (5309): "},
  };
  fs::create_directories(Path("in/folder.tif"));
  ASSERT_EQ(0, symlink("/proc/self/mem", Path("in/unreadable.tif").c_str()));
  if (geteuid() != 0) {
    std::string locked = Put("in/locked.tif", RgbImage(false));
    ASSERT_EQ(0, chmod(locked.c_str(), 0));
    bad.push_back({locked, "cannot read " + locked + ": Permission denied"});
  }

  std::vector<std::string> inputs{good};
  for (const Bad& b : bad) inputs.push_back(b.path);
  const std::string out = Path("out");
  std::vector<std::string> args{"-j", "3", "-o", out};
  args.insert(args.end(), inputs.begin(), inputs.end());
  ProgramRun run = Convert(args);
  EXPECT_EQ(1, run.status);
  std::vector<std::string> lines = LinesOf(run.err);
  ASSERT_EQ(bad.size() + 1, lines.size()) << run.err;
  EXPECT_EQ("tif2bmp: " + std::to_string(inputs.size()) + " of " + std::to_string(inputs.size()) +
                " files done, " + std::to_string(bad.size()) + " failed",
            lines.back());
  for (const Bad& b : bad) {
    size_t matching = 0;
    for (const std::string& line : lines) matching += line.find("tif2bmp: " + b.words) == 0;
    EXPECT_EQ(1u, matching) << b.path << "\n" << run.err;
  }
  EXPECT_EQ(std::vector<std::string>{"good.bmp"}, FilesUnder(out)) << "nothing partial or stray";

  // info: one line each, no details for what could not be read; what could
  // not be read is said on stderr.
  std::vector<std::string> infoArgs{"info"};
  infoArgs.insert(infoArgs.end(), inputs.begin() + 1, inputs.end());
  ProgramRun info = Exec(infoArgs);
  EXPECT_EQ(1, info.status);
  lines = Headlines(info.out);
  const std::vector<std::string> errors = LinesOf(info.err);
  ASSERT_EQ(bad.size(), lines.size() + errors.size()) << info.out << info.err;
  size_t onOut = 0, onErr = 0;
  for (const Bad& b : bad) {
    if (b.words.rfind("cannot read ", 0) == 0) {
      ASSERT_LT(onErr, errors.size());
      EXPECT_EQ(0u, errors[onErr++].find("tif2bmp: " + b.words)) << info.err;
    } else {
      ASSERT_LT(onOut, lines.size());
      EXPECT_EQ(0u, lines[onOut++].find(b.words)) << lines[onOut - 1];
    }
  }

  // An output folder that cannot be created: a file stands in its way.
  const std::string blocked = Put("blocked", Bytes{1});
  run = Exec({"-o", blocked + "/sub", good, Put("in/second.tif", RgbImage(true))});
  EXPECT_EQ(1, run.status);
  lines = LinesOf(run.err);
  ASSERT_EQ(3u, lines.size()) << run.err;
  for (size_t i = 0; i < 2; ++i)
    EXPECT_NE(std::string::npos, lines[i].find(": cannot create " + blocked + "/sub: Not a directory"))
        << lines[i];
  EXPECT_EQ("tif2bmp: 2 of 2 files done, 2 failed", lines[2]);
  EXPECT_EQ(1u, fs::file_size(blocked));
}

// ---------------------------------------------------------------------------
// Files cut short, and refusals found while decoding

Bytes FileBytes(const std::string& path) {
  const std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

// "56,264" for 56264, as tif2bmp writes byte counts.
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), text;
  for (size_t i = 0; i < digits.size(); ++i) text += (i && (digits.size() - i) % 3 == 0 ? "," : "") + digits.substr(i, 1);
  return text;
}

// A 7 x 6 8-bit grey image in three strips of two rows (14 bytes each,
// back to back from offset 8), whose StripOffsets and StripByteCounts
// place() may change knowing the file's length.
using StripPlaces = std::function<void(uint32_t length, std::vector<uint32_t>* offsets, std::vector<uint32_t>* counts)>;

Bytes GreyInThreeStrips(const StripPlaces& place) {
  auto build = [&](uint32_t length) {
    TiffBuilder b;
    b.Short(ImageWidth, {7}).Short(ImageLength, {6}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    b.Short(RowsPerStrip, {2});
    const uint32_t first = b.AddData(Bytes(42, 0x40));
    std::vector<uint32_t> offsets{first, first + 14, first + 28}, counts{14, 14, 14};
    place(length, &offsets, &counts);
    b.Tag(StripOffsets, LONG, offsets).Tag(StripByteCounts, LONG, counts);
    return b.Build();
  };
  // The arrays lie in the data area whatever their values: the length
  // stays that of the first build.
  return build(uint32_t(build(0).size()));
}

struct CutCase {
  std::string name;
  Bytes file;
  std::string pixelData;  // what info says of the data, after "pixel data: "
  std::string pastEnd;    // what the warning says runs past the end; empty: no warning
  std::string blank = "rows";  // what the warning says is left blank
  bool refused = false;   // ConvertBufToBmp refuses it (ERR_CORRUPT)
};

// One row per way the strips or tiles lie against the file's end; the
// corpus's files cut short where the corpus is there.
std::vector<CutCase> CutCases() {
  std::vector<CutCase> cases;
  const auto size = [](const Bytes& file) { return Grouped(file.size()); };
  {
    CutCase c{"intact.tif", GreyInThreeStrips([](uint32_t, auto*, auto*) {}), "", ""};
    c.pixelData = "42 bytes in 3 strips, inside the file";
    cases.push_back(c);
  }
  {
    // The last strip is cut at the end of the file and decoded as far as it goes.
    CutCase c{"last-strip-cut.tif", GreyInThreeStrips([](uint32_t length, auto* offsets, auto* counts) {
                (*counts)[2] = length - (*offsets)[2] + 100;
              }), "", ""};
    c.pastEnd = "1 strip runs 100 bytes past the end of the file (" + size(c.file) + " bytes)";
    c.pixelData = Grouped(28 + c.file.size() - 36 + 100) + " bytes in 3 strips; " + c.pastEnd;
    cases.push_back(c);
  }
  {
    // Strips that begin past the end are skipped.
    CutCase c{"strips-beyond-end.tif", GreyInThreeStrips([](uint32_t length, auto* offsets, auto*) {
                (*offsets)[1] = length + 10;
                (*offsets)[2] = length;
              }), "", ""};
    c.pastEnd = "2 strips run 28 bytes past the end of the file (" + size(c.file) + " bytes)";
    c.pixelData = "42 bytes in 3 strips; " + c.pastEnd;
    cases.push_back(c);
  }
  {
    // A byte count of 0 skips its strip: said, not warned about.
    CutCase c{"zero-count.tif", GreyInThreeStrips([](uint32_t, auto*, auto* counts) { (*counts)[1] = 0; }), "", ""};
    c.pixelData = "28 bytes in 3 strips, inside the file; 1 strip of byte count 0, left blank";
    cases.push_back(c);
  }
  {
    // Only the last strip may run past the end: the module refuses this
    // one while decoding.
    CutCase c{"middle-strip-cut.tif", GreyInThreeStrips([](uint32_t length, auto* offsets, auto*) {
                (*offsets)[1] = length - 4;
              }), "", ""};
    c.pastEnd = "1 strip runs 10 bytes past the end of the file (" + size(c.file) + " bytes)";
    c.pixelData = "42 bytes in 3 strips; " + c.pastEnd + "; strip 2 runs past it without being the last, which this "
                  "filter refuses";
    c.refused = true;
    cases.push_back(c);
  }
  {
    // Tiles that StripOffsets describes: strips to the design build, a
    // tile to the extended one.
    TiffBuilder b;
    b.Short(ImageWidth, {8}).Short(ImageLength, {4}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    b.Short(kTileWidth, {16}).Short(kTileLength, {16});
    const uint32_t at = b.AddData(Bytes(100, 0x40));
    b.Long(StripOffsets, {at}).Long(StripByteCounts, {256});
    CutCase c{"tile-cut.tif", b.Build(), "", ""};
    const std::string unit = ByBuild<std::string>("strip", "tile");
    c.pastEnd = "1 " + unit + " runs " + Grouped(at + 256 - c.file.size()) + " bytes past the end of the file (" +
                size(c.file) + " bytes)";
    c.pixelData = "256 bytes in 1 " + unit + "; " + c.pastEnd;
    c.blank = ByBuild<std::string>("rows", "pixels");
    cases.push_back(c);
  }
  if (!CorpusPresent()) return cases;
  // head -c 20000 of an LZW file of 76,264 bytes, and a Group 4 page cut to half.
  const Bytes lzw = FileBytes(CorpusDir() + "/libtiff/lzw-single-strip.tiff");
  const Bytes fax = FileBytes(CorpusDir() + "/libtiff/testfax4.tiff");
  {
    CutCase c{"lzw-cut.tif", Bytes(lzw.begin(), lzw.begin() + std::min<size_t>(lzw.size(), 20000)), "", ""};
    c.pastEnd = "1 strip runs 56,264 bytes past the end of the file (20,000 bytes)";
    c.pixelData = "76,042 bytes in 1 strip; " + c.pastEnd;
    cases.push_back(c);
  }
  {
    CutCase c{"g4-half.tif", Bytes(fax.begin(), fax.begin() + fax.size() / 2), "", ""};
    c.pastEnd = "1 strip runs 19,819 bytes past the end of the file (19,818 bytes)";
    c.pixelData = "39,285 bytes in 1 strip; " + c.pastEnd;
    cases.push_back(c);
  }
  return cases;
}

// A file whose strips or tiles run past its end converts with a warning
// naming the bytes missing (exit status 0); --strict fails it, writing
// nothing, in both forms of converting and in info. An intact file gives
// no warning.
TEST_F(Tif2Bmp, StripsPastTheEndAreWarnedAboutAndStrictFailsThem) {
  const std::vector<CutCase> cases = CutCases();
  fs::create_directories(Path("other"));
  const std::string intact = Put("other/intact.tif", cases[0].file);
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Put(c.name, c.file), out = Path(c.name + ".bmp");
    const std::string warning =
        c.pastEnd.empty() ? "" : "tif2bmp: warning: " + in + ": " + c.pastEnd + ": the " + c.blank +
                                     " held there are left blank\n";
    const std::string failure = c.pastEnd.empty() ? "" : "tif2bmp: " + in + ": " + c.pastEnd + "; --strict fails the file\n";

    ProgramRun info = Exec({"info", in});
    EXPECT_EQ(0, info.status) << info.err;
    EXPECT_NE(std::string::npos, BlockOf(info.out, in).find("\n  pixel data: " + c.pixelData + "\n")) << info.out;
    EXPECT_EQ(c.refused ? "" : warning, info.err);
    ProgramRun strictInfo = Exec({"info", "--strict", in});
    EXPECT_EQ(c.pastEnd.empty() ? 0 : 1, strictInfo.status);
    EXPECT_EQ(failure, strictInfo.err);
    if (c.refused) {
      EXPECT_EQ(1, Exec({in, out}).status);
      continue;
    }

    ProgramRun run = Exec({in, out});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(warning, run.err);
    EXPECT_TRUE(fs::exists(out));
    fs::remove(out);
    run = Exec({"--strict", in, out});
    EXPECT_EQ(c.pastEnd.empty() ? 0 : 1, run.status) << run.err;
    EXPECT_EQ(failure, run.err);
    EXPECT_EQ(c.pastEnd.empty(), fs::exists(out)) << "a file --strict fails leaves no output";

    // In a batch beside an intact file, which converts either way.
    const std::string batch = Path("batch-" + c.name);
    run = Exec({"-q", "--strict", "-o", batch, intact, in});
    EXPECT_EQ(c.pastEnd.empty() ? 0 : 1, run.status) << run.err;
    EXPECT_EQ(failure, run.err);
    EXPECT_TRUE(fs::exists(batch + "/other/intact.bmp"));
    run = Exec({"-q", "--force", "-o", batch, intact, in});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(warning, run.err);
  }
}

// A refusal found while decoding says, beside the code's meaning, what the
// directory holds that bears on it, in two lines; info --decode says it
// was refused while decoding, its report naming where the data lies.
TEST_F(Tif2Bmp, RefusalsFoundWhileDecodingSayWhatTheDirectoryHolds) {
  struct Case {
    std::string name;
    Bytes file;
    std::string facts;  // the lines after the code's meaning
  };
  std::vector<Case> cases;
  {
    TiffBuilder b;
    b.Short(ImageWidth, {8}).Short(ImageLength, {2}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    b.Short(Compression, {5}).Strips({Bytes{0xFF, 0xFF, 0xFF, 0xFF}});  // LZW data that does not begin with Clear
    cases.push_back({"not-clear.tif", b.Build(),
                     "  found while decoding the pixels: compression 5 (LZW), photometric 1 (BlackIsZero), "
                     "8 bits per sample, 1 strip\n"
                     "  pixel data: 4 bytes in 1 strip, inside the file"});
  }
  {
    const CutCase cut = CutCases()[4];
    ASSERT_TRUE(cut.refused);
    cases.push_back({cut.name, cut.file,
                     "  found while decoding the pixels: compression 1 (none), photometric 1 (BlackIsZero), "
                     "8 bits per sample, 3 strips of 2 rows\n"
                     "  pixel data: " + cut.pixelData});
  }
  if (CorpusPresent())
    cases.push_back({"quad-lzw-compat.tiff", FileBytes(CorpusDir() + "/libtiff/quad-lzw-compat.tiff"),
                     "  found while decoding the pixels: compression 5 (LZW), photometric 2 (RGB), "
                     "8, 8, 8 bits per sample, planar configuration 1 (contiguous), 77 strips of 5 rows\n"
                     "  pixel data: 213,533 bytes in 77 strips, inside the file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Put(c.name, c.file);
    ProgramRun run = Exec({in, Path(c.name + ".png")});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("tif2bmp: " + in + ": ERR_CORRUPT (5309): the file's structure is damaged, inconsistent or incomplete\n" +
                  c.facts + "\n",
              run.err);
    run = Exec({"info", "--decode", in});
    EXPECT_EQ(1, run.status);
    const std::string block = BlockOf(run.out, in);
    EXPECT_EQ(0u, block.find(in + ": ERR_CORRUPT (5309): ")) << block;
    EXPECT_NE(std::string::npos, block.find(c.facts.substr(c.facts.find("\n  pixel data: ")) + "\n")) << block;
    EXPECT_NE(std::string::npos, block.find("\n  pixels: refused while decoding\n")) << block;
    run = Exec({"info", "--decode", "--json", in});
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.out.find("\"refusedWhileDecoding\":true")) << run.out;
  }
  // A refusal the directory explains keeps its one line.
  const std::string planar = Put("planar.tif", GreyWith([](TiffBuilder& b) { b.Short(PlanarConfig, {3}); }));
  ProgramRun run = Exec({planar, Path("planar.png")});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(1u, LinesOf(run.err).size()) << run.err;
}

// --json holds only the tags the file holds: the value the module applies
// for each absent one is under "defaults", as the text says "not given".
TEST_F(Tif2Bmp, InfoJsonNamesTheDefaultsOfAbsentTags) {
  if (std::system("python3 -c 'import json' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  struct Case {
    const char* name;
    std::function<void(TiffBuilder&)> tags;  // beyond width, length and photometric
    std::string defaults;                    // the JSON of "defaults"; empty: no such key
    std::vector<std::string> text;           // lines of the text report
  };
  const std::vector<Case> cases = {
      {"bare.tif", [](TiffBuilder&) {},
       R"({"bitsPerSample": [1], "compression": 1, "photometric": 0, "planarConfiguration": 1, "samplesPerPixel": 1})",
       {"  compression: not given; 1 (none) by default",
        "  photometric interpretation: not given; 0 (WhiteIsZero) by default",
        "  bits per sample: not given; 1 by default",
        "  samples per pixel: not given; 1 by default",
        "  planar configuration: not given; 1 (contiguous) by default"}},
      {"bits-listed.tif", [](TiffBuilder& b) { b.Short(BitsPerSample, {1, 1, 1}).Short(Photometric, {0}); },
       R"({"compression": 1, "planarConfiguration": 1, "samplesPerPixel": 3})",
       {"  bits per sample: 1, 1, 1", "  samples per pixel: not given; 3 as BitsPerSample lists"}},
      {"all.tif",
       [](TiffBuilder& b) {
         b.Short(BitsPerSample, {1}).Short(Compression, {1}).Short(Photometric, {0}).Short(SamplesPerPixel, {1});
         b.Short(PlanarConfig, {1});
       },
       "",
       {"  compression: 1 (none)", "  bits per sample: 1", "  samples per pixel: 1",
        "  planar configuration: 1 (contiguous)", "  photometric interpretation: 0 (WhiteIsZero)"}},
  };
  std::vector<std::string> args{"info", "--json"};
  for (const Case& c : cases) {
    TiffBuilder b;
    b.Short(ImageWidth, {16}).Short(ImageLength, {3});
    c.tags(b);
    b.Strips({Bytes(2 * 3 * 3, 0)});  // room for three 1-bit samples
    args.push_back(Put(c.name, b.Build()));
  }
  ProgramRun run = Exec(args);
  ASSERT_EQ(0, run.status) << run.err;
  auto objects = ParseJsonLines(dir, run.out);
  ASSERT_EQ(cases.size(), objects.size()) << run.out;
  args.erase(args.begin() + 1);
  ProgramRun text = Exec(args);
  ASSERT_EQ(0, text.status) << text.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& o = objects[i];
    EXPECT_EQ(cases[i].defaults.empty() ? 0u : 1u, o.count("defaults")) << run.out;
    if (!cases[i].defaults.empty()) {
      EXPECT_EQ(cases[i].defaults, o["defaults"]);
    }
    // A key is either the file's or a default, never both.
    for (const char* key : {"compression", "photometric", "bitsPerSample", "samplesPerPixel", "planarConfiguration"})
      EXPECT_NE(o.count(key) != 0, o["defaults"].find(std::string("\"") + key + "\"") != std::string::npos) << key;
    const std::string block = BlockOf(text.out, args[i + 1]);
    for (const std::string& line : cases[i].text)
      EXPECT_NE(std::string::npos, block.find("\n" + line + "\n")) << block;
  }
}

}  // namespace
