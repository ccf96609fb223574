// Every file of the real-world corpus (../shared/corpus, listed in its
// MANIFEST.tsv) against what the module's rules give for it: a bitmap equal
// to libtiff's decoding mapped through our conversion rules, a documented
// difference from libtiff checked on its own terms, or a refusal with its
// code. One test per manifest row.
#include <cmath>
#include <filesystem>
#include <set>

#include "codecs/compression_table.h"
#include "tests/support/builds.h"
#include "tests/support/corpus_manifest.h"
#include "tests/support/orientation_reference.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/reference_fax.h"
#include "tests/support/test_util.h"

using namespace test;

namespace {

std::vector<uint8_t> CorpusFile(const std::string& path) { return ReadFile(CorpusDir() + "/" + path); }

// The rows the strip driver fills from a list of decoded strips, each taken
// as one run of output bytes: the next strip's output follows on directly,
// a strip whose byte count is 0 is passed over, and the driver stops once
// the rows of the image are all accounted for.
std::vector<uint8_t> RowsFromStripOutputs(const ConversionRules& m, const std::vector<std::vector<uint8_t>>& outputs) {
  size_t bpr = m.BytesPerRow();
  std::vector<uint8_t> rows(bpr * m.length, 0);
  size_t at = 0;
  uint32_t rowsToCome = m.length;
  uint32_t stripRows = m.rowsPerStrip == 0 ? 0xFFFFFFFF : std::min(m.rowsPerStrip, m.length);
  for (size_t i = 0; i < outputs.size() && i < m.stripOffsets.size(); ++i) {
    if (i < m.stripByteCounts.size() && m.stripByteCounts[i] == 0) continue;
    size_t expected = stripRows == 0xFFFFFFFF ? rows.size() - at : size_t(stripRows) * bpr;
    size_t n = std::min({outputs[i].size(), expected, rows.size() - at});
    std::copy(outputs[i].begin(), outputs[i].begin() + n, rows.begin() + at);
    at += n;
    rowsToCome -= stripRows;
    if (rowsToCome == 0) break;
    stripRows = std::min(stripRows, rowsToCome);
  }
  return rows;
}

// PackBits as the module reads it: a run that passes the end of a row is
// cut there and its excess dropped, and every strip starts on a fresh row.
struct PackBitsRows {
  std::vector<uint8_t> rows;
  uint32_t runsCut = 0;
  std::vector<uint32_t> firstCutRow;  // per strip; the image length when none
};

PackBitsRows DecodePackBitsCutAtRowEnds(const std::vector<uint8_t>& file, const ConversionRules& m) {
  PackBitsRows out;
  size_t bpr = m.BytesPerRow();
  out.rows.assign(bpr * m.length, 0);
  size_t rowStart = 0;
  uint32_t rowsToCome = m.length;
  uint32_t stripRows = std::min(m.rowsPerStrip, m.length);
  for (size_t i = 0; i < m.stripOffsets.size() && i < m.stripByteCounts.size(); ++i) {
    size_t in = m.stripOffsets[i];
    size_t left = std::min<size_t>(m.stripByteCounts[i], in < file.size() ? file.size() - in : 0);
    if (left == 0) continue;
    uint32_t rowsLeft = stripRows;
    size_t room = bpr, write = rowStart;
    uint32_t firstCut = m.length;
    auto emit = [&](size_t count, const uint8_t* from, uint8_t fill) {
      for (size_t k = 0; k < count && write < out.rows.size(); ++k, ++write) out.rows[write] = from ? from[k] : fill;
    };
    auto closeRow = [&] {
      rowStart += bpr;
      write = rowStart;
    };
    while (true) {
      if (--left == 0) {
        if (write != rowStart) closeRow();
        break;
      }
      int h = int8_t(file[in++]);
      if (h == -128) continue;
      bool literal = h >= 0;
      size_t n = literal ? std::min<size_t>(size_t(h) + 1, left) : size_t(1 - h);
      const uint8_t* from = literal ? &file[in] : nullptr;
      size_t consumed = literal ? n : 1;
      if (n < room) {
        emit(n, from, file[in]);
        left -= consumed;
        if (left == 0) {
          closeRow();
          break;
        }
        in += consumed;
        room -= n;
        continue;
      }
      if (n > room) {
        ++out.runsCut;
        if (firstCut == m.length) firstCut = uint32_t(rowStart / bpr);
      }
      emit(room, from, file[in]);
      closeRow();
      left -= consumed;
      if (left == 0 || --rowsLeft == 0) break;
      in += consumed;
      room = bpr;
    }
    out.firstCutRow.push_back(firstCut);
    rowsToCome -= stripRows;
    if (rowsToCome == 0) break;
    stripRows = std::min(stripRows, rowsToCome);
  }
  return out;
}

// The file with its one strip moved to the end and bits put in front of its
// data (a bit string such as an EOL code); the rest of the strip follows
// unaligned, as it was.
std::vector<uint8_t> WithBitsBeforeStrip(const std::vector<uint8_t>& file, const std::string& bits) {
  TiffDirectory dir;
  std::string error;
  EXPECT_TRUE(ReadFirstDirectory(file, &dir, &error)) << error;
  ConversionRules m = RulesFor(dir);
  EXPECT_EQ(1u, m.stripOffsets.size());
  EXPECT_EQ(1u, m.stripByteCounts.size());
  if (m.stripOffsets.size() != 1 || m.stripByteCounts.size() != 1) return file;
  std::vector<uint8_t> out = file;
  size_t start = out.size();
  uint32_t acc = 0, have = 0;
  auto put = [&](uint32_t bit) {
    acc = acc << 1 | bit;
    if (++have == 8) {
      out.push_back(uint8_t(acc));
      acc = have = 0;
    }
  };
  for (char c : bits) put(c == '1');
  for (uint32_t i = 0; i < m.stripByteCounts[0]; ++i)
    for (int b = 7; b >= 0; --b) put((file[m.stripOffsets[0] + i] >> b) & 1);
  while (have != 0) put(0);
  EXPECT_TRUE(PatchTagValue(&out, 273, uint32_t(start)));
  EXPECT_TRUE(PatchTagValue(&out, 279, uint32_t(out.size() - start)));
  return out;
}

// Our bitmap and libtiff's decoding of decodedFile agree on at least
// `leading` rows from the top, and not on the whole image. With
// libtiffMayStop, libtiff may fail after the leading rows; the rows it
// did not decode count as differing.
::testing::AssertionResult LeadingRowsAgreeThenDiffer(const Image& actual, const ConversionRules& m,
                                                      const std::vector<uint8_t>& decodedFile, uint32_t leading,
                                                      bool libtiffMayStop = false) {
  DecodedRows decoded;
  std::string error;
  bool whole = LibtiffDecode(decodedFile, &decoded, &error, 0xFFFFFFFF, libtiffMayStop);
  if (!whole && !libtiffMayStop) return ::testing::AssertionFailure() << error;
  if (decoded.rowsRead < leading)
    return ::testing::AssertionFailure() << "libtiff decodes " << decoded.rowsRead << " rows: " << error;
  Image expected;
  std::string whyNot;
  if (!RenderLikeModule(m, Relayout(decoded, m.BytesPerRow(), m.length), &expected, &whyNot))
    return ::testing::AssertionFailure() << whyNot;
  uint32_t agreeing = 0;
  while (agreeing < decoded.rowsRead &&
         std::equal(actual.pixels.begin() + size_t(agreeing) * actual.stride,
                    actual.pixels.begin() + size_t(agreeing) * actual.stride + size_t(actual.width) * 3,
                    expected.pixels.begin() + size_t(agreeing) * expected.stride))
    ++agreeing;
  if (agreeing < leading)
    return ::testing::AssertionFailure() << "only " << agreeing << " leading rows agree with libtiff, expected "
                                         << leading << "; " << SamePixels(actual, expected).message();
  if (agreeing == m.length) return ::testing::AssertionFailure() << "every row agrees with libtiff";
  return ::testing::AssertionSuccess() << agreeing << " leading rows agree";
}

uint32_t T4Options(const TiffDirectory& dir) {
  const DirEntry* e = dir.Find(292);
  return e ? e->scalar : 0;
}

::testing::AssertionResult MatchesFaxReference(const Image& actual, const ConversionRules& m, const TiffDirectory& dir,
                                               const std::vector<uint8_t>& file) {
  std::vector<uint8_t> rows;
  std::string error;
  if (!DecodeFax(file, m, T4Options(dir), &rows, &error))
    return ::testing::AssertionFailure() << "the reference decoder: " << error;
  return MatchesRows(actual, m, rows);
}

class CorpusFileTest : public LeakCheckedTest, public ::testing::WithParamInterface<ManifestRow> {
 protected:
  void CheckDecodedPixels(const ManifestRow& row, const std::vector<uint8_t>& file, const Image& image);
  void CheckRule(const ManifestRow& row, const std::vector<uint8_t>& file, const TiffDirectory& dir,
                 const Image& image);
};

// JPEG rows: each sample within this of libtiff's (libjpeg-turbo's) decoding.
constexpr uint32_t kJpegTolerance = 2;

void CorpusFileTest::CheckDecodedPixels(const ManifestRow& row, const std::vector<uint8_t>& file, const Image& image) {
  TiffDirectory dir;
  std::string error;
  ASSERT_TRUE(ReadFirstDirectory(file, &dir, &error)) << error;
  ConversionRules m = RulesFor(dir);
  if (row.oracle == "libtiff" && row.extended.orientation != 1 && kExtendedBuild) {
    // libtiff's decoding of the stored picture, turned upright. Where
    // libtiff takes another ImageWidth than ours (a repeated entry: it keeps
    // the first, we the last), the second fax decoder reads the rows by our
    // rules instead.
    DecodedRows decoded;
    ASSERT_TRUE(LibtiffDecode(file, &decoded, &error)) << error;
    std::vector<uint8_t> rows;
    if (decoded.width == m.width) {
      rows = Relayout(decoded, m.BytesPerRow(), m.length);
    } else {
      ASSERT_TRUE(m.compression >= 2 && m.compression <= 4) << "libtiff reads another width";
      ASSERT_TRUE(DecodeFax(file, m, T4Options(dir), &rows, &error)) << "the reference decoder: " << error;
    }
    Image stored;
    std::string whyNot;
    ASSERT_TRUE(RenderLikeModule(m, rows, &stored, &whyNot)) << whyNot;
    EXPECT_TRUE(SamePixels(image, TurnUpright(stored, row.extended.orientation)));
  } else if (row.oracle == "libtiff" && row.extended.jpegTolerance) {
    // JPEG: our decoder's rounding against libjpeg-turbo's, through libtiff.
    double exactShare = 0;
    EXPECT_TRUE(WithinLibtiff(image, m, file, kJpegTolerance, &exactShare));
    std::printf("%s: %.4f of the pixels exactly equal\n", row.path.c_str(), exactShare);
  } else if (row.oracle == "libtiff") {
    EXPECT_TRUE(MatchesLibtiff(image, m, file));
  } else if (row.oracle.rfind("libtiff-ref:", 0) == 0) {
    // libtiff's own decoding of the file, committed with its tests, read
    // through the conversion rules of the original file.
    std::vector<uint8_t> reference = CorpusFile(row.oracle.substr(12));
    ASSERT_FALSE(reference.empty()) << "no reference file " << row.oracle.substr(12);
    EXPECT_TRUE(MatchesLibtiff(image, m, reference));
  } else if (row.oracle.rfind("rule:", 0) == 0) {
    CheckRule(row, file, dir, image);
  } else {
    ADD_FAILURE() << "a decoded file without anything to compare it with: oracle " << row.oracle;
  }
}

void CorpusFileTest::CheckRule(const ManifestRow& row, const std::vector<uint8_t>& file, const TiffDirectory& dir,
                               const Image& image) {
  const ConversionRules m = RulesFor(dir);
  const std::string rule = row.oracle.substr(5);
  if (rule.rfind("FillOrder ignored outside fax data", 0) == 0) {
    // The rows are read as stored: libtiff gives the same image once the
    // file says FillOrder 1.
    ASSERT_EQ(2u, m.fillOrder);
    std::vector<uint8_t> msbFirst = file;
    ASSERT_TRUE(PatchTagValue(&msbFirst, 266, 1));
    if (m.compression != 32773) {
      EXPECT_TRUE(MatchesLibtiff(image, m, msbFirst));
      return;
    }
    // PackBits read unreversed has runs that pass a row end; ours cuts them
    // there, libtiff carries them on into the next row. The rows up to the
    // first cut agree.
    PackBitsRows cut = DecodePackBitsCutAtRowEnds(file, m);
    const std::string said = " PackBits runs pass a row end";
    size_t at = row.notes.find(said);
    if (at != std::string::npos) {
      size_t from = row.notes.find_last_not_of("0123456789", at - 1) + 1;
      EXPECT_EQ(row.notes.substr(from, at - from), std::to_string(cut.runsCut)) << "runs cut by the reference decoder";
    }
    EXPECT_TRUE(MatchesRows(image, m, cut.rows));
    ASSERT_EQ(1u, m.stripOffsets.size());
    uint32_t agreeing = std::min(cut.firstCutRow.at(0) + 1, m.length);
    DecodedRows decoded;
    std::string error;
    ASSERT_TRUE(LibtiffDecode(msbFirst, &decoded, &error, agreeing)) << error;
    std::vector<uint8_t> head(cut.rows.begin(), cut.rows.begin() + size_t(agreeing) * m.BytesPerRow());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), decoded.bytes.begin()))
        << "the reference decoder and libtiff differ up to the first cut run (row " << agreeing - 1 << ")";
    return;
  }
  if (rule.rfind("a strip whose byte count is 0 is skipped", 0) == 0) {
    // The one strip is passed over: every row stays as the row buffer
    // starts, all zero.
    ASSERT_EQ(1u, m.stripByteCounts.size());
    ASSERT_EQ(0u, m.stripByteCounts[0]);
    EXPECT_TRUE(MatchesRows(image, m, std::vector<uint8_t>(size_t(m.BytesPerRow()) * m.length, 0)));
    EXPECT_EQ(255, image.At(0, 0)[0]) << "zero rows of a WhiteIsZero fax image are white";
    return;
  }
  if (rule.rfind("tiles described only by StripOffsets are read as strips", 0) == 0 ||
      rule.rfind("YCbCr read as RGB by the photometric fallback", 0) == 0) {
    // Each strip (here a tile, or a strip of subsampled YCbCr) decodes to
    // fewer bytes than its rows would hold; the strips' outputs lie back to
    // back in the row buffer and are read as RGB or grey. libtiff decodes
    // the strips and tiles themselves.
    std::vector<std::vector<uint8_t>> units;
    std::string error;
    ASSERT_TRUE(LibtiffDecodeUnits(file, &units, &error)) << error;
    ASSERT_EQ(m.stripOffsets.size(), units.size());
    if (m.compression == 1) {
      for (size_t i = 0; i < units.size(); ++i) ASSERT_EQ(m.stripByteCounts.at(i), units[i].size()) << "strip " << i;
    }
    EXPECT_TRUE(MatchesRows(image, m, RowsFromStripOutputs(m, units)));
    return;
  }
  if (rule.rfind("zero-length runs", 0) == 0) {
    // Our reading, by the second fax decoder, which decodes each row
    // against the pixels of the row above.
    EXPECT_TRUE(MatchesFaxReference(image, m, dir, file));
    // libtiff keeps the zero-length runs in its list of the row above: the
    // two agree on the rows above the first such code and differ after it.
    EXPECT_TRUE(LeadingRowsAgreeThenDiffer(image, m, file, 1));
    return;
  }
  if (rule.rfind("make-up codes ended by EOL", 0) == 0) {
    // Our reading, by the second fax decoder.
    EXPECT_TRUE(MatchesFaxReference(image, m, dir, file));
    // The first row has no EOL in front of it, which libtiff needs: with
    // one put there, libtiff decodes the rows above the first make-up code
    // ended by an EOL as we do, and parts company there.
    EXPECT_TRUE(LeadingRowsAgreeThenDiffer(image, m, WithBitsBeforeStrip(file, "0000000000000001"), 2));
    return;
  }
  if (rule.rfind("Group 3 rows need no EOL", 0) == 0) {
    // Rows are read by their pixel count. libtiff stops at the first row
    // without an EOL; the first row at least it decodes once an EOL is put
    // in front of it (or, for modified Huffman data tagged as Group 3, when
    // the file says modified Huffman). After the first row, the rows run
    // on without EOLs (or without the byte alignment of modified Huffman).
    EXPECT_TRUE(MatchesFaxReference(image, m, dir, file));
    DecodedRows original;
    std::string error;
    EXPECT_FALSE(LibtiffDecode(file, &original, &error)) << "libtiff 4.5 decodes the file whole";
    std::vector<uint8_t> readable = WithBitsBeforeStrip(file, "000000000001");
    if (row.notes.find("modified Huffman") != std::string::npos) {
      readable = file;
      ASSERT_TRUE(PatchTagValue(&readable, 259, 2));
    }
    EXPECT_TRUE(LeadingRowsAgreeThenDiffer(image, m, readable, 1, /*libtiffMayStop=*/true));
    return;
  }
  ADD_FAILURE() << "no check for the rule '" << rule << "'";
}

