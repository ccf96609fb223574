/*
 * Gives two upright pictures of one stored image: TurnUpright moves stored pixels one by one, and
 * LibtiffOrientedRgba writes the file to a scratch folder and lets libtiff turn it. Both fill a
 * zeroed BGR image from Blank, so their results can be compared directly.
 */
#include "tests/support/orientation_reference.h"

#include <tiffio.h>

#include <cstring>
#include <filesystem>

namespace test {

namespace {

Image Blank(uint32_t width, uint32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  // Rows are padded to a multiple of 4 bytes: a width of 7 needs 21 bytes and gets 24.
  image.stride = (width * 3 + 3) / 4 * 4;
  image.pixels.assign(size_t(image.stride) * height, 0);
  return image;
}

}  // namespace

Image TurnUpright(const Image& stored, uint32_t orientation) {
  const uint32_t w = stored.width, h = stored.height;
  // Orientations 5 to 8 exchange rows and columns, so the output must be allocated with the sizes
  // swapped before x and y can index it.
  const bool swaps = orientation >= 5;
  Image out = Blank(swaps ? h : w, swaps ? w : h);
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < w; ++c) {
      // Where stored pixel (row r, column c) is seen.
      uint32_t x = c, y = r;
      switch (orientation) {
        case 2: x = w - 1 - c; break;                  // row 0 top, column 0 right
        case 3: x = w - 1 - c, y = h - 1 - r; break;   // row 0 bottom, column 0 right
        case 4: y = h - 1 - r; break;                  // row 0 bottom, column 0 left
        case 5: x = r, y = c; break;                   // row 0 left, column 0 top
        // For a stored picture 3 wide and 2 high, orientation 6 sends row 0, column 2 to x = 1, y
        // = 2 in a picture 2 wide and 3 high.
        case 6: x = h - 1 - r, y = c; break;           // row 0 right, column 0 top
        case 7: x = h - 1 - r, y = w - 1 - c; break;   // row 0 right, column 0 bottom
        case 8: x = r, y = w - 1 - c; break;           // row 0 left, column 0 bottom
        default: break;
      }
      std::memcpy(&out.pixels[size_t(y) * out.stride + 3 * size_t(x)], stored.At(c, r), 3);
    }
  }
  out.dpi = stored.dpi;
  return out;
}

bool LibtiffOrientedRgba(const std::vector<uint8_t>& file, Image* out, std::string* error) {
  ScratchDir dir;
  const std::string path = dir.path + "/oriented.tif";
  if (dir.path.empty() || !WriteBytes(path, file)) {
    *error = "cannot write " + path;
    return false;
  }
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    *error = "libtiff cannot open the file";
    return false;
  }
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  std::vector<uint32_t> raster(size_t(width) * height);
  // The final 0 asks libtiff to carry on after decoding errors where it can, so a true result may
  // still cover a partly damaged picture.
  const bool read = TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!read) {
    *error = "TIFFReadRGBAImageOriented failed";
    return false;
  }
  *out = Blank(width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = raster[size_t(y) * width + x];
      uint8_t* to = &out->pixels[size_t(y) * out->stride + 3 * size_t(x)];
      // libtiff packs red in the lowest byte of each raster word; the bitmap wants blue first, and
      // alpha is dropped.
      to[0] = uint8_t(TIFFGetB(p));
      to[1] = uint8_t(TIFFGetG(p));
      to[2] = uint8_t(TIFFGetR(p));
    }
  return true;
}

}  // namespace test
