/*
 * Collects a TIFF recipe in memory and serialises it in one go: header, data area, directories,
 * then padding. The data area starts right after the fixed-size header, so AddData can give final
 * file offsets at once, while directory positions are known only in Build. Calls that add entries
 * or set a link act on the newest directory, so a recipe finishes one directory before it calls
 * NewDirectory. Build changes nothing in the builder and can be repeated.
 */
#include "tests/support/tiff_builder.h"

#include <stdexcept>

namespace test {

namespace {
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case BYTE: case ASCII: return 1;
    case SHORT: return 2;
    case RATIONAL: case DOUBLE: case LONG8: case SLONG8: case IFD8: return 8;
    // LONG, and also any type number not listed, so a recipe can carry an unknown type.
    default: return 4;
  }
}
}  // namespace

// One directory exists from the start, so dirs.back() is valid before any NewDirectory.
TiffBuilder::TiffBuilder(bool bigEndian, Format f) : big(bigEndian), format(f) { dirs.emplace_back(); }

// Grows out as needed, so writing at out.size() appends. 0x1234 becomes 12 34 in big-endian order
// and 34 12 in little-endian.
void TiffBuilder::Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
  if (out.size() < at + 2) out.resize(at + 2);
  out[at + (big ? 0 : 1)] = uint8_t(v >> 8);
  out[at + (big ? 1 : 0)] = uint8_t(v);
}

void TiffBuilder::Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
  if (out.size() < at + 4) out.resize(at + 4);
  for (int i = 0; i < 4; ++i) out[at + (big ? i : 3 - i)] = uint8_t(v >> (24 - 8 * i));
}

void TiffBuilder::Put64(std::vector<uint8_t>& out, size_t at, uint64_t v) const {
  if (out.size() < at + 8) out.resize(at + 8);
  for (int i = 0; i < 8; ++i) out[at + (big ? i : 7 - i)] = uint8_t(v >> (56 - 8 * i));
}

void TiffBuilder::PutOffset(std::vector<uint8_t>& out, size_t at, uint64_t v) const {
  // A classic file keeps only the low 32 bits: 2^32 + 16 is written as 16.
  if (bigTiff())
    Put64(out, at, v);
  else
    Put32(out, at, uint32_t(v));
}

// RATIONAL values come as numerator and denominator, each 32 bits.
void TiffBuilder::PutValue(std::vector<uint8_t>& out, size_t at, uint16_t type, uint64_t v) const {
  switch (TypeSize(type)) {
    case 1:
      if (out.size() < at + 1) out.resize(at + 1);
      out[at] = uint8_t(v);
      break;
    case 2: Put16(out, at, uint32_t(v)); break;
    case 8:
      // TypeSize gives 8 for a whole RATIONAL, but v is just one half of it, so it falls through
      // to a 32-bit write.
      if (type != RATIONAL) {
        Put64(out, at, v);
        break;
      }
      [[fallthrough]];
    default: Put32(out, at, uint32_t(v)); break;
  }
}

TiffBuilder& TiffBuilder::Tag(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values) {
  return Tag64(tag, type, std::vector<uint64_t>(values.begin(), values.end()));
}

TiffBuilder& TiffBuilder::Tag64(uint16_t tag, uint16_t type, const std::vector<uint64_t>& values) {
  // A RATIONAL's two 32-bit halves are written as two values of 4 bytes.
  const uint32_t size = type == RATIONAL ? 4 : TypeSize(type);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < values.size(); ++i) PutValue(bytes, bytes.size(), type, values[i]);
  // The count is in RATIONALs, not halves: {150, 1} gives 1.
  Entry e{tag, type, type == RATIONAL ? values.size() / 2 : values.size(), {}};
  // Three SHORTs take 6 bytes: at an offset in a classic file, inline in BigTIFF. The RATIONAL
  // condition keeps a lone 4-byte half out of a classic field too.
  if (size * values.size() <= FieldBytes() && (type != RATIONAL || bigTiff())) {
    // Values sit at the start of the field in either byte order, with zeros after them.
    bytes.resize(FieldBytes(), 0);
    e.field = bytes;
  } else {
    PutOffset(e.field, 0, AddData(bytes));
  }
  dirs.back().entries.push_back(e);
  return *this;
}

TiffBuilder& TiffBuilder::Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
  return Tag(tag, RATIONAL, {numerator, denominator});
}

TiffBuilder& TiffBuilder::Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField) {
  return Raw64(tag, type, count, valueField);
}

// Count and field are not checked against each other or the data, which lets a recipe state false
// ones. The field is written as one number, so in a big-endian classic file an inline SHORT 5 has
// to be given as 0x00050000.
TiffBuilder& TiffBuilder::Raw64(uint16_t tag, uint16_t type, uint64_t count, uint64_t valueField) {
  Entry e{tag, type, count, {}};
  PutOffset(e.field, 0, valueField);
  dirs.back().entries.push_back(e);
  return *this;
}

