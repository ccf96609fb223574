// Translation of structured exceptions into C++ exceptions on Windows with
// GCC, which has no _set_se_translator and whose catch (...) does not see
// processor faults.
//
// Faults. Every exported call runs below PlatformGuardFrame, whose language
// handler is PlatformGuardHandler. When a processor fault is dispatched, the
// frames below the guard frame are searched first; the module's own frames
// are GCC frames that do not claim foreign exceptions, so the search reaches
// the guard frame. Its handler rewrites the faulting context so that the
// faulting instruction appears to have called PlatformFaultTrampoline (the
// fault address + 1 is pushed as return address) and resumes it. The
// trampoline calls the thread's translator, which throws CError; GCC's
// unwinder then unwinds the faulting frame with its unwind tables at the
// faulting instruction (the module is built with -fnon-call-exceptions, so
// trapping instructions carry call-site entries) and runs every destructor
// and catch clause between the fault and the exported function, exactly as
// for a throw. Exceptions that are not processor faults, unwinding passes
// and faults while no translator is installed are left to the next handler,
// so code that handles its own faults keeps working.
//
// Only the call's own faults are taken: the fault is not raised while
// another exception is being dispatched (EXCEPTION_NESTED_CALL: a host's
// vectored handler running on top of the call, for instance), and the
// faulting instruction lies in this module's code, or in a routine it
// called (the C library's memcpy and memset) that has pushed nothing yet, so
// that the word on top of the stack is a return address into the module.
//
// Stack overflows. A thread whose stack is exhausted cannot run the
// unwinder. A vectored handler takes only EXCEPTION_STACK_OVERFLOW, and only
// the call's own, by the same rules, on a thread inside a guarded call: it
// returns to the call's recovery point (a __builtin_setjmp buffer in
// PlatformRunGuarded), after which the translator restores the guard page
// with _resetstkoflw so that a second overflow is seen again. The module
// touches the stack a call may use before it takes anything, so the
// overflow happens where nothing is held.
#include <windows.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/guarded_call.h"

extern "C" void PlatformGuardFrame(void (*body)(void*), void* context);
extern "C" void PlatformFaultTrampoline();

namespace {

struct Recovery {
  void* buffer[5];  // __builtin_setjmp
};

__thread _se_translator_function currentTranslator;
__thread Recovery* recoveryPoint;
__thread DWORD pendingCode;
__thread void* pendingAddress;

bool IsProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_GUARD_PAGE:
      return true;
    default:
      return false;
  }
}

// This module's code: [codeStart, codeEnd), set at attach.
uintptr_t codeStart, codeEnd;

bool InModuleCode(uintptr_t address) { return address >= codeStart && address < codeEnd; }

void LearnModuleCode() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&LearnModuleCode), &module))
    return;
  const uint8_t* image = reinterpret_cast<const uint8_t*>(module);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  uintptr_t start = UINTPTR_MAX, end = 0;
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (!(section->Characteristics & IMAGE_SCN_MEM_EXECUTE)) continue;
    uintptr_t first = uintptr_t(image) + section->VirtualAddress;
    uintptr_t last = first + section->Misc.VirtualSize;
    if (first < start) start = first;
    if (last > end) end = last;
  }
  if (end > start) {
    codeStart = start;
    codeEnd = end;
  }
}

// Whether a fault is the running call's own (see the top of this file).
bool IsOwnFault(const EXCEPTION_RECORD* record, const CONTEXT* context) {
  if (record->ExceptionFlags & EXCEPTION_NESTED_CALL) return false;
  if (InModuleCode(context->Rip)) return true;
  // The word on top of the stack, when it lies in the committed part of this
  // thread's stack, where reading it cannot fault.
  // The thread's stack base and committed limit, from its TEB.
  uintptr_t base, limit;
  __asm__("movq %%gs:8, %0\n\tmovq %%gs:16, %1" : "=r"(base), "=r"(limit));
  uintptr_t sp = context->Rsp;
  if (sp < limit || sp + 8 > base) return false;
  return InModuleCode(*reinterpret_cast<const DWORD64*>(sp));
}

LONG CALLBACK OverflowHandler(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  Recovery* point = recoveryPoint;
  if (!point || !currentTranslator) return EXCEPTION_CONTINUE_SEARCH;
  // A host's overflow during a call is the host's; and reading the stack of
  // a context that overflowed outside our code is not safe.
  if ((info->ExceptionRecord->ExceptionFlags & EXCEPTION_NESTED_CALL) ||
      !InModuleCode(info->ContextRecord->Rip))
    return EXCEPTION_CONTINUE_SEARCH;
  __builtin_longjmp(point->buffer, 1);
}

PVOID overflowHandle;

}  // namespace

extern "C" EXCEPTION_DISPOSITION PlatformGuardHandler(EXCEPTION_RECORD* record, void*,
                                                      CONTEXT* context, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
    return ExceptionContinueSearch;
  if (!currentTranslator || !IsProcessorFault(record->ExceptionCode)) return ExceptionContinueSearch;
  if (!IsOwnFault(record, context)) return ExceptionContinueSearch;
  pendingCode = record->ExceptionCode;
  pendingAddress = record->ExceptionAddress;
  context->Rsp -= sizeof(DWORD64);
  *reinterpret_cast<DWORD64*>(context->Rsp) = context->Rip + 1;
  context->Rip = reinterpret_cast<DWORD64>(&PlatformFaultTrampoline);
  return ExceptionContinueExecution;
}

extern "C" void PlatformRaiseTranslated() {
  EXCEPTION_RECORD record;
  std::memset(&record, 0, sizeof record);
  record.ExceptionCode = pendingCode;
  record.ExceptionAddress = pendingAddress;
  EXCEPTION_POINTERS pointers{&record, nullptr};
  _se_translator_function translator = currentTranslator;
  if (translator) translator(pendingCode, &pointers);
  std::abort();  // a translator must not return
}

_se_translator_function PlatformSetSeTranslator(_se_translator_function translator) {
  _se_translator_function previous = currentTranslator;
  currentTranslator = translator;
  return previous;
}

// stackBytes is not needed here: a Windows thread's stack is one reserved
// region that the system commits page by page through its guard page, and
// its last pages are never committed, so a call that runs out of it raises
// EXCEPTION_STACK_OVERFLOW and never writes below it.
int PlatformRunGuarded(void (*body)(void*), void* context, size_t) {
  Recovery point;
  Recovery* previous = recoveryPoint;
  if (__builtin_setjmp(point.buffer)) {
    // The translator restores the guard page (_resetstkoflw).
    recoveryPoint = previous;
    return 1;
  }
  recoveryPoint = &point;
  PlatformGuardFrame(body, context);
  recoveryPoint = previous;
  return 0;
}

void PlatformAttach() {
  LearnModuleCode();
  if (!overflowHandle) overflowHandle = AddVectoredExceptionHandler(1, OverflowHandler);
}

void PlatformDetach() {
  if (overflowHandle) {
    RemoveVectoredExceptionHandler(overflowHandle);
    overflowHandle = nullptr;
  }
}
