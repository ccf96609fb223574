// Translation of processor faults into CError for the duration of a call.
#pragma once

#include "platform/guarded_call.h"

// The translator: every structured exception becomes ERR_INTERNAL.
[[noreturn]] void TranslateSeException(unsigned int code, EXCEPTION_POINTERS* info);

// Installs TranslateSeException for the calling thread and reinstates the
// thread's previous translator when destroyed.
class CSeTranslatorScope {
 public:
  CSeTranslatorScope();
  ~CSeTranslatorScope();
  CSeTranslatorScope(const CSeTranslatorScope&) = delete;
  CSeTranslatorScope& operator=(const CSeTranslatorScope&) = delete;

 private:
  _se_translator_function previousTranslator;
};
