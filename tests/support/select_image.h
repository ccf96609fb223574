// The directory search run on its own, on a private copy of a file, as the
// exported functions run it; the decoder is kept for its fields to be read.
#pragma once

#include <cstdint>
#include <vector>

struct CTiffDecoder;

namespace test {

class SelectedImage {
 public:
  explicit SelectedImage(const std::vector<uint8_t>& file);
  ~SelectedImage();
  SelectedImage(const SelectedImage&) = delete;
  SelectedImage& operator=(const SelectedImage&) = delete;

  int32_t code = 0;                // 0, or the code SelectImage raised
  CTiffDecoder* decoder = nullptr;  // its state after the search
  std::vector<uint8_t> buffer;      // the file the decoder reads
};

}  // namespace test
