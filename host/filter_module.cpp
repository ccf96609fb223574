/*
 * Loads the filter library at run time, turns its result codes into text and checks a returned
 * bitmap before its pixels are read. Load must succeed before GetImageInfo or ConvertBufToBmp is
 * called, since both go through function pointers that are null until then. The record
 * ConvertBufToBmp fills goes to ViewBitmap, which describes the bitmap's own memory as a
 * PixelView. The result-code functions share one table and need no loaded module.
 */
#include "host/filter_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "platform/win32.h"

namespace host {

namespace {

struct ResultCode {
  uint16_t code;
  const char* name;
  const char* meaning;
};

constexpr ResultCode kResultCodes[] = {
    {BALU_TIF_OK, "OK", "success"},
    {ERR_NOT_TIFF, "ERR_NOT_TIFF", "not a TIFF file, or unusable input"},
    {ERR_CORRUPT, "ERR_CORRUPT", "the file's structure is damaged, inconsistent or incomplete"},
    {ERR_NO_MEMORY, "ERR_NO_MEMORY", "an allocation or the creation of the bitmap failed"},
    {ERR_FAX_CODE, "ERR_FAX_CODE",
     "the fax (CCITT) data holds a code word that is not valid at that point"},
    {ERR_UNSUPPORTED, "ERR_UNSUPPORTED", "the image uses a feature the decoder does not read"},
    {ERR_INTERNAL, "ERR_INTERNAL",
     "a fault inside the call, an unusable output pointer, or a state well-formed input "
     "never reaches"},
};

const ResultCode* FindResult(uint16_t code) {
  for (const ResultCode& r : kResultCodes)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

const char* ResultName(uint16_t code) {
  const ResultCode* r = FindResult(code);
  return r ? r->name : nullptr;
}

const char* ResultMeaning(uint16_t code) {
  const ResultCode* r = FindResult(code);
  return r ? r->meaning : nullptr;
}

std::string DescribeResult(uint16_t code) {
  const ResultCode* r = FindResult(code);
  if (!r) return "result code " + std::to_string(code) + ": not a code the module defines";
  return std::string(r->name) + " (" + std::to_string(code) + "): " + r->meaning;
}

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  // For "/tool" the only slash is the first character, and cutting there would give an empty
  // string instead of the root.
  if (slash == path) return "/";
  *slash = '\0';
  return path;
}

FilterModule::~FilterModule() {
  if (library) dlclose(library);
}

// Both exports are looked up before any member changes, so after a failure a module loaded earlier
// stays in use.
bool FilterModule::Load(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : ("cannot load " + path);
    return false;
  }
  auto info = reinterpret_cast<GetImageInfoFn>(dlsym(handle, "GetImageInfo"));
  auto convert = reinterpret_cast<ConvertBufToBmpFn>(dlsym(handle, "ConvertBufToBmp"));
  if (!info || !convert) {
    *error = path + " does not export GetImageInfo and ConvertBufToBmp";
    dlclose(handle);
    return false;
  }
  // The old handle is closed only now; as dlopen counts references, loading the same file again
  // keeps it mapped.
  if (library) dlclose(library);
  library = handle;
  getImageInfo = info;
  convertBufToBmp = convert;
  return true;
}

bool ViewBitmap(const BitmapRecord& record, PixelView* view, std::string* error) {
  DIBSECTION ds;
  std::memset(&ds, 0, sizeof ds);
  // GetObject returns the number of bytes it stored, which reaches the full DIBSECTION only for a
  // DIB section.
  if (GetObject(record.handle, int32_t(sizeof ds), &ds) != int32_t(sizeof ds)) {
    *error = "the returned bitmap handle is not a DIB section";
    return false;
  }
  const BITMAP& bm = ds.dsBm;
  if (bm.bmBitsPixel != 24 || bm.bmPlanes != 1 || !bm.bmBits) {
    *error = "the returned bitmap is not a 24-bit DIB section with pixel memory";
    return false;
  }
  // The signs are tested before the casts, which would turn a negative size into a large unsigned
  // one.
  if (bm.bmWidth <= 0 || bm.bmHeight <= 0 || uint32_t(bm.bmWidth) != record.width ||
      uint32_t(bm.bmHeight) != record.height) {
    *error = "the returned bitmap's size does not match the result record";
    return false;
  }
  // The product is taken in 64 bits because width * 3 can overflow 32. A width of 5 needs 15
  // bytes, so a stride of 16 passes.
  if (bm.bmWidthBytes <= 0 || uint64_t(bm.bmWidthBytes) < uint64_t(bm.bmWidth) * 3) {
    *error = "the returned bitmap's rows are shorter than its width";
    return false;
  }
  view->width = uint32_t(bm.bmWidth);
  view->height = uint32_t(bm.bmHeight);
  view->stride = size_t(bm.bmWidthBytes);
  // No pixels are copied, so the view is valid only while the bitmap exists.
  view->rows = static_cast<const uint8_t*>(bm.bmBits);
  // A DIB section with a negative header height is stored top row first.
  view->topDown = ds.dsBmih.biHeight < 0;
  view->dpi = record.dpi;
  return true;
}

}  // namespace host
