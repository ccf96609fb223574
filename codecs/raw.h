// Uncompressed (Compression 1) and PackBits (Compression 32773) strips.
#pragma once

struct CTiffDecoder;

void SetUpRaw(CTiffDecoder* d);
void DecodeRawStrip(CTiffDecoder* d);
void SetUpPackBits(CTiffDecoder* d);
void DecodePackBitsStrip(CTiffDecoder* d);
