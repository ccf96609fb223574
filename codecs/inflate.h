// The inflater: one zlib stream (RFC 1950) of Deflate data (RFC 1951),
// decoded from an input span into an output span of known size, as a strip
// of Compression 8 is. It allocates nothing and throws nothing: its state is
// one fixed-size block of decode tables the caller provides (zero-filled or
// not), and every outcome is a returned value.
//
// The output span is the whole window: a match may reach back to the first
// byte of the stream's output, whatever window size the header states, and
// no further. Nothing is written at or past out + outLength.
//
// Outcomes:
//   kComplete   the output is full. Once it is, exactly one more piece is
//               read: in a Huffman block one more literal/length code, in a
//               stored block nothing beyond the bytes already copied. If
//               that piece is the end of the final block, the Adler-32
//               after it is checked (a mismatch is kCorrupt; a trailer cut
//               short by the end of the input leaves every byte written and
//               the check undone, as for other input that ends early:
//               libtiff accepts it with zlib, and refuses the strip with
//               libdeflate, which reads only whole streams). Anything else
//               (a literal, a match, the end of a block that is not the
//               final one, an undefined code, the rest of a stored block or
//               of a match that runs past the end, input that ends there) is
//               left unread and unchecked. checked says whether the trailer
//               matched.
//   kEndedEarly the output is not full: either the input ended before the
//               final block did (bytes decoded so far are written), or the
//               final block ended first and its Adler-32 over the bytes
//               written matched (checked). Past `written`, the output is as
//               it was, except that up to 15 bytes right after it are set
//               to zero (the fast copies write ahead; the module's output
//               is zero-filled).
//   kCorrupt    fault says why; the output holds whatever was written
//               before the fault was found (and the same 15 bytes zeroed).
// The two bytes of the zlib header and the header of the first block are
// always read, even when outLength is 0. Bytes after the trailer are
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/inflate_tables.h"
#include "filter/cpu_features.h"

enum class InflateOutcome : uint8_t { kComplete, kEndedEarly, kCorrupt };

enum class InflateFault : uint8_t {
  kNone,
  kHeaderCheck,         // (CMF * 256 + FLG) is not a multiple of 31
  kMethod,              // CM is not 8
  kWindowSize,          // CINFO above 7
  kPresetDictionary,    // FDICT set
  kBlockType,           // BTYPE 3
  kStoredLength,        // LEN and NLEN disagree
  kTooManyCodes,        // HLIT above 29 (287 or 288 codes) or HDIST above 29
  kCodeLengthCode,      // the code-length code is over-subscribed, incomplete or empty
  kLengthRepeat,        // a repeat with no length before it, or past the last length
  kNoEndOfBlock,        // the end-of-block code has no length
  kLitLenCode,          // literal/length lengths over-subscribed or incomplete
  kDistanceCode,        // distance lengths over-subscribed, or incomplete beyond one code
  kUndefinedLitLen,     // code 286 or 287, or an unused code
  kUndefinedDistance,   // code 30 or 31, an unused code, or a match with no distance codes
  kDistanceTooFar,      // further back than the first byte of the output
  kChecksum,            // the Adler-32 does not match the bytes written
};

struct InflateResult {
  InflateOutcome outcome;
  InflateFault fault;  // kNone unless kCorrupt
  bool checked;        // the final block's end was read and its Adler-32 matched
  size_t written;      // bytes written from the output's start
};

// Decode tables of the dynamic blocks and the code lengths they are built
// from; plain data, any content on entry.
struct CInflateTables {
  uint32_t litLen[inflater::kLitLenTableSize];
  uint32_t dist[inflater::kDistTableSize];
  uint32_t codeLength[inflater::kCodeLengthTableSize];
  uint8_t lengths[inflater::kMaxLitLenCodes + inflater::kMaxDistCodes];
};

InflateResult InflateZlib(CInflateTables& tables, const uint8_t* in, size_t inLength, uint8_t* out,
                          size_t outLength);

// Adler-32 (RFC 1950 section 8.2) of n bytes, starting from `adler`
// (1 for a new stream), with the vector steps of the processor's level;
// Adler32At with those of `level` or below (the same result at any level).
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t n);
uint32_t Adler32At(SimdLevel level, uint32_t adler, const uint8_t* data, size_t n);
