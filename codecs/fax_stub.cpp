// Placeholder until the fax decoders land: every fax image is refused.
#include "codecs/fax.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"

void SetUpCcitt(CTiffDecoder*) { RaiseError(ERR_UNSUPPORTED); }
void FinishCcitt(CTiffDecoder* d) {
  if (d->flags & DF_FAX_LINES) {
    ModuleFree(d->codingLine);
    ModuleFree(d->referenceLine);
    d->codingLine = d->referenceLine = nullptr;
  }
}
