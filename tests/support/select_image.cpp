/*
 * Runs SelectImage once in the constructor and keeps a raised CError as a plain code, so the
 * decoder outlives a failed search.
 */
#include "tests/support/select_image.h"

#include "filter/errors.h"
#include "tiff/decoder.h"

namespace test {

SelectedImage::SelectedImage(const std::vector<uint8_t>& file) : buffer(file) {
  decoder = new CTiffDecoder;
  AttachBuffer(decoder, buffer.data(), buffer.size());
  try {
    SelectImage(decoder);
  } catch (const CError& error) {
    code = error.code;
  }
}

SelectedImage::~SelectedImage() { DestroyDecoder(decoder); }

}  // namespace test
