// Placeholder until the LZW decoder lands.
#include "codecs/lzw.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"

void SetUpLzw(CTiffDecoder*) { RaiseError(ERR_UNSUPPORTED); }
void DecodeLzwStrip(CTiffDecoder*) {}
uint32_t ReadLzwCode(CTiffDecoder*) { return 257; }
void FinishLzw(CTiffDecoder* d) { FreeLzwTable(d); }
void FreeLzwTable(CTiffDecoder* d) {
  ModuleFree(d->lzwTable);
  d->lzwTable = nullptr;
  d->lzwHeldByte = d->lzwCodeCount = d->lzwCodeWidth = d->lzwWidthLimit = d->lzwCodeMask = 0;
}
