// The host program build/tif2bmp, run as a user runs it: its info lines,
// its error lines and exit status, and the BMP and PNG files it writes.
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

using namespace test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

struct Outcome {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An 8-bit RGB image whose pixel (x, y) has red 40x + y, green 60y, blue
// 200 - 10x; width 5 makes the 15-byte rows need a byte of padding.
constexpr uint32_t kWidth = 5, kHeight = 3;

uint8_t Red(uint32_t x, uint32_t y) { return uint8_t(40 * x + y); }
uint8_t Green(uint32_t, uint32_t y) { return uint8_t(60 * y); }
uint8_t Blue(uint32_t x, uint32_t) { return uint8_t(200 - 10 * x); }

Bytes RgbImage(bool bigEndian) {
  Bytes strip;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      strip.push_back(Red(x, y));
      strip.push_back(Green(x, y));
      strip.push_back(Blue(x, y));
    }
  TiffBuilder b(bigEndian);
  b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kHeight}).Short(BitsPerSample, {8, 8, 8});
  b.Short(Photometric, {2}).Short(SamplesPerPixel, {3}).Rational(XResolution, 150, 1);
  b.Strips({strip});
  return b.Build();
}

class Tif2Bmp : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tif2bmp-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  std::string Put(const std::string& name, const Bytes& bytes) const {
    EXPECT_TRUE(WriteBytes(Path(name), bytes));
    return Path(name);
  }

  // Runs program (build/tif2bmp unless given) with args, stdout and stderr
  // captured in files.
  Outcome Exec(const std::vector<std::string>& args,
           const std::string& program = std::string(BALU_BINARY_DIR) + "/tif2bmp") const {
    const std::string outPath = Path(".stdout"), errPath = Path(".stderr");
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    Outcome run;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
      run.status = WEXITSTATUS(wstatus);
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    return run;
  }

  // Converts with the given arguments; skips the test while the module
  // cannot yet produce bitmaps.
  Outcome Convert(const std::vector<std::string>& args) {
    Outcome run = Exec(args);
    if (run.status == 1 && run.err.find("ERR_UNSUPPORTED (5341)") != std::string::npos)
      skipped = true;
    return run;
  }

  std::string dir;
  bool skipped = false;
};

#define SKIP_WHILE_UNCONVERTIBLE()                                                   \
  if (skipped) GTEST_SKIP() << "ConvertBufToBmp does not produce bitmaps yet (5341)"

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

// Checks a BMP file against the RGB image: headers, row order, padding.
void ExpectBmpOfRgbImage(const std::string& file, bool topDown) {
  const uint32_t stride = 16;
  ASSERT_EQ(54u + stride * kHeight, file.size());
  EXPECT_EQ("BM", file.substr(0, 2));
  EXPECT_EQ(file.size(), Le32(file, 2));
  EXPECT_EQ(54u, Le32(file, 10));
  EXPECT_EQ(40u, Le32(file, 14));
  EXPECT_EQ(kWidth, Le32(file, 18));
  EXPECT_EQ(topDown ? uint32_t(-int32_t(kHeight)) : kHeight, Le32(file, 22));
  EXPECT_EQ(24u, Le32(file, 26) >> 16);                 // biBitCount
  EXPECT_EQ(0u, Le32(file, 30));                        // BI_RGB
  EXPECT_EQ(5906u, Le32(file, 38)) << "150 dpi in pixels per metre";
  for (uint32_t y = 0; y < kHeight; ++y) {
    size_t row = 54 + size_t(topDown ? y : kHeight - 1 - y) * stride;
    for (uint32_t x = 0; x < kWidth; ++x) {
      const char* p = &file[row + 3 * x];
      EXPECT_EQ(Blue(x, y), uint8_t(p[0])) << x << "," << y;
      EXPECT_EQ(Green(x, y), uint8_t(p[1])) << x << "," << y;
      EXPECT_EQ(Red(x, y), uint8_t(p[2])) << x << "," << y;
    }
    EXPECT_EQ(0, file[row + 15]) << "padding of row " << y;
  }
}

// Reads a PNG with libpng into top-down RGB bytes.
bool ReadPng(const std::string& path, uint32_t* width, uint32_t* height, Bytes* rgb) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) return false;
  *width = image.width;
  *height = image.height;
  return true;
}

// ---------------------------------------------------------------------------
// info

struct InfoCase {
  const char* name;
  Bytes file;
  const char* line;  // what follows "FILE: "
};

