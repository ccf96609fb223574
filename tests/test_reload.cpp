// The module unloaded and loaded again at other addresses that overlap the
// old ones, as a host that loads other libraries in between sees it: every
// fault inside a call of the module loaded last is its own, and gives
// ERR_INTERNAL, never the host's handler. The places are made, not hoped
// for: the test holds an address window of its own and leaves in it one
// hole of exactly the module's size where the loader is to put it.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "include/balu_tif.h"
#include "tests/support/bad_inputs.h"
#include "tests/support/faulting_input.h"
#include "tests/support/host_handler.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

namespace {

using test::hostRuns;
using test::kInternal;
using test::Pages;

// ---------------------------------------------------------------- the host's handler

// Installed before main, so before the first call puts the module's handler
// in front of it. A fault that reaches it during a call is counted, and the
// call is abandoned.
const bool hostHandlerInstalled = test::InstallHostHandler();

// ---------------------------------------------------------------- the module's place

const std::string kModule = std::string(BALU_BINARY_DIR) + "/balu_tif.flt";

// Bytes the loader maps for the module: its loadable segments, page-rounded.
size_t MappedSpan(const std::string& path) {
  std::vector<uint8_t> file = test::ReadFile(path);
  if (file.size() < sizeof(Elf64_Ehdr)) return 0;
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, file.data() + header.e_phoff + size_t(i) * header.e_phentsize, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    low = std::min(low, ph.p_vaddr);
    high = std::max(high, ph.p_vaddr + ph.p_memsz);
  }
  const uint64_t page = Pages::Size();
  return high > low ? size_t((high + page - 1) / page * page - low / page * page) : 0;
}

// A window of reserved addresses in which the module is placed by leaving
// one hole of its size: the loader takes the highest hole that fits, and
// every hole above the window that would fit has been filled first.
class Window {
 public:
  Window(size_t span, size_t room) : span(span), size(span + 2 * room) {
    void* w = Reserve(nullptr, size, false);
    if (!w) return;
    base = static_cast<uint8_t*>(w);
    for (;;) {
      void* probe = Reserve(nullptr, span, false);
      if (!probe) break;
      if (probe < w) {
        munmap(probe, span);
        break;
      }
      fillers.push_back(probe);  // a hole above the window
    }
  }
  ~Window() {
    for (void* f : fillers) munmap(f, span);
    if (base) munmap(base, size);
  }
  bool ok() const { return base != nullptr; }
  uint8_t* Middle() const { return base + (size - span) / 2; }
  // Leaves a hole of the module's size at `at`; Fill closes it again.
  bool Open(uint8_t* at) { return munmap(at, span) == 0; }
  bool Fill(uint8_t* at) { return Reserve(at, span, true) == at; }

 private:
  static void* Reserve(void* at, size_t bytes, bool fixed) {
    void* p = mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (fixed ? MAP_FIXED_NOREPLACE : 0),
                   -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  size_t span, size;
  uint8_t* base = nullptr;
  std::vector<void*> fillers;
};

uintptr_t LoadBias(void* handle) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_addr : 0;
}

// ---------------------------------------------------------------- faulting calls

// A file whose strip data runs into a no-access page half-way, so that the
// decoder of that compression faults.
struct TrappedStrip {
  std::vector<uint8_t> file;
  size_t trapAt;  // file offset inside the strip
};

TrappedStrip Strip(uint16_t compression, uint16_t bits, uint16_t photometric, uint32_t width, uint32_t rows,
                   const std::vector<uint8_t>& data) {
  test::TiffBuilder b;
  uint32_t at = b.AddData(data);
  b.Long(test::ImageWidth, {width}).Long(test::ImageLength, {rows}).Short(test::BitsPerSample, {bits});
  b.Short(test::Compression, {compression}).Short(test::Photometric, {photometric});
  b.Long(test::StripOffsets, {at}).Long(test::StripByteCounts, {uint32_t(data.size())});
  return {b.Build(), at + data.size() / 2};
}

