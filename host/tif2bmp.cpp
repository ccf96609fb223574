// tif2bmp: the host program. Loads balu_tif.flt from its own directory (or,
// installed, from the library folder beside it, or wherever --module says)
// at run time, as an application loads an import filter, and uses it to
// print image information or convert TIFF files to BMP or PNG.
//
//   tif2bmp info [--decode] [--json] [--strict] FILE...
//   tif2bmp [options] FILE.tif OUT.bmp|OUT.png
//   tif2bmp [options] -o DIR FILE...
//
// Exit status: 0 when every file was handled, 1 when some file failed (or,
// for info, was refused by the module; with --strict, also when a file's
// strips or tiles run past its end), 2 for a usage error or when the module
// cannot be loaded.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "host/data_extent.h"
#include "host/filter_module.h"
#include "host/image_files.h"
#include "host/info_report.h"
#include "host/module_build.h"
#include "host/output_resolution.h"
#include "host/output_folders.h"
#include "host/tiff_facts.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: tif2bmp info [--decode] [--json] [--strict] FILE...\n"
    "       tif2bmp [options] FILE.tif OUT.bmp|OUT.png\n"
    "       tif2bmp [options] -o DIR FILE...\n"
    "\n"
    "  info         print what each file's directory holds, or why the filter refuses\n"
    "               it, without decoding the pixels\n"
    "  --decode     with info: also decode the pixels, and report what that gives\n"
    "  --json       with info: one JSON object per file, one per line\n"
    "  -o DIR       convert every FILE into DIR, each output named after its input;\n"
    "               the folders of the inputs below the one they share are kept\n"
    "  --force      replace outputs that already exist\n"
    "  -f bmp|png   output format with -o (default bmp)\n"
    "  -j N         convert N files at a time (default 1; 0: one per processor)\n"
    "  --top-down   write BMP files top row first (default: bottom row first)\n"
    "  -q           no progress line\n"
    "  --strict     a file whose strips or tiles run past its end fails (exit status 1,\n"
    "               no output written) instead of only being warned about\n"
    "  --module PATH  the filter module to load (default: balu_tif.flt beside tif2bmp)\n"
    "  --version    print the version of tif2bmp\n"
    "\n"
    "exit status: 0 every file done, 1 some file failed (info: or was refused;\n"
    "             --strict: or runs past its end), 2 usage or loading error\n";

struct Options {
  bool info = false;
  bool json = false;
  bool decode = false;  // info --decode
  bool force = false;
  bool strict = false;  // strips or tiles past the end of a file fail it
  std::string outputDir;  // -o
  bool formatGiven = false;
  host::OutputFormat format = host::OutputFormat::kBmp;
  unsigned jobs = 1;
  bool topDown = false;
  bool quiet = false;
  std::string modulePath;  // --module; empty: the module beside the program
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;  // one per input when converting
  std::vector<host::OutputFormat> formats;
  // The outputs' folders: each below outputRoot (-o DIR, or the folder of
  // OUT) by its path in outputBelow ("" or "a/b").
  std::string outputRoot;
  std::vector<std::string> outputBelow;
  // With -o: replace existing outputs only when asked to.
  bool replaceOutputs = true;
  // For an input whose output is also that of an earlier input: that input.
  std::vector<std::string> earlierTwin;
};

// One line: the usage itself is a --help away.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "tif2bmp: %s (tif2bmp --help shows the usage)\n", message.c_str());
  return kExitUsage;
}

