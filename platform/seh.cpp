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
//    and the deepest call stays inside that reserve minus kUnwindRoom (the
//    build checks it: tools/check_stack_usage.py). An overflow therefore
//    happens in ReserveStack or not at all. The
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
//    signal handler pointing at unmapped code. A module's code range leaves
//    the table when it unloads (its destructor calls PlatformForgetCode),
//    so that a module loaded later over the same addresses is known by its
//    own range, never by a stale one.
//
// 7. A processor fault cannot wait: when the thread blocks its signal, the
//    kernel resets the action to the default and the process dies. A call
//    from a thread that blocks SIGSEGV, SIGBUS, SIGFPE or SIGILL (worker
//    threads often block every signal so that one thread takes them all)
//    unblocks those four for its duration, and puts the thread's mask back
//    however it ends; the mask the call runs with is the one rule 1 compares
//    against. The call's code raises all four (a division, an unreachable
//    trap), so all four are unblocked, not only the two that memory raises.
//    A sent signal of the four that arrives while unblocked this way is not
//    the call's: it would have waited, so it is queued again once the mask
//    is back (see Requeue), and waits there as it would have.
//
// 8. A call never touches memory below its stack. Where the stack's bounds
//    are known, a call that has less room below it than the module says it
//    may use (ReserveStack's reserve, which holds the deepest chain of the
//    module's frames, plus the frames above it) and the room of rule 3 is
//    refused at once, before the module runs: on a stack the host provided,
//    what lies below is the host's memory, and no guard page stops a write
//    there. Where the bounds are unknown, rule 3's fault-address test stays
//    the only one: the memory below such a stack is taken to fault.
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
  sigset_t mask;            // the signal mask the call runs with (rule 7)
  sigset_t hostMask;        // the thread's mask at entry, when mask differs
  bool restoreMask;         // hostMask is to be put back at the end
  unsigned deferred;        // bit i: a sent kSignals[i] to queue again at the end
  siginfo_t deferredInfo[4];  // as it came, by kSignals index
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
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction previousAction[NSIG];
// Held while the handlers are installed, once; the fork handlers take it so
// that a child forked meanwhile does not find it taken.
std::mutex installLock;
bool installed = false;
pthread_key_t stackKey;

// Code ranges of the loaded modules that made calls. Written under
// codeLock; read without it, so every write is framed by an odd and then an
// even codeVersion, and a reader that saw the version change reads again.
// A free slot is {0, 0}. Each call keeps its own copy of its range, which
// is what the handler reads.
constexpr int kMaxModules = 16;
CodeRange codeRanges[kMaxModules];
unsigned codeVersion;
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

int SignalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

// Rule 7 above: a sent signal that the host blocks, let in only because the
// call unblocked it, is kept for the end of the call.
bool Deferred(GuardedCall* call, int sig, const siginfo_t* info) {
  if (!call || !call->restoreMask || info->si_code > 0 || !sigismember(&call->hostMask, sig)) return false;
  int i = SignalIndex(sig);
  call->deferredInfo[i] = *info;
  call->deferred |= 1u << i;
  return true;
}

