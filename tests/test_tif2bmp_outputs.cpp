// Where build/tif2bmp writes, and what it must never touch: no output
// replaces an input of the same run, a name as long as the folder allows is
// written, nothing goes through a link out of the output folder, and a file
// whose write fails leaves no folder that was made for it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

using namespace test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// An 8-bit grey image whose pixels count up from seed.
Bytes GreyImage(uint32_t width, uint32_t height, uint8_t seed = 0) {
  Bytes strip(size_t(width) * height);
  for (size_t i = 0; i < strip.size(); ++i) strip[i] = uint8_t(seed + i);
  TiffBuilder b;
  b.Short(ImageWidth, {width}).Short(ImageLength, {height}).Short(BitsPerSample, {8});
  b.Short(Photometric, {1}).Short(SamplesPerPixel, {1});
  b.Strips({strip});
  return b.Build();
}

const Bytes kSmall = GreyImage(4, 4);        // a 102-byte BMP
const Bytes kLarge = GreyImage(128, 128, 7);  // a 49,206-byte BMP

class Tif2BmpOutputs : public ::testing::Test {
 protected:
  // ScratchDir removes links below it, never what they lead to.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Writes bytes at name, making its folders.
  std::string Put(const std::string& name, const Bytes& bytes) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    EXPECT_TRUE(WriteBytes(Path(name), bytes));
    return Path(name);
  }

  // Runs build/tif2bmp with args; a positive fileLimit caps the size of any
  // file it writes, so that a write fails with EFBIG.
  ProgramRun Run(const std::vector<std::string>& args, rlim_t fileLimit = 0) const {
    RunSettings settings;
    settings.fileSizeLimit = fileLimit;
    return RunProgram(Tif2BmpProgram(), args, dir, settings);
  }

  ScratchDir scratch;
  const std::string dir = scratch.path;
};