bool ParseJobs(const char* text, unsigned* jobs) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(text, &end, 10);
  if (!*text || *end || errno || n > 1024 || text[0] == '-') return false;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  *jobs = unsigned(n);
  return true;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/" for "a/b/c.tif", "" for "c.tif".
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string StemOf(const std::string& path) {
  std::string base = BaseName(path);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// The inputs' paths below the deepest folder they all lie in: each is made
// absolute against the working folder and normalised by its text (".",
// ".." and doubled slashes), so the result never begins with "/" or "..".
std::vector<std::string> RelativeToSharedFolder(const std::vector<std::string>& inputs) {
  std::string cwd;
  if (char* here = getcwd(nullptr, 0)) {
    cwd = here;
    std::free(here);
  }
  std::vector<std::vector<std::string>> paths;
  for (const std::string& input : inputs) {
    std::string whole = !input.empty() && input[0] == '/' ? input : cwd + "/" + input;
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= whole.size()) {
      size_t slash = whole.find('/', at);
      if (slash == std::string::npos) slash = whole.size();
      std::string part = whole.substr(at, slash - at);
      at = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    if (parts.empty()) parts.push_back("input");
    paths.push_back(parts);
  }
  // Folders are every part but the last.
  size_t shared = paths.empty() ? 0 : paths[0].size() - 1;
  for (const std::vector<std::string>& parts : paths) {
    shared = std::min(shared, parts.size() - 1);
    for (size_t k = 0; k < shared; ++k)
      if (parts[k] != paths[0][k]) shared = k;
  }
  std::vector<std::string> relative;
  for (const std::vector<std::string>& parts : paths) {
    std::string path;
    for (size_t k = shared; k < parts.size(); ++k) path += (path.empty() ? "" : "/") + parts[k];
    relative.push_back(path);
  }
  return relative;
}

// Returns 0 when the command line is usable, -1 after --help or
// --version, else the exit status.
int ParseCommandLine(int argc, char** argv, Options* options) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    // The value of -o, -f or -j: joined (-j4) or the next argument.
    auto value = [&]() -> const char* {
      if (arg.size() > 2) return argv[i] + 2;
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (arg == "--version") {
      std::printf("tif2bmp %s\n", BALU_VERSION);
      return -1;
    } else if (arg == "--top-down") {
      options->topDown = true;
    } else if (arg == "-q") {
      options->quiet = true;
    } else if (arg == "--json") {
      options->json = true;
    } else if (arg == "--decode") {
      options->decode = true;
    } else if (arg == "--force") {
      options->force = true;
    } else if (arg == "--strict") {
      options->strict = true;
    } else if (arg == "--module") {
      if (i + 1 >= argc || !*argv[i + 1]) return UsageError("--module needs the path of a module");
      options->modulePath = argv[++i];
    } else if (arg.compare(0, 2, "-o") == 0) {
      const char* dir = value();
      if (!dir || !*dir) return UsageError("-o needs a directory");
      options->outputDir = dir;
    } else if (arg.compare(0, 2, "-f") == 0) {
      const char* name = value();
      std::string dotted = std::string(".") + (name ? name : "");
      if (!name || !host::FormatFromExtension(dotted, &options->format))
        return UsageError("-f takes bmp or png");
      options->formatGiven = true;
    } else if (arg.compare(0, 2, "-j") == 0) {
      const char* n = value();
      if (!n || !ParseJobs(n, &options->jobs))
        return UsageError("-j takes a number of worker threads (0 to 1024)");
    } else {
      return UsageError("unknown option " + arg);
    }
  }

  if (!positional.empty() && positional[0] == "info") {
    options->info = true;
    positional.erase(positional.begin());
    if (positional.empty()) return UsageError("info needs at least one file");
    if (!options->outputDir.empty() || options->formatGiven || options->topDown ||
        options->force)
      return UsageError("info takes no output options");
    options->inputs = positional;
    return 0;
  }
  if (positional.empty()) return UsageError("no input files");
  if (options->json) return UsageError("--json goes with info");
  if (options->decode) return UsageError("--decode goes with info");
  options->earlierTwin.assign(positional.size(), std::string());

  if (options->outputDir.empty()) {
    // FILE.tif OUT.bmp|OUT.png
    if (options->formatGiven) return UsageError("-f goes with -o DIR");
    host::OutputFormat format;
    if (positional.size() != 2 || !host::FormatFromExtension(positional[1], &format))
      return UsageError(positional.size() == 1
                            ? "no output given"
                            : positional.size() == 2
                                  ? "the output must end in .bmp or .png: " + positional[1]
                                  : "several inputs need -o DIR");
    options->inputs.push_back(positional[0]);
    options->outputs.push_back(positional[1]);
    options->formats.push_back(format);
    options->outputRoot = FolderOf(positional[1]);
    options->outputBelow.push_back(std::string());
    // As with -o: an existing output is replaced only with --force.
    options->replaceOutputs = options->force;
    return 0;
  }

  // Each output lies below DIR where its input lies below the folder all
  // inputs share, so inputs of the same name in different folders never
  // meet, and the names never lead out of DIR.
  std::string dir = options->outputDir;
  if (dir.back() != '/') dir += '/';
  std::vector<std::string> relative = RelativeToSharedFolder(positional);
  options->replaceOutputs = options->force;
  options->outputRoot = options->outputDir;
  std::map<std::string, size_t> firstWithOutput;
  for (size_t i = 0; i < positional.size(); ++i) {
    options->inputs.push_back(positional[i]);
    const std::string folder = FolderOf(relative[i]);
    std::string output = dir + folder + StemOf(relative[i]) + host::FormatExtension(options->format);
    options->outputBelow.push_back(folder.empty() ? folder : folder.substr(0, folder.size() - 1));
    // Two inputs with one output (a.tif and a.tiff, or a file given twice):
    // the later one fails rather than overwrite the other's output.
    auto known = firstWithOutput.emplace(output, i);
    if (!known.second) options->earlierTwin[i] = positional[known.first->second];
    options->outputs.push_back(output);
    options->formats.push_back(options->format);
  }
  return 0;
}

