// The slice of the Win32 kernel, GDI and C run-time interfaces that the
// module uses, with Win64 (LLP64) widths. On Linux these are provided by
// libbalu_platform.so; the declarations follow the Windows calling contract.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/balu_tif.h"

#ifdef _WIN32
#include <windows.h>
#else

// Fixed-width types are used because long is 64 bits on 64-bit Linux but 32 on Win64; a plain long
// here would change the structure sizes asserted below.
typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef size_t SIZE_T;
// Every handle type is the same void*, so the compiler accepts an HDC where an HBITMAP is meant.
typedef void* HANDLE;
typedef void* HGDIOBJ;
typedef void* HBITMAP;
typedef void* HDC;
typedef void* HINSTANCE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define BALU_PLATFORM_API extern "C" __attribute__((visibility("default")))
#define WINAPI
#define CALLBACK

// Heap.
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

BALU_PLATFORM_API HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
BALU_PLATFORM_API BOOL HeapDestroy(HANDLE heap);
BALU_PLATFORM_API void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// On failure the result is null and the old block stays allocated, so keep the old pointer until
// the result has been checked.
BALU_PLATFORM_API void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, SIZE_T bytes);
BALU_PLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, void* block);

// Memory query.
constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_FREE = 0x10000;
constexpr DWORD MEM_PRIVATE = 0x20000;
constexpr DWORD MEM_MAPPED = 0x40000;
constexpr DWORD MEM_IMAGE = 0x1000000;
constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;
// A modifier ORed onto one of the protections above, so test it with a mask: a guarded read-write
// page reports 0x104, which equals neither constant.
constexpr DWORD PAGE_GUARD = 0x100;

// Padding makes up the 48 bytes: two after PartitionId put RegionSize at offset 24, and four after
// Type, which ends at 44, round the size up to a multiple of 8.
struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress;
  void* AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48, "Win64 layout");

BALU_PLATFORM_API SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info,
                                      SIZE_T length);

// GDI bitmaps. BITMAPINFOHEADER, BITMAP and DIBSECTION are the public
// header's, which hosts read GetObject's answer through.
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

// bmiColors is the start of a table that may run past the structure: two colours need 40 + 2 * 4 =
// 48 bytes, while sizeof gives 44.
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

static_assert(sizeof(BITMAP) == 32, "BITMAP is 32 bytes");
static_assert(sizeof(DIBSECTION) == 104, "DIBSECTION is 104 bytes");
// 32 bytes of BITMAP, 40 of header and 12 of colour masks end at 84; aligning the handle to 8
// gives 88.
static_assert(offsetof(DIBSECTION, dshSection) == 88, "DIBSECTION layout");

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;

// The pixels returned through bits belong to the bitmap and go away with DeleteObject.
BALU_PLATFORM_API HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage,
                                           void** bits, HANDLE section, DWORD offset);
BALU_PLATFORM_API BOOL DeleteObject(HGDIOBJ object);
BALU_PLATFORM_API int32_t GetObject(HGDIOBJ object, int32_t bytes, void* out);

// Structured exceptions, as the C run-time presents them.
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  void* ExceptionAddress;
  DWORD NumberParameters;
  uintptr_t ExceptionInformation[15];
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  // Untyped, since no CONTEXT is declared for this platform.
  void* ContextRecord;
};

// A translator has to leave by throwing; the Windows guard code aborts if it returns.
typedef void (*_se_translator_function)(unsigned int code, EXCEPTION_POINTERS* info);

// Returns the translator replaced, so that a caller can put it back afterwards.
BALU_PLATFORM_API _se_translator_function _set_se_translator(_se_translator_function translator);
BALU_PLATFORM_API int _resetstkoflw(void);

#endif  // _WIN32
