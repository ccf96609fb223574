// Structured-exception translation on Linux.
//
// Inside a guarded call (PlatformRunGuarded) on a thread with a translator
// installed, a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) that is the
// call's own is turned into a call of the translator, which throws a C++
// exception; a stack overflow returns to the call's recovery point instead.
// Every other signal goes to the host's handler as if no call were running.
//
// Why this is sound
//
// 1. Only the call's own faults are translated. A fault is the call's own
//    when it was raised by the processor on this thread (si_code > 0; kill,
//    tgkill and sigqueue give si_code <= 0), the thread is inside a guarded
//    call, the faulting context runs with the signal mask the call started
//    with, and the faulting instruction lies in the code of the module that
//    made the call, or in a routine it called (the C library's memcpy and
//    memset) that has pushed nothing yet, so that the word on top of the
//    stack, among the call's frames, is a return address into the module. A
//    host signal handler running on top of the call fails the mask test
//    (the kernel blocks its signal while it runs) and, when its code is not
//    the module's, the code test as well; its faults, and faults in the
//    platform library's own code, go to the host's handler or take the
//    default action exactly as without the module.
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
//    tables, so every instruction has frame rules, and it keeps every access
//    to the caller's memory out of frames whose exception tables do not
//    cover it (the catching frame calls, it never writes the caller's
//    memory itself; see filter/guard.h). So destructors and catch clauses
//    between the fault and the exported function run exactly as for a throw
//    at that instruction. The pushed word lands in the faulting frame's red
//    zone, which only leaf functions use and which is dead once the frame
//    is being unwound (a leaf has no landing pads).
//
// 3. A redirect needs stack to unwind on; a stack overflow leaves none. A
//    call that starts close enough to the end of its stack to reach it, or
//    on a stack whose bounds are unknown, runs with an alternate signal
//    stack: the thread's own when the host gave it one, else the module's,
//    installed for the call's duration only. Outside calls (and during the
//    others) the thread has exactly the setting the host gave it, so our
//    SA_ONSTACK changes nothing there. A fault is taken for an
//    overflow from the thread's stack bounds (pthread_getattr_np, learnt
//    once per thread): its stack pointer lies in the last kUnwindRoom bytes
//    of the stack or in the guard area below. Only for a thread whose bounds
//    are unknown, or a call running on some other stack, does the fault
//    address decide: a fault close to the stack pointer is taken for a frame
//    pushed off the end. The handler then returns to the recovery point of
//    the current call with siglongjmp. The frames between are abandoned
//    without unwinding, which is sound only because nothing is held there:
//    every exported call first touches the 64 KiB of stack it may use
//    (ReserveStack, filter/guard.h), before it allocates or locks anything,
//    and the deepest call stays far inside that reserve minus kUnwindRoom.
//    An overflow therefore happens in ReserveStack or not at all. The
//    handler is installed with SA_NODEFER and an empty sa_mask, so delivery
//    blocked nothing; the recovery point still puts back the mask the call
//    started with. The kernel tells whether a thread is on its alternate
//    stack by the stack pointer alone, so once we are back on the thread's
//    stack the next fault is delivered afresh.
//
// 4. Faults repeat. Each fault is delivered and handled like the first: the
//    redirect leaves no state behind, and _resetstkoflw has nothing to
//    restore because the guard is never consumed. A second fault, or a
//    second overflow, on the same thread is caught again.
//
// 5. The handler is async-signal-safe: it reads and writes only initial-exec
//    thread-local variables (no lazy TLS allocation), the call's record on
//    the thread's own stack and the saved actions, which are written before
//    our handler is installed.
//
// 6. The handlers and the thread-exit hook live in this library, which is
//    linked with -z nodelete so that unloading the module can never leave a
//    signal handler pointing at unmapped code.
#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/guarded_call.h"
#include "platform/win32.h"