// Reads the whole file into a writable buffer: the module may write a
// counted image length back into it.
bool ReadInput(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    *error = "cannot read " + path + ": " + std::strerror(S_ISDIR(st.st_mode) ? EISDIR : errno);
    close(fd);
    return false;
  }
  bytes->clear();
  try {
    if (S_ISREG(st.st_mode)) bytes->reserve(size_t(st.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
      }
      if (n == 0) break;
      bytes->insert(bytes->end(), chunk, chunk + n);
    }
  } catch (const std::bad_alloc&) {
    *error = "cannot read " + path + ": not enough memory";
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

// A file as the system knows it, whatever path names it.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The files a path names: the one it resolves to and, when it is a
// symbolic link, the link itself (replacing the link loses that input too).
std::vector<FileId> FilesNamedBy(const std::string& path) {
  std::vector<FileId> files;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) files.push_back({st.st_dev, st.st_ino});
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) files.push_back({st.st_dev, st.st_ino});
  return files;
}

// Every file the inputs name, with the first input that names it. Taken
// before anything is written, so that no output replaces an input that is
// still to be read.
using InputFiles = std::map<FileId, size_t>;

InputFiles NoteInputFiles(const std::vector<std::string>& inputs) {
  InputFiles files;
  for (size_t i = 0; i < inputs.size(); ++i)
    for (const FileId& file : FilesNamedBy(inputs[i])) files.emplace(file, i);
  return files;
}

// The result of one file: the info line, or why it failed.
struct Outcome {
  bool ok = false;
  std::string message;
  bool unreadable = false;  // info: the file could not be read (said on stderr)
  // Said on stderr after the file's report: a warning for a file done.
  std::string warning;
};

// What strips or tiles that run past the end of the file make of it: a
// warning, the file still done (the module decodes what is there and what
// lies beyond stays blank), or with --strict the file's failure.
struct CutShortNote {
  bool fails = false;
  std::string text;  // empty: the data lies inside the file
};

CutShortNote CutShort(const Options& options, const std::string& path, const host::DataExtent& extent) {
  CutShortNote note;
  const std::string pastEnd = host::PastEndText(extent);
  if (pastEnd.empty()) return note;
  note.fails = options.strict;
  if (note.fails) {
    note.text = path + ": " + pastEnd + "; --strict fails the file";
  } else if (extent.cutShortBeforeLast == 0) {
    // (One cut short before the last is refused while decoding, which
    // says so: nothing is left blank.)
    note.text = "warning: " + path + ": " + pastEnd + ": the " + (extent.tiles ? "pixels" : "rows") +
                " held there are left blank";
  }
  return note;
}