// The call may change the caller's buffer only in the type and value
// fields of the ImageLength entry (the counted length written back).
::testing::AssertionResult ChangedAtMostTheLength(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                                  bool mayWriteLength) {
  if (before.size() != after.size()) return ::testing::AssertionFailure() << "buffer size changed";
  std::set<size_t> allowed;
  TiffDirectory dir;
  std::string error;
  if (mayWriteLength && ReadFirstDirectory(before, &dir, &error)) {
    ConversionRules m = RulesFor(dir);
    if (m.imageLengthEntry != 0 && m.length == 0) {
      // The entry's type and value field (8 bytes at 12 in BigTIFF).
      const size_t fieldAt = dir.bigTiff ? 12 : 8, fieldBytes = dir.bigTiff ? 8 : 4;
      for (size_t k : {size_t(2), size_t(3)}) allowed.insert(m.imageLengthEntry + k);
      for (size_t k = 0; k < fieldBytes; ++k) allowed.insert(m.imageLengthEntry + fieldAt + k);
    }
  }
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i] && !allowed.count(i))
      return ::testing::AssertionFailure()
             << "input byte " << i << " changed from " << int(before[i]) << " to " << int(after[i]);
  return ::testing::AssertionSuccess();
}

TEST_P(CorpusFileTest, MeetsItsManifestRow) {
  const ManifestRow row = ForThisBuild(GetParam());
  const std::vector<uint8_t> file = CorpusFile(row.path);
  ASSERT_FALSE(file.empty()) << "cannot read " << row.path;
  uint32_t width = 0, height = 0, dpi = 0;
  uint16_t info = Info(file, &width, &height, &dpi);
  std::vector<uint8_t> buffer = file;
  Image image;
  uint16_t converted = ConvertInPlace(buffer, &image);
  EXPECT_TRUE(ChangedAtMostTheLength(file, buffer, converted == kOk));
  if (info == kOk && converted == kOk) {
    EXPECT_EQ(width, image.width) << "GetImageInfo and ConvertBufToBmp disagree";
    EXPECT_EQ(height, image.height) << "GetImageInfo and ConvertBufToBmp disagree";
    EXPECT_EQ(dpi, image.dpi) << "GetImageInfo and ConvertBufToBmp disagree";
  }

  switch (row.outcome) {
    case ManifestRow::kDecode:
      EXPECT_EQ(kOk, info) << "GetImageInfo";
      if (info == kOk) {
        EXPECT_EQ(row.width, width);
        EXPECT_EQ(row.height, height);
        EXPECT_EQ(row.dpi, dpi);
      }
      ASSERT_EQ(kOk, converted) << "ConvertBufToBmp";
      EXPECT_EQ(row.width, image.width);
      EXPECT_EQ(row.height, image.height);
      EXPECT_EQ(row.dpi, image.dpi);
      if (image.width == row.width && image.height == row.height) CheckDecodedPixels(row, file, image);
      break;
    case ManifestRow::kRefuse:
      if (row.code == 0) {
        // Any refusal: the extended build names no code.
        EXPECT_NE(kOk, converted) << "ConvertBufToBmp";
        EXPECT_NE(kInternal, converted) << "ConvertBufToBmp";
        break;
      }
      EXPECT_EQ(row.code, converted) << "ConvertBufToBmp (" << row.reason << ")";
      if (row.decodingOnly) {
        // Found only while decoding: GetImageInfo, which decodes nothing
        // when the length is stated, succeeds.
        ASSERT_EQ(kOk, info) << "GetImageInfo";
        EXPECT_EQ(row.width, width);
        EXPECT_EQ(row.height, height);
        EXPECT_EQ(row.dpi, dpi);
      } else {
        EXPECT_EQ(row.code, info) << "GetImageInfo (" << row.reason << ")";
      }
      break;
    case ManifestRow::kUnsure:
      if (kExtendedBuild && !GetParam().extended.same) {
        // The extended build's "unsure": any outcome short of a fault of
        // the module's own, the manifest names no size.
        EXPECT_NE(kInternal, converted) << "ConvertBufToBmp";
        EXPECT_NE(kInternal, info) << "GetImageInfo";
        break;
      }
      // More than one outcome is sound: any of success, ERR_CORRUPT or
      // ERR_UNSUPPORTED, but a success reports the file's size.
      EXPECT_TRUE(converted == kOk || converted == kCorrupt || converted == kUnsupported) << converted;
      EXPECT_TRUE(info == kOk || info == kCorrupt || info == kUnsupported) << info;
      if (converted == kOk) {
        EXPECT_EQ(row.width, image.width);
        EXPECT_EQ(row.height, image.height);
        if (row.hasDpi) {
          EXPECT_EQ(row.dpi, image.dpi);
        }
      }
      if (info == kOk) {
        EXPECT_EQ(row.width, width);
        EXPECT_EQ(row.height, height);
        if (row.hasDpi) {
          EXPECT_EQ(row.dpi, dpi);
        }
      }
      break;
  }
}

