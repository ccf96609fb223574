// The inflater alone (codecs/inflate.cpp), differential against zlib. The
// input is three bytes of output length (little-endian, below 1 MiB) and
// then one zlib stream, decoded into an output span of exactly that length
// (its own heap block, so that a write past it is caught).
//
// zlib decodes the same stream in one call into the same length. The two
// must agree: where zlib fills the output, or ends the stream, our bytes are
// its bytes and we end where it does; where zlib reports an error before the
// output is full, we report the stream corrupt after the same bytes; where
// we report it complete, zlib reported no error before the output was full.
// The only fault of ours zlib may find after a full output is the checksum.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codecs/inflate.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kLengthBytes = 3;
constexpr size_t kMaxOutput = size_t(1) << 20;
constexpr size_t kZeroPadding = 8192;

struct ZlibResult {
  int code;       // of the one inflate call
  size_t written;
};

ZlibResult ZlibInflate(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  FUZZ_CHECK(inflateInit(&z) == Z_OK, "zlib set-up failed");
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = uInt(inLength);
  z.next_out = out;
  z.avail_out = uInt(outLength);
  const int code = inflate(&z, Z_FINISH);
  const ZlibResult r{code, size_t(z.total_out)};
  inflateEnd(&z);
  return r;
}

bool ZlibError(int code) { return code == Z_DATA_ERROR || code == Z_NEED_DICT || code == Z_STREAM_ERROR; }

// Where zlib ran out of input or output and we found a fault: zlib finds
// some faults later than we do (a code-length code with no codes at all
// reads, for zlib, as length 0 a bit, until the end-of-block code is found
// missing), so with the input going on in zeros it must find one too, after
// the same bytes.
void CheckZlibFindsFault(const uint8_t* in, size_t inLength, size_t outLength, size_t written) {
  std::unique_ptr<uint8_t[]> padded(new uint8_t[inLength + kZeroPadding]());
  if (inLength) std::memcpy(padded.get(), in, inLength);
  std::unique_ptr<uint8_t[]> out(new uint8_t[outLength ? outLength : 1]);
  const ZlibResult more = ZlibInflate(padded.get(), inLength + kZeroPadding, out.get(), outLength);
  FUZZ_CHECK(ZlibError(more.code), "a fault zlib does not find however the input goes on");
  FUZZ_CHECK(more.written == written, "corrupt after other bytes than zlib");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kLengthBytes) return 0;
  const size_t outLength = (data[0] | size_t(data[1]) << 8 | size_t(data[2]) << 16) & (kMaxOutput - 1);
  const uint8_t* in = data + kLengthBytes;
  const size_t inLength = size - kLengthBytes;

  std::unique_ptr<uint8_t[]> ours(new uint8_t[outLength ? outLength : 1]());
  std::unique_ptr<CInflateTables> tables(new CInflateTables);
  std::memset(tables.get(), 0xCD, sizeof(CInflateTables));  // any content on entry
  const InflateResult r = InflateZlib(*tables, in, inLength, ours.get(), outLength);
  FUZZ_CHECK(r.written <= outLength, "wrote past the output");
  FUZZ_CHECK(r.outcome != InflateOutcome::kComplete || r.written == outLength, "complete with the output not full");
  FUZZ_CHECK(r.outcome != InflateOutcome::kEndedEarly || r.written < outLength || outLength == 0,
             "ended early with the output full");
  FUZZ_CHECK((r.outcome == InflateOutcome::kCorrupt) == (r.fault != InflateFault::kNone), "fault and outcome apart");

  std::unique_ptr<uint8_t[]> theirs(new uint8_t[outLength ? outLength : 1]());
  const ZlibResult z = ZlibInflate(in, inLength, theirs.get(), outLength);
  const bool zlibFull = z.written == outLength;
  const size_t common = r.written < z.written ? r.written : z.written;
  FUZZ_CHECK(std::memcmp(ours.get(), theirs.get(), common) == 0, "bytes differ from zlib's");

  if (ZlibError(z.code) && !zlibFull) {
    FUZZ_CHECK(r.outcome == InflateOutcome::kCorrupt, "zlib refuses a stream we accept");
    FUZZ_CHECK(r.written == z.written, "corrupt after other bytes than zlib");
  } else if (zlibFull) {
    // With no output at all, the header and the first block's tables come
    // before the output is full, and faults there are zlib's too.
    const bool before = outLength == 0;
    FUZZ_CHECK(r.written == outLength, "zlib fills the output and we do not");
    FUZZ_CHECK(r.outcome != InflateOutcome::kEndedEarly || before, "zlib fills the output and we end early");
    if (r.outcome == InflateOutcome::kCorrupt) {
      FUZZ_CHECK(r.fault == InflateFault::kChecksum || before, "zlib fills the output and we find another fault");
      if (r.fault == InflateFault::kChecksum)
        FUZZ_CHECK(ZlibError(z.code), "a checksum fault zlib does not see");
      else
        CheckZlibFindsFault(in, inLength, outLength, r.written);
    }
    if (r.checked) FUZZ_CHECK(z.code == Z_STREAM_END, "we check a trailer zlib does not reach");
  } else if (z.code == Z_STREAM_END) {
    FUZZ_CHECK(r.outcome == InflateOutcome::kEndedEarly && r.checked, "zlib ends the stream and we do not");
    FUZZ_CHECK(r.written == z.written, "the stream ends after other bytes than zlib's");
  } else if (r.outcome == InflateOutcome::kCorrupt) {
    CheckZlibFindsFault(in, inLength, outLength, r.written);
  } else {
    // zlib ran out of input before the output was full.
    FUZZ_CHECK(r.outcome == InflateOutcome::kEndedEarly && !r.checked, "zlib runs out of input and we do not");
    FUZZ_CHECK(r.written == z.written, "input runs out after other bytes than zlib's");
  }
  // zlib writes nothing past its last byte, and the two last bytes are one:
  // nothing of ours past it either.
  FUZZ_CHECK(std::memcmp(ours.get(), theirs.get(), outLength) == 0, "wrote past the last byte it counts");
  return 0;
}
