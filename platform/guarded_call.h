// The seam between the filter and the platform for fault translation: the
// filter installs its translator and runs each call through
// PlatformRunGuarded, and does not know how either is done.
#pragma once

#include "platform/win32.h"

#ifdef _WIN32
typedef void (*_se_translator_function)(unsigned int code, EXCEPTION_POINTERS* info);
// GCC on Windows has no usable _set_se_translator; platform/win provides
// the same per-thread contract.
_se_translator_function PlatformSetSeTranslator(_se_translator_function translator);
int PlatformRunGuarded(void (*body)(void*), void* context);
void PlatformAttach();
void PlatformDetach();
#else
inline _se_translator_function PlatformSetSeTranslator(_se_translator_function translator) {
  return _set_se_translator(translator);
}
// Runs body(context); returns 0 when it returned, 1 when a stack overflow
// inside it returned to this frame instead.
BALU_PLATFORM_API int PlatformRunGuarded(void (*body)(void*), void* context);
inline void PlatformAttach() {}
inline void PlatformDetach() {}
#endif
