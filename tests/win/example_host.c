/* A Windows host of balu_tif.flt: converts one TIFF file and prints its
 * size, resolution and middle pixel. Shipped in the Windows package.
 *
 *   x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -pedantic host.c -o host.exe -lgdi32
 *   host.exe balu_tif.flt page.tif
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "balu_tif.h"

int main(int argc, char** argv) {
  char path[MAX_PATH];
  HMODULE module;
  ConvertBufToBmpFn convert;
  FILE* in;
  long length;
  uint8_t* file;
  BitmapResult bitmap;
  DIBSECTION dib;
  uint16_t code;
  uint32_t x, y;
  const uint8_t* pixel;

  if (argc != 3) return 2;
  /* By its full path, so that no folder of the DLL search path is tried. */
  if (GetFullPathNameA(argv[1], MAX_PATH, path, NULL) == 0) return 2;
  module = LoadLibraryA(path);
  if (!module) return 2;
  /* GetProcAddress gives a FARPROC; going through void (*)(void), which
     matches every function type, casts it without a warning. */
  convert = (ConvertBufToBmpFn)(void (*)(void))GetProcAddress(module, "ConvertBufToBmp");
  if (!convert) return 2;

  in = fopen(argv[2], "rb");
  if (!in || fseek(in, 0, SEEK_END) != 0 || (length = ftell(in)) <= 0) return 2;
  rewind(in);
  file = (uint8_t*)malloc((size_t)length); /* writable: a counted ImageLength is written back */
  if (!file || fread(file, 1, (size_t)length, in) != (size_t)length) return 2;
  fclose(in);

  code = convert(&bitmap, file, (size_t)length);
  if (code != BALU_TIF_OK) return printf("refused: %u\n", code), 1;
  printf("%u x %u pixels, %u dpi\n", bitmap.width, bitmap.height, bitmap.dpi);

  /* Top row first whatever the sign of dsBmih.biHeight; blue, green, red. */
  if (GetObject(bitmap.handle, (int)sizeof dib, &dib) != (int)sizeof dib) return 2;
  x = bitmap.width / 2;
  y = bitmap.height / 2;
  pixel = (const uint8_t*)dib.dsBm.bmBits + (size_t)y * (size_t)dib.dsBm.bmWidthBytes + 3 * (size_t)x;
  printf("pixel (%u, %u): red %u, green %u, blue %u\n", x, y, pixel[2], pixel[1], pixel[0]);

  DeleteObject(bitmap.handle); /* the bitmap is ours to release */
  free(file);
  FreeLibrary(module);
  return 0;
}
