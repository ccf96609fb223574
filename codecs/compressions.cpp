#include "codecs/compressions.h"

#include "codecs/compression_table.h"
#ifdef BALU_TIF_EXTENDED
#include "codecs/deflate.h"
#include "codecs/jpeg_strips.h"
#endif
#include "codecs/fax.h"
#include "codecs/lzw.h"
#include "codecs/raw.h"

namespace {

constexpr CompressionSteps kSteps[] = {
    {kCompressionNone, SetUpRaw, nullptr, nullptr},
    {kCompressionModifiedHuffman, SetUpCcitt, FinishCcitt, ReleaseCcitt},
    {kCompressionGroup3, SetUpCcitt, FinishCcitt, ReleaseCcitt},
    {kCompressionGroup4, SetUpCcitt, FinishCcitt, ReleaseCcitt},
    {kCompressionLzw, SetUpLzw, FinishLzw, FreeLzwTable},
    {kCompressionPackBits, SetUpPackBits, nullptr, nullptr},
#ifdef BALU_TIF_EXTENDED
    {kCompressionJpeg, SetUpJpeg, FinishJpeg, ReleaseJpeg},
    {kCompressionDeflate, SetUpDeflate, FinishDeflate, ReleaseDeflate},
    {kCompressionAdobeDeflate, SetUpDeflate, FinishDeflate, ReleaseDeflate},
#endif
};

// Every compression this build reads has its steps, and none has steps that
// the table says this build does not read.
constexpr bool StepsMatchTheTable() {
  for (const CompressionFacts& row : kCompressionFacts) {
    bool stepped = false;
    for (const CompressionSteps& steps : kSteps) stepped = stepped || steps.value == row.value;
    if (stepped != ReadByThisBuild(row.value)) return false;
  }
  for (const CompressionSteps& steps : kSteps)
    if (!FindCompression(steps.value)) return false;
  return true;
}
static_assert(StepsMatchTheTable(), "codecs/compression_table.h and the steps disagree");

}  // namespace

const CompressionSteps* StepsOf(uint32_t compression) {
  if (!ReadByThisBuild(compression)) return nullptr;
  for (const CompressionSteps& steps : kSteps)
    if (steps.value == compression) return &steps;
  return nullptr;
}

void ReleaseCompressions(CTiffDecoder* d) {
  // Set-up may have run for a directory that later failed, so every
  // compression's own fields are freed, whichever the decoder holds now.
  for (const CompressionSteps& steps : kSteps)
    if (steps.release) steps.release(d);
}
