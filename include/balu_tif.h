/* balu_tif.h: what a host needs to call the balu_tif import filter.
 *
 * The filter module (balu_tif.flt) turns a TIFF file held in memory into a
 * new top-down 24-bit DIB section. Hosts load it at run time (dlopen or
 * LoadLibrary) and look up the two functions by name, through the pointer
 * types below; the bitmap it returns is the host's, to release with
 * DeleteObject. For C (C89 and later) and C++ (C++98 and later), on
 * x86-64 Linux and Win64.
 */
#ifndef BALU_TIF_H
#define BALU_TIF_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define BALU_TIF_API
#elif defined(__GNUC__)
#define BALU_TIF_API __attribute__((visibility("default")))
#else
#define BALU_TIF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of both functions (16-bit). */
enum {
  BALU_TIF_OK = 0,
  ERR_NOT_TIFF = 5301,    /* not a TIFF file, or the input arguments are unusable */
  ERR_CORRUPT = 5309,     /* the file's structure is damaged, inconsistent or incomplete */
  ERR_NO_MEMORY = 5311,   /* an allocation or the creation of the bitmap failed */
  ERR_FAX_CODE = 5319,    /* CCITT-coded data holds a code word that is not valid there */
  ERR_UNSUPPORTED = 5341, /* the image uses a feature the filter does not read */
  ERR_INTERNAL = 5381     /* a fault inside the call, an unusable output pointer of
                             GetImageInfo, or a state well-formed input never reaches */
};

/* The result record of ConvertBufToBmp: 20 bytes, no gaps. */
#pragma pack(push, 4)
typedef struct BitmapResult {
  void* handle;    /* HBITMAP of the new DIB section; the caller's after success */
  uint32_t width;  /* pixels */
  uint32_t height; /* pixels */
  uint32_t dpi;    /* horizontal resolution, dots per inch, never 0 */
} BitmapResult;
#pragma pack(pop)

/* A layout check that every C and C++ dialect accepts: the array's size is
 * negative, and the header fails to compile, when the layout is wrong. */
#define BALU_TIF_CHECK(name, holds) typedef char balu_tif_check_##name[(holds) ? 1 : -1]
BALU_TIF_CHECK(BitmapResult_is_20_bytes, sizeof(BitmapResult) == 20);

/* Size and horizontal resolution of the image in input[0 .. inputLength).
 * size receives width and height (8 bytes), dpi the resolution; either may
 * be NULL. The whole input must be writable: for a fax image of unstated
 * length the counted rows are written back into its ImageLength entry. */
BALU_TIF_API uint16_t GetImageInfo(uint8_t* input, size_t inputLength, uint32_t* size,
                                   uint32_t* dpi);

/* Decodes the image into a new DIB section and fills *result (a
 * BitmapResult). After a failure the record is all zero and no bitmap
 * remains. */
BALU_TIF_API uint16_t ConvertBufToBmp(void* result, uint8_t* input, size_t inputLength);

/* The same two functions as a host that loads the module finds them. */
typedef uint16_t (*GetImageInfoFn)(uint8_t* input, size_t inputLength, uint32_t* size,
                                   uint32_t* dpi);
typedef uint16_t (*ConvertBufToBmpFn)(void* result, uint8_t* input, size_t inputLength);

#ifndef _WIN32
/* On Linux the platform library (libbalu_platform.so) stands in for GDI.
 * On Windows these come from <windows.h>.
 *
 * What GetObject reports of a bitmap, in the Win64 layouts. The pixels
 * start at bmBits, top row first, 3 bytes per pixel in the order blue,
 * green, red, rows bmWidthBytes apart (width * 3 rounded up to 4).
 * bmHeight is positive. dsBmih.biHeight is negative here, as the top-down
 * section was created, while Windows reports it positive for the same
 * section: the rows are top-down whatever its sign. */
typedef struct BITMAP {
  int32_t bmType;       /* 0 */
  int32_t bmWidth;      /* pixels */
  int32_t bmHeight;     /* pixels, positive */
  int32_t bmWidthBytes; /* bytes from one row to the next */
  uint16_t bmPlanes;    /* 1 */
  uint16_t bmBitsPixel; /* 24 */
  void* bmBits;         /* the top row's first byte */
} BITMAP;

typedef struct BITMAPINFOHEADER {
  uint32_t biSize; /* 40 */
  int32_t biWidth;
  int32_t biHeight; /* negative here (top-down); Windows reports it positive */
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression; /* 0: BI_RGB */
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  uint32_t dsBitfields[3];
  void* dshSection;
  uint32_t dsOffset;
} DIBSECTION;

BALU_TIF_CHECK(BITMAP_is_32_bytes, sizeof(BITMAP) == 32);
BALU_TIF_CHECK(bmBits_at_24, offsetof(BITMAP, bmBits) == 24);
BALU_TIF_CHECK(BITMAPINFOHEADER_is_40_bytes, sizeof(BITMAPINFOHEADER) == 40);
BALU_TIF_CHECK(DIBSECTION_is_104_bytes, sizeof(DIBSECTION) == 104);
BALU_TIF_CHECK(dsBmih_at_32, offsetof(DIBSECTION, dsBmih) == 32);
BALU_TIF_CHECK(dsBitfields_at_72, offsetof(DIBSECTION, dsBitfields) == 72);
BALU_TIF_CHECK(dshSection_at_88, offsetof(DIBSECTION, dshSection) == 88);
BALU_TIF_CHECK(dsOffset_at_96, offsetof(DIBSECTION, dsOffset) == 96);

/* DeleteObject releases a bitmap: 1 on success, 0 for a null, unknown or
 * already deleted handle, also once new bitmaps have taken its memory.
 * GetObject fills a BITMAP (32 <= bytes < 104) or a DIBSECTION
 * (bytes >= 104) in their Win64 layouts and returns the bytes written, 0
 * for an unknown or deleted handle, writing nothing then. */
BALU_TIF_API int32_t DeleteObject(void* object);
BALU_TIF_API int32_t GetObject(void* object, int32_t bytes, void* out);
#endif

#ifdef __cplusplus
}
#endif

#endif /* BALU_TIF_H */
