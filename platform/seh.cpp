// Structured-exception translation on Linux.
//
// While a thread has a translator installed, SIGSEGV, SIGBUS, SIGFPE and
// SIGILL caused by a fault on that thread are turned into a call of the
// translator, which throws a C++ exception; a stack overflow returns to the
// recovery point of the current guarded call instead.
//
// Why this is sound
//
// 1. Only faults are translated. The handler acts when the signal was raised
//    by the processor on this very thread (si_code > 0; kill, tgkill and
//    sigqueue give si_code <= 0) and the thread has a translator. Everything
//    else goes to the handler that was installed before ours, or takes the
//    default action, so the host's own handlers keep working outside calls.
//
// 2. An ordinary fault becomes a throw from the faulting instruction. The
//    handler rewrites the interrupted context so that the faulting
//    instruction appears to have called RaiseTranslated: it pushes the fault
//    address + 1 as the return address and resumes at RaiseTranslated, which
//    calls the translator. The handler itself then returns normally, so the
//    kernel's sigreturn restores the signal mask and leaves the alternate
//    stack; nothing of the signal delivery outlives the handler. The
//    unwinder finds the faulting frame through the pushed return address (it
//    looks up return address - 1, the faulting instruction itself) and
//    unwinds it with the frame rules in force before that instruction. The
//    module is built with -fnon-call-exceptions and asynchronous unwind
//    tables: every instruction has frame rules, every instruction that may
//    trap has a call-site entry, and the compiler keeps no value that a
//    landing pad needs in a call-clobbered register across such an
//    instruction. Callee-saved registers of the faulting frame are restored
//    from RaiseTranslated's frame rules, as for a real call. So destructors
//    and catch clauses between the fault and the exported function run
//    exactly as for a throw at that instruction. The pushed word lands in the
//    faulting frame's red zone, which only leaf functions use and which is
//    dead once the frame is being unwound (a leaf has no landing pads).
//
// 3. A redirect needs stack to unwind on; a stack overflow leaves none. The
//    handler runs on a per-thread alternate stack. When the interrupted
//    stack pointer has less than kUnwindRoom left above the bottom of the
//    thread's stack (learnt once per thread when a translator is first
//    installed), or the fault lies close to the stack pointer (a frame
//    pushed off the end of a stack whose bounds are unknown or grow on
//    demand), the fault is taken for an overflow: the handler returns to the
//    recovery point of the current call (PlatformRunGuarded) with
//    siglongjmp. The frames between are abandoned without unwinding, which
//    is sound only because nothing is held there: every exported call first
//    touches the 64 KiB of stack it may use (ReserveStack, filter/guard.h),
//    before it allocates or locks anything, and the deepest call stays far
//    inside that reserve minus kUnwindRoom. An overflow therefore happens in
//    ReserveStack or not at all. The mask is not restored by siglongjmp and
//    need not be: the handler is installed with SA_NODEFER and an empty
//    sa_mask, so delivery blocked nothing. The kernel tells whether a thread
//    is on its alternate stack by the stack pointer alone, so once we are
//    back on the thread's stack the next fault is delivered afresh.
//
// 4. Faults repeat. Each fault is delivered and handled like the first: the
//    redirect leaves no state behind, and _resetstkoflw has nothing to
//    restore because the guard is never consumed. A second fault, or a
//    second overflow, on the same thread is caught again.
//
// 5. The handler is async-signal-safe: it reads and writes only initial-exec
//    thread-local variables (no lazy TLS allocation) and the saved actions,
//    which are written before our handler is installed.
//
// 6. The handlers and the thread-exit hook live in this library, which is
//    linked with -z nodelete so that unloading the module can never leave a
//    signal handler pointing at unmapped code.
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
BALU_TLS uintptr_t stackLow;   // lowest usable byte of this thread's stack
BALU_TLS uintptr_t stackHigh;  // one past its highest byte; 0 while unknown

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previousAction[NSIG];
// Held while the handlers are installed, once; the fork handlers take it so
// that a child forked meanwhile does not find it taken.
std::mutex installLock;
bool installed = false;
pthread_key_t stackKey;

constexpr size_t kAltStackSize = 64 * 1024;
constexpr size_t kGuard = 4096;
// Stack the unwinder and the landing pads need after a redirect (bytes).
constexpr uintptr_t kUnwindRoom = 16 * 1024;
// A fault within this distance below the stack pointer, or above it by up to
// one frame allocated in a single step (the 64 KiB reserve and some), is
// taken for a stack overflow.
constexpr uintptr_t kOverflowBelow = 1024 * 1024;
constexpr uintptr_t kOverflowAbove = 128 * 1024;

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
  } else if (prev.sa_handler == SIG_IGN) {
    // A sent signal stays ignored. A fault cannot be ignored: the kernel
    // would kill the process on the restarted instruction, so do the same.
    if (info->si_code <= 0) return;
  } else if (prev.sa_handler != SIG_DFL) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: put it back. A hardware fault recurs when the
  // instruction is restarted; a sent signal is raised again.
  signal(sig, SIG_DFL);
  if (info->si_code <= 0) raise(sig);
}

// True when the thread cannot be sent on to unwind from this fault.
bool IsStackOverflow(int sig, uintptr_t sp, uintptr_t address) {
  if (sig != SIGSEGV) return false;
  // sp inside the known stack, or pushed below its end.
  if (stackHigh && sp < stackHigh && sp + kOverflowBelow > stackLow && sp < stackLow + kUnwindRoom)
    return true;
  return address + kOverflowBelow > sp && address < sp + kOverflowAbove;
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
  if (IsStackOverflow(sig, sp, address)) {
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
  alternateStack = nullptr;  // a later destructor may still make a call
}

void Install() {
  pthread_key_create(&stackKey, FreeAlternateStack);
  for (int sig : kSignals) {
    // Save the host's action before ours can run, so that a fault on
    // another thread never finds an empty slot to chain to.
    sigaction(sig, nullptr, &previousAction[sig]);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

void LockInstallForFork() { installLock.lock(); }
void UnlockInstallAfterFork() { installLock.unlock(); }
struct ForkHandlers {
  ForkHandlers() { pthread_atfork(LockInstallForFork, UnlockInstallAfterFork, UnlockInstallAfterFork); }
} forkHandlers;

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

// The bounds of the calling thread's stack, once per thread; left unknown
// when the thread library cannot tell.
void LearnStackBounds() {
  if (stackHigh) return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base && size) {
    stackLow = reinterpret_cast<uintptr_t>(base);
    stackHigh = stackLow + size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

BALU_PLATFORM_API _se_translator_function _set_se_translator(_se_translator_function translator) {
  if (translator) {
    if (!__atomic_load_n(&installed, __ATOMIC_ACQUIRE)) {
      std::lock_guard<std::mutex> guard(installLock);
      if (!installed) {
        Install();
        __atomic_store_n(&installed, true, __ATOMIC_RELEASE);
      }
    }
    EnsureAlternateStack();
    LearnStackBounds();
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
