/*
 * Lets a test provoke a fault and carry on. RunArmed marks a return point and raises a flag, and
 * HostHandler reads that flag to choose between jumping back and restoring the default action.
 * They share one jump buffer, so armed calls must not nest.
 */
#include "tests/support/host_handler.h"

#include <alloca.h>
#include <setjmp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace test {

volatile sig_atomic_t hostRuns = 0;
volatile sig_atomic_t hostDeep = 0;

namespace {

constexpr size_t kDeepHandlerStack = 96 * 1024;
constexpr size_t kTouchStep = 4096;

sigjmp_buf hostJump;
volatile sig_atomic_t hostArmed = 0;

// Uses a host handler's worth of stack, from the top down.
__attribute__((noinline)) void UseStack(size_t bytes) {
  volatile uint8_t* used = static_cast<volatile uint8_t*>(alloca(bytes));
  // One write in each 4096 bytes touches the pages in the order a growing stack would: 96 KiB
  // makes 24 writes, from offset 98303 down to 4095.
  for (size_t i = bytes; i >= kTouchStep; i -= kTouchStep) used[i - 1] = 0;
  used[0] = used[0];
}

}  // namespace

void HostHandler(int, siginfo_t*, void*) {
  hostRuns = hostRuns + 1;
  if (hostDeep) UseStack(kDeepHandlerStack);
  if (hostArmed) siglongjmp(hostJump, 1);
  signal(SIGSEGV, SIG_DFL);  // not expected: let the fault kill the test
}

bool InstallHostHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = HostHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  return true;
}

bool RunArmed(const std::function<void()>& call) {
  hostArmed = 1;
  // The 1 saves the signal mask. SIGSEGV is blocked while its handler runs, and without the
  // restored mask it would stay blocked after the jump.
  const bool jumped = sigsetjmp(hostJump, 1) != 0;
  if (!jumped) call();
  hostArmed = 0;
  return jumped;
}

}  // namespace test
