/* A host built against the installed package only: loads the installed
 * module by the path the package gives (BALU_TIF_MODULE), converts the file
 * named on its command line, checks the bitmap through the platform
 * library and prints "WIDTH x HEIGHT pixels, DPI dpi". Strict C99. */
#define _POSIX_C_SOURCE 200809L

#include <balu_tif.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Fail(const char* what) {
  fprintf(stderr, "host: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  GetImageInfoFn info;
  ConvertBufToBmpFn convert;
  BitmapResult result;
  unsigned char bitmap[32];
  uint32_t size[2], dpi, bmWidth, bmHeight;
  uint8_t* file;
  long length;
  void* module;
  FILE* in;

  if (argc != 2) return Fail("usage: host FILE.tif");
  in = fopen(argv[1], "rb");
  if (!in || fseek(in, 0, SEEK_END) != 0 || (length = ftell(in)) <= 0) return Fail("cannot read the file");
  rewind(in);
  file = (uint8_t*)malloc((size_t)length);
  if (!file || fread(file, 1, (size_t)length, in) != (size_t)length) return Fail("cannot read the file");
  fclose(in);

  module = dlopen(BALU_TIF_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!module) return Fail(dlerror());
  /* POSIX lets a function pointer be read through the object pointer. */
  *(void**)&info = dlsym(module, "GetImageInfo");
  *(void**)&convert = dlsym(module, "ConvertBufToBmp");
  if (!info || !convert) return Fail("the module lacks its exports");

  if (info(file, (size_t)length, size, &dpi) != BALU_TIF_OK) return Fail("GetImageInfo failed");
  if (convert(&result, file, (size_t)length) != BALU_TIF_OK) return Fail("ConvertBufToBmp failed");
  if (result.width != size[0] || result.height != size[1] || result.dpi != dpi)
    return Fail("GetImageInfo and ConvertBufToBmp disagree");
  /* BITMAP: bmWidth at 4, bmHeight at 8, bmBitsPixel at 18. */
  if (GetObject(result.handle, (int32_t)sizeof bitmap, bitmap) != (int32_t)sizeof bitmap)
    return Fail("GetObject does not know the bitmap");
  memcpy(&bmWidth, bitmap + 4, 4);
  memcpy(&bmHeight, bitmap + 8, 4);
  if (bmWidth != result.width || bmHeight != result.height || bitmap[18] != 24)
    return Fail("the bitmap is not the 24-bit image of the record");
  if (DeleteObject(result.handle) != 1 || DeleteObject(result.handle) != 0)
    return Fail("DeleteObject");
  if (convert(&result, file, 8) != ERR_NOT_TIFF) return Fail("an 8-byte input is not refused");

  printf("%u x %u pixels, %u dpi\n", (unsigned)size[0], (unsigned)size[1], (unsigned)dpi);
  dlclose(module);
  free(file);
  return 0;
}
