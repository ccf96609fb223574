// The one spelling of "always inline", for the small steps of the decoders'
// inner loops: a loop keeps its state in registers only if none of the steps
// it calls is left out of line (the state would then live in memory, and
// every store to the row buffer would make it be read again).
#pragma once

#define ALWAYS_INLINE inline __attribute__((always_inline))
