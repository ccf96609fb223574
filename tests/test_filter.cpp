// The filter interface: argument checks and output rules of the two exported
// functions, the write probe, the module heap and load/unload, and the
// binary shape of build/balu_tif.flt.
#include <dlfcn.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "filter/dllmain.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "filter/probe.h"
#include "platform/test_hooks.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"

#include "include/balu_tif.h"

namespace {

using test::kCorrupt;
using test::kInternal;
using test::kNoMemory;
using test::kNotTiff;
using test::kOk;
using test::Pages;
using test::TiffBuilder;

// 7 x 5, 8-bit grey, one strip.
std::vector<uint8_t> SmallImage() {
  // The single strip holds 7 * 5 = 35 bytes, one per pixel, so it is exactly as long as the tags
  // promise. Tests below expect 7 and 5 back from this image.
  TiffBuilder b;
  b.Short(test::ImageWidth, {7}).Short(test::ImageLength, {5}).Short(test::BitsPerSample, {8});
  b.Short(test::Photometric, {1}).Strips({std::vector<uint8_t>(35, 1)});
  return b.Build();
}

const size_t kPage = Pages::Size();
// All four bytes are equal, so filling memory with memset(…, 0xA5, …) gives this same value
// whatever the byte order.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

class FilterTest : public test::LeakCheckedTest {};

// ---------------------------------------------------------------- write probe

TEST_F(FilterTest, WriteProbeTestsEveryPageOfTheRange) {
  // Layout once prepared: pages 0, 2 and 5 keep the writable protection they start with, 1 is
  // writable and executable, 3 read-only, 4 without access, 6 unmapped where that succeeds. Page 1
  // differs from its neighbours so that a writable range has to cross region borders.
  Pages pages(7);
  pages.Protect(1, 1, PROT_READ | PROT_WRITE | PROT_EXEC);  // its own region, writable
  pages.Protect(3, 1, PROT_READ);
  pages.Protect(4, 1, PROT_NONE);
  uint8_t* p0 = pages.At(0);
  // The unmapped page is probed at once, before anything can be mapped there
  // (the first probe of the process may allocate, so it comes before).
  EXPECT_FALSE(IsBadWriteRange(pages.At(5), 1));
  // Where the page cannot be unmapped, these two checks are skipped and the rest of the test still
  // runs.
  if (pages.Unmap(6)) {
    // Both answers are stored before either is checked, so that no test-framework code runs
    // between the unmapping and the second probe.
    bool unmappedBad = IsBadWriteRange(pages.At(6), 1);
    bool runsIntoUnmapped = IsBadWriteRange(pages.At(5), kPage + 1);
    EXPECT_TRUE(unmappedBad);
    EXPECT_TRUE(runsIntoUnmapped);
  }
  // The range ends are exclusive: from p0 + 100, a length of 3 * kPage - 100 stops at the first
  // byte of page 3 without touching it, and one more byte touches it. The last row starts and ends
  // in writable pages (0 and 5), so only a probe that also looks at the pages between finds it
  // bad. A zero length is never bad, not even at null.
  struct Case {
    const void* address;
    size_t length;
    bool bad;
  } cases[] = {
      {nullptr, 0, false},
      {nullptr, 1, true},
      {reinterpret_cast<void*>(16), 0, false},  // nothing to test
      {p0 + 100, 3 * kPage - 100, false},       // three regions, ends where the read-only one starts
      {p0 + 100, 3 * kPage - 99, true},         // one byte into it
      {pages.At(2) + kPage - 1, 2, true},
      {pages.At(3), 1, true},
      {pages.At(4) + 7, 1, true},
      {pages.At(5), kPage, false},
      {p0, 6 * kPage, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.bad, IsBadWriteRange(c.address, c.length))
        << static_cast<const void*>(c.address) << " + " << c.length;
}

// ---------------------------------------------------------------- arguments

// Memory for the arguments: pages 0 and 2 writable, 1 and 3 read-only once
// filled, so that an argument can end just before a read-only page, or
// just inside one.
struct ArgumentPages {
  ArgumentPages() : pages(4) {}
  // Call this only after everything meant for pages 1 and 3 has been copied there; a later write
  // to them faults.
  void Seal() {
    pages.Protect(1, 1, PROT_READ);
    pages.Protect(3, 1, PROT_READ);
  }
  Pages pages;
};

// The rows pin down this order: with both outputs null the call succeeds without judging the
// input; then the input is checked, then size, then dpi. An output is zeroed only once its own
// check has passed, so what a failed call left behind shows how far it came.
TEST_F(FilterTest, GetImageInfoChecksArgumentsInOrder) {
  const std::vector<uint8_t> file = SmallImage();
  ArgumentPages mem;
  // All bytes but the last lie at the end of page 0, and the last is the first byte of page 1. A
  // probe of the start alone would accept this input.
  uint8_t* straddling = mem.pages.At(1) - (file.size() - 1);  // last byte read-only
  std::memcpy(straddling, file.data(), file.size());
  uint8_t* roInput = mem.pages.At(1) + 512;
  std::memcpy(roInput, file.data(), file.size());
  uint8_t* roSize = mem.pages.At(1) + 2048;
  // size[0] is the last four bytes of page 2 and size[1] the first four of page 3.
  uint8_t* halfSize = mem.pages.At(3) - 4;  // width writable, height not
  mem.Seal();

  std::vector<uint8_t> writable(file);
  std::vector<uint8_t> header9(file.begin(), file.begin() + 9);
  // Bytes 4 to 7 are the header's little-endian offset of the first directory. The directory's
  // entry count takes two bytes, at 8 and 9, and a 9-byte input ends after the first of them. So
  // the length check passes and the failure comes from parsing.
  header9[4] = 8;  // first directory at 8, whose count does not fit
  for (int i = 5; i < 8; ++i) header9[i] = 0;

  enum Out { kOwn, kNull, kReadOnly, kHalf };
  // The two flags describe the test's own variables and count only in rows that expect a failure.
  struct Case {
    const char* name;
    uint8_t* input;
    size_t length;
    Out size, dpi;
    uint16_t code;
    bool sizeZeroed, dpiZeroed;  // else untouched
  } cases[] = {
      {"no outputs, no input", nullptr, 0, kNull, kNull, kOk, false, false},
      {"no outputs, garbage input", reinterpret_cast<uint8_t*>(16), 100, kNull, kNull, kOk, false, false},
      {"length 8", writable.data(), 8, kOwn, kOwn, kNotTiff, false, false},
      {"null input", nullptr, 100, kOwn, kOwn, kNotTiff, false, false},
      {"read-only input", roInput, file.size(), kOwn, kOwn, kNotTiff, false, false},
      {"input ends one byte into read-only", straddling, file.size(), kOwn, kOwn, kNotTiff, false, false},
      {"read-only size", writable.data(), writable.size(), kReadOnly, kOwn, kInternal, false, false},
      {"size half read-only", writable.data(), writable.size(), kHalf, kOwn, kInternal, false, false},
      {"read-only dpi", writable.data(), writable.size(), kOwn, kReadOnly, kInternal, true, false},
      {"9 bytes pass the checks", header9.data(), 9, kOwn, kOwn, kCorrupt, true, true},
      {"only dpi", writable.data(), writable.size(), kNull, kOwn, kOk, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t ownSize[2] = {kUntouched, kUntouched}, ownDpi = kUntouched;
    // Turns a row's choice into the pointer to pass. With kNull, kReadOnly or kHalf the test's own
    // variable is never handed over, so it must still hold its fill value afterwards.
    auto pick = [&](Out o, uint32_t* own) -> uint32_t* {
      switch (o) {
        case kOwn: return own;
        case kNull: return nullptr;
        case kReadOnly: return reinterpret_cast<uint32_t*>(roSize);
        default: return reinterpret_cast<uint32_t*>(halfSize);
      }
    };
    // Only the writable half is refilled; the four bytes after it are on the sealed page.
    std::memset(halfSize, 0xA5, 4);
    EXPECT_EQ(c.code, GetImageInfo(c.input, c.length, pick(c.size, ownSize), pick(c.dpi, &ownDpi)));
    // A successful call stores real values, which the next test checks, so the comparisons below
    // are for failures only.
    if (c.code == kOk) continue;
    uint32_t sizeWant = c.sizeZeroed ? 0 : kUntouched, dpiWant = c.dpiZeroed ? 0 : kUntouched;
    EXPECT_EQ(sizeWant, ownSize[0]);
    EXPECT_EQ(sizeWant, ownSize[1]);
    EXPECT_EQ(dpiWant, ownDpi);
    // In the half read-only row this shows that the width was not written before the height was
    // found unwritable.
    EXPECT_EQ(0xA5A5A5A5u, *reinterpret_cast<uint32_t*>(halfSize));
  }
}

TEST_F(FilterTest, GetImageInfoReportsOnlyWhatIsAskedFor) {
  std::vector<uint8_t> file = SmallImage();
  uint32_t size[2] = {0, 0}, dpi = 0;
  EXPECT_EQ(kOk, GetImageInfo(file.data(), file.size(), size, nullptr));
  EXPECT_EQ(7u, size[0]);
  EXPECT_EQ(5u, size[1]);
  EXPECT_EQ(kOk, GetImageInfo(file.data(), file.size(), nullptr, &dpi));
  // SmallImage sets no resolution itself, and 300 is what is reported for it.
  EXPECT_EQ(300u, dpi);
}

// Unlike GetImageInfo, a bad record gives the same code as a bad input. The record is zeroed only
// after both have passed, so the 9-byte row, which fails later in parsing, is the only one that
// finds zeros.
TEST_F(FilterTest, ConvertBufToBmpChecksArgumentsInOrder) {
  const std::vector<uint8_t> file = SmallImage();
  ArgumentPages mem;
  uint8_t* roRecord = mem.pages.At(1);
  // 16 bytes fit before the page border, and the record's remaining 4 fall on page 1.
  uint8_t* halfRecord = mem.pages.At(1) - 16;  // last 4 bytes read-only
  uint8_t* roInput = mem.pages.At(1) + 64;
  std::memcpy(roInput, file.data(), file.size());
  mem.Seal();
  std::vector<uint8_t> writable(file);
  std::vector<uint8_t> header9(file.begin(), file.begin() + 9);
  header9[4] = 8;
  for (int i = 5; i < 8; ++i) header9[i] = 0;

  // A null record pointer in a row means the local buffer, so a separate flag is needed to pass a
  // real null.
  struct Case {
    const char* name;
    uint8_t* record;  // null: the test's own record
    bool nullRecord;
    uint8_t* input;
    size_t length;
    uint16_t code;
    bool zeroed;  // record zero afterwards; else untouched
  } cases[] = {
      {"null record", nullptr, true, writable.data(), writable.size(), kNotTiff, false},
      {"read-only record", roRecord, false, writable.data(), writable.size(), kNotTiff, false},
      {"record half read-only", halfRecord, false, writable.data(), writable.size(), kNotTiff, false},
      {"length 8", nullptr, false, writable.data(), 8, kNotTiff, false},
      {"null input", nullptr, false, nullptr, 100, kNotTiff, false},
      {"read-only input", nullptr, false, roInput, file.size(), kNotTiff, false},
      {"9 bytes pass the checks", nullptr, false, header9.data(), 9, kCorrupt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain byte array instead of a BitmapResult lets the loop below compare every byte of the
    // record.
    uint8_t own[sizeof(BitmapResult)];
    std::memset(own, 0xAB, sizeof own);
    std::memset(halfRecord, 0xAB, 16);
    void* record = c.nullRecord ? nullptr : c.record ? c.record : own;
    EXPECT_EQ(c.code, ConvertBufToBmp(record, c.input, c.length));
    for (size_t i = 0; i < sizeof own; ++i) ASSERT_EQ(c.zeroed ? 0 : 0xAB, own[i]) << i;
    // No row may write the part of the straddling record that is writable, whichever record was
    // passed.
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ(0xAB, halfRecord[i]) << i;
  }
}

// ConvertBufToBmp probes only the 8 header bytes; GetImageInfo the whole input.
TEST_F(FilterTest, ReadOnlyInputPastTheHeader) {
  const std::vector<uint8_t> file = SmallImage();
  ArgumentPages mem;
  // The 8 header bytes end page 0 and all the rest of the file is on the read-only page.
  uint8_t* input = mem.pages.At(1) - 8;
  std::memcpy(input, file.data(), file.size());
  mem.Seal();

  uint32_t size[2], dpi;
  EXPECT_EQ(kNotTiff, GetImageInfo(input, file.size(), size, &dpi));
  BitmapResult result;
  uint16_t code = ConvertBufToBmp(&result, input, file.size());
  // Only the probe is under test, so any code other than its refusal is accepted. If the
  // conversion does succeed, the bitmap belongs to the caller and has to be deleted here.
  EXPECT_NE(kNotTiff, code);
  if (code == kOk) {
    EXPECT_EQ(7u, result.width);
    EXPECT_EQ(TRUE, DeleteObject(result.handle));
  }
}

// ---------------------------------------------------------------- module heap

TEST_F(FilterTest, ModuleHeapFunctions) {
  // A request for zero bytes still gives a real block, which has to be freed like any other.
  void* empty = ModuleAlloc(0, HEAP_ZERO_MEMORY);
  EXPECT_NE(nullptr, empty);
  ModuleFree(empty);
  ModuleFree(nullptr);

  uint8_t* block = static_cast<uint8_t*>(ModuleAlloc(100, HEAP_ZERO_MEMORY));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, block[i]);
  std::memset(block, 3, 100);
  void* variable = block;
  // The block may move, so the call takes the address of the variable and updates it. From here on
  // block may dangle and only variable or grown is used. Bytes 0 to 99 keep the value 3, and bytes
  // 100 to 4999 must be zero.
  ModuleRealloc(&variable, 5000, HEAP_ZERO_MEMORY);
  uint8_t* grown = static_cast<uint8_t*>(variable);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(i < 100 ? 3 : 0, grown[i]) << i;

  // A failed growth raises ERR_NO_MEMORY and keeps the recorded block.
  PlatformFailAllocation(1);
  int32_t code = 0;
  try {
    ModuleRealloc(&variable, 1 << 20, HEAP_ZERO_MEMORY);
  } catch (const CError& e) {
    code = e.code;
  }
  PlatformFailAllocation(0);
  EXPECT_EQ(ERR_NO_MEMORY, code);
  // The variable is not overwritten on failure, so the caller still owns the old block with its
  // contents and frees it below.
  EXPECT_EQ(grown, variable);
  EXPECT_EQ(3, grown[99]);
  ModuleFree(variable);

  // Re-allocating a block that does not exist is an internal error.
  void* none = nullptr;
  // Two ways to have no block: no variable at all, and a variable that holds null.
  for (void** v : {static_cast<void**>(nullptr), &none}) {
    // Reset on each pass, so that the first pass's code cannot stand in for an exception missing
    // from the second.
    code = 0;
    try {
      ModuleRealloc(v, 10, HEAP_ZERO_MEMORY);
    } catch (const CError& e) {
      code = e.code;
    }
    EXPECT_EQ(ERR_INTERNAL, code);
  }

  // The decoder's allocation operator takes zero-filled module memory.
  int64_t before = PlatformLiveHeapBlocks();
  // Written without parentheses, so the new expression itself asks for no zeroing and the zero
  // bytes checked below are not owed to value-initialisation.
  CTiffDecoder* d = new CTiffDecoder;
  EXPECT_EQ(before + 1, PlatformLiveHeapBlocks());
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(d);
  for (size_t i = 0; i < sizeof *d; ++i) ASSERT_EQ(0, bytes[i]) << i;
  delete d;
}

TEST_F(FilterTest, DllMainAndTheHeapAtLoad) {
  // The values Windows passes to DllMain as the reason for the call.
  constexpr DWORD kDetach = 0, kAttach = 1, kThreadAttach = 2, kThreadDetach = 3;
  // A heap must exist first, or the comparison after the thread notifications would hold trivially
  // with null on both sides.
  ASSERT_TRUE(CreateModuleHeap(1));
  HANDLE heap = moduleHeap;
  EXPECT_EQ(TRUE, DllMain(nullptr, kThreadAttach, nullptr));
  EXPECT_EQ(TRUE, DllMain(nullptr, kThreadDetach, nullptr));
  EXPECT_EQ(heap, moduleHeap);

  // Detach releases every block; freeing one afterwards does nothing.
  int64_t before = PlatformLiveHeapBlocks();
  // Deliberately left allocated: the live count can return to its earlier value only if the detach
  // releases this block.
  void* orphan = ModuleAlloc(10, HEAP_ZERO_MEMORY);
  EXPECT_EQ(TRUE, DllMain(nullptr, kDetach, nullptr));
  EXPECT_EQ(nullptr, moduleHeap);
  EXPECT_EQ(before, PlatformLiveHeapBlocks());
  ModuleFree(orphan);

  // A heap that cannot be created fails the attach...
  PlatformFailNextHeapCreate();
  EXPECT_EQ(FALSE, DllMain(nullptr, kAttach, nullptr));
  EXPECT_EQ(nullptr, moduleHeap);
  // ...and a call creates it on demand.
  std::vector<uint8_t> file = SmallImage();
  uint32_t size[2] = {kUntouched, kUntouched};
  EXPECT_EQ(kOk, GetImageInfo(file.data(), file.size(), size, nullptr));
  EXPECT_EQ(7u, size[0]);
  EXPECT_NE(nullptr, moduleHeap);

  // When that fails too, the call reports ERR_NO_MEMORY.
  EXPECT_EQ(TRUE, DllMain(nullptr, kDetach, nullptr));
  PlatformFailNextHeapCreate();
  EXPECT_EQ(kNoMemory, GetImageInfo(file.data(), file.size(), size, nullptr));
  // The size was cleared before the heap was found missing, so the caller sees 0 instead of the 7
  // left by the call before.
  EXPECT_EQ(0u, size[0]);
  // The armed failure was used up by the call above, so this attach succeeds and leaves a heap in
  // place for later tests.
  EXPECT_EQ(TRUE, DllMain(nullptr, kAttach, nullptr));
  EXPECT_NE(nullptr, moduleHeap);
}

// ---------------------------------------------------------------- the module file

std::string Output(const std::string& command) {
  // Collects what the command prints on standard output. Lines longer than the buffer arrive in
  // pieces and are joined again by the appending. If the pipe cannot be opened the result is
  // empty.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) out += line;
  pclose(pipe);
  return out;
}

const std::string kModule = std::string(BALU_BINARY_DIR) + "/balu_tif.flt";
const std::string kPlatform = std::string(BALU_BINARY_DIR) + "/libbalu_platform.so";

TEST(ModuleFile, LoadsAloneAndExportsExactlyTwoFunctions) {
  // RTLD_NOW resolves every symbol during the load, so a missing function fails here and not at
  // some later call.
  void* module = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  // dlsym returns an untyped pointer, so nothing checks this signature against the module; it has
  // to be kept in step with GetImageInfo by hand.
  auto info = reinterpret_cast<uint16_t (*)(uint8_t*, size_t, uint32_t*, uint32_t*)>(
      dlsym(module, "GetImageInfo"));
  ASSERT_NE(nullptr, info);
  EXPECT_NE(nullptr, dlsym(module, "ConvertBufToBmp"));
  // An internal C++ function would be exported under its mangled name, so both the plain and the
  // mangled spelling are looked up.
  EXPECT_EQ(nullptr, dlsym(module, "SelectImage"));
  EXPECT_EQ(nullptr, dlsym(module, "_Z11SelectImageP12CTiffDecoder"));
  std::vector<uint8_t> file = SmallImage();
  uint32_t size[2] = {0, 0}, dpi = 0;
  EXPECT_EQ(kOk, info(file.data(), file.size(), size, &dpi));
  EXPECT_EQ(7u, size[0]);
  EXPECT_EQ(5u, size[1]);
  EXPECT_EQ(300u, dpi);
  // The info pointer is not to be called after this, since its code may be unmapped.
  EXPECT_EQ(0, dlclose(module));

  // "address type name" lines of the defined dynamic symbols.
  std::string symbols = Output("nm -D --defined-only " + kModule);
  std::set<std::string> functions;
  int defined = 0;
  char line[512];
  // Takes one line per pass. A last line without a newline runs to the terminator, and then no
  // extra character is skipped, so p stops exactly on the terminating zero.
  for (const char* p = symbols.c_str(); *p;) {
    const char* end = std::strchr(p, '\n');
    size_t n = end ? size_t(end - p) : std::strlen(p);
    // At most 511 characters are copied, but p still advances by the full length, so a long line
    // is cut and never read as two.
    std::memcpy(line, p, std::min(n, sizeof line - 1));
    line[std::min(n, sizeof line - 1)] = 0;
    char type = 0;
    char name[256] = {0};
    // The skipped address does not count, so 2 means that both type and name were read. For
    // "0000000000001234 T GetImageInfo" the type is T and the name GetImageInfo.
    if (std::sscanf(line, "%*s %c %255s", &type, name) == 2) {
      ++defined;
      // T marks a global function in the code section. Other kinds, such as exported data or weak
      // symbols, raise only the count, so the check on defined catches what the set of names would
      // miss.
      if (type == 'T') functions.insert(name);
    }
    p += n + (end ? 1 : 0);
  }
  EXPECT_EQ(2, defined) << symbols;
  EXPECT_EQ((std::set<std::string>{"ConvertBufToBmp", "GetImageInfo"}), functions) << symbols;
}

TEST(ModuleFile, FindsThePlatformBesideIt) {
  std::string dynamic = Output("readelf -d " + kModule);
  // The text is compared with readelf's column spacing included. $ORIGIN stands for the directory
  // of the module itself, so the loader looks for the platform library there, wherever the two are
  // installed together.
  EXPECT_NE(std::string::npos, dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN]"))
      << dynamic;
  // The macro has to expand to a string literal, because it is joined with its neighbours at
  // compile time.
  EXPECT_NE(std::string::npos, dynamic.find("(NEEDED)             Shared library: [" BALU_PLATFORM_SONAME "]"))
      << dynamic;
  // The older RPATH entry is searched before LD_LIBRARY_PATH, RUNPATH after it, so only the latter
  // lets the environment choose another directory.
  EXPECT_EQ(std::string::npos, dynamic.find("(RPATH)")) << dynamic;
  FILE* platform = std::fopen(kPlatform.c_str(), "rb");
  EXPECT_NE(nullptr, platform);
  if (platform) std::fclose(platform);
  // The platform's signal handlers must stay mapped after the module goes.
  EXPECT_NE(std::string::npos, Output("readelf -d " + kPlatform).find("NODELETE"));
}

}  // namespace