namespace {

#define BALU_TLS __thread __attribute__((tls_model("initial-exec")))

// The executable code of a module that makes guarded calls.
struct CodeRange {
  uintptr_t start, end;  // [start, end)
  bool Contains(uintptr_t pc) const { return pc >= start && pc < end; }
};

// One guarded call, in PlatformRunGuarded's frame; calls on one thread nest
// (a host signal handler may call the module during a call).
struct GuardedCall {
  sigjmp_buf recovery;      // where a stack overflow returns to
  uintptr_t top;            // stack pointer at entry: the call's frames lie below
  sigset_t mask;            // the thread's signal mask at entry
  CodeRange code;           // the calling module's code
  stack_t previousStack;    // alternate stack setting to put back
  bool restoreStack;        // previousStack is to be put back at the end
  GuardedCall* outer;
};

BALU_TLS _se_translator_function currentTranslator;
BALU_TLS GuardedCall* currentCall;
BALU_TLS DWORD pendingCode;
BALU_TLS void* pendingAddress;
BALU_TLS void* pendingDataAddress;
BALU_TLS void* alternateStack;  // ours, mapped at the thread's first call
BALU_TLS bool boundsLearnt;
BALU_TLS uintptr_t stackLow;    // lowest usable byte of this thread's stack
BALU_TLS uintptr_t stackHigh;   // one past its highest byte; 0 while unknown
BALU_TLS uintptr_t stackBottomRoom;  // bytes above stackLow taken as its end
BALU_TLS uintptr_t stackGuardArea;   // bytes below stackLow that belong to it

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previousAction[NSIG];
// Held while the handlers are installed, once; the fork handlers take it so
// that a child forked meanwhile does not find it taken.
std::mutex installLock;
bool installed = false;
pthread_key_t stackKey;

// Code ranges of the modules seen so far, appended under codeLock and never
// changed; each call keeps its own copy, which is what the handler reads.
constexpr int kMaxModules = 16;
CodeRange codeRanges[kMaxModules];
int codeRangeCount;
std::mutex codeLock;

// Big enough for a host handler with SA_ONSTACK that runs during a call
// (the host asked for an alternate stack, and during a call it gets ours);
// pages never touched cost nothing.
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kGuard = 4096;
// Stack the unwinder and the landing pads need after a redirect (bytes).
constexpr uintptr_t kUnwindRoom = 16 * 1024;
// The initial thread's stack grows on demand; the kernel stops it a guard
// gap (1 MiB by default) short of the mapping below, which the bounds
// pthread_getattr_np reports do not account for.
constexpr uintptr_t kInitialThreadGap = 1024 * 1024;
// How far below the end of the stack a stack pointer may be pushed by one
// frame probed page by page (-fstack-clash-protection), beyond the guard.
constexpr uintptr_t kPushedPast = 64 * 1024;
// Bounds unknown: a fault within this distance below the stack pointer, or
// above it by up to one frame allocated in a single step (the 64 KiB
// reserve and some), is taken for a stack overflow.
constexpr uintptr_t kOverflowBelow = 1024 * 1024;
constexpr uintptr_t kOverflowAbove = 128 * 1024;
// Stack below a call's entry that its frames use and that ReserveStack has
// touched: a word read there cannot fault.
constexpr uintptr_t kCallStack = 60 * 1024;
// Stack a call needs below its entry, with room for a signal frame and the
// unwinder at its deepest: the 64 KiB it reserves and as much again.
constexpr uintptr_t kCallNeeds = 128 * 1024;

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

// The first 64 signals, which are all the kernel keeps in a mask.
bool SameMask(const sigset_t& a, const sigset_t& b) {
  return std::memcmp(&a, &b, sizeof(unsigned long)) == 0;
}

// Rule 1 above: whether the faulting context is the call's own code.
bool IsOwnFault(const GuardedCall* call, const ucontext_t* context) {
  if (!SameMask(context->uc_sigmask, call->mask)) return false;
  const greg_t* regs = context->uc_mcontext.gregs;
  uintptr_t pc = uintptr_t(regs[REG_RIP]);
  if (call->code.Contains(pc)) return true;
  // A routine the module called, faulting before it pushed anything: its
  // return address is on top of the stack, among the call's frames.
  uintptr_t sp = uintptr_t(regs[REG_RSP]);
  if (sp >= call->top || call->top - sp > kCallStack) return false;
  return call->code.Contains(*reinterpret_cast<const uintptr_t*>(sp));
}

// Rule 3 above: true when the thread cannot be sent on to unwind from this
// fault.
bool IsStackOverflow(int sig, uintptr_t sp, uintptr_t address) {
  if (sig != SIGSEGV) return false;
  if (stackHigh && sp < stackHigh && sp + stackGuardArea + kPushedPast > stackLow)
    return sp < stackLow + stackBottomRoom;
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
  GuardedCall* call = currentCall;
  if (!call || !currentTranslator || info->si_code <= 0 || !IsOwnFault(call, context)) {
    Chain(sig, info, contextPointer);
    return;
  }
  greg_t* regs = context->uc_mcontext.gregs;
  uintptr_t sp = uintptr_t(regs[REG_RSP]);
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (IsStackOverflow(sig, sp, address)) {
    pendingCode = EXCEPTION_STACK_OVERFLOW;
    siglongjmp(call->recovery, 1);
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
  // Never installed outside a call, so there is nothing to switch off.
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

void EnsureInstalled() {
  if (__atomic_load_n(&installed, __ATOMIC_ACQUIRE)) return;
  std::lock_guard<std::mutex> guard(installLock);
  if (!installed) {
    Install();
    __atomic_store_n(&installed, true, __ATOMIC_RELEASE);
  }
}

// Every lock of this file is taken around fork, so that a child forked while
// another thread holds one can still make calls.
void LockForFork() {
  installLock.lock();
  codeLock.lock();
}
void UnlockAfterFork() {
  codeLock.unlock();
  installLock.unlock();
}
struct ForkHandlers {
  ForkHandlers() { pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork); }
} forkHandlers;

// Our alternate stack for this thread, mapped once; null when it cannot be.
void* AlternateStack() {
  if (alternateStack) return alternateStack;
  EnsureInstalled();  // stackKey
  void* block = mmap(nullptr, kAltStackSize + kGuard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  mprotect(block, kGuard, PROT_NONE);
  alternateStack = block;
  pthread_setspecific(stackKey, block);
  return block;
}

// Gives the call an alternate stack: the thread's own when it has one (in
// use or not), else ours, until EndCall puts the previous setting back.
void UseAlternateStack(GuardedCall* call) {
  call->restoreStack = false;
  void* block = AlternateStack();
  if (!block) return;
  stack_t ours;
  std::memset(&ours, 0, sizeof ours);
  ours.ss_sp = static_cast<char*>(block) + kGuard;
  ours.ss_size = kAltStackSize;
  // One call sets ours and tells what was there. On the host's own stack
  // (running on it, the call fails and changes nothing) we stay there.
  if (sigaltstack(&ours, &call->previousStack) != 0) return;
  if (!(call->previousStack.ss_flags & SS_DISABLE)) {
    sigaltstack(&call->previousStack, nullptr);
    return;
  }
  call->restoreStack = true;
}

// The bounds of the calling thread's stack, once per thread; left unknown
// when the thread library cannot tell.
void LearnStackBounds() {
  if (boundsLearnt) return;
  boundsLearnt = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0, guard = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base && size) {
    pthread_attr_getguardsize(&attr, &guard);
    stackLow = reinterpret_cast<uintptr_t>(base);
    stackHigh = stackLow + size;
    // A stack the caller provided has no guard of the thread library's;
    // whatever lies below it stands in for one, a page at least.
    stackGuardArea = guard > kGuard ? guard : kGuard;
    stackBottomRoom = kUnwindRoom;
    if (getpid() == pid_t(syscall(SYS_gettid))) stackBottomRoom += kInitialThreadGap;
  }
  pthread_attr_destroy(&attr);
}

struct FindCode {
  uintptr_t address;
  CodeRange range;
};

int FindCodeSegment(dl_phdr_info* info, size_t, void* data) {
  FindCode* find = static_cast<FindCode*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (find->address >= start && find->address < start + ph.p_memsz) {
      find->range = {start, start + ph.p_memsz};
      return 1;
    }
  }
  return 0;
}

// The code range of the module that holds function; a range that covers
// just the function's first byte when the loader does not know it. Found
// once per module (dl_iterate_phdr), then from the table.
CodeRange CodeOf(const void* function) {
  uintptr_t address = reinterpret_cast<uintptr_t>(function);
  int count = __atomic_load_n(&codeRangeCount, __ATOMIC_ACQUIRE);
  for (int i = 0; i < count; ++i)
    if (codeRanges[i].Contains(address)) return codeRanges[i];
  std::lock_guard<std::mutex> lock(codeLock);
  FindCode find{address, {address, address + 1}};
  dl_iterate_phdr(FindCodeSegment, &find);
  // A full table only costs the search on every call of further modules.
  if (codeRangeCount < kMaxModules) {
    codeRanges[codeRangeCount] = find.range;
    __atomic_store_n(&codeRangeCount, codeRangeCount + 1, __ATOMIC_RELEASE);
  }
  return find.range;
}

void EndCall(GuardedCall* call) {
  currentCall = call->outer;
  if (call->restoreStack) sigaltstack(&call->previousStack, nullptr);
}

}  // namespace

