// Horizontal differencing (TIFF 6.0 Predictor 2), undone over the decoded
// rows once all strips are in.
#pragma once

struct CTiffDecoder;

// Raises ERR_UNSUPPORTED unless the samples suit the predictor: all of one
// size, 8, 16 or 32 bits, whether a pixel has one sample or several.
void CheckPredictorSamples(const CTiffDecoder* d);
// Adds each sample to the one a pixel before it, in every row of the image.
void UndoHorizontalDifferencing(CTiffDecoder* d);
