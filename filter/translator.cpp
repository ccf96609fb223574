#include "filter/translator.h"

#include "filter/errors.h"

void TranslateSeException(unsigned int code, EXCEPTION_POINTERS*) {
  // Restore the guard page first so that a later overflow is seen again.
  if (code == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
  RaiseError(ERR_INTERNAL);
}

CSeTranslatorScope::CSeTranslatorScope() {
  previousTranslator = PlatformSetSeTranslator(TranslateSeException);
}

CSeTranslatorScope::~CSeTranslatorScope() { PlatformSetSeTranslator(previousTranslator); }
