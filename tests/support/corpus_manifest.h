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

  // What the extended build must give (the expect_extended column): the
  // same as the design build, or its own outcome, size and resolution.
  struct Extended {
    bool same = true;
    Outcome outcome = kDecode;  // kRefuse: any refusal code; kUnsure: any outcome short of a crash
    uint32_t width = 0, height = 0, dpi = 0;
    bool jpegTolerance = false;  // "jpeg +-2": within 2 per channel of the reference
    uint32_t orientation = 1;    // "orientation N": the reference turned upright
  } extended;
  // The first directory's layout, as the manifest's columns give it.
  std::string compression;  // e.g. "8 Deflate", "-"
  std::string layout;       // e.g. "stripped", "tiled ..."
  std::string planarConfig; // "1", "2" or "-"
};

// The row as the build under test must meet it: the extended build's
// outcome where it has its own, else the row unchanged.
ManifestRow ForThisBuild(const ManifestRow& row);

// Reads the manifest; a missing file or a malformed row gives an empty list
// and a message in *error.
std::vector<ManifestRow> LoadManifest(const std::string& file, std::string* error);
// The manifest of the corpus next to the repository (test::CorpusDir()).
const std::vector<ManifestRow>& CorpusManifest();
const std::string& CorpusManifestError();

void PrintTo(const ManifestRow& row, std::ostream* os);

}  // namespace test
