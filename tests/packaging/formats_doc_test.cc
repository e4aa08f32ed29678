// docs/formats.md against the code: every constant of its table has the
// value the code uses, and its byte tables (row page header, record
// envelope, image header) name the offsets at which the code really writes
// each field.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/types.h"
#include "core/value.h"
#include "db/catalog.h"
#include "db/workspace.h"
#include "qorantis.h"
#include "storage/record.h"
#include "storage/row_page.h"
#include "storage/vle/dev_store.h"
#include "storage/vle/monolith.h"
#include "storage/vle/page_checksum.h"

namespace {

using Row = std::vector<std::string>;

// A missing docs/formats.md yields an empty text, so every table lookup finds nothing and the
// tests fail on their row-count checks instead of crashing.
std::string read_doc() {
  std::ifstream in(std::string(QO_SOURCE_DIR) + "/docs/formats.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only spaces are stripped, not tabs; a cell of blanks becomes "". For example, "  `4096` "
// becomes "`4096`".
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The body rows (cells trimmed) of the first table after the heading line.
std::vector<Row> table_after(const std::string& doc, const std::string& heading) {
  std::vector<Row> rows;
  std::istringstream in(doc);
  std::string line;
  bool found = false;
  bool in_table = false;
  int seen = 0;
  // The loop first scans for the heading, then skips non-table lines until the first line starting
  // with a bar. The first non-bar line after that table ends it.
  while (std::getline(in, line)) {
    if (!found) {
      // The heading must equal the whole line, so "## Constants " with a trailing blank would not
      // match.
      found = line == heading;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      // A new heading before any table means the section has none, so the result is empty.
      if (line.rfind("#", 0) == 0) break;  // the next section: no table here
      continue;
    }
    in_table = true;
    if (++seen <= 2) continue;  // header and separator
    Row row;
    // Cells are the texts between consecutive bars, starting after the leading one. For example,
    // "| 0 | 8 | `page_id` |" gives {"0", "8", "`page_id`"}. A bar inside a cell would split it.
    std::size_t at = 1;
    while (at < line.size()) {
      const auto bar = line.find('|', at);
      if (bar == std::string::npos) break;
      row.push_back(trim(line.substr(at, bar - at)));
      at = bar + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// A backquoted value of the constants table: a number (decimal or 0x hex)
// or a double-quoted text with \n escapes, given back as its text.
std::string constant_value(const std::string& cell) {
  // The returned text never equals a code value, so a badly quoted cell shows up as a mismatch
  // naming the cell.
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return "not backquoted: " + cell;
  std::string v = cell.substr(1, cell.size() - 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    // Both quotes are skipped, and only \n is turned into a line break; any other backslash is
    // kept as it stands.
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // i + 2 < size makes sure the 'n' comes before the closing quote rather than being it.
      if (v[i] == '\\' && i + 2 < v.size() && v[i + 1] == 'n') {
        out += '\n';
        ++i;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  // Hex is turned into decimal text so it compares with num(). For example, "0x10" becomes "16".
  // Decimal values are compared as written, so they need no separators.
  if (v.rfind("0x", 0) == 0) return std::to_string(std::stoull(v.substr(2), nullptr, 16));
  return v;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// Offset and width of a layout row whose field cell mentions `field`.
struct Field {
  std::size_t offset;
  std::size_t width;
};
std::optional<Field> field_of(const std::vector<Row>& rows, const std::string& field) {
  for (const Row& r : rows) {
    // The first row whose third cell contains the name wins, so a name that is part of another
    // field's name must come later in the table.
    if (r.size() >= 3 && r[2].find(field) != std::string::npos) {
      // stoul reads the leading digits and stops, so a width cell like "4 × `slot_count`" gives 4.
      // A cell without leading digits throws.
      return Field{std::stoul(r[0]), std::stoul(r[1])};
    }
  }
  return std::nullopt;
}

// The named fields of the first layout table after the heading; a name
// without its row fails the test (and is left out of the result).
std::map<std::string, Field> layout(const std::string& heading, std::initializer_list<const char*> names) {
  const auto rows = table_after(read_doc(), heading);
  std::map<std::string, Field> out;
  for (const char* name : names) {
    if (const auto f = field_of(rows, name)) {
      out.emplace(name, *f);
    } else {
      // This failure does not stop the test, so each caller checks the map's size before calling
      // at().
      ADD_FAILURE() << "docs/formats.md, " << heading << ": no row for " << name;
    }
  }
  return out;
}

std::uint64_t read_le(std::span<const std::uint8_t> bytes, Field f) {
  std::uint64_t v = 0;
  // Bytes are read little-endian. For example, 0x00 0x10 at width 2 gives 0x1000 = 4096.
  for (std::size_t i = 0; i < f.width; ++i) v |= std::uint64_t{bytes[f.offset + i]} << (8 * i);
  return v;
}

TEST(FormatsDoc, ConstantsTableMatchesTheCode) {
  namespace db = qo::db;
  namespace rec = qo::record;
  namespace st = qo::storage;
  namespace vle = qo::vle;
  // Each documented constant name maps to the code's value as text, in the same form that
  // constant_value gives.
  const std::map<std::string, std::string> code = {
      {"page size", num(vle::kPageSize)},
      {"row page header size", num(st::kRowPageHeaderSize)},
      {"slot entry size", num(st::kSlotSize)},
      {"row page type", num(st::kRowPageType)},
      {"no next page", num(st::kNoNextPage)},
      {"highest slot index", num(st::kMaxSlotIndex)},
      {"page checksum offset", num(vle::kChecksumOffset)},
      {"record envelope size", num(qo::kEnvelopeSize)},
      {"largest stored record", num(rec::kMaxRecordSize)},
      {"inline text and blob limit", num(rec::kInlineLimit)},
      {"most columns per table", num(db::kMaxColumns)},
      // The decimal whose millionth count is the scale displays as one.
      {"decimal scale", qo::Value::decimal(1000000).display() == "1.000000" ? "1000000" : "?"},
      {"row tag Null", num(rec::kTagNull)},
      {"row tag Int", num(rec::kTagInt)},
      {"row tag inline Text", num(rec::kTagTextInline)},
      {"row tag inline Blob", num(rec::kTagBlobInline)},
      {"row tag stored Text", num(rec::kTagTextStored)},
      {"row tag stored Blob", num(rec::kTagBlobStored)},
      {"row tag Decimal", num(rec::kTagDecimal)},
      {"pages per chunk file", num(vle::kPagesPerChunk)},
      {"image header size", num(vle::kHeaderSize)},
      {"image magic", std::string(vle::kMagic.begin(), vle::kMagic.end())},
      {"highest image format version", num(vle::kMaxFormatVersion)},
      {"manifest file", std::string(db::kManifestFileName)},
      {"manifest temporary file", std::string(db::kManifestTempName)},
      {"chunk directory", std::string(db::kChunksDirName)},
      {"blob directory", std::string(db::kBlobsDirName)},
      {"lock file", std::string(db::kLockFileName)},
      {"marker file", std::string(db::kMarkerName)},
      {"marker temporary file", std::string(db::kMarkerTempName)},
      {"marker content", std::string(db::kMarkerContent)},
      {"backup directory", std::string(db::kBackupDirName)},
  };
  // The same limit is known to the manifest reader and the image reader.
  EXPECT_EQ(db::kMaxFormatVersion, vle::kMaxFormatVersion);

  const auto rows = table_after(read_doc(), "## Constants");
  ASSERT_FALSE(rows.empty()) << "no constants table in docs/formats.md";
  std::map<std::string, std::string> documented;
  for (const Row& r : rows) {
    // A row with other than two cells stops the test, since the checks below index r[1].
    ASSERT_EQ(r.size(), 2u);
    // emplace reports false when the name is already present, which catches a constant listed
    // twice.
    EXPECT_TRUE(documented.emplace(r[0], constant_value(r[1])).second) << "listed twice: " << r[0];
  }
  // The check runs both ways: documented names unknown to the code fail here, and code constants
  // the document omits fail in the loop below.
  for (const auto& [name, value] : documented) {
    const auto it = code.find(name);
    if (it == code.end()) {
      ADD_FAILURE() << "docs/formats.md names a constant this test does not check: " << name;
    } else {
      EXPECT_EQ(value, it->second) << name;
    }
  }
  for (const auto& [name, value] : code) {
    EXPECT_TRUE(documented.count(name)) << "docs/formats.md does not list: " << name;
  }
}

TEST(FormatsDoc, RowPageTableGivesTheOffsetsTheCodeWrites) {
  // The slot array's width column reads "4 × `slot_count`".
  const auto f = layout("## Row pages", {"`page_id`", "`page_type`", "`slot_count`", "`free_space_ptr`",
                                         "`next_page`", "`checksum`", "slot array"});
  ASSERT_EQ(f.size(), 7u);

  // The page is built with id 7, holds one 100-byte record of 0xAB, and gets next page 9, so each
  // header field has a distinct value to find.
  qo::storage::RowPage page(7);
  const std::vector<std::uint8_t> record(100, 0xAB);
  ASSERT_TRUE(page.insert(record).ok());
  page.set_next_page(std::uint64_t{9});
  qo::vle::Page raw{};
  std::copy(page.bytes().begin(), page.bytes().end(), raw.begin());
  // The checksum is only written into the vle::Page copy, so it must be stamped before the
  // checksum field is read.
  qo::vle::stamp_checksum(raw);

  EXPECT_EQ(read_le(raw, f.at("`page_id`")), 7u);
  EXPECT_EQ(read_le(raw, f.at("`page_type`")), 1u);
  EXPECT_EQ(read_le(raw, f.at("`slot_count`")), 1u);
  // The record sits at the end of the 4096-byte page: 4096 − 100 = 3996 is where free space now
  // ends.
  EXPECT_EQ(read_le(raw, f.at("`free_space_ptr`")), 4096u - 100u);
  EXPECT_EQ(read_le(raw, f.at("`next_page`")), 9u);
  EXPECT_EQ(read_le(raw, f.at("`checksum`")), qo::vle::page_checksum(raw));
  // Slot 0: record offset, then record length, both u16.
  const std::size_t slot0 = f.at("slot array").offset;
  // The slot array's offset comes from the document. Slot 0 is read as its u16 record offset, then
  // its u16 length.
  EXPECT_EQ(read_le(raw, Field{slot0, 2}), 4096u - 100u);
  EXPECT_EQ(read_le(raw, Field{slot0 + 2, 2}), 100u);
}

TEST(FormatsDoc, EnvelopeTableGivesTheOffsetsTheCodeWrites) {
  const auto f = layout("## Records", {"`created_version`", "`deleted_version`"});
  ASSERT_EQ(f.size(), 2u);
  // encode_record takes a content store; an in-memory one is enough here. A single integer column
  // keeps the record small, and only the envelope fields are read back.
  auto cas = qo::storage::CasStore::new_memory();
  const std::vector<qo::Value> values = {qo::Value::integer(1)};
  auto bytes = qo::record::encode_record(qo::RecordEnvelope{5, 9, 0}, values, cas);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(read_le(*bytes, f.at("`created_version`")), 5u);
  EXPECT_EQ(read_le(*bytes, f.at("`deleted_version`")), 9u);
}

TEST(FormatsDoc, ImageTableGivesTheHeaderTheExportWrites) {
  const auto f = layout("## The image file (`.qodb`)",
                        {"magic", "format version", "`manifest_offset`", "`pages_end`"});
  ASSERT_EQ(f.size(), 4u);
  // The magic is text, not a number, so it is compared byte for byte below instead of through
  // read_le.
  const Field magic = f.at("magic");

  // One table with a row and a UNIQUE column: one page, format version 3.
  QoDb* db = qo_open_memory();
  ASSERT_NE(db, nullptr);
  for (const char* sql : {"CREATE TABLE t (id INT UNIQUE)", "INSERT INTO t VALUES (1)"}) {
    char* r = qo_query(db, sql);
    ASSERT_NE(r, nullptr) << qo_last_error();
    qo_string_free(r);
  }
  std::size_t len = 0;
  // The database is closed right after export. The image is copied into a vector and then freed
  // with its length through qo_bytes_free.
  std::uint8_t* image = qo_export(db, &len);
  qo_close(db);
  ASSERT_NE(image, nullptr);
  const std::vector<std::uint8_t> bytes(image, image + len);
  qo_bytes_free(image, len);

  EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(magic.offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(magic.offset + magic.width)),
            "QODB");
  EXPECT_EQ(read_le(bytes, f.at("format version")), 3u);
  // One page follows the header, so the pages end at 24 + 4096 = 4120.
  EXPECT_EQ(read_le(bytes, f.at("`pages_end`")), 24u + 4096u);
  const std::uint64_t at = read_le(bytes, f.at("`manifest_offset`"));
  // This stops the test before the manifest text is built from an offset past the image's end.
  ASSERT_LT(at, bytes.size());
  const std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  // The manifest runs from its offset to the end of the image: a JSON object that opens with
  // format version 3 and closes with '}'.
  EXPECT_EQ(text.rfind("{\"format_version\":3,", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
}

}  // namespace
