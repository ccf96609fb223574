// Structured-exception translation on Linux.
//
// While a thread has a translator installed, SIGSEGV, SIGBUS, SIGFPE and
// SIGILL caused by a fault on that thread are turned into a call of the
// translator, which throws a C++ exception. The handler does this by
// rewriting the interrupted context so that the faulting instruction appears
// to have called RaiseTranslated: it pushes the fault address + 1 as the
// return address and resumes at RaiseTranslated. The unwinder then finds the
// faulting frame through that return address (it looks up return address - 1,
// which is the faulting instruction itself) and unwinds it with the unwind
// tables in force at that instruction. The module is built with
// -fnon-call-exceptions and asynchronous unwind tables, so every trapping
// instruction has unwind information and a call-site entry: destructors and
// catch clauses between the fault and the exported function run as for any
// throw. The pushed word lands in the faulting frame's red zone, which is dead
// once that frame is being unwound.
//
// A stack overflow cannot be handled that way: there is no stack to run the
// unwinder on. The handler runs on a per-thread alternate stack and returns
// to the recovery point of the current call (set by PlatformRunGuarded) with
// siglongjmp. The module makes sure such an overflow happens only where
// nothing is held (it reserves its stack at entry, filter/guard.h).
//
// Faults outside any translator scope, and signals sent by other processes,
// go to the handler that was installed before ours, or take the default
// action.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/guarded_call.h"
#include "platform/win32.h"

namespace {

#define BALU_TLS __thread __attribute__((tls_model("initial-exec")))

BALU_TLS _se_translator_function currentTranslator;
BALU_TLS sigjmp_buf* stackRecovery;
BALU_TLS DWORD pendingCode;
BALU_TLS void* pendingAddress;
BALU_TLS void* pendingDataAddress;
BALU_TLS void* alternateStack;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previousAction[NSIG];
std::once_flag installOnce;
pthread_key_t stackKey;

constexpr size_t kAltStackSize = 64 * 1024;
constexpr size_t kGuard = 4096;
// A fault this close below (or just above) the stack pointer is taken for a
// stack overflow.
constexpr uintptr_t kOverflowBelow = 1024 * 1024;
constexpr uintptr_t kOverflowAbove = 256;

DWORD CodeFor(int sig, int code) {
  switch (sig) {
    case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE: return code == FPE_INTDIV ? EXCEPTION_INT_DIVIDE_BY_ZERO
                                           : EXCEPTION_FLT_INVALID_OPERATION;
    default: return EXCEPTION_ILLEGAL_INSTRUCTION;
  }
}

void Chain(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = previousAction[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: put it back. A hardware fault recurs when the
  // instruction is restarted; a sent signal is raised again.
  signal(sig, SIG_DFL);
  if (info->si_code <= 0) raise(sig);
}

extern "C" __attribute__((noinline, used, force_align_arg_pointer)) void RaiseTranslated() {
  EXCEPTION_RECORD record;
  std::memset(&record, 0, sizeof record);
  record.ExceptionCode = pendingCode;
  record.ExceptionAddress = pendingAddress;
  record.NumberParameters = 2;
  record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(pendingDataAddress);
  EXCEPTION_POINTERS pointers{&record, nullptr};
  _se_translator_function translator = currentTranslator;
  if (translator) translator(pendingCode, &pointers);
  std::abort();  // a translator must not return
}

void FaultHandler(int sig, siginfo_t* info, void* contextPointer) {
  ucontext_t* context = static_cast<ucontext_t*>(contextPointer);
  if (!currentTranslator || info->si_code <= 0) {
    Chain(sig, info, contextPointer);
    return;
  }
  greg_t* regs = context->uc_mcontext.gregs;
  uintptr_t sp = uintptr_t(regs[REG_RSP]);
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  bool overflow = sig == SIGSEGV && address < sp + kOverflowAbove && address + kOverflowBelow > sp;
  if (overflow) {
    if (stackRecovery) {
      pendingCode = EXCEPTION_STACK_OVERFLOW;
      siglongjmp(*stackRecovery, 1);
    }
    Chain(sig, info, contextPointer);
    return;
  }
  pendingCode = CodeFor(sig, info->si_code);
  pendingAddress = reinterpret_cast<void*>(regs[REG_RIP]);
  pendingDataAddress = info->si_addr;
  sp -= sizeof(uintptr_t);
  *reinterpret_cast<uintptr_t*>(sp) = uintptr_t(regs[REG_RIP]) + 1;
  regs[REG_RSP] = greg_t(sp);
  regs[REG_RIP] = reinterpret_cast<greg_t>(&RaiseTranslated);
}

void FreeAlternateStack(void* stack) {
  stack_t off;
  std::memset(&off, 0, sizeof off);
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(stack, kAltStackSize + kGuard);
}

void Install() {
  pthread_key_create(&stackKey, FreeAlternateStack);
  for (int sig : kSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, &previousAction[sig]);
  }
}

// Every thread that installs a translator gets an alternate signal stack,
// unless it has one already, so that a stack overflow can be handled.
void EnsureAlternateStack() {
  if (alternateStack) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  void* block = mmap(nullptr, kAltStackSize + kGuard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (block == MAP_FAILED) return;
  mprotect(block, kGuard, PROT_NONE);
  stack_t stack;
  std::memset(&stack, 0, sizeof stack);
  stack.ss_sp = static_cast<char*>(block) + kGuard;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(block, kAltStackSize + kGuard);
    return;
  }
  alternateStack = block;
  pthread_setspecific(stackKey, block);
}

}  // namespace

BALU_PLATFORM_API _se_translator_function _set_se_translator(_se_translator_function translator) {
  if (translator) {
    std::call_once(installOnce, Install);
    EnsureAlternateStack();
  }
  _se_translator_function previous = currentTranslator;
  currentTranslator = translator;
  return previous;
}

// The guard page is never consumed on Linux: the overflow is caught before
// the kernel would grow into it, so there is nothing to restore.
BALU_PLATFORM_API int _resetstkoflw(void) { return 1; }

BALU_PLATFORM_API int PlatformRunGuarded(void (*body)(void*), void* context) {
  sigjmp_buf point;
  sigjmp_buf* previous = stackRecovery;
  // The signal mask is not saved: the handler runs with SA_NODEFER, so
  // nothing is left blocked when it returns here.
  if (sigsetjmp(point, 0) != 0) {
    stackRecovery = previous;
    return 1;
  }
  stackRecovery = &point;
  body(context);
  stackRecovery = previous;
  return 0;
}
