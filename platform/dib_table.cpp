// Removal shifts later entries of a probe run back into the hole, so no
// tombstones build up and a search always ends at the first free entry.
#include "platform/dib_table.h"

#include <cstdlib>

namespace platform {
namespace {

constexpr size_t kMinCapacity = 8;
constexpr unsigned kMinShift = 61;  // 64 - log2(kMinCapacity)
// Fibonacci hashing: serials are consecutive, and hosts keep every nth
// bitmap; the multiply spreads both over the whole table.
constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;

size_t Home(const DibTable& table, uint64_t serial) {
  return size_t((serial * kGoldenRatio) >> table.shift);
}

size_t Next(const DibTable& table, size_t i) { return (i + 1) & (table.capacity - 1); }

// The entry holding serial, or the free entry where its search ends.
size_t Probe(const DibTable& table, uint64_t serial) {
  size_t i = Home(table, serial);
  while (table.entries[i].serial != 0 && table.entries[i].serial != serial) i = Next(table, i);
  return i;
}

// Moves every entry into new storage of capacity 2^(64 - shift); false
// when there is no memory for it, the table unchanged.
bool Resize(DibTable* table, unsigned shift) {
  size_t capacity = size_t(1) << (64 - shift);
  DibEntry* entries = static_cast<DibEntry*>(std::calloc(capacity, sizeof(DibEntry)));
  if (!entries) return false;
  DibTable resized;
  resized.entries = entries;
  resized.capacity = capacity;
  resized.shift = shift;
  resized.live = table->live;
  for (size_t i = 0; i < table->capacity; ++i)
    if (table->entries[i].serial != 0) entries[Probe(resized, table->entries[i].serial)] = table->entries[i];
  std::free(table->entries);
  *table = resized;
  return true;
}

}  // namespace

bool TableInsert(DibTable* table, uint64_t serial, const DibRecord& record) {
  if (table->capacity == 0) {
    if (!Resize(table, kMinShift)) return false;
  } else if ((table->live + 1) * 2 > table->capacity) {
    if (!Resize(table, table->shift - 1)) return false;
  }
  DibEntry& entry = table->entries[Probe(*table, serial)];
  entry.serial = serial;
  entry.record = record;
  ++table->live;
  return true;
}

bool TableFind(const DibTable& table, uint64_t serial, DibRecord* record) {
  if (table.live == 0) return false;
  const DibEntry& entry = table.entries[Probe(table, serial)];
  if (entry.serial != serial) return false;
  *record = entry.record;
  return true;
}

bool TableRemove(DibTable* table, uint64_t serial, DibRecord* record) {
  if (table->live == 0) return false;
  size_t hole = Probe(*table, serial);
  if (table->entries[hole].serial != serial) return false;
  *record = table->entries[hole].record;
  const size_t mask = table->capacity - 1;
  for (size_t j = Next(*table, hole); table->entries[j].serial != 0; j = Next(*table, j)) {
    // An entry may fill the hole when its home is not after the hole on
    // the way round to it.
    size_t home = Home(*table, table->entries[j].serial);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      table->entries[hole] = table->entries[j];
      hole = j;
    }
  }
  table->entries[hole].serial = 0;
  if (--table->live == 0) {
    std::free(table->entries);
    *table = DibTable();
  } else if (table->capacity > kMinCapacity && table->live * 8 < table->capacity) {
    Resize(table, table->shift + 1);  // without memory it stays as large as it was
  }
  return true;
}

}  // namespace platform
