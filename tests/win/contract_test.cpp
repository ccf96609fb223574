// Contract tests of the Windows module, run under Wine in CI: loads
// balu_tif.flt with LoadLibrary and checks the exports, argument probing
// against protected pages, fault and stack-overflow translation, decoding
// of the fixtures against the Linux build's results, and concurrent calls.
//
// usage: contract_test MODULE CORPUS_DIR FIXTURE_LIST EXPECTED_LINES DONE_MARKER
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "include/balu_tif.h"
#include "tests/win/image_hash.h"

namespace {

// Drives a loaded module through its two entry points and counts what holds and what does not.
// main looks both functions up by name and stores them in globals before the first test, since
// every test and worker thread calls through them. Inputs are either small TIFFs built in memory
// or listed corpus files, and buffers are laid across page boundaries so that page protection
// decides which byte faults. Work on other threads passes its outcome back through a struct or
// array owned by the test, which waits for the thread before reading it. The totals decide the
// exit code and go to a marker file at the end.
GetImageInfoFn getImageInfo;
ConvertBufToBmpFn convertBufToBmp;
// Plain counters without locking: Check runs on the main thread only, and the worker threads leave
// their findings for it to judge.
int passed, failed;

void Check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAIL %s\n", what.c_str());
  }
  // Flushed after each check, so that failures already reported survive if a later test brings the
  // process down.
  std::fflush(stdout);
}

struct Entry { uint16_t tag, type; uint32_t count, value; };

// A little-endian TIFF: the header, the strip bytes from offset 8, then the
// one directory.
std::vector<uint8_t> Tiff(const std::vector<uint8_t>& strip, const std::vector<Entry>& entries) {
  std::vector<uint8_t> f(8 + strip.size());
  const uint8_t header[4] = {'I', 'I', 42, 0};
  std::memcpy(f.data(), header, 4);
  std::copy(strip.begin(), strip.end(), f.begin() + 8);
  // The directory follows the strip directly: with SmallTiff's 8 strip bytes it starts at offset
  // 16, and that number goes into header bytes 4 to 7.
  uint32_t dir = uint32_t(f.size());
  std::memcpy(&f[4], &dir, 4);
  uint16_t count = uint16_t(entries.size());
  f.push_back(uint8_t(count));
  f.push_back(uint8_t(count >> 8));
  for (const Entry& e : entries) {
    uint8_t b[12];
    std::memcpy(b, &e.tag, 2);
    std::memcpy(b + 2, &e.type, 2);
    std::memcpy(b + 4, &e.count, 4);
    // Copied as a little-endian 32-bit number, so a SHORT such as 8 lands in the first two bytes
    // of the field, where TIFF expects it.
    std::memcpy(b + 8, &e.value, 4);
    f.insert(f.end(), b, b + 12);
  }
  // A next-directory offset of 0 ends the chain of directories.
  f.insert(f.end(), 4, 0);
  return f;
}

// An 8 x 8 bilevel image, uncompressed, one strip.
std::vector<uint8_t> SmallTiff() {
  std::vector<uint8_t> strip;
  // The cast keeps the low byte: even rows are 0x81, odd rows 0x81 << 1 = 0x102, cut to 0x02.
  for (int i = 0; i < 8; ++i) strip.push_back(uint8_t(0x81 << (i & 1)));
  // The strip offset of 8 must agree with where Tiff puts the strip. The whole file is 16 + 2 + 7
  // * 12 + 4 = 106 bytes, well inside one page.
  return Tiff(strip, {{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 1}, {259, 3, 1, 1},
                      {262, 3, 1, 0}, {273, 4, 1, 8}, {279, 4, 1, 8}});
}