Outcome InfoOfFile(const host::FilterModule& module, host::ModuleBuild build, const Options& options,
                   const std::string& path) {
  const bool json = options.json, decode = options.decode;
  Outcome outcome;
  std::vector<uint8_t> file;
  std::string error;
  if (!ReadInput(path, &file, &error)) {
    outcome.message = json ? host::InfoJsonError(path, error) : error;
    outcome.unreadable = !json;  // a JSON stream keeps one object per file
    return outcome;
  }
  // Our own reading first: the module may write a counted length back.
  const host::TiffFacts facts = host::ReadTiffFacts(file.data(), file.size(), build);
  const host::DataExtent extent = host::DataExtentOf(facts, file.data(), file.size());
  uint32_t size[2] = {0, 0};
  host::InfoResult result;
  result.code = module.GetImageInfo(file.data(), file.size(), size, &result.dpi);
  result.width = size[0];
  result.height = size[1];
  // The directory alone may be sound while the pixel data is not: with
  // --decode a refusal found while decoding is the file's result.
  if (decode && result.code == 0) {
    host::BitmapRecord record;
    std::memset(&record, 0, sizeof record);
    const uint16_t code = module.ConvertBufToBmp(&record, file.data(), file.size());
    if (code == 0) DeleteObject(record.handle);
    result.code = code;
    result.refusedWhileDecoding = code != 0;
  }
  outcome.ok = result.code == 0;
  outcome.message = json ? host::InfoJson(path, result, facts, extent) : host::InfoText(path, result, facts, extent);
  if (!json && outcome.ok)
    outcome.message += decode ? "\n  pixels: decoded" : "\n  pixels: not decoded (info --decode decodes them)";
  // The report stays on stdout; the warning, or with --strict the failure,
  // goes to stderr.
  if (outcome.ok) {
    const CutShortNote note = CutShort(options, path, extent);
    outcome.ok = !note.fails;
    outcome.warning = note.text;
  }
  return outcome;
}

// What the program has for every file of a conversion run.
struct ConvertRun {
  const host::FilterModule& module;
  host::ModuleBuild build;
  const Options& options;
  const InputFiles& inputFiles;
  host::OutputFolders& folders;
};

