// LZW strips (Compression 5) with horizontal differencing.
#pragma once

#include <cstdint>

struct CTiffDecoder;

void SetUpLzw(CTiffDecoder* d);
void DecodeLzwStrip(CTiffDecoder* d);
// A strip's start, shared with the reference decoder: keeps the output inside
// the row buffer and resets the code width; false when there is no room.
bool BeginLzwStrip(CTiffDecoder* d);
uint32_t ReadLzwCode(CTiffDecoder* d);
void FinishLzw(CTiffDecoder* d);
void FreeLzwTable(CTiffDecoder* d);
// The plain reference for DecodeLzwStrip (codecs/lzw_reference.cpp); only
// tests install it.
void DecodeLzwStripReference(CTiffDecoder* d);
