// The frame every exported call runs in: the translator is installed, the
// call's stack is reserved, and every failure becomes a result code after
// the decoder has been destroyed.
#pragma once

#include <setjmp.h>

#include <cstdint>

#include "filter/errors.h"
#include "filter/translator.h"
#include "tiff/decoder.h"

// Touches the stack a call may use, from the top down, before anything is
// taken. A thread too close to the end of its stack then overflows here,
// where no lock or block is held, and not inside an allocation.
void ReserveStack();

// Runs body(decoderSlot) and returns its result code; the decoder that the
// body stores in the slot is destroyed on every path.
template <typename Body>
uint16_t RunGuarded(Body body) {
  CSeTranslatorScope scope;
  // Read again after a return to the recovery point, hence volatile.
  CTiffDecoder* volatile decoder = nullptr;
  volatile uint16_t result = 0;
  if (sigsetjmp(scope.recovery, 0) == 0) {
    scope.ArmRecovery();
    try {
      ReserveStack();
      result = body(&decoder);
    } catch (const CError& error) {
      result = uint16_t(error.code);
    } catch (...) {
      result = ERR_INTERNAL;
    }
  } else {
    // A stack overflow: back at the recovery point, translated as any fault.
    try {
      TranslateSeException(EXCEPTION_STACK_OVERFLOW, nullptr);
    } catch (const CError& error) {
      result = uint16_t(error.code);
    }
  }
  DestroyDecoder(decoder);
  return result;
}
