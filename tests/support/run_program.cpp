/*
 * Forks a child that sends its output to two files and executes the program, then waits for it and
 * returns the exit status with both files' text.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace test {

namespace {

// Exit statuses of the child before the program runs.
constexpr int kNoWorkingDir = 125;
// Also the status when setrlimit fails.
constexpr int kNoCaptureFiles = 126;
constexpr int kNoExec = 127;

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& captureDir, const RunSettings& settings) {
  // The child opens these after chdir but the parent reads them from its own directory, so
  // captureDir must be absolute when workingDir is set.
  const std::string outPath = captureDir + "/.stdout", errPath = captureDir + "/.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (!settings.workingDir.empty() && chdir(settings.workingDir.c_str()) != 0) _exit(kNoWorkingDir);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(kNoCaptureFiles);
    dup2(out, 1);
    dup2(err, 2);
    // The limit covers the two capture files as well.
    if (settings.fileSizeLimit) {
      signal(SIGXFSZ, SIG_IGN);  // kept across exec: the write fails instead
      const rlimit limit = {settings.fileSizeLimit, settings.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kNoCaptureFiles);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit leaves stdio buffers inherited from the parent
    // unflushed.
    _exit(kNoExec);
  }
  ProgramRun run;
  int wstatus = 0;
  // A failed fork or death by signal leaves status at its default.
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
}

std::string Tif2BmpProgram() { return std::string(BALU_BINARY_DIR) + "/tif2bmp"; }

// A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test
