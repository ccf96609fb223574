// The strip driver and the row buffer.
#pragma once

#include <cstdint>

struct CTiffDecoder;
struct BitmapResult;

void DecodeImage(CTiffDecoder* d, BitmapResult* result);  // result null: measure
void PrepareImage(CTiffDecoder* d);
void DecodeStrips(CTiffDecoder* d);

// Row-level operations of the CCITT decoders.
void BeginRow(CTiffDecoder* d);
bool NextRow(CTiffDecoder* d);
void EndOfStripData(CTiffDecoder* d);
void GrowRowBuffer(CTiffDecoder* d);
void WriteBackLength(CTiffDecoder* d);

// One past the last byte of the row buffer.
uint8_t* RowBufferEnd(const CTiffDecoder* d);