// Owns whole pages whose access can be changed one by one. The destructor releases the region
// whatever its protection, so an object must not be copied; Watch holds a pointer for that reason.
struct Pages {
  explicit Pages(int n) : count(n) {
    base = static_cast<uint8_t*>(VirtualAlloc(nullptr, n * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  // MEM_RELEASE requires a size of 0 and the address VirtualAlloc returned.
  ~Pages() { VirtualFree(base, 0, MEM_RELEASE); }
  void Protect(int page, DWORD protection) {
    // VirtualProtect fails without a place for the old protection, even though the value is not
    // used here.
    DWORD old;
    VirtualProtect(base + page * 4096, 4096, protection, &old);
  }
  uint8_t* base;
  int count;
};

void TestExports(HMODULE module) {
  // Looks the function up by number and compares it with the address main found by name, so both
  // routes must lead to the same code.
  Check(GetProcAddress(module, MAKEINTRESOURCEA(6)) == reinterpret_cast<FARPROC>(getImageInfo),
        "GetImageInfo is ordinal 6");
  Check(GetProcAddress(module, MAKEINTRESOURCEA(7)) == reinterpret_cast<FARPROC>(convertBufToBmp),
        "ConvertBufToBmp is ordinal 7");
  // A module handle is the address the image is mapped at, so the offsets in its headers can be
  // added to it directly.
  const uint8_t* image = reinterpret_cast<const uint8_t*>(module);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + dir.VirtualAddress);
  // NumberOfFunctions counts the address slots from Base on, gaps included, so 2 slots from 6
  // leave room for ordinals 6 and 7 alone.
  Check(exports->NumberOfFunctions == 2 && exports->NumberOfNames == 2 && exports->Base == 6,
        "exactly two exports, at ordinals 6 and 7");
}

void TestProbing() {
  std::vector<uint8_t> tiff = SmallTiff();
  uint32_t size[2], dpi;
  {
    Pages pages(2);
    std::memcpy(pages.base, tiff.data(), tiff.size());
    pages.Protect(0, PAGE_READONLY);
    Check(getImageInfo(pages.base, tiff.size(), size, &dpi) == ERR_NOT_TIFF, "read-only input refused by GetImageInfo");
    pages.Protect(0, PAGE_NOACCESS);
    Check(getImageInfo(pages.base, tiff.size(), size, &dpi) == ERR_NOT_TIFF, "no-access input refused");
  }
  {
    // First 8 bytes writable, the rest on a read-only page.
    Pages pages(2);
    // The 8 header bytes end page 0, and the strip and directory, 98 bytes, lie on page 1. The
    // same input then separates the two functions: one accepts it, the other refuses it.
    uint8_t* input = pages.base + 4096 - 8;
    std::memcpy(input, tiff.data(), tiff.size());
    pages.Protect(1, PAGE_READONLY);
    BitmapResult result;
    WORD code = convertBufToBmp(&result, input, tiff.size());
    Check(code == 0, "ConvertBufToBmp probes only the first 8 bytes");
    if (code == 0) Check(DeleteObject(result.handle) != 0, "DeleteObject of the returned bitmap");
    Check(getImageInfo(input, tiff.size(), size, &dpi) == ERR_NOT_TIFF,
          "GetImageInfo refuses a range that ends in a read-only region");
  }
  {
    Pages pages(1);
    pages.Protect(0, PAGE_READONLY);
    std::vector<uint8_t> copy(tiff);
    Check(convertBufToBmp(pages.base, copy.data(), copy.size()) == ERR_NOT_TIFF, "read-only record refused");
    Check(convertBufToBmp(nullptr, copy.data(), copy.size()) == ERR_NOT_TIFF, "null record refused");
    // The other output is null here and in the guard-page check below, so the result can only come
    // from the output under test.
    Check(getImageInfo(copy.data(), copy.size(), reinterpret_cast<uint32_t*>(pages.base), nullptr) == ERR_INTERNAL,
          "read-only size output gives ERR_INTERNAL");
    // Windows clears a guard page's mark on the first touch, so this protection serves a single
    // call.
    pages.Protect(0, PAGE_READWRITE | PAGE_GUARD);
    Check(getImageInfo(copy.data(), copy.size(), nullptr, reinterpret_cast<uint32_t*>(pages.base)) == ERR_INTERNAL,
          "guard-page resolution output gives ERR_INTERNAL");
  }
}

void TestFaults() {
  // Header and entry count on a writable page, the entries on a no-access
  // page: only the first 8 bytes are probed, so the read faults.
  std::vector<uint8_t> tiff = SmallTiff();
  Pages pages(2);
  // 18 bytes stay on page 0: the 8-byte header, the 8-byte strip and the 2-byte entry count. The
  // first entry therefore begins exactly at the no-access page.
  uint8_t* input = pages.base + 4096 - 18;
  std::memcpy(input, tiff.data(), tiff.size());
  pages.Protect(1, PAGE_NOACCESS);
  bool all = true;
  for (int i = 0; i < 5; ++i) {
    BitmapResult result;
    // Stops calling after the first wrong code, because && skips the call once all is false.
    all = all && convertBufToBmp(&result, input, tiff.size()) == ERR_INTERNAL;
  }
  Check(all, "a fault inside the call gives ERR_INTERNAL, five times on one thread");
  std::vector<uint8_t> copy(tiff);
  BitmapResult result;
  WORD code = convertBufToBmp(&result, copy.data(), copy.size());
  Check(code == 0, "a normal call succeeds after faults");
  if (code == 0) DeleteObject(result.handle);
}

// The outputs written last, after the decoding, made no-access while the
// call decodes: a watching thread waits for the call to clear the output
// (its first write) and then takes the page away. The call ends with
// ERR_INTERNAL, and a record that faulted part-way holds no handle. The
// call starts only once the watcher runs, and decodes for long enough that
// a watcher kept waiting by a busy machine still comes in time.
struct Watch {
  volatile uint32_t* cleared;  // the output's field that the call sets to 0 first
  Pages* pages;
  volatile LONG done;
  volatile LONG taken;
  volatile LONG watching;
};

DWORD WINAPI Watcher(void* p) {
  Watch* w = static_cast<Watch*>(p);
  w->watching = 1;
  while (!w->done) {
    // This read cannot fault: the page loses its access only through this thread, which returns
    // straight afterwards.
    if (*w->cleared == 0) {
      w->pages->Protect(1, PAGE_NOACCESS);
      // Set after the protection has changed, so a nonzero value means that the page was really
      // taken.
      w->taken = 1;
      return 0;
    }
  }
  return 0;
}

void TestOutputsTakenAway() {
  // 3000 x 2000 grey, uncompressed; an 8-pixel modified Huffman page of
  // unstated length, 4000000 white rows, whose rows GetImageInfo counts.
  std::vector<uint8_t> grey = Tiff(std::vector<uint8_t>(3000 * 2000, 7),
                                   {{256, 4, 1, 3000}, {257, 4, 1, 2000}, {258, 3, 1, 8}, {262, 3, 1, 1},
                                    {273, 4, 1, 8}, {279, 4, 1, 3000 * 2000}});
  // 0x98 is 10011 followed by three zero bits: the white code for a run of 8, then fill up to the
  // byte boundary. Each byte is thus one whole row.
  std::vector<uint8_t> fax = Tiff(std::vector<uint8_t>(4000000, 0x98),
                                  {{256, 3, 1, 8}, {257, 3, 1, 0}, {259, 3, 1, 2}, {262, 3, 1, 0},
                                   {273, 4, 1, 8}, {279, 4, 1, 4000000}});
  struct Case {
    const char* name;
    int offset;  // of the output from the start of page 1
    bool convert;
  } cases[] = {{"record", 0, true}, {"record whose handle is on the page before", -8, true}, {"size", 0, false}};
  for (const Case& c : cases) {
    int faulted = 0;
    bool clean = true;
    // Tries up to four times until one call faults. If all four finish first, faulted stays 0 and
    // the check fails.
    for (int attempt = 0; attempt < 4 && faulted == 0; ++attempt) {
      Pages pages(2);
      // Offset 0 puts the handle at byte 4096 of the region and the watched field at 4104. Offset
      // -8 leaves the handle on page 0, still writable, and the watched field starts page 1, so a
      // handle could be stored there although the rest of the record faults. For the size, the
      // watched field is its second number, at 4100.
      uint8_t* output = pages.base + 4096 + c.offset;
      // The watched field must start out nonzero, or the watcher would take the page before the
      // call has written anything.
      std::memset(output, 0xAB, 20);
      // A fresh copy for each attempt, since a counted ImageLength is written back into the
      // caller's buffer and the fax page must start again from 0.
      std::vector<uint8_t> input = c.convert ? grey : fax;
      Watch w{reinterpret_cast<volatile uint32_t*>(c.convert ? output + 8 : output + 4), &pages, 0, 0, 0};
      HANDLE watcher = CreateThread(nullptr, 0, Watcher, &w, 0, nullptr);
      while (!w.watching) SwitchToThread();
      WORD code = c.convert ? convertBufToBmp(output, input.data(), input.size())
                            : getImageInfo(input.data(), input.size(), reinterpret_cast<uint32_t*>(output), nullptr);
      w.done = 1;
      // The watcher uses w and pages, which end with this turn of the loop, and could still take
      // the page away late. Only after it has ended can access be restored for good and the record
      // read.
      WaitForSingleObject(watcher, INFINITE);
      CloseHandle(watcher);
      pages.Protect(1, PAGE_READWRITE);
      BitmapResult* record = reinterpret_cast<BitmapResult*>(output);
      if (code == 0) {  // the watcher came too late
        // The call finished, so the handle it returned has to be released before the next attempt.
        if (c.convert) DeleteObject(record->handle);
        continue;
      }
      if (code != 5381 || !w.taken) clean = false;
      if (c.convert && record->handle != nullptr) clean = false;
      ++faulted;
    }
    Check(faulted > 0 && clean, std::string("an output taken away during the call gives ERR_INTERNAL: ") + c.name);
  }
}

// Recurses until little stack is left, then calls the module.
WORD CallNearStackEnd(ULONG_PTR low, int depth) {
  volatile uint8_t frame[1024];
  frame[0] = uint8_t(depth);
  // Each level uses at least 1 KB and stops within 24 KB of the stack's low end. Reading the
  // volatile frame after the call keeps it from becoming a tail call that would reuse the frame;
  // times 0, it leaves the code unchanged.
  if (reinterpret_cast<ULONG_PTR>(&frame[0]) - low > 24 * 1024) return CallNearStackEnd(low, depth + 1) + frame[0] * 0;
  std::vector<uint8_t> tiff = SmallTiff();
  uint32_t size[2];
  // Little stack is left at this point, so the overflow is meant to happen inside the module and
  // not in the recursion.
  return getImageInfo(tiff.data(), tiff.size(), size, nullptr);
}

DWORD WINAPI OverflowThread(void* out) {
  WORD* codes = static_cast<WORD*>(out);
  ULONG_PTR low, high;
  GetCurrentThreadStackLimits(&low, &high);
  codes[0] = CallNearStackEnd(low, 0);
  // Windows uses up the stack's guard page on an overflow. A second one is reported as an overflow
  // again only if the guard was put back after the first.
  codes[1] = CallNearStackEnd(low, 0);
  std::vector<uint8_t> tiff = SmallTiff();
  uint32_t size[2];
  codes[2] = getImageInfo(tiff.data(), tiff.size(), size, nullptr);
  return 0;
}

void TestStackOverflow() {
  // Starts at 1 so that a thread which never ran cannot pass the last check, which wants 0.
  WORD codes[3] = {1, 1, 1};
  // With the flag, 256 KB is the size of the whole stack, which takes the recursion a few hundred
  // levels at most. Without it the number would only set the memory committed at the start.
  HANDLE thread = CreateThread(nullptr, 256 * 1024, OverflowThread, codes,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  Check(codes[0] == ERR_INTERNAL, "stack overflow inside a call gives ERR_INTERNAL (got " + std::to_string(codes[0]) + ")");
  Check(codes[1] == ERR_INTERNAL, "a second overflow on the same thread is caught (got " + std::to_string(codes[1]) + ")");
  Check(codes[2] == 0, "the thread calls normally afterwards");
}

// Gives the line that fixture_hashes prints for the same file. A bitmap of the wrong shape or a
// failed delete gives a different text, which then shows up as a mismatch in the comparison.
std::string ConvertLine(const std::string& corpus, const std::string& name) {
  std::ifstream in(corpus + "/" + name, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Zeroed as in fixture_hashes, so that fields a refused call leaves alone print the same on both
  // sides.
  BitmapResult result{};
  WORD code = convertBufToBmp(&result, file.data(), file.size());
  uint64_t hash = 0;
  if (code == 0) {
    DIBSECTION ds;
    // GetObject fills a whole DIBSECTION only for a DIB section; for other bitmaps it returns a
    // smaller size, so got is tested before the fields.
    int got = GetObject(result.handle, sizeof ds, &ds);
    bool shape = got == sizeof ds && ds.dsBm.bmBitsPixel == 24 && uint32_t(ds.dsBm.bmWidth) == result.width &&
                 uint32_t(ds.dsBm.bmHeight) == result.height && ds.dsBm.bmBits != nullptr;
    if (!shape)
      return name + " bad DIBSECTION: got " + std::to_string(got) + " bits " + std::to_string(ds.dsBm.bmBitsPixel) +
             " size " + std::to_string(ds.dsBm.bmWidth) + "x" + std::to_string(ds.dsBm.bmHeight) + " biHeight " +
             std::to_string(ds.dsBmih.biHeight);
    // Must come before DeleteObject, which frees the pixels. The stride steps over padding: a row
    // 5 pixels wide has 15 bytes hashed out of 16.
    hash = HashPixels(static_cast<const uint8_t*>(ds.dsBm.bmBits), result.width, result.height,
                      uint32_t(ds.dsBm.bmWidthBytes));
    if (!DeleteObject(result.handle)) return name + " DeleteObject failed";
  }
  return ResultLine(name, code, result.width, result.height, result.dpi, hash);
}

// One thread's work: corpus and names are shared and only read, while lines belongs to the thread
// until it has ended.
struct Batch {
  const std::string* corpus;
  const std::vector<std::string>* names;
  std::vector<std::string> lines;
};

DWORD WINAPI ConvertAll(void* p) {
  Batch* batch = static_cast<Batch*>(p);
  for (int round = 0; round < 3; ++round)
    for (const std::string& name : *batch->names) batch->lines.push_back(ConvertLine(*batch->corpus, name));
  return 0;
}

void TestFixtures(const std::string& corpus, const char* listPath, const char* expectedPath) {
  std::vector<std::string> names, expected;
  std::ifstream list(listPath), want(expectedPath);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) names.push_back(line);
  for (std::string line; std::getline(want, line);)
    if (!line.empty()) expected.push_back(line);
  Check(!names.empty() && names.size() == expected.size(), "fixture list and Linux results match in length");
  std::vector<std::string> serial;
  for (size_t i = 0; i < names.size(); ++i) {
    serial.push_back(ConvertLine(corpus, names[i]));
    // Lines are paired by position, as the reference prints one per non-empty name in list order.
    // A shorter reference is already reported by the length check.
    if (i < expected.size())
      Check(serial[i] == expected[i], "same result as the Linux build: " + serial[i] + " vs " + expected[i]);
  }
  const int kThreads = 4;
  Batch batches[kThreads];
  HANDLE threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    batches[t].corpus = &corpus;
    batches[t].names = &names;
    threads[t] = CreateThread(nullptr, 0, ConvertAll, &batches[t], 0, nullptr);
  }
  // Waits for all four, because the batches live on this stack and their lines are read next.
  WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
  bool same = true;
  for (int t = 0; t < kThreads; ++t) {
    CloseHandle(threads[t]);
    for (size_t i = 0; i < batches[t].lines.size(); ++i) same = same && batches[t].lines[i] == serial[i % names.size()];
  }
  Check(same, "concurrent calls on 4 threads give the serial results");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: contract_test MODULE CORPUS_DIR FIXTURE_LIST EXPECTED DONE_MARKER\n");
    return 2;
  }
  HMODULE module = LoadLibraryA(argv[1]);
  if (!module) {
    std::printf("FAIL LoadLibrary %s: %lu\n", argv[1], GetLastError());
    return 1;
  }
  getImageInfo = reinterpret_cast<GetImageInfoFn>(GetProcAddress(module, "GetImageInfo"));
  convertBufToBmp = reinterpret_cast<ConvertBufToBmpFn>(GetProcAddress(module, "ConvertBufToBmp"));
  if (!getImageInfo || !convertBufToBmp) {
    std::printf("FAIL exports by name\n");
    return 1;
  }
  TestExports(module);
  TestProbing();
  TestFaults();
  TestOutputsTakenAway();
  TestStackOverflow();
  TestFixtures(argv[2], argv[3], argv[4]);
  std::printf("%d passed, %d failed\n", passed, failed);
  // Written after the last test, so a run that crashes or returns early writes no marker.
  std::FILE* done = std::fopen(argv[5], "w");
  if (done) {
    std::fprintf(done, "%d passed, %d failed\n", passed, failed);
    std::fclose(done);
  }
  return failed == 0 ? 0 : 1;
}
