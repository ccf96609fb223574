// Upsampling of the JPEG decoder's subsampled components to the frame's
// full resolution: the triangular filter (libjpeg's "fancy" upsampling,
// the one libtiff's RGB mode gets), each output sample 3/4 of the nearer
// input sample and 1/4 of the further one. The hard part is the rounding,
// which alternates between the two samples of a pair so that the error
// does not drift one way: +1 and +2 before the shift by 2 in one
// direction, +8 and +7 before the shift by 4 in two. At the component's
// edges (its own width and height, not the MCU's padding) the edge sample
// stands in for the missing neighbour.
#include "codecs/jpeg_internal.h"

namespace jpeg {

void UpsampleH2V1Replicate(const uint8_t* in, uint8_t* out, uint32_t outWidth) {
  for (uint32_t x = 0; x < outWidth; ++x) out[x] = in[x >> 1];
}

void UpsampleH2V1(const uint8_t* in, uint32_t inWidth, uint8_t* out, uint32_t outWidth) {
  auto put = [&](uint32_t x, uint32_t v) {
    if (x < outWidth) out[x] = uint8_t(v);
  };
  if (inWidth == 1) {
    put(0, in[0]);
    put(1, in[0]);
    return;
  }
  put(0, in[0]);
  put(1, (3u * in[0] + in[1] + 2) >> 2);
  const uint32_t last = inWidth - 1;
  // Pairs whose both samples fit need no check.
  uint32_t i = 1;
  for (; i < last && 2 * i + 1 < outWidth; ++i) {
    const uint32_t near = 3u * in[i];
    out[2 * i] = uint8_t((near + in[i - 1] + 1) >> 2);
    out[2 * i + 1] = uint8_t((near + in[i + 1] + 2) >> 2);
  }
  for (; i < last; ++i) {
    const uint32_t near = 3u * in[i];
    put(2 * i, (near + in[i - 1] + 1) >> 2);
    put(2 * i + 1, (near + in[i + 1] + 2) >> 2);
  }
  put(2 * last, (3u * in[last] + in[last - 1] + 1) >> 2);
  put(2 * last + 1, in[last]);
}

void UpsampleH2V2(const uint8_t* near, const uint8_t* far, uint32_t inWidth, uint8_t* out, uint32_t outWidth,
                  bool lower) {
  (void)lower;  // the vertical weights are the same either way; far is what differs
  auto put = [&](uint32_t x, uint32_t v) {
    if (x < outWidth) out[x] = uint8_t(v);
  };
  auto column = [&](uint32_t i) { return 3u * near[i] + far[i]; };
  if (inWidth == 1) {
    const uint32_t c = column(0);
    put(0, (4 * c + 8) >> 4);
    put(1, (4 * c + 7) >> 4);
    return;
  }
  uint32_t previous = column(0), current = previous, next = column(1);
  put(0, (4 * current + 8) >> 4);
  put(1, (3 * current + next + 7) >> 4);
  const uint32_t last = inWidth - 1;
  for (uint32_t i = 1; i < last; ++i) {
    previous = current;
    current = next;
    next = column(i + 1);
    put(2 * i, (3 * current + previous + 8) >> 4);
    put(2 * i + 1, (3 * current + next + 7) >> 4);
  }
  previous = current;
  current = next;
  put(2 * last, (3 * current + previous + 8) >> 4);
  put(2 * last + 1, (4 * current + 7) >> 4);
}

void UpsampleH1V2(const uint8_t* near, const uint8_t* far, uint32_t width, uint8_t* out, bool lower) {
  const uint32_t bias = lower ? 2 : 1;
  for (uint32_t x = 0; x < width; ++x) out[x] = uint8_t((3u * near[x] + far[x] + bias) >> 2);
}

}  // namespace jpeg