BALU_PLATFORM_API _se_translator_function _set_se_translator(_se_translator_function translator) {
  if (translator) EnsureInstalled();
  _se_translator_function previous = currentTranslator;
  currentTranslator = translator;
  return previous;
}

// The guard page is never consumed on Linux: the overflow is caught before
// the kernel would grow into it, so there is nothing to restore.
BALU_PLATFORM_API int _resetstkoflw(void) { return 1; }

BALU_PLATFORM_API int PlatformRunGuarded(void (*body)(void*), void* context) {
  GuardedCall call;
  call.outer = currentCall;
  call.top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  call.code = CodeOf(reinterpret_cast<const void*>(body));
  pthread_sigmask(SIG_BLOCK, nullptr, &call.mask);
  LearnStackBounds();
  // A call that cannot reach the end of a known stack needs no alternate
  // stack: its faults are handled on the stack it runs on, and the thread
  // is left exactly as the host set it up, at no cost.
  call.restoreStack = false;
  if (!stackHigh || call.top >= stackHigh || call.top < stackLow + stackBottomRoom + kCallNeeds)
    UseAlternateStack(&call);
  // The signal mask is not saved here: the handler runs with SA_NODEFER,
  // so nothing is left blocked when it returns here; the mask the call
  // started with is put back all the same.
  if (sigsetjmp(call.recovery, 0) != 0) {
    pthread_sigmask(SIG_SETMASK, &call.mask, nullptr);
    EndCall(&call);
    return 1;
  }
  currentCall = &call;
  try {
    body(context);
  } catch (...) {
    EndCall(&call);
    throw;
  }
  EndCall(&call);
  return 0;
}