Outcome ConvertFile(const ConvertRun& run, size_t index) {
  const Options& options = run.options;
  const std::string& input = options.inputs[index];
  const std::string& output = options.outputs[index];
  Outcome outcome;
  std::string error;
  // No output may replace a file the run reads, compared as files: names
  // differ by links, "..", or a TIFF named like another input's output.
  const std::vector<FileId> own = FilesNamedBy(input), outputFiles = FilesNamedBy(output);
  for (const FileId& file : outputFiles) {
    if (std::find(own.begin(), own.end(), file) != own.end()) {
      outcome.message = input + ": the output " + output + " is the input itself";
      return outcome;
    }
  }
  for (const FileId& file : outputFiles) {
    auto other = run.inputFiles.find(file);
    if (other != run.inputFiles.end()) {
      outcome.message =
          input + ": its output " + output + " is the input " + options.inputs[other->second];
      return outcome;
    }
  }
  if (!options.earlierTwin[index].empty()) {
    outcome.message = input + ": its output " + output + " is also the output of " +
                      options.earlierTwin[index];
    return outcome;
  }
  struct stat existing;
  if (!options.replaceOutputs && lstat(output.c_str(), &existing) == 0) {
    outcome.message = input + ": " + output + " already exists (--force replaces it)";
    return outcome;
  }
  // OUT names a file in a folder that must be there: a mistyped folder is
  // not made.
  const std::string folder = FolderOf(output);
  if (options.outputDir.empty() && !folder.empty() &&
      (stat(folder.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))) {
    outcome.message = input + ": cannot write " + output + ": no folder " + folder;
    return outcome;
  }
  std::vector<uint8_t> file;
  if (!ReadInput(input, &file, &error)) {
    outcome.message = error;
    return outcome;
  }
  // Our own reading first: the module may write a counted length back.
  const host::TiffFacts facts = host::ReadTiffFacts(file.data(), file.size(), run.build);
  const host::DataExtent extent = host::DataExtentOf(facts, file.data(), file.size());
  // What the output format cannot hold is refused before anything is decoded.
  if (facts.isTiff && !facts.directories.empty()) {
    const host::DirectoryFacts& dir = facts.directories[host::DecidingDirectory(facts)];
    const uint32_t height = dir.hasLength ? dir.length : 0;
    const std::string problem = dir.fits && dir.hasWidth
                                    ? host::OutputLimitProblem(options.formats[index], dir.width, height)
                                    : std::string();
    if (!problem.empty()) {
      outcome.message = input + ": cannot write " + output + ": " + problem;
      return outcome;
    }
  }
  host::BitmapRecord record;
  std::memset(&record, 0, sizeof record);
  uint16_t code = run.module.ConvertBufToBmp(&record, file.data(), file.size());
  if (code != 0) {
    // The reason in words where our reader finds one for that code.
    std::string reason = host::RefusalReason(facts, code);
    outcome.message = input + ": " +
                      (reason.empty() ? host::DescribeResult(code)
                                      : std::string(host::ResultName(code)) + " (" +
                                            std::to_string(code) + "): " + reason);
    // A refusal the directory does not explain, of a file whose directory
    // the module accepts, was found while decoding: what our reader knows
    // of the data goes beside the code.
    if (reason.empty() && run.module.GetImageInfo(file.data(), file.size(), nullptr, nullptr) == 0)
      outcome.message += "\n" + host::DecodingRefusalFacts(facts, extent);
    return outcome;
  }
  const CutShortNote note = CutShort(options, input, extent);
  if (note.fails) {
    DeleteObject(record.handle);
    outcome.message = note.text;
    return outcome;
  }
  outcome.warning = note.text;
  file = std::vector<uint8_t>();  // the input is no longer needed
  host::PixelView view;
  bool written = host::ViewBitmap(record, &view, &error);
  if (!facts.directories.empty()) {
    const host::AxisResolution resolution =
        host::OutputResolution(facts.directories[host::DecidingDirectory(facts)]);
    view.xPixelsPerMetre = resolution.x;
    view.yPixelsPerMetre = resolution.y;
  }
  if (written) {
    // Folders are made only for a file that converted, and taken away again
    // when its write fails, so a failed file leaves none behind.
    const std::string& below = options.outputBelow[index];
    host::OutputTarget target;
    target.folder = run.folders.Open(below, &error);
    target.name = BaseName(output);
    target.path = output;
    written = target.folder >= 0;
    if (written) {
      const bool replace = options.replaceOutputs;
      written = options.formats[index] == host::OutputFormat::kPng
                    ? host::WritePng(target, view, replace, &error)
                    : host::WriteBmp(target, view, options.topDown, replace, &error);
      run.folders.Close(target.folder, below, written);
    }
  }
  DeleteObject(record.handle);
  if (!written) {
    outcome.message = input + ": " + error;
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

// Runs work(i) for every input i on up to `jobs` threads and hands each
// outcome to report(i, outcome), one call at a time, in the order the files
// finish.
template <typename Work, typename Report>
void RunAll(const std::vector<std::string>& inputs, unsigned jobs, Work work, Report report) {
  const size_t count = inputs.size();
  std::atomic<size_t> next{0};
  std::mutex lock;
  auto worker = [&] {
    for (size_t i; (i = next++) < count;) {
      Outcome outcome;
      try {
        outcome = work(i);
      } catch (const std::exception& e) {
        outcome.ok = false;
        outcome.message = inputs[i] + ": " + e.what();
      }
      std::lock_guard<std::mutex> guard(lock);
      report(i, std::move(outcome));
    }
  };
  std::vector<std::thread> threads;
  unsigned extra = unsigned(std::min<size_t>(jobs, count)) - 1;
  for (unsigned t = 0; t < extra; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked for; the rest still get done
    }
  }
  worker();
  for (std::thread& t : threads) t.join();
}

int RunInfo(const host::FilterModule& module, host::ModuleBuild build, const Options& options) {
  const size_t count = options.inputs.size();
  std::vector<Outcome> outcomes(count);
  std::vector<bool> ready(count, false);
  size_t printed = 0;
  int failures = 0;
  RunAll(
      options.inputs, options.jobs, [&](size_t i) { return InfoOfFile(module, build, options, options.inputs[i]); },
      [&](size_t i, Outcome outcome) {
        outcomes[i] = std::move(outcome);
        ready[i] = true;
        // Lines come out in the order of the command line.
        for (; printed < count && ready[printed]; ++printed) {
          if (outcomes[printed].unreadable) {
            std::fflush(stdout);
            std::fprintf(stderr, "tif2bmp: %s\n", outcomes[printed].message.c_str());
          } else {
            std::printf("%s\n", outcomes[printed].message.c_str());
          }
          if (!outcomes[printed].warning.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "tif2bmp: %s\n", outcomes[printed].warning.c_str());
          }
          if (!outcomes[printed].ok) ++failures;
        }
        std::fflush(stdout);
      });
  return failures ? kExitSomeFailed : kExitOk;
}

