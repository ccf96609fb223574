/*
 * Gathers directory entries and a data area, then lays them out as one TIFF file. AddData can
 * return final offsets at once because the data area starts right after the 8-byte header and the
 * directories come behind it. Entries and link overrides go to the directory begun last, so the
 * order of calls decides where they land. Build changes no member and can be called repeatedly.
 */
#include "tests/support/tiff_builder.h"

#include <stdexcept>

namespace test {

namespace {
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case BYTE: case ASCII: return 1;
    case SHORT: return 2;
    case RATIONAL: return 8;
    default: return 4;
  }
}
}  // namespace

TiffBuilder::TiffBuilder(bool bigEndian) : big(bigEndian) { dirs.emplace_back(); }

void TiffBuilder::Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
  if (out.size() < at + 2) out.resize(at + 2);
  // 0x1234 becomes 12 34 in a big-endian file and 34 12 in a little-endian one. The resize above
  // lets a write at out.size() append.
  out[at + (big ? 0 : 1)] = uint8_t(v >> 8);
  out[at + (big ? 1 : 0)] = uint8_t(v);
}

void TiffBuilder::Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
  if (out.size() < at + 4) out.resize(at + 4);
  for (int i = 0; i < 4; ++i) out[at + (big ? i : 3 - i)] = uint8_t(v >> (24 - 8 * i));
}

uint32_t TiffBuilder::InlineField(uint16_t type, const std::vector<uint32_t>& values) const {
  // Bytes of the field in file order, returned as the 4 bytes read natively
  // little-endian; Build() copies them unchanged.
  std::vector<uint8_t> bytes(4, 0);
  uint32_t size = TypeSize(type);
  for (size_t i = 0; i < values.size(); ++i) {
    if (size == 1) bytes[i] = uint8_t(values[i]);
    else if (size == 2) Put16(bytes, i * 2, values[i]);
    else Put32(bytes, 0, values[i]);
  }
  // A SHORT 1 in a big-endian file gives bytes 00 01 00 00, returned as 0x100; Build writes the
  // low byte first and so restores 00 01 00 00.
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

TiffBuilder& TiffBuilder::Tag(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values) {
  uint32_t size = TypeSize(type);
  Entry e{tag, type, uint32_t(values.size()), 0};
  // Two SHORTs fit inline, while three need 6 bytes and go to the data area. An empty list of
  // another type than RATIONAL stays inline with count 0.
  if (type != RATIONAL && size * values.size() <= 4) {
    e.field = InlineField(type, values);
  } else {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < values.size(); ++i) {
      if (size == 1) bytes.push_back(uint8_t(values[i]));
      else if (size == 2) Put16(bytes, bytes.size(), values[i]);
      else Put32(bytes, bytes.size(), values[i]);
    }
    // Numerator and denominator are separate values, so {300, 1} is 8 bytes but count 1.
    if (type == RATIONAL) e.count = uint32_t(values.size() / 2);
    uint32_t offset = AddData(bytes);
    e.field = InlineField(LONG, {offset});
  }
  dirs.back().entries.push_back(e);
  return *this;
}

TiffBuilder& TiffBuilder::Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
  return Tag(tag, RATIONAL, {numerator, denominator});
}

TiffBuilder& TiffBuilder::Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField) {
  dirs.back().entries.push_back(Entry{tag, type, count, InlineField(LONG, {valueField})});
  return *this;
}

uint32_t TiffBuilder::AddData(const std::vector<uint8_t>& bytes) {
  // Taken before the insert, as the old end of data is where these bytes begin. After 5 bytes at
  // offset 8 the padding puts the next block at 14.
  uint32_t offset = uint32_t(8 + data.size());
  data.insert(data.end(), bytes.begin(), bytes.end());
  if (data.size() & 1) data.push_back(0);  // keep word alignment
  return offset;
}

TiffBuilder& TiffBuilder::Strips(const std::vector<std::vector<uint8_t>>& strips, bool withCounts) {
  std::vector<uint32_t> offsets, counts;
  for (const auto& s : strips) {
    offsets.push_back(AddData(s));
    // The byte count is the strip's own size, without the alignment byte AddData may append.
    counts.push_back(uint32_t(s.size()));
  }
  Tag(StripOffsets, LONG, offsets);
  if (withCounts) Tag(StripByteCounts, LONG, counts);
  return *this;
}

TiffBuilder& TiffBuilder::NewDirectory() {
  dirs.emplace_back();
  return *this;
}

TiffBuilder& TiffBuilder::NextDirectory(uint32_t offset) {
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
  std::vector<uint8_t> out(8, 0);
  out[0] = out[1] = big ? 'M' : 'I';
  Put16(out, 2, 42);
  out.insert(out.end(), data.begin(), data.end());
  std::vector<size_t> order = layout;
  if (order.size() != dirs.size()) {
    if (!order.empty()) throw std::invalid_argument("Layout must name every directory once");
    for (size_t k = 0; k < dirs.size(); ++k) order.push_back(k);
  }
  // Every position is fixed before anything is written, since a link may point to a directory
  // placed earlier or later in the file. at.at() throws on an index out of range.
  std::vector<uint32_t> at(dirs.size(), 0);
  uint32_t pos = uint32_t(out.size());
  for (size_t k : order) {
    at.at(k) = pos;
    // Entry count, 12 bytes an entry, then the link: three entries take 42 bytes.
    pos += 2 + 12 * uint32_t(dirs[k].entries.size()) + 4;
  }
  out.resize(pos, 0);
  // The header names the first directory of the chain, wherever the layout has put it.
  Put32(out, 4, at.empty() ? 0 : at[0]);
  for (size_t k = 0; k < dirs.size(); ++k) {
    const Directory& d = dirs[k];
    size_t p = at[k];
    Put16(out, p, uint32_t(d.entries.size()));
    p += 2;
    for (const Entry& e : d.entries) {
      Put16(out, p, e.tag);
      Put16(out, p + 2, e.type);
      Put32(out, p + 4, e.count);
      for (int i = 0; i < 4; ++i) out[p + 8 + i] = uint8_t(e.field >> (8 * i));
      p += 12;
    }
    uint32_t link = k + 1 < dirs.size() ? at[k + 1] : 0;
    if (d.linkSet) link = d.link == kSelf ? at[k] : d.link;
    Put32(out, p, link);
  }
  out.resize(out.size() + pad, 0);
  return out;
}

}  // namespace test
