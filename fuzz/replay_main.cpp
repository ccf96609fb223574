// Runs a fuzz target's LLVMFuzzerTestOneInput once on every file named on
// the command line or found under a named folder (recursively, in name
// order; dot files and README.md files are passed over), without libFuzzer: the same target source then serves as a
// cheap regression test in any build. Arguments that begin with '-' are taken for libFuzzer flags and ignored. A path
// that does not exist fails the run, so that a moved seed folder cannot turn the test into one that checks nothing.
// When an input crashes the run, its path is printed first.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

char currentPath[4096];
struct sigaction previousAction[NSIG];

// Names the input, then hands the signal to whoever had it before (a
// sanitizer's handler, or the default action): a fault recurs when the
// instruction is restarted, a raised signal is raised again.
void ReportAndChain(int sig, siginfo_t* info, void*) {
  static const char prefix[] = "\nreplay: crashed on input ";
  ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
  ignored = write(STDERR_FILENO, currentPath, strlen(currentPath));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  sigaction(sig, &previousAction[sig], nullptr);
  if (info->si_code <= 0) raise(sig);
}

bool Collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    files->push_back(path);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return true;
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::strcmp(e->d_name, "README.md") == 0) continue;
    names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) Collect(path + "/" + name, files);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  int paths = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    ++paths;
    if (!Collect(argv[i], &files)) {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      return 1;
    }
  }
  // Abort covers failed checks and sanitizer reports (abort_on_error); the
  // others are faults outside the module's own translation.
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = ReportAndChain;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, &previousAction[sig]);
  }
  size_t bytes = 0;
  for (const std::string& path : files) {
    std::snprintf(currentPath, sizeof currentPath, "%s", path.c_str());
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-size heap copy, as libFuzzer passes it, so that a read one
    // byte past the input is caught under AddressSanitizer.
    uint8_t* copy = new uint8_t[data.size() ? data.size() : 1];
    if (!data.empty()) std::memcpy(copy, data.data(), data.size());
    LLVMFuzzerTestOneInput(copy, data.size());
    delete[] copy;
    bytes += data.size();
  }
  std::printf("replayed %zu inputs (%zu bytes) from %d paths\n", files.size(), bytes, paths);
  return files.empty() ? 1 : 0;
}
