/*
 * Turns a tab-separated manifest of corpus files into rows that state what decoding each file
 * should give. LoadManifest finds the columns by their header names, then passes each line through
 * ParseCount, DeriveOutcome and, where the column exists, DeriveExtended, which falls back on
 * values the first two have set. The first malformed line ends the load with a message and no
 * rows. ForThisBuild then puts the extended expectations over a copy of the row. The corpus
 * manifest is loaded once, on first use, and its rows and error share that one object.
 */
#include "tests/support/corpus_manifest.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "codecs/compression_table.h"
#include "tests/support/test_util.h"

namespace test {

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline yields nothing after a final tab, so "a\tb\t" would give two fields; the empty third
  // is added here to keep the count equal to the header's.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

bool ParseCount(const std::string& text, uint32_t* value) {
  if (text == "-") {
    *value = 0;
    return true;
  }
  // strtoul alone would accept leading blanks, a sign or trailing text, so only pure digits get
  // through.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = uint32_t(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

// "libtiff/minisblack-1c-8b.tiff" -> "libtiff_minisblack_1c_8b_tiff".
std::string NameFromPath(const std::string& path) {
  std::string name;
  for (char c : path) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Reads the expect and notes columns, which must already be in the row. For example, "refuse:5309
// name (decoding: strips)" gives code 5309, reason "decoding: strips" and decodingOnly set.
bool DeriveOutcome(ManifestRow* row, std::string* error) {
  const std::string& e = row->expect;
  if (e == "decode") {
    row->outcome = ManifestRow::kDecode;
  } else if (e.rfind("refuse:", 0) == 0) {
    // refuse:<code> <name> (<reason>)
    row->outcome = ManifestRow::kRefuse;
    // Skips the seven characters of "refuse:"; strtoul stops at the first non-digit and gives 0
    // when there is no number, which the test below rejects.
    row->code = uint16_t(std::strtoul(e.c_str() + 7, nullptr, 10));
    // First "(" to last ")", so a reason may hold parentheses of its own.
    size_t open = e.find('('), close = e.rfind(')');
    if (row->code == 0 || open == std::string::npos || close == std::string::npos || close < open) {
      *error = "unreadable expect column: " + e;
      return false;
    }
    row->reason = e.substr(open + 1, close - open - 1);
    row->decodingOnly = row->reason.rfind("decoding:", 0) == 0;
  } else if (e.rfind("unsure:", 0) == 0) {
    row->outcome = ManifestRow::kUnsure;
    row->reason = e.substr(7);
  } else {
    *error = "unknown expect value: " + e;
    return false;
  }
  if (row->notes.rfind("dpi ", 0) == 0) {
    row->hasDpi = true;
    row->dpi = uint32_t(std::strtoul(row->notes.c_str() + 4, nullptr, 10));
  }
  return true;
}

// "same", "refuse", "unsure" or "decode; size WxH; dpi N[; jpeg +-2][; orientation N]".
bool DeriveExtended(ManifestRow* row, const std::string& e, std::string* error) {
  ManifestRow::Extended& x = row->extended;
  if (e == "same") return true;
  // From here on the row differs between builds, which is what ForThisBuild tests.
  x.same = false;
  if (e == "refuse") {
    x.outcome = ManifestRow::kRefuse;
    return true;
  }
  if (e == "unsure") {
    x.outcome = ManifestRow::kUnsure;
    return true;
  }
  std::istringstream in(e);
  std::string part;
  std::getline(in, part, ';');
  if (part != "decode") {
    *error = "unknown expect_extended value: " + e;
    return false;
  }
  x.outcome = ManifestRow::kDecode;
  bool sized = false, resolved = false;
  // Parts may come in any order. The orientation is stored by the sscanf in its own condition,
  // which is why that branch is empty.
  while (std::getline(in, part, ';')) {
    size_t start = part.find_first_not_of(' ');
    part = start == std::string::npos ? "" : part.substr(start);
    if (std::sscanf(part.c_str(), "size %ux%u", &x.width, &x.height) == 2) {
      sized = true;
    } else if (std::sscanf(part.c_str(), "dpi %u", &x.dpi) == 1) {
      resolved = true;
    } else if (part == "jpeg +-2") {
      x.jpegTolerance = true;
    } else if (std::sscanf(part.c_str(), "orientation %u", &x.orientation) == 1) {
    } else {
      *error = "unknown part of expect_extended: " + part;
      return false;
    }
  }
  // A bare "decode" keeps the size and resolution of the other columns.
  if (!sized) x.width = row->width, x.height = row->height;
  if (!resolved) x.dpi = row->dpi;
  return true;
}

}  // namespace

ManifestRow ForThisBuild(const ManifestRow& row) {
  if (!kExtendedBuild || row.extended.same) return row;
  ManifestRow r = row;
  r.outcome = row.extended.outcome;
  // The extended column names no code for a refusal, so the design build's code must not be
  // carried over.
  r.code = 0;
  r.decodingOnly = false;
  r.width = row.extended.width;
  r.height = row.extended.height;
  r.dpi = row.extended.dpi;
  r.hasDpi = true;
  // An unsure row states no outcome, so no resolution either: a success
  // must still report the file's size, from the row's own columns.
  if (r.outcome == ManifestRow::kUnsure) {
    r.width = row.width;
    r.height = row.height;
    r.hasDpi = false;
  }
  // A decoded file that the design build refuses, or reads by a rule of its
  // own, is compared with libtiff's decoding.
  if (r.outcome == ManifestRow::kDecode) r.oracle = "libtiff";
  return r;
}


std::vector<ManifestRow> LoadManifest(const std::string& file, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot open " + file;
    return {};
  }
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header = SplitTabs(line);
  std::map<std::string, size_t> column;
  // If a header name occurs twice, the later column wins.
  for (size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
  for (const char* name : {"path", "byte_order", "width", "height", "expect", "oracle", "notes"}) {
    if (!column.count(name)) {
      *error = std::string("manifest has no column ") + name;
      return {};
    }
  }
  std::vector<ManifestRow> rows;
  std::set<std::string> names;
  for (int lineNo = 2; std::getline(in, line); ++lineNo) {
    if (line.empty()) continue;
    std::vector<std::string> f = SplitTabs(line);
    // With equal counts, every column index below is within f.
    if (f.size() != header.size()) {
      *error = "line " + std::to_string(lineNo) + ": " + std::to_string(f.size()) + " fields";
      return {};
    }
    ManifestRow row;
    row.path = f[column["path"]];
    row.byteOrder = f[column["byte_order"]];
    row.expect = f[column["expect"]];
    row.oracle = f[column["oracle"]];
    row.notes = f[column["notes"]];
    if (column.count("compression")) row.compression = f[column["compression"]];
    if (column.count("layout")) row.layout = f[column["layout"]];
    if (column.count("planar_config")) row.planarConfig = f[column["planar_config"]];
    if (!ParseCount(f[column["width"]], &row.width) || !ParseCount(f[column["height"]], &row.height)) {
      *error = "line " + std::to_string(lineNo) + ": unreadable size";
      return {};
    }
    std::string why;
    if (!DeriveOutcome(&row, &why)) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return {};
    }
    // Must follow the sizes and DeriveOutcome: a bare "decode" copies width, height and dpi from
    // the row.
    if (column.count("expect_extended") && !DeriveExtended(&row, f[column["expect_extended"]], &why)) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return {};
    }
    row.name = NameFromPath(row.path);
    // Different paths can give one name: "a-b.tif" and "a_b.tif" both become "a_b_tif", so the
    // second is named "a_b_tif_2".
    for (int n = 2; names.count(row.name); ++n) row.name = NameFromPath(row.path) + "_" + std::to_string(n);
    names.insert(row.name);
    rows.push_back(row);
  }
  return rows;
}

namespace {
struct LoadedManifest {
  std::string error;
  std::vector<ManifestRow> rows;
  LoadedManifest() { rows = LoadManifest(CorpusDir() + "/MANIFEST.tsv", &error); }
};
const LoadedManifest& Loaded() {
  // Built on the first call, so neither accessor depends on the initialization order of statics in
  // other files.
  static const LoadedManifest loaded;
  return loaded;
}
}  // namespace

// Empty when the load failed; CorpusManifestError then says why.
const std::vector<ManifestRow>& CorpusManifest() { return Loaded().rows; }
const std::string& CorpusManifestError() { return Loaded().error; }

void PrintTo(const ManifestRow& row, std::ostream* os) { *os << row.path << " [" << row.expect << "]"; }

}  // namespace test
