// Translation of processor faults into CError for the duration of a call.
#pragma once

#include <setjmp.h>

#include "platform/win32.h"

// The translator: every structured exception becomes ERR_INTERNAL.
[[noreturn]] void TranslateSeException(unsigned int code, EXCEPTION_POINTERS* info);

// Installs TranslateSeException for the calling thread and reinstates the
// thread's previous translator when destroyed. On Linux it also carries the
// call's recovery point for stack overflows (platform/fault_recovery.h).
class CSeTranslatorScope {
 public:
  CSeTranslatorScope();
  ~CSeTranslatorScope();
  CSeTranslatorScope(const CSeTranslatorScope&) = delete;
  CSeTranslatorScope& operator=(const CSeTranslatorScope&) = delete;

  // Called right after sigsetjmp(recovery) has returned 0.
  void ArmRecovery();

  sigjmp_buf recovery;

 private:
  _se_translator_function previousTranslator;
  sigjmp_buf* previousRecovery;
  bool armed;
};