// Every entry below root (folders with a trailing "/"), relative to it.
std::vector<std::string> EntriesUnder(const std::string& root) {
  std::vector<std::string> entries;
  if (!fs::exists(fs::symlink_status(root))) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory() && !entry.is_symlink()) name += "/";
    entries.push_back(name);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool IsBmp(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadText(path).compare(0, 2, "BM") == 0;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Inputs whose outputs would be other inputs of the run, by name or as
// files: each such output is refused, the input it names survives whole,
// and the other files convert.
TEST_F(Tif2BmpOutputs, NoOutputReplacesAnInputOfTheRun) {
  struct Case {
    const char* what;
    // Makes the files; returns the arguments and the lines stderr must hold.
    std::function<std::vector<std::string>(std::vector<std::string>* lines)> setUp;
    std::vector<std::string> untouched;  // inputs that must stay as they were
    std::vector<std::string> converted;  // outputs that must be written
  };
  const std::vector<Case> cases = {
      {"a TIFF named like another input's output",
       [&](std::vector<std::string>* lines) {
         const std::string tif = Put("in/x.tif", kSmall), bmp = Put("in/x.bmp", kLarge);
         const std::string other = Put("in/y.tif", kSmall);
         *lines = {tif + ": its output " + bmp + " is the input " + bmp,
                   bmp + ": the output " + bmp + " is the input itself"};
         return std::vector<std::string>{"--force", "-o", Path("in"), tif, bmp, other};
       },
       {"in/x.bmp"}, {"in/y.bmp"}},
      {"a TIFF named like another input's output in the mirrored folders",
       [&](std::vector<std::string>* lines) {
         // src/x.tif goes to out/src/x.bmp, which is itself an input.
         const std::string bmp = Put("out/src/x.bmp", kLarge), tif = Put("src/x.tif", kSmall);
         *lines = {tif + ": its output " + bmp + " is the input " + bmp};
         return std::vector<std::string>{"--force", "-o", Path("out"), bmp, tif};
       },
       {"out/src/x.bmp"}, {"out/out/src/x.bmp"}},
      {"the output name is a link to an input",
       [&](std::vector<std::string>* lines) {
         const std::string tif = Put("in/x.tif", kSmall), real = Put("in/real.tif", kLarge);
         const std::string link = Path("in/x.bmp");
         EXPECT_EQ(0, symlink("real.tif", link.c_str()));
         *lines = {tif + ": its output " + link + " is the input " + real};
         return std::vector<std::string>{"--force", "-o", Path("in"), tif, real};
       },
       {"in/real.tif"}, {"in/real.bmp"}},
      {"an input is a link named like another input's output",
       [&](std::vector<std::string>* lines) {
         const std::string tif = Put("in/x.tif", kSmall), real = Put("real.tif", kLarge);
         const std::string link = Path("in/x.bmp");
         EXPECT_EQ(0, symlink("../real.tif", link.c_str()));
         *lines = {tif + ": its output " + link + " is the input " + link};
         return std::vector<std::string>{"--force", "-o", Path("in"), tif, link};
       },
       {"in/x.bmp", "real.tif"}, {}},
      {"the output is a hard link of an input",
       [&](std::vector<std::string>* lines) {
         const std::string a = Put("in/a.tif", kSmall), keep = Put("in/keep.tif", kLarge);
         fs::create_directories(Path("out"));
         EXPECT_EQ(0, link(keep.c_str(), Path("out/a.bmp").c_str()));
         *lines = {a + ": its output " + Path("out/a.bmp") + " is the input " + keep};
         return std::vector<std::string>{"--force", "-o", Path("out"), a, keep};
       },
       {"in/keep.tif", "out/a.bmp"}, {"out/keep.bmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"in", "out", "src", "real.tif"}) fs::remove_all(Path(name));
    std::vector<std::string> lines;
    const std::vector<std::string> args = c.setUp(&lines);
    std::vector<std::pair<std::string, std::string>> before;
    for (const std::string& name : c.untouched)
      before.push_back({Path(name), fs::is_symlink(Path(name)) ? fs::read_symlink(Path(name)).string()
                                                               : ReadText(Path(name))});
    for (int jobs : {1, 3}) {
      SCOPED_TRACE(jobs);
      std::vector<std::string> withJobs{"-q", "-j", std::to_string(jobs)};
      withJobs.insert(withJobs.end(), args.begin(), args.end());
      ProgramRun run = Run(withJobs);
      EXPECT_EQ(1, run.status) << run.err;
      for (const std::string& line : lines)
        EXPECT_TRUE(Contains(run.err, "tif2bmp: " + line + "\n")) << line << "\n" << run.err;
      for (const auto& file : before) {
        const bool link = fs::is_symlink(file.first);
        EXPECT_EQ(file.second, link ? fs::read_symlink(file.first).string() : ReadText(file.first))
            << file.first << " was replaced";
      }
      for (const std::string& name : c.converted) EXPECT_TRUE(IsBmp(Path(name))) << name;
    }
  }
}

// Names up to the longest a folder takes (255 bytes here), new or replacing
// a file, as OUT and below -o DIR: the temporary name never makes the name
// too long, and none is left behind.
TEST_F(Tif2BmpOutputs, TheLongestNameAFolderTakesIsWritten) {
  const long longest = pathconf("/tmp", _PC_NAME_MAX);
  ASSERT_GT(longest, 8);
  const std::string stem(size_t(longest) - 4, 'n');
  const std::string in = Put("in/" + stem + ".tif", kSmall);
  const std::string named = Path("named/" + stem + ".bmp");
  fs::create_directories(Path("named"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string folder;  // where the output is
  };
  const std::vector<Case> cases = {
      {"as OUT", {in, named}, "named"},
      {"-o DIR", {"-o", Path("out"), in}, "out"},
      {"--force -o DIR", {"--force", "-o", Path("out"), in}, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "replacing a file" : "a new file");
      const std::string out = Path(c.folder + "/" + stem + ".bmp");
      fs::remove(out);
      if (existing) Put(c.folder + "/" + stem + ".bmp", Bytes{'o', 'l', 'd'});
      ProgramRun run = Run(c.args);
      const bool refused = existing && c.args[0] != "--force";
      if (refused) {
        EXPECT_EQ(1, run.status) << run.err;
        EXPECT_TRUE(Contains(run.err, out + " already exists (--force replaces it)")) << run.err;
        EXPECT_EQ("old", ReadText(out));
      } else {
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_TRUE(IsBmp(out)) << run.err;
      }
      EXPECT_EQ(std::vector<std::string>{stem + ".bmp"}, EntriesUnder(Path(c.folder)))
          << "a temporary file left behind";
    }
  }
}

// A link below DIR is never followed out of it, nor into another of its
// folders; DIR itself is where its path resolves. The file behind such a
// link fails with a line of its own, and the rest of the batch converts.
TEST_F(Tif2BmpOutputs, NothingIsWrittenThroughALinkBelowDir) {
  struct Case {
    const char* what;
    const char* linkAt;    // below out/, a link to outside/ (or to target)
    const char* target;    // relative to the link's folder
    const char* input;     // below in/, its output behind the link
    const char* refused;   // the folder named in the refusal, below out/
  };
  const std::vector<Case> cases = {
      {"a link to a folder outside", "sub", "../outside", "sub/a.tif", "sub"},
      {"a link deeper down", "x/y", "../../outside", "x/y/z/a.tif", "x/y"},
      {"a link to another folder of DIR", "sub", "real", "sub/a.tif", "sub"},
      {"a dangling link", "sub", "../outside/none", "sub/a.tif", "sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"in", "out", "outside"}) fs::remove_all(Path(name));
    const std::string input = Put(std::string("in/") + c.input, kSmall);
    const std::string other = Put("in/b.tif", kSmall);
    fs::create_directories(Path("outside"));
    fs::create_directories(Path("out/real"));
    const std::string link = Path(std::string("out/") + c.linkAt);
    fs::create_directories(fs::path(link).parent_path());
    ASSERT_EQ(0, symlink(c.target, link.c_str()));

    ProgramRun run = Run({"-q", "-o", Path("out"), input, other});
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_EQ("tif2bmp: " + input + ": " + Path("out/") + c.refused +
                  " is a symbolic link; outputs are written only into folders inside " +
                  Path("out") + "\n",
              run.err);
    EXPECT_EQ(std::vector<std::string>{}, EntriesUnder(Path("outside")));
    EXPECT_EQ(std::vector<std::string>{}, EntriesUnder(Path("out/real")));
    EXPECT_TRUE(IsBmp(Path("out/b.bmp")));
  }

  // A link at the output's own name is replaced, not written through.
  fs::remove_all(Path("outside"));
  const std::string victim = Put("outside/victim.bmp", Bytes{'k', 'e', 'e', 'p'});
  fs::remove(Path("out/b.bmp"));
  ASSERT_EQ(0, symlink(victim.c_str(), Path("out/b.bmp").c_str()));
  ProgramRun run = Run({"-q", "--force", "-o", Path("out"), Path("in/b.tif")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("keep", ReadText(victim));
  EXPECT_TRUE(IsBmp(Path("out/b.bmp")));

  // DIR given as a link: written where it leads.
  fs::create_directories(Path("elsewhere"));
  ASSERT_EQ(0, symlink("elsewhere", Path("dirlink").c_str()));
  run = Run({"-q", "-o", Path("dirlink"), Path("in/b.tif"), Path("in/sub/a.tif")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ((std::vector<std::string>{"b.bmp", "sub/", "sub/a.bmp"}), EntriesUnder(Path("elsewhere")));
}

// A write that fails (the file size limit makes it fail with EFBIG) takes
// away the folders made for that file, and only those: not a folder that
// was there before, not one another file was written into.
TEST_F(Tif2BmpOutputs, AFailedWriteLeavesNoFolderMadeForIt) {
  const rlim_t kLimit = 16384;  // above kSmall's BMP and the error lines, below kLarge's
  const std::string small = Put("in/a.tif", kSmall);
  const std::vector<std::string> inputs = {
      small,
      Put("in/deep/er/big.tif", kLarge),   // its folders made, then removed
      Put("in/kept/big.tif", kLarge),      // out/kept was there before
      Put("in/shared/big.tif", kLarge),    // out/shared also holds a converted file
      Put("in/shared/small.tif", kSmall),
      Put("in/kept/deeper/big.tif", kLarge),
  };
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(Path("out"));
    fs::create_directories(Path("out/kept"));
    std::vector<std::string> args{"-q", "-j", std::to_string(jobs), "-o", Path("out")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    ProgramRun run = Run(args, kLimit);
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_TRUE(Contains(run.err, "tif2bmp: " + inputs[1] + ": cannot write " +
                                      Path("out/deep/er/big.bmp") + ": File too large\n"))
        << run.err;
    EXPECT_EQ((std::vector<std::string>{"a.bmp", "kept/", "shared/", "shared/small.bmp"}),
              EntriesUnder(Path("out")));
  }

  // The output folder itself, and the folders of OUT, when this run made
  // them for nothing.
  const std::string big = inputs[1];
  ProgramRun run = Run({"-o", Path("new/out"), big}, kLimit);
  EXPECT_EQ(1, run.status) << run.err;
  EXPECT_FALSE(fs::exists(Path("new"))) << run.err;
  run = Run({big, Path("new/dir/big.bmp")}, kLimit);
  EXPECT_EQ(1, run.status) << run.err;
  EXPECT_FALSE(fs::exists(Path("new"))) << run.err;
  run = Run({small, Path("new/dir/small.bmp")}, kLimit);  // OUT's folder is never made
  EXPECT_EQ(1, run.status) << run.err;
  EXPECT_FALSE(fs::exists(Path("new"))) << run.err;
  fs::create_directories(Path("new/dir"));
  run = Run({small, Path("new/dir/small.bmp")}, kLimit);  // the limit alone fails nothing
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(IsBmp(Path("new/dir/small.bmp")));
}

}  // namespace
