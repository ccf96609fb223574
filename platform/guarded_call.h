// The seam between the filter and the platform for fault translation: the
// filter installs its translator and runs each call through
// PlatformRunGuarded, and does not know how either is done.
#pragma once

#include <cstddef>

#include "platform/win32.h"

// PlatformRunGuarded runs body(context); returns 0 when it returned, 1 when
// a stack overflow inside it returned to this frame instead, or when the
// calling thread's stack, of known bounds, has less than stackBytes (what
// the body may use below this frame; 0: not checked) and the platform's own
// room for a fault left below, so that body was never run.
#ifdef _WIN32
typedef void (*_se_translator_function)(unsigned int code, EXCEPTION_POINTERS* info);
// GCC on Windows has no usable _set_se_translator; platform/win provides
// the same per-thread contract.
_se_translator_function PlatformSetSeTranslator(_se_translator_function translator);
int PlatformRunGuarded(void (*body)(void*), void* context, size_t stackBytes = 0);
void PlatformAttach();
void PlatformDetach();
#else
inline _se_translator_function PlatformSetSeTranslator(_se_translator_function translator) {
  return _set_se_translator(translator);
}
BALU_PLATFORM_API int PlatformRunGuarded(void (*body)(void*), void* context, size_t stackBytes = 0);
// Forgets the code range of the loaded module that holds code: its unload,
// after which another module may be loaded at the same addresses.
BALU_PLATFORM_API void PlatformForgetCode(const void* code);
inline void PlatformAttach() {}
// Its own address lies in the code of the module that inlines it.
inline void PlatformDetach() { PlatformForgetCode(reinterpret_cast<const void*>(&PlatformDetach)); }
#endif
