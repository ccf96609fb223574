// JPEG strips and tiles (Compression 7), through our own decoder
// (codecs/jpeg.h); read by the extended build.
#pragma once

struct CTiffDecoder;

void SetUpJpeg(CTiffDecoder* d);
void DecodeJpegStrip(CTiffDecoder* d);
void FinishJpeg(CTiffDecoder* d);
void ReleaseJpeg(CTiffDecoder* d);
