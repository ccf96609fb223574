// Deflate strips (Compression 8, and 32946 for the same coding), with
// horizontal differencing; read by the extended build.
#pragma once

struct CTiffDecoder;

void SetUpDeflate(CTiffDecoder* d);
void DecodeDeflateStrip(CTiffDecoder* d);
void FinishDeflate(CTiffDecoder* d);
void ReleaseDeflate(CTiffDecoder* d);
