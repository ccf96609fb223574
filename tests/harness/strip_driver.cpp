/*
 * Runs selection, preparation, set-up and the strip loop on one heap-allocated decoder, and turns
 * a raised CError into the returned code, so that inspection and destruction happen on both paths.
 */
#include "tests/harness/strip_driver.h"

#include "filter/errors.h"
#include "tiff/strips.h"

namespace harness {

int32_t DriveStrips(std::vector<uint8_t>& file, const StripDrive& how,
                    const std::function<void(const CTiffDecoder& d, int32_t code)>& inspect) {
  CTiffDecoder* d = nullptr;
  int32_t code = 0;
  try {
    d = new CTiffDecoder;
    AttachBuffer(d, file.data(), file.size());
    SelectImage(d);
    if (how.grow && (d->flags & DF_COUNT_ROWS)) d->flags |= DF_GROW_ROWS;
    PrepareImage(d);
    SetUpStrips(d);
    // SetUpStrips has to come first, since its choice is the argument here.
    if (how.replace) {
      if (StripDecoder reference = how.replace(d->stripDecoder)) d->stripDecoder = reference;
    }
    RunStrips(d);
    if (d->flags & DF_COUNT_ROWS) StoreCountedLength(d);
  } catch (const CError& e) {
    code = e.code;
  }
  if (d && inspect) inspect(*d, code);
  DestroyDecoder(d);
  return code;
}

}  // namespace harness
