// The process's descriptors as a host sees them: a call leaves exactly the
// descriptors that were there before it, a host's own files on the lowest
// numbers survive a fork (the child can still write to them), and a child
// forked while other threads are inside calls inherits no descriptor of the
// platform's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "platform/win32.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

extern "C" uint16_t GetImageInfo(uint8_t* input, size_t inputLength, uint32_t* size, uint32_t* dpi);
extern "C" uint16_t ConvertBufToBmp(void* result, uint8_t* input, size_t inputLength);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kGuardInstall = 102;  // MADV_GUARD_INSTALL
constexpr int kFirstHostFile = 3;   // the lowest number after stdin, stdout and stderr
constexpr int kHostFiles = 6;       // the host's files, on 3 to 8

// 16 x 8, 8-bit grey, one strip.
Bytes SmallImage() {
  test::TiffBuilder b;
  b.Short(test::ImageWidth, {16}).Short(test::ImageLength, {8}).Short(test::BitsPerSample, {8});
  b.Short(test::Photometric, {1}).Strips({Bytes(16 * 8, 0x80)});
  return b.Build();
}

// The descriptors open in this process, as /proc/self/fd lists them, each
// with what it refers to; the listing's own descriptor left out.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> open;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return open;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[512] = {0};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    open.insert(std::string(entry->d_name) + " -> " + (n > 0 ? target : "?"));
  }
  closedir(dir);
  return open;
}

// Descriptors of this process that refer to a file of /proc (the memory
// query's files are the only ones the platform ever opens).
int ProcDescriptors() {
  int count = 0;
  for (const std::string& d : OpenDescriptors())
    if (d.find(" -> /proc/") != std::string::npos) ++count;
  return count;
}

// Waits for a child that ends itself within its alarm; its exit status, or
// -1 when it did not exit.
int ExitStatus(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every kind of query the platform makes: the write probes of both calls,
// VirtualQuery on ordinary memory, on a hole and on a guard region (which
// takes the page map's descriptor too, where the kernel has guard regions).
void CallEverything(const Bytes& file) {
  Bytes copy(file);
  uint32_t size[2], dpi;
  EXPECT_EQ(0, GetImageInfo(copy.data(), copy.size(), size, &dpi));
  BitmapResult record;
  ASSERT_EQ(0, ConvertBufToBmp(&record, copy.data(), copy.size()));
  EXPECT_EQ(TRUE, DeleteObject(record.handle));
  MEMORY_BASIC_INFORMATION info;
  EXPECT_EQ(sizeof info, VirtualQuery(copy.data(), &info, sizeof info));
  EXPECT_EQ(sizeof info, VirtualQuery(reinterpret_cast<void*>(uintptr_t(1) << 46), &info, sizeof info));
  // Untouched pages and a guard region: the page map is asked as well.
  test::Pages pages(3);
  std::memcpy(pages.At(0), file.data(), file.size());
  madvise(pages.At(2), test::Pages::Size(), kGuardInstall);  // without guard regions, an ordinary page
  EXPECT_EQ(sizeof info, VirtualQuery(pages.At(1), &info, sizeof info));
  GetImageInfo(pages.At(0), 3 * test::Pages::Size(), size, &dpi);  // refused where guards are seen
}

class Descriptors : public test::LeakCheckedTest {};

// Before the first call and after any number of them, the same descriptors,
// referring to the same files.
TEST_F(Descriptors, CallsLeaveTheDescriptorsAsTheyFoundThem) {
  const Bytes file = SmallImage();
  const std::set<std::string> before = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    CallEverything(file);
    EXPECT_EQ(before, OpenDescriptors()) << "after round " << round;
  }
}

// A daemon closes every descriptor above stderr, opens its own files on the
// lowest numbers and forks: the child writes to them, and the parent reads
// back what the child wrote. The calls come before the closing (a host that
// used the module before it became a daemon) and after it.
TEST_F(Descriptors, HostFilesOnLowNumbersSurviveAFork) {
  const Bytes file = SmallImage();
  CallEverything(file);
  pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    alarm(20);
    for (int fd = kFirstHostFile; fd < 1024; ++fd) close(fd);
    int files[kHostFiles];
    for (int i = 0; i < kHostFiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "host%d", i);
      files[i] = memfd_create(name, 0);
      if (files[i] != kFirstHostFile + i) _exit(10);  // not the lowest numbers: nothing tested
    }
    Bytes copy(file);
    uint32_t size[2], dpi;
    if (GetImageInfo(copy.data(), copy.size(), size, &dpi) != 0) _exit(11);
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < kHostFiles; ++i)
        if (write(files[i], "child", 5) != 5) _exit(20 + i);
      _exit(0);
    }
    const int status = ExitStatus(child);
    if (status != 0) _exit(status > 0 ? status : 12);
    for (int i = 0; i < kHostFiles; ++i) {
      char back[8] = {0};
      if (pread(files[i], back, sizeof back, 0) != 5 || std::memcmp(back, "child", 5) != 0) _exit(30 + i);
    }
    if (GetImageInfo(copy.data(), copy.size(), size, &dpi) != 0) _exit(13);
    _exit(0);
  }
  // 20 + i: the child could not write to the host's file i; 30 + i: the
  // parent did not read back what it wrote.
  EXPECT_EQ(0, ExitStatus(daemon));
}

// Children forked while seven threads are inside calls hold no descriptor
// of the platform's, and can call the module themselves.
TEST_F(Descriptors, ChildrenForkedDuringCallsInheritNone) {
  // clang 14's sanitizer allocator takes no lock around fork: a child forked
  // while another thread is inside its malloc waits for that thread forever.
  if (std::getenv("BALU_SANITIZER")) GTEST_SKIP() << "the sanitizer run-time's allocator is not fork-safe";
  const Bytes file = SmallImage();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 7; ++t)
    threads.emplace_back([&] {
      Bytes copy(file);
      while (!stop.load()) {
        uint32_t size[2], dpi;
        MEMORY_BASIC_INFORMATION info;
        if (GetImageInfo(copy.data(), copy.size(), size, &dpi) != 0 ||
            VirtualQuery(copy.data(), &info, sizeof info) != sizeof info)
          failures.fetch_add(1);
      }
    });
  for (int i = 0; i < 40; ++i) {
    pid_t child = fork();
    if (child == 0) {
      alarm(20);
      if (ProcDescriptors() != 0) _exit(1);
      Bytes copy(file);
      uint32_t size[2], dpi;
      if (GetImageInfo(copy.data(), copy.size(), size, &dpi) != 0) _exit(2);
      _exit(ProcDescriptors() != 0 ? 3 : 0);
    }
    // 1: inherited a descriptor; 2: the child's call failed; 3: the child's
    // call left one; -1: the fork failed, or the child did not exit.
    const int status = ExitStatus(child);
    EXPECT_EQ(0, status) << "fork " << i;
    if (status != 0) break;
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