void FaultHandler(int sig, siginfo_t* info, void* contextPointer) {
  ucontext_t* context = static_cast<ucontext_t*>(contextPointer);
  GuardedCall* call = currentCall;
  if (Deferred(call, sig, info)) return;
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

// The code range of the module that holds address, from the loader; a
// range that covers just that byte when the loader does not know it.
CodeRange LoadedCodeOf(uintptr_t address) {
  FindCode find{address, {address, address + 1}};
  dl_iterate_phdr(FindCodeSegment, &find);
  return find.range;
}

// A slot of the table, read while writers may change it.
CodeRange ReadSlot(int i) {
  return {__atomic_load_n(&codeRanges[i].start, __ATOMIC_RELAXED),
          __atomic_load_n(&codeRanges[i].end, __ATOMIC_RELAXED)};
}

void WriteSlot(int i, CodeRange range) {
  __atomic_store_n(&codeRanges[i].start, range.start, __ATOMIC_RELAXED);
  __atomic_store_n(&codeRanges[i].end, range.end, __ATOMIC_RELAXED);
}

// The table's range that holds address, read without the lock; false when
// there is none.
bool FindInTable(uintptr_t address, CodeRange* found) {
  for (;;) {
    unsigned version = __atomic_load_n(&codeVersion, __ATOMIC_ACQUIRE);
    bool hit = false;
    if (!(version & 1)) {
      for (int i = 0; i < kMaxModules && !hit; ++i) {
        CodeRange range = ReadSlot(i);
        if (range.Contains(address)) {
          *found = range;
          hit = true;
        }
      }
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (!(version & 1) && __atomic_load_n(&codeVersion, __ATOMIC_RELAXED) == version) return hit;
  }
}

// Under codeLock: the writes between open and close are one change.
void OpenChange() {
  __atomic_store_n(&codeVersion, codeVersion + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}
void CloseChange() { __atomic_store_n(&codeVersion, codeVersion + 1, __ATOMIC_RELEASE); }

// The code range of the module that holds function. Found once per loaded
// module (dl_iterate_phdr), then from the table.
CodeRange CodeOf(const void* function) {
  uintptr_t address = reinterpret_cast<uintptr_t>(function);
  CodeRange range;
  if (FindInTable(address, &range)) return range;
  std::lock_guard<std::mutex> lock(codeLock);
  for (const CodeRange& r : codeRanges)  // another thread's, meanwhile
    if (r.Contains(address)) return r;
  range = LoadedCodeOf(address);
  // A full table only costs the search on every call of further modules.
  for (int i = 0; i < kMaxModules; ++i) {
    if (codeRanges[i].end != 0) continue;
    OpenChange();
    WriteSlot(i, range);
    CloseChange();
    break;
  }
  return range;
}

// Queues again what rule 7 kept, once the thread's mask is back and holds
// it back as it would have from the start.
void Requeue(GuardedCall* call) {
  if (!call->deferred) return;
  const pid_t process = getpid(), thread = pid_t(syscall(SYS_gettid));
  for (int i = 0; i < kSignalCount; ++i) {
    if (!(call->deferred & (1u << i))) continue;
    // Back to this thread, as it came (sender, value): a signal aimed at
    // the process might have gone to another thread that lets it in, but
    // its siginfo does not tell kill's from tgkill's on every kernel, and
    // one aimed at this thread must never reach another.
    syscall(SYS_rt_tgsigqueueinfo, process, thread, kSignals[i], &call->deferredInfo[i]);
  }
}

void EndCall(GuardedCall* call) {
  // The thread's mask first, so that a sent signal still finds the call
  // until the mask holds it back.
  if (call->restoreMask) pthread_sigmask(SIG_SETMASK, &call->hostMask, nullptr);
  currentCall = call->outer;
  if (call->restoreStack) sigaltstack(&call->previousStack, nullptr);
  Requeue(call);
}

// Rule 7 above: the fault signals the thread blocks are let in for the call.
void UnblockFaults(GuardedCall* call) {
  call->restoreMask = false;
  call->deferred = 0;
  bool blocked = false;
  for (int sig : kSignals) blocked |= sigismember(&call->mask, sig) == 1;
  if (!blocked) return;
  call->hostMask = call->mask;
  for (int sig : kSignals) sigdelset(&call->mask, sig);
  call->restoreMask = true;
}

// Rule 8 above: whether the call has less room on a stack of known bounds
// than it may use.
bool TooLittleStack(const GuardedCall* call, size_t stackBytes) {
  if (!stackHigh || call->top >= stackHigh || call->top < stackLow) return false;
  return call->top - stackLow < stackBottomRoom + stackBytes;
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

BALU_PLATFORM_API void PlatformForgetCode(const void* code) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(code);
  std::lock_guard<std::mutex> lock(codeLock);
  const CodeRange module = LoadedCodeOf(address);
  for (int i = 0; i < kMaxModules; ++i) {
    const CodeRange& range = codeRanges[i];
    if (range.end == 0 || (!range.Contains(address) && (range.end <= module.start || range.start >= module.end)))
      continue;
    OpenChange();
    WriteSlot(i, {0, 0});
    CloseChange();
  }
}

BALU_PLATFORM_API int PlatformRunGuarded(void (*body)(void*), void* context, size_t stackBytes) {
  GuardedCall call;
  call.outer = currentCall;
  call.top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  LearnStackBounds();
  if (stackBytes && TooLittleStack(&call, stackBytes)) return 1;
  call.code = CodeOf(reinterpret_cast<const void*>(body));
  pthread_sigmask(SIG_BLOCK, nullptr, &call.mask);
  UnblockFaults(&call);
  // A call that cannot reach the end of a known stack needs no alternate
  // stack: its faults are handled on the stack it runs on, and the thread
  // is left exactly as the host set it up, at no cost.
  call.restoreStack = false;
  if (!stackHigh || call.top >= stackHigh || call.top < stackLow + stackBottomRoom + kCallNeeds)
    UseAlternateStack(&call);
  // The signal mask is not saved here: the handler runs with SA_NODEFER,
  // so nothing is left blocked when it returns here; the mask the call
  // runs with is put back all the same, and EndCall then the thread's.
  if (sigsetjmp(call.recovery, 0) != 0) {
    pthread_sigmask(SIG_SETMASK, &call.mask, nullptr);
    EndCall(&call);
    return 1;
  }
  currentCall = &call;
  // Only now, so that a sent signal already waiting finds the call (rule 7).
  if (call.restoreMask) pthread_sigmask(SIG_SETMASK, &call.mask, nullptr);
  try {
    body(context);
  } catch (...) {
    EndCall(&call);
    throw;
  }
  EndCall(&call);
  return 0;
}