uint32_t TiffBuilder::AddData(const std::vector<uint8_t>& bytes) {
  uint32_t offset = uint32_t(HeaderBytes() + data.size());
  data.insert(data.end(), bytes.begin(), bytes.end());
  // The pad byte is in no returned offset or length: after 3 bytes at offset 8, the next data
  // starts at 12.
  if (data.size() & 1) data.push_back(0);  // keep word alignment
  return offset;
}

TiffBuilder& TiffBuilder::Strips(const std::vector<std::vector<uint8_t>>& strips, bool withCounts, uint16_t type) {
  std::vector<uint32_t> offsets, counts;
  for (const auto& s : strips) {
    offsets.push_back(AddData(s));
    // The true length, without AddData's pad byte.
    counts.push_back(uint32_t(s.size()));
  }
  Tag(StripOffsets, type, offsets);
  if (withCounts) Tag(StripByteCounts, type, counts);
  return *this;
}

TiffBuilder& TiffBuilder::NewDirectory() {
  dirs.emplace_back();
  return *this;
}

TiffBuilder& TiffBuilder::NextDirectory(uint64_t offset) {
  // A flag of its own, since 0 is a valid override: it ends the chain even when another directory
  // follows.
  dirs.back().linkSet = true;
  dirs.back().link = offset;
  return *this;
}

TiffBuilder& TiffBuilder::Pad(uint32_t bytes) {
  pad = bytes;
  return *this;
}

TiffBuilder& TiffBuilder::Layout(const std::vector<size_t>& fileOrder) {
  layout = fileOrder;
  return *this;
}

std::vector<uint8_t> TiffBuilder::Build() const {
  std::vector<uint8_t> out(HeaderBytes(), 0);
  out[0] = out[1] = big ? 'M' : 'I';
  if (bigTiff()) {
    Put16(out, 2, 43);
    Put16(out, 4, 8);  // bytes of an offset
    Put16(out, 6, 0);  // reserved
  } else {
    Put16(out, 2, 42);
  }
  out.insert(out.end(), data.begin(), data.end());
  std::vector<size_t> order = layout;
  // No layout means chain order; any other length than dirs.size() throws.
  if (order.size() != dirs.size()) {
    if (!order.empty()) throw std::invalid_argument("Layout must name every directory once");
    for (size_t k = 0; k < dirs.size(); ++k) order.push_back(k);
  }
  // All positions are settled before anything is written, because a link may lead to a directory
  // placed earlier or later in the file.
  std::vector<uint64_t> at(dirs.size(), 0);
  uint64_t pos = out.size();
  for (size_t k : order) {
    at.at(k) = pos;
    // Entry count, entries and link: 10 entries take 2 + 120 + 4 = 126 bytes in a classic file, 8
    // + 200 + 8 = 216 in BigTIFF.
    pos += CountBytes() + uint64_t(EntryBytes()) * dirs[k].entries.size() + FieldBytes();
  }
  out.resize(pos, 0);
  // The header points at the first directory of the chain, which under a Layout need not be the
  // first in the file.
  PutOffset(out, bigTiff() ? 8 : 4, at.empty() ? 0 : at[0]);
  for (size_t k = 0; k < dirs.size(); ++k) {
    const Directory& d = dirs[k];
    size_t p = at[k];
    if (bigTiff())
      Put64(out, p, d.entries.size());
    else
      Put16(out, p, uint32_t(d.entries.size()));
    p += CountBytes();
    for (const Entry& e : d.entries) {
      Put16(out, p, e.tag);
      Put16(out, p + 2, e.type);
      if (bigTiff())
        Put64(out, p + 4, e.count);
      else
        Put32(out, p + 4, uint32_t(e.count));
      // The field follows tag, type and count: at byte 8 of a classic entry, 12 of a BigTIFF one.
      const size_t fieldAt = p + 4 + (bigTiff() ? 8 : 4);
      // Copied byte by byte, as the field was put in file order when the entry was added.
      for (size_t i = 0; i < FieldBytes(); ++i) out[fieldAt + i] = i < e.field.size() ? e.field[i] : 0;
      p += EntryBytes();
    }
    uint64_t link = k + 1 < dirs.size() ? at[k + 1] : 0;
    // kSelf is resolved only here, where the directory's own position is known.
    if (d.linkSet) link = d.link == kSelf ? at[k] : d.link;
    PutOffset(out, p, link);
  }
  out.resize(out.size() + pad, 0);
  return out;
}

}  // namespace test
