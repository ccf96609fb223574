// Running a program of the build as a user runs it (build/tif2bmp above
// all): its exit status, and its output and errors caught in files.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace test {

struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

struct RunSettings {
  std::string workingDir;    // of the program; empty: the test's own
  rlim_t fileSizeLimit = 0;  // bytes a file it writes may reach (RLIMIT_FSIZE),
                             // so that a write fails with EFBIG; 0: no limit
};

// Runs program with args; its output and errors pass through files in
// captureDir (.stdout, .stderr), which is where the test's files are.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& captureDir, const RunSettings& settings = {});

// build/tif2bmp.
std::string Tif2BmpProgram();

// The whole file as text; empty when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace test