// Without the corpus the suite has no rows; the test below is skipped then.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusFileTest);
INSTANTIATE_TEST_SUITE_P(Manifest, CorpusFileTest, ::testing::ValuesIn(CorpusManifest()),
                         [](const ::testing::TestParamInfo<ManifestRow>& info) { return info.param.name; });

// The harness itself: the manifest is read, names every file of the
// corpus once, and every file it names (reference decodings included) is
// there.
TEST(CorpusManifest, ListsEveryFileOfTheCorpus) {
  BALU_SKIP_WITHOUT_CORPUS();
  ASSERT_EQ("", CorpusManifestError());
  const std::vector<ManifestRow>& rows = CorpusManifest();
  ASSERT_FALSE(rows.empty());
  std::set<std::string> listed;
  for (const ManifestRow& row : rows) {
    EXPECT_TRUE(listed.insert(row.path).second) << "listed twice: " << row.path;
    if (row.oracle.rfind("libtiff-ref:", 0) == 0) {
      EXPECT_TRUE(std::filesystem::exists(CorpusDir() + "/" + row.oracle.substr(12))) << row.oracle;
    }
    if (row.outcome != ManifestRow::kRefuse || row.decodingOnly) {
      EXPECT_TRUE(row.hasDpi) << row.path << ": notes do not begin with the resolution";
    }
  }
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(CorpusDir())) {
    if (!entry.is_regular_file()) continue;
    std::string path = std::filesystem::relative(entry.path(), CorpusDir()).generic_string();
    if (path != "MANIFEST.tsv" && path != "README.md") present.insert(path);
  }
  EXPECT_EQ(present, listed);
}