std::vector<TrappedStrip> TrappedStrips() {
  const size_t n = 6 * Pages::Size();
  std::vector<uint8_t> packbits;
  for (size_t i = 0; packbits.size() < n; ++i) {  // rows of 128 literal bytes
    packbits.push_back(0x7F);
    packbits.resize(packbits.size() + 128, uint8_t(i));
  }
  // LZW: Clear and 9-bit literals, a Clear every 250 codes.
  std::vector<uint32_t> codes;
  size_t literals = n * 8 / 9;
  for (size_t i = 0; i < literals; ++i) {
    if (i % 250 == 0) codes.push_back(256);
    codes.push_back(uint32_t(i & 0x7F));
  }
  codes.push_back(257);
  const std::vector<uint8_t> lzw = test::LzwCodes(codes);
  const uint32_t packRows = uint32_t(packbits.size() / 129);
  std::vector<TrappedStrip> strips = {
      Strip(1, 8, 1, 256, uint32_t(n / 256), std::vector<uint8_t>(n, 3)),         // rows read in place
      Strip(5, 8, 1, 250, uint32_t(literals / 250), lzw),                        // LZW
      Strip(2, 1, 0, 8, uint32_t(n), std::vector<uint8_t>(n, 0x98)),             // modified Huffman
      Strip(4, 1, 0, 64, uint32_t(n * 8), std::vector<uint8_t>(n, 0xFF)),        // Group 4
  };
  // PackBits copies its literal runs with memcpy, which a sanitizer's
  // run-time replaces with its own, in the executable: a fault inside it,
  // past its first instruction, is not the module's.
  if (!std::getenv("BALU_SANITIZER")) strips.push_back(Strip(32773, 8, 1, 128, packRows, packbits));
  return strips;
}

typedef uint16_t (*ConvertFn)(void*, uint8_t*, size_t);
typedef uint16_t (*InfoFn)(uint8_t*, size_t, uint32_t*, uint32_t*);

// Codes of the faulting calls through the module loaded as handle; 0xFFFF
// for a call whose fault reached the host's handler.
std::vector<uint16_t> FaultingCalls(void* handle) {
  ConvertFn convert = reinterpret_cast<ConvertFn>(dlsym(handle, "ConvertBufToBmp"));
  InfoFn info = reinterpret_cast<InfoFn>(dlsym(handle, "GetImageInfo"));
  std::vector<uint16_t> codes;
  if (!convert || !info) return codes;
  const size_t page = Pages::Size();
  auto guarded = [&](auto call) {
    volatile uint16_t code = 0xFFFF;  // stays when the host's handler abandons the call
    test::RunArmed([&] { code = call(); });
    codes.push_back(uint16_t(code));
  };
  {
    test::FaultingInput directory(false);
    guarded([&] { BitmapResult r; return convert(&r, directory.data(), directory.size()); });
    test::FaultingInput pastEnd(true);
    guarded([&] { uint32_t s[2], d; return info(pastEnd.data(), pastEnd.size(), s, &d); });
  }
  for (const TrappedStrip& t : TrappedStrips()) {
    Pages memory(t.file.size() / page + 1);
    std::memcpy(memory.At(0), t.file.data(), t.file.size());
    memory.Protect(t.trapAt / page, 1, PROT_NONE);
    guarded([&] { BitmapResult r; return convert(&r, memory.At(0), t.file.size()); });
  }
  return codes;
}

// ---------------------------------------------------------------- the test

class Reload : public test::LeakCheckedTest {};

TEST_F(Reload, FaultsOfAModuleLoadedOverTheOldPlaceAreItsOwn) {
  const size_t span = MappedSpan(kModule), page = Pages::Size();
  ASSERT_GT(span, 0u);
  // Less than the module's code, so that the first moves overlap its old
  // code; the later ones overlap only its old mapping.
  const size_t shift = 16 * page;
  Window window(span, 4 * shift);
  ASSERT_TRUE(window.ok());
  const std::vector<uint16_t> expected(2 + TrappedStrips().size(), kInternal);
  const sig_atomic_t hostBefore = hostRuns;
  // The first place, then lower and higher by one to four shifts.
  const long places[] = {0, -1, 1, -2, 2, -3, 3, -4, 4};
  for (long p : places) {
    uint8_t* at = window.Middle() + p * long(shift);
    SCOPED_TRACE("loaded " + std::to_string(p * long(shift / 1024)) + " KiB from the first place");
    ASSERT_TRUE(window.Open(at));
    void* handle = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(at), LoadBias(handle)) << "not loaded where the hole was";
    EXPECT_EQ(expected, FaultingCalls(handle));
    ASSERT_EQ(0, dlclose(handle));
    ASSERT_EQ(nullptr, dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD)) << "the module stayed loaded";
    ASSERT_TRUE(window.Fill(at));
  }
  EXPECT_EQ(hostBefore, hostRuns) << "faults of the module reached the host's handler";
}

}  // namespace
