// LZW strips (Compression 5) with horizontal differencing.
#pragma once

#include <cstdint>

struct CTiffDecoder;

void SetUpLzw(CTiffDecoder* d);
void DecodeLzwStrip(CTiffDecoder* d);
// A strip's start, shared with the tests' reference decoder: keeps the
// output inside the row buffer and resets the code width; false when there
// is no room.
bool BeginLzwStrip(CTiffDecoder* d);
void FinishLzw(CTiffDecoder* d);
void FreeLzwTable(CTiffDecoder* d);
