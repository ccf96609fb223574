// The real-file corpus: ../shared/corpus/MANIFEST.tsv, one row per file,
// parsed into what the corpus test checks (see its README.md for the
// columns).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace test {

struct ManifestRow {
  enum Outcome { kDecode, kRefuse, kUnsure };

  std::string path;                // relative to the corpus folder
  std::string byteOrder;           // "II", "MM" or "-"
  uint32_t width = 0, height = 0;  // 0 where the manifest says "-"
  std::string expect, oracle, notes;

  // Derived from expect and notes.
  Outcome outcome = kDecode;
  uint16_t code = 0;          // kRefuse: the result code both or one of the calls return
  std::string reason;         // kRefuse: the text in parentheses; kUnsure: the text after "unsure:"
  bool decodingOnly = false;  // kRefuse: found only while the strips are decoded
  bool hasDpi = false;        // notes begin with "dpi N"
  uint32_t dpi = 0;

  std::string name;  // a test name derived from the path, unique in the manifest
};

// Reads the manifest; a missing file or a malformed row gives an empty list
// and a message in *error.
std::vector<ManifestRow> LoadManifest(const std::string& file, std::string* error);
// The manifest of the corpus next to the repository (test::CorpusDir()).
const std::vector<ManifestRow>& CorpusManifest();
const std::string& CorpusManifestError();

void PrintTo(const ManifestRow& row, std::ostream* os);

}  // namespace test
