// The frame every exported call runs in: the translator is installed, the
// call's stack is reserved, and every failure becomes a result code after
// the decoder has been destroyed.
#pragma once

#include <cstdint>

#include "filter/errors.h"
#include "filter/translator.h"
#include "platform/guarded_call.h"
#include "tiff/decoder.h"

// Bytes of stack that ReserveStack touches below its own frame: more than
// the deepest chain of the module's frames below it, which the build checks
// (tools/check_stack_usage.py; frame budget and chain in CMakeLists.txt).
constexpr size_t kStackReserve = 64 * 1024;
// Stack a call may use below PlatformRunGuarded's frame: the reserve and
// the frames between that frame and ReserveStack's (a few hundred bytes),
// rounded up to whole pages with room to spare.
constexpr size_t kCallStackBytes = kStackReserve + 8 * 1024;

// Touches the stack a call may use, from the top down, before anything is
// taken. A thread too close to the end of its stack then overflows here,
// where no lock or block is held, and not inside an allocation.
void ReserveStack();

// The body out of line, so that the frame holding the catch clauses has no
// instruction of its own that could fault: its only work is calls, and a
// fault anywhere below unwinds to one of them. (An instruction of the
// catching frame that faulted without a place in its exception tables
// would end the process in std::terminate.)
template <typename Body>
__attribute__((noinline)) uint16_t RunBody(Body* body, CTiffDecoder** decoder) {
  return (*body)(decoder);
}

// Runs body(&decoder) and returns its result code; the decoder that the
// body stores there is destroyed on every path.
template <typename Body>
uint16_t RunGuarded(Body body) {
  struct Call {
    Body* body;
    CTiffDecoder* decoder;
    uint16_t result;
  } call{&body, nullptr, 0};
  CSeTranslatorScope scope;
  // Everything the call keeps lives in `call`, in memory, so that it is
  // intact when a stack overflow returns to PlatformRunGuarded.
  auto run = [](void* context) {
    Call* c = static_cast<Call*>(context);
    try {
      ReserveStack();
      c->result = RunBody(c->body, &c->decoder);
    } catch (const CError& error) {
      c->result = uint16_t(error.code);
    } catch (...) {
      c->result = ERR_INTERNAL;
    }
  };
  // A stack of known bounds with less room than the call may use is
  // refused before anything runs, as an overflow would end it.
  if (PlatformRunGuarded(run, &call, kCallStackBytes) != 0) {
    try {
      TranslateSeException(EXCEPTION_STACK_OVERFLOW, nullptr);
    } catch (const CError& error) {
      call.result = uint16_t(error.code);
    }
  }
  DestroyDecoder(call.decoder);
  return call.result;
}