// Encoders byte-align Group 3 EOLs without setting T4Options bit 2, so fill
// bits need no flag: every Group 3 file of the corpus that sets the bit (and
// so may hold fill) converts to the same bitmap with the bit cleared.
TEST(CorpusFillBits, Group3FilesDecodeAlikeWithoutTheFillFlag) {
  BALU_SKIP_WITHOUT_CORPUS();
  int files = 0;
  for (const ManifestRow& row : CorpusManifest()) {
    if (row.outcome != ManifestRow::kDecode) continue;
    std::vector<uint8_t> file = CorpusFile(row.path);
    TiffDirectory dir;
    std::string error;
    ASSERT_TRUE(ReadFirstDirectory(file, &dir, &error)) << row.path;
    if (RulesFor(dir).compression != 3 || !(T4Options(dir) & 4)) continue;
    ++files;
    std::vector<uint8_t> unflagged = file;
    ASSERT_TRUE(PatchTagValue(&unflagged, 292, T4Options(dir) & ~4u)) << row.path;
    Image with, without;
    ASSERT_EQ(kOk, Convert(file, &with)) << row.path;
    ASSERT_EQ(kOk, Convert(unflagged, &without)) << row.path;
    EXPECT_TRUE(with.pixels == without.pixels) << row.path;
  }
  EXPECT_GE(files, 10);
}