int RunConvert(const host::FilterModule& module, host::ModuleBuild build, const Options& options) {
  const size_t count = options.inputs.size();
  const InputFiles inputFiles = NoteInputFiles(options.inputs);
  host::OutputFolders folders(options.outputRoot);
  const ConvertRun run{module, build, options, inputFiles, folders};
  const bool batch = count > 1 && !options.quiet;
  const bool live = batch && isatty(STDERR_FILENO);
  size_t finished = 0, failures = 0;
  auto progress = [&](const char* end) {
    std::fprintf(stderr, "%stif2bmp: %zu of %zu files done, %zu failed%s", live ? "\r\033[K" : "",
                 finished, count, failures, end);
  };
  RunAll(
      options.inputs, options.jobs, [&](size_t i) { return ConvertFile(run, i); },
      [&](size_t, Outcome outcome) {
        ++finished;
        if (!outcome.ok) {
          ++failures;
          if (live) std::fputs("\r\033[K", stderr);
          std::fprintf(stderr, "tif2bmp: %s\n", outcome.message.c_str());
        } else if (!outcome.warning.empty()) {
          if (live) std::fputs("\r\033[K", stderr);
          std::fprintf(stderr, "tif2bmp: %s\n", outcome.warning.c_str());
        }
        if (live) progress("");
      });
  if (batch) progress("\n");
  return failures ? kExitSomeFailed : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = ParseCommandLine(argc, argv, &options);
  if (status < 0) return kExitOk;  // --help, --version
  if (status != 0) return status;

  // The module given, else the one beside the program (as in the build
  // folder), else where an installed program finds it: in the library
  // folder beside its own.
  const std::string programDir = host::ExecutableDirectory();
  std::string modulePath = options.modulePath.empty() ? programDir + "/balu_tif.flt" : options.modulePath;
  // A bare name is a file in the working folder, not a name for the
  // loader to search its library paths for.
  if (modulePath.find('/') == std::string::npos) modulePath = "./" + modulePath;
#ifdef BALU_INSTALLED_MODULE
  const std::string installed = programDir + "/" BALU_INSTALLED_MODULE;
  if (options.modulePath.empty() && access(modulePath.c_str(), F_OK) != 0 &&
      access(installed.c_str(), F_OK) == 0)
    modulePath = installed;
#endif
  host::FilterModule module;
  std::string error;
  if (!module.Load(modulePath, &error)) {
    std::fprintf(stderr, "tif2bmp: cannot load the filter module: %s\n", error.c_str());
    return kExitUsage;
  }
  // Which formats the loaded module reads, for the words of its refusals.
  const host::ModuleBuild build = host::ProbeBuild(module);
  return options.info ? RunInfo(module, build, options) : RunConvert(module, build, options);
}
