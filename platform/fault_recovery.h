// Linux-only addition to the translator: a recovery point for stack
// overflows. A thread whose stack is used up has no room to unwind on, so the
// fault handler, running on its alternate stack, returns to this point
// (siglongjmp) instead of raising through the faulting frames.
#pragma once

#include <setjmp.h>

#include "platform/win32.h"

// Sets the calling thread's recovery point (null clears it); returns the
// previous one so that scopes can nest.
BALU_PLATFORM_API sigjmp_buf* PlatformSetStackRecovery(sigjmp_buf* point);
