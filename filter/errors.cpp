/*
 * Throws result codes as CError, which RunGuarded turns back into codes.
 */
#include "filter/errors.h"

void RaiseError(int32_t code) { throw CError(code); }