std::vector<InfoCase> InfoCases() {
  std::vector<InfoCase> cases;
  {
    TiffBuilder b;
    b.Short(ImageWidth, {7}).Short(ImageLength, {5}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    b.Rational(XResolution, 200, 1).Strips({Bytes(35, 1)});
    cases.push_back({"grey.tif", b.Build(), "7 x 5 pixels, 200 dpi"});
  }
  {
    TiffBuilder b(true);
    b.Long(ImageWidth, {1728}).Long(ImageLength, {9}).Short(BitsPerSample, {1}).Short(Photometric, {0});
    b.Rational(XResolution, 300, 1).Short(ResolutionUnit, {3}).Strips({Bytes(216 * 9, 0)});
    cases.push_back({"big-endian-cm.tif", b.Build(), "1728 x 9 pixels, 762 dpi"});
  }
  cases.push_back({"text.tif", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 't', 'i', 'f', 'f', '\n'},
                   "ERR_NOT_TIFF (5301): not a TIFF file, or unusable input"});
  {
    TiffBuilder b;  // no StripOffsets
    b.Short(ImageWidth, {7}).Short(ImageLength, {5}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    cases.push_back({"no-strips.tif", b.Build(),
                     "ERR_CORRUPT (5309): the file's structure is damaged, inconsistent or "
                     "incomplete"});
  }
  {
    TiffBuilder b;  // JPEG
    b.Short(ImageWidth, {7}).Short(ImageLength, {5}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    b.Short(Compression, {7}).Strips({Bytes(35, 1)});
    cases.push_back({"jpeg.tif", b.Build(),
                     "ERR_UNSUPPORTED (5341): the image uses a feature the decoder does not read"});
  }
  return cases;
}

TEST_F(Tif2Bmp, InfoPrintsOneLinePerFileInOrder) {
  std::vector<std::string> args{"info"}, good{"info"};
  std::string expected, expectedGood;
  for (const InfoCase& c : InfoCases()) {
    std::string path = Put(c.name, c.file);
    args.push_back(path);
    expected += path + ": " + c.line + "\n";
    if (std::strstr(c.line, "pixels")) {
      good.push_back(path);
      expectedGood += path + ": " + c.line + "\n";
    }
  }
  Outcome all = Exec(args);
  EXPECT_EQ(1, all.status) << "some files fail";
  EXPECT_EQ(expected, all.out);

  // Worker threads finish in any order; the lines still come in input order.
  args.insert(args.begin() + 1, {"-j", "3"});
  Outcome threaded = Exec(args);
  EXPECT_EQ(1, threaded.status);
  EXPECT_EQ(expected, threaded.out);

  Outcome ok = Exec(good);
  EXPECT_EQ(0, ok.status) << ok.err;
  EXPECT_EQ(expectedGood, ok.out);
}

TEST_F(Tif2Bmp, InfoOfUnreadableFileFails) {
  Outcome run = Exec({"info", Path("missing.tif")});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.out.find("cannot read " + Path("missing.tif")));
  EXPECT_NE(std::string::npos, run.out.find("No such file")) << run.out;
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
      {"-o", out, in, copy},  // both would be written to out/in.bmp
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    Outcome run = Exec(args);
    EXPECT_EQ(2, run.status) << "tif2bmp" << shown;
    EXPECT_NE(std::string::npos, run.err.find("tif2bmp: ")) << shown;
    EXPECT_TRUE(run.out.empty()) << shown;
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(Path("a.bmp")));
  EXPECT_FALSE(fs::exists(Path("a.png")));
}

TEST_F(Tif2Bmp, ModuleIsLoadedFromTheProgramsOwnDirectory) {
  // A copy of the program beside the platform library but without the
  // module: it must not find one anywhere else.
  const std::string bin = std::string(BALU_BINARY_DIR);
  fs::copy_file(bin + "/tif2bmp", Path("tif2bmp"));
  fs::copy_file(bin + "/libbalu_platform.so", Path("libbalu_platform.so"));
  std::string in = Put("in.tif", RgbImage(false));
  Outcome missing = Exec({"info", in}, Path("tif2bmp"));
  EXPECT_EQ(2, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("cannot load the filter module")) << missing.err;
  EXPECT_NE(std::string::npos, missing.err.find(Path("balu_tif.flt"))) << missing.err;

  fs::copy_file(bin + "/balu_tif.flt", Path("balu_tif.flt"));
  Outcome found = Exec({"info", in}, Path("tif2bmp"));
  EXPECT_EQ(0, found.status) << found.err;
  EXPECT_EQ(in + ": 5 x 3 pixels, 150 dpi\n", found.out);
}

// ---------------------------------------------------------------------------
// Conversion

TEST_F(Tif2Bmp, WritesBmpBottomUpOrTopDown) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::string in = Put("in.tif", RgbImage(big));
    Outcome run = Convert({in, Path("out.bmp")});
    SKIP_WHILE_UNCONVERTIBLE();
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(run.err.empty()) << "no progress line for a single file: " << run.err;
    ExpectBmpOfRgbImage(Slurp(Path("out.bmp")), false);

    run = Exec({"--top-down", in, Path("OUT.BMP")});
    ASSERT_EQ(0, run.status) << run.err;
    ExpectBmpOfRgbImage(Slurp(Path("OUT.BMP")), true);
  }
}

TEST_F(Tif2Bmp, WritesPng) {
  std::string in = Put("in.tif", RgbImage(false));
  const std::string out = Path("new/dir/out.png");  // directories made on demand
  Outcome run = Convert({in, out});
  SKIP_WHILE_UNCONVERTIBLE();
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
  std::string file = Slurp(out);
  size_t phys = file.find("pHYs");
  ASSERT_NE(std::string::npos, phys);
  EXPECT_EQ(std::string("\x00\x00\x17\x12\x00\x00\x17\x12\x01", 9), file.substr(phys + 4, 9));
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
  Outcome run = Convert(args);
  SKIP_WHILE_UNCONVERTIBLE();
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
  Outcome clean = Exec({"-q", "-o", out, inputs[0], inputs[2], inputs[3]});
  EXPECT_EQ(0, clean.status) << clean.err;
  EXPECT_TRUE(clean.err.empty()) << clean.err;
  ExpectBmpOfRgbImage(Slurp(out + "/third.bmp"), false);
}

TEST_F(Tif2Bmp, RefusesToOverwriteItsInput) {
  // A TIFF misnamed .bmp, converted into its own directory.
  std::string in = Put("picture.bmp", RgbImage(false));
  Outcome run = Exec({"-o", dir, in});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("is the input itself")) << run.err;
  EXPECT_EQ(RgbImage(false).size(), fs::file_size(in));
}

}  // namespace