// The second fax decoder's code tables are complete prefix codes: every
// bit string reaches exactly one code (the Kraft sum is 1 and no code is the
// start of another).
TEST(ReferenceFaxDecoder, CodeTablesAreCompletePrefixCodes) {
  for (const std::vector<RunCode>* table : {&WhiteRunCodes(), &BlackRunCodes(), &ModeCodes()}) {
    double kraft = 0;
    for (const RunCode& a : *table) {
      kraft += std::ldexp(1.0, -int(std::string(a.bits).size()));
      for (const RunCode& b : *table) {
        if (&a != &b) {
          EXPECT_NE(0u, std::string(b.bits).rfind(a.bits, 0)) << a.bits << " starts " << b.bits;
        }
      }
    }
    EXPECT_EQ(1.0, kraft);
  }
}

// ... and it reads every fax file of the corpus that libtiff reads as
// libtiff does.
TEST(ReferenceFaxDecoder, AgreesWithLibtiffOnTheCorpus) {
  BALU_SKIP_WITHOUT_CORPUS();
  int files = 0;
  for (const ManifestRow& row : CorpusManifest()) {
    if (row.oracle != "libtiff") continue;
    std::vector<uint8_t> file = CorpusFile(row.path);
    TiffDirectory dir;
    std::string error;
    ASSERT_TRUE(ReadFirstDirectory(file, &dir, &error)) << row.path;
    ConversionRules m = RulesFor(dir);
    if (m.compression < 2 || m.compression > 4) continue;
    ++files;
    std::vector<uint8_t> ours;
    ASSERT_TRUE(DecodeFax(file, m, T4Options(dir), &ours, &error)) << row.path << ": " << error;
    DecodedRows theirs;
    ASSERT_TRUE(LibtiffDecode(file, &theirs, &error)) << row.path << ": " << error;
    EXPECT_TRUE(ours == Relayout(theirs, m.BytesPerRow(), m.length)) << row.path;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
