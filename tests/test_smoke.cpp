/*
 * Checks the size and resolution that Info reports for a tiny grey image in either byte order.
 */
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

using namespace test;

class Smoke : public LeakCheckedTest {};

TEST_F(Smoke, InfoOfMinimalImage) {
  for (bool big : {false, true}) {
    TiffBuilder b(big);
    b.Short(ImageWidth, {7}).Short(ImageLength, {5}).Short(BitsPerSample, {8}).Short(Photometric, {1});
    // One strip holds all 7 x 5 = 35 one-byte pixels.
    b.Strips({std::vector<uint8_t>(35, 1)});
    uint32_t w, h, dpi;
    ASSERT_EQ(kOk, Info(b.Build(), &w, &h, &dpi));
    EXPECT_EQ(7u, w);
    EXPECT_EQ(5u, h);
    // The test sets no resolution, so 300 is the fallback.
    EXPECT_EQ(300u, dpi);
  }
}
