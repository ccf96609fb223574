#include "filter/translator.h"

#include "filter/errors.h"
#include "platform/fault_recovery.h"

void TranslateSeException(unsigned int code, EXCEPTION_POINTERS*) {
  // Restore the guard page first so that a later overflow is seen again.
  if (code == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
  RaiseError(ERR_INTERNAL);
}

CSeTranslatorScope::CSeTranslatorScope() {
  previousTranslator = _set_se_translator(TranslateSeException);
  previousRecovery = nullptr;
  armed = false;
}

void CSeTranslatorScope::ArmRecovery() {
  previousRecovery = PlatformSetStackRecovery(&recovery);
  armed = true;
}

CSeTranslatorScope::~CSeTranslatorScope() {
  if (armed) PlatformSetStackRecovery(previousRecovery);
  _set_se_translator(previousTranslator);
}
