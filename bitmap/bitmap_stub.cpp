// Placeholder until the bitmap output lands.
#include "bitmap/bitmap.h"
#include "filter/errors.h"
#include "tiff/decoder.h"

// Leaves the header unset and the converters without effect; asking for the output bitmap raises
// ERR_UNSUPPORTED, leaving result unwritten.
void PrepareBitmapHeader(CTiffDecoder*) {}
void CreateOutputBitmap(CTiffDecoder*, BitmapResult*) { RaiseError(ERR_UNSUPPORTED); }
void ConvertIndexed(CTiffDecoder*) {}
void ConvertRgb(CTiffDecoder*) {}
void ConvertCmyk(CTiffDecoder*) {}
