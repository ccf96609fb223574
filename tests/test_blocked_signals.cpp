// Calls from threads that block the fault signals (worker threads often
// block every signal so that one thread takes them all): a fault inside the
// call still ends it with ERR_INTERNAL, and the thread's signal mask is what
// it was, however the call ends. A signal sent to the thread meanwhile waits
// for it as it would have without the call.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "include/balu_tif.h"
#include "tests/support/faulting_input.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"

namespace {

using test::FaultingInput;
using test::kInternal;
using test::kOk;

// The first 64 signals, which are all the kernel keeps in a mask.
bool SameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig <= 64; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

sigset_t CurrentMask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

struct Blocked {
  const char* name;
  std::vector<int> signals;  // empty: every signal
};

sigset_t MaskOf(const Blocked& b) {
  sigset_t mask;
  sigemptyset(&mask);
  if (b.signals.empty()) sigfillset(&mask);
  for (int sig : b.signals) sigaddset(&mask, sig);
  return mask;
}

const Blocked kMasks[] = {
    {"SIGSEGV", {SIGSEGV}},
    {"SIGBUS", {SIGBUS}},
    {"SIGSEGV and SIGBUS", {SIGSEGV, SIGBUS}},
    {"SIGFPE and SIGILL", {SIGFPE, SIGILL}},
    {"every signal", {}},
};

// Runs body on a new thread whose mask is set to mask; returns the mask the
// thread has then (SIGKILL, SIGSTOP and the thread library's own signals
// cannot be blocked).
sigset_t OnThreadWithMask(const sigset_t& mask, const std::function<void(const sigset_t&)>& body) {
  sigset_t got;
  std::thread thread([&] {
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    got = CurrentMask();
    body(got);
  });
  thread.join();
  return got;
}

class BlockedSignals : public test::LeakCheckedTest {};

// Each call faults (SIGSEGV on a page taken away, SIGBUS past the end of a
// file mapping) and each gives ERR_INTERNAL; a call that does not fault
// gives its normal result; the mask is unchanged after every one.
TEST_F(BlockedSignals, FaultsInsideCallsAreInternalAndTheMaskStays) {
  std::vector<uint8_t> good = test::SmallImage();
  for (const Blocked& b : kMasks) {
    SCOPED_TRACE(b.name);
    std::vector<std::string> failures;
    OnThreadWithMask(MaskOf(b), [&](const sigset_t& mask) {
      for (bool busError : {false, true}) {
        FaultingInput input(busError);
        const char* fault = busError ? "SIGBUS" : "SIGSEGV";
        for (int round = 0; round < 3; ++round) {
          BitmapResult result;
          uint16_t code = ConvertBufToBmp(&result, input.data(), input.size());
          if (code != kInternal) failures.push_back(std::string(fault) + ": convert gave " + std::to_string(code));
          if (!SameMask(mask, CurrentMask())) failures.push_back(std::string(fault) + ": the mask changed");
        }
        // GetImageInfo probes the whole input, so only the mapping past the
        // file's end gets through to the read.
        if (busError) {
          uint32_t size[2], dpi;
          uint16_t code = GetImageInfo(input.data(), input.size(), size, &dpi);
          if (code != kInternal) failures.push_back(std::string("SIGBUS: info gave ") + std::to_string(code));
          if (!SameMask(mask, CurrentMask())) failures.push_back("SIGBUS: the mask changed after info");
        }
      }
      std::vector<uint8_t> copy(good);
      uint32_t size[2], dpi;
      uint16_t code = GetImageInfo(copy.data(), copy.size(), size, &dpi);
      if (code != kOk || size[0] != 7) failures.push_back("no fault: info gave " + std::to_string(code));
      if (!SameMask(mask, CurrentMask())) failures.push_back("no fault: the mask changed");
    });
    EXPECT_EQ(std::vector<std::string>{}, failures);
  }
}

// A SIGSEGV sent to the thread while it blocks it is pending when the call
// starts, which lets it in: it is the host's, so after the call it is
// pending again, as it would have been without the call.
struct Waiting {
  bool pending = false;
  int signal = -1, code = 0, value = 0;
  pid_t sender = 0;
};

// Sends SIGSEGV to the calling thread (which blocks it), runs call, and
// takes the signal again.
Waiting SendAround(bool queued, const std::function<void()>& call) {
  if (queued) {
    sigval value;
    value.sival_int = 1234;
    pthread_sigqueue(pthread_self(), SIGSEGV, value);
  } else {
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSEGV);
  }
  call();
  Waiting w;
  sigset_t pending, segv;
  sigpending(&pending);
  w.pending = sigismember(&pending, SIGSEGV) == 1;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  timespec none{0, 0};
  siginfo_t info{};
  w.signal = sigtimedwait(&segv, &info, &none);
  w.code = info.si_code;
  w.sender = info.si_pid;
  w.value = queued ? info.si_value.sival_int : 0;
  return w;
}

TEST_F(BlockedSignals, SentSignalWaitsForTheThreadAsBefore) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "pthread_sigqueue" : "tgkill");
    sigset_t all;
    sigfillset(&all);
    Waiting without, with;
    uint16_t code = 0;
    bool sameMask = false;
    OnThreadWithMask(all, [&](const sigset_t& mask) {
      without = SendAround(queued, [] {});
      FaultingInput input(false);
      with = SendAround(queued, [&] {
        BitmapResult result;
        code = ConvertBufToBmp(&result, input.data(), input.size());
        sameMask = SameMask(mask, CurrentMask());
      });
    });
    EXPECT_EQ(kInternal, code);
    EXPECT_TRUE(sameMask);
    EXPECT_TRUE(without.pending);
    EXPECT_TRUE(with.pending);
    EXPECT_EQ(SIGSEGV, with.signal);
    EXPECT_EQ(without.code, with.code);
    EXPECT_EQ(without.sender, with.sender);
    EXPECT_EQ(without.value, with.value);
  }
}

// A stack the thread library does not know of (a context of the host's own,
// swapped to), too small for a call: the overflow returns to the call's
// recovery point, and the mask is the thread's again there too.
constexpr size_t kContextStack = 40 * 1024;
ucontext_t hostContext, callContext;
uint16_t contextCode;
bool contextSameMask;

void CallOnContext() {
  sigset_t before = CurrentMask();
  uint8_t image[512];
  std::vector<uint8_t> small = test::SmallImage();
  std::memcpy(image, small.data(), small.size());
  uint32_t size[2], dpi;
  contextCode = GetImageInfo(image, small.size(), size, &dpi);
  contextSameMask = SameMask(before, CurrentMask());
}

TEST_F(BlockedSignals, OverflowOnAStackOfUnknownBoundsRestoresTheMaskPlainBuildOnly) {
  const size_t page = test::Pages::Size();
  for (const Blocked& b : kMasks) {
    SCOPED_TRACE(b.name);
    const sigset_t mask = MaskOf(b);
    contextCode = 0;
    contextSameMask = false;
    OnThreadWithMask(mask, [&](const sigset_t& threadMask) {
      // A guard page, then the context's stack.
      test::Pages memory(1 + kContextStack / page);
      memory.Protect(0, 1, PROT_NONE);
      getcontext(&callContext);
      callContext.uc_stack.ss_sp = memory.At(1);
      callContext.uc_stack.ss_size = kContextStack;
      callContext.uc_link = &hostContext;
      callContext.uc_sigmask = threadMask;
      makecontext(&callContext, CallOnContext, 0);
      swapcontext(&hostContext, &callContext);
    });
    EXPECT_EQ(kInternal, contextCode);
    EXPECT_TRUE(contextSameMask);
  }
}

}  // namespace
