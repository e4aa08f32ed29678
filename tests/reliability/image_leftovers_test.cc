// Images of a workspace that a stopped statement left behind. A one-row
// INSERT outside a transaction writes its blob file and its pages before the
// manifest that takes them in; a process stopped in between leaves in the
// table's tail page a record created after the manifest's clock (possibly
// naming a blob the manifest does not list) and, when the row started a new
// page, a link from the tail to a page past the page count. The workspace
// opens and reads as before the statement. Its export copies those pages as
// they lie on disk, so every reader of the image must read past them the same
// way: qo_import and qo_open_prod of the same bytes answer every query alike,
// and as the workspace did.
//
// The images kept under reliability/images/ were written by an export made
// before image opening learned this (QO_SAVE_LEFTOVER_IMAGES=dir saves the
// images this suite makes, under the same names); they are read here as kept.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "db/crash/temp_dir.h"
#include "qorantis.h"
#include "reliability/workspace_probe.h"

namespace qo::reliability {
namespace {

const std::string kDeadLong = "a long text that the stopped statement put in the blob store";

// The answers a reader gives, one per query, or the first error.
const std::vector<std::string> kQueries = {
    "SELECT * FROM t",
    "SELECT * FROM t WHERE v = 'v3'",                                 // indexed column
    "SELECT id, v FROM t WHERE n = 12",                               // column without an index
    "SELECT id FROM t WHERE v = '" + kLong1 + "'",                    // indexed, blob-stored key
    "SELECT id, v FROM t ORDER BY n DESC LIMIT 5",
    "SELECT id FROM t ORDER BY v LIMIT 7",                            // through the index
    "SELECT COUNT(*) FROM t",
    "SELECT COUNT(*), SUM(n), MIN(v), MAX(v), AVG(n) FROM t",
    "SELECT v, COUNT(*) FROM t GROUP BY v ORDER BY v",
    "SELECT t.id, u.label FROM t JOIN u ON t.id = u.id ORDER BY t.id",
};

struct Answers {
  std::vector<std::string> results;
  std::string error;  // empty when every query answered
  bool operator==(const Answers& o) const { return results == o.results && error == o.error; }
};

std::ostream& operator<<(std::ostream& os, const Answers& a) {
  if (!a.error.empty()) return os << "error: " << a.error;
  for (std::size_t i = 0; i < a.results.size(); ++i) os << "\n  " << kQueries[i] << " -> " << a.results[i];
  return os;
}

std::string last_error() {
  const char* e = qo_last_error();
  return e != nullptr ? e : "<no last error>";
}

// Runs every query on db and closes it; a NULL db is its open's error.
Answers answers(QoDb* db) {
  Answers a;
  if (db == nullptr) {
    a.error = "open: " + last_error();
    return a;
  }
  for (const auto& q : kQueries) {
    char* r = qo_query(db, q.c_str());
    if (r == nullptr) {
      a.error = q + ": " + last_error();
      break;
    }
    a.results.emplace_back(r);
    qo_string_free(r);
  }
  qo_close(db);
  return a;
}

std::string row(int id, const std::string& v) {
  return "INSERT INTO t VALUES (" + std::to_string(id) + ", '" + v + "', " + std::to_string(id % 5 * 6) + ")";
}

std::string t_row(int id) { return row(id, id % 10 == 0 ? kLong1 : "v" + std::to_string(id % 5)); }

// Table t and its index, table u to join, and u's first row, so that u's
// chain takes page 0 and t's starts on page 1.
std::vector<std::string> schema_sql() {
  return {"CREATE TABLE t (id INT PRIMARY KEY, v TEXT, n INT)", "CREATE INDEX ON t (v)",
          "CREATE TABLE u (id INT, label TEXT)", "INSERT INTO u VALUES (0, 'first')"};
}

bool run_all(QoDb* db, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    if (!run_sql(db, s)) {
      ADD_FAILURE() << s << ": " << last_error();
      return false;
    }
  }
  return true;
}

// The manifest's page count (the pretty manifest has one "page_count": N).
std::uint64_t manifest_page_count(const std::string& root) {
  const std::string text = qo::testing::read_text(root + "/qo_manifest.json");
  const std::string key = "\"page_count\": ";
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// How many rows t_row(1), t_row(2), ... fill t's first page exactly: the
// next one starts a new page. Measured on a scratch workspace.
int rows_filling_first_page(const std::string& scratch) {
  QoDb* db = qo_open_dev(scratch.c_str());
  if (db == nullptr) return 0;
  bool ok = run_all(db, schema_sql());
  int rows = 0;
  while (ok && rows < 1000) {
    ok = run_sql(db, t_row(rows + 1));
    if (manifest_page_count(scratch) > 2) break;
    ++rows;
  }
  qo_close(db);
  return ok ? rows : 0;
}

constexpr int kStopped = 77;

// Runs `statement` on the workspace in a child process that ends (_exit, no
// cleanup) at its first touch of the manifest after it wrote a page: the
// statement's pages are on disk, its manifest is not. True when the child
// ended there.
bool stop_between_pages_and_manifest(const std::string& root, const std::string& statement) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::alarm(60);  // never outlive a stuck statement
    QoDb* db = qo_open_dev(root.c_str());
    if (db == nullptr) ::_exit(2);
    bool pages_written = false;
    fs::set_fault_hook([&](fs::Op op, std::string_view path) {
      if (op == fs::Op::Write && path.find("/chunks/") != std::string_view::npos) {
        pages_written = true;
      } else if (pages_written && path.find("qo_manifest.json") != std::string_view::npos) {
        ::_exit(kStopped);
      }
      return 0;
    });
    char* r = qo_query(db, statement.c_str());
    ::_exit(r == nullptr ? 3 : 4);  // the stop point was never reached
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == kStopped;
}

std::size_t blob_files(const std::string& root) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/blobs")) n += e.is_regular_file();
  return n;
}

bool holds(const Bytes& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

Bytes export_workspace(const std::string& root) {
  QoDb* db = qo_open_dev(root.c_str());
  if (db == nullptr) {
    ADD_FAILURE() << "open: " << last_error();
    return {};
  }
  std::size_t len = 0;
  std::uint8_t* bytes = qo_export(db, &len);
  Bytes out;
  if (bytes == nullptr) {
    ADD_FAILURE() << "export: " << last_error();
  } else {
    out.assign(bytes, bytes + len);
    qo_bytes_free(bytes, len);
  }
  qo_close(db);
  return out;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Both readers of one image: qo_import of the bytes, qo_open_prod of a file
// holding them. Each must answer as `expected` does.
void expect_both_readers_answer(const Bytes& image, const Answers& expected, const std::string& dir) {
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(expected.error.empty()) << expected;
  const Answers imported = answers(qo_import(image.data(), image.size()));
  EXPECT_EQ(imported, expected) << "qo_import";
  const std::string path = dir + "/image.qodb";
  write_bytes(path, image);
  const Answers opened = answers(qo_open_prod(path.c_str()));
  EXPECT_EQ(opened, expected) << "qo_open_prod";
}

// What an in-memory database built by the same statements answers: the
// reference for images kept from earlier runs.
Answers memory_answers(const std::vector<std::string>& statements) {
  QoDb* db = qo_open_memory();
  if (!run_all(db, statements)) {
    qo_close(db);
    return Answers{{}, "setup failed"};
  }
  return answers(db);
}

struct Case {
  const char* name;   // also the kept image's file name
  bool long_text;     // the stopped row holds a blob-stored text
  bool new_page;      // the stopped row starts a new page
};

const Case kCases[] = {
    {"leftover_blob", true, false},
    {"leftover_short", false, false},
    {"leftover_short_new_page", false, true},
    {"leftover_blob_new_page", true, true},
};

// The statements that build the workspace of a case: t's first page full
// when the stopped row is to start a new one; then more rows of u, which
// stay on u's page.
std::vector<std::string> case_setup(const Case& c, int filling_rows) {
  std::vector<std::string> out = schema_sql();
  for (int i = 1; i <= (c.new_page ? filling_rows : 20); ++i) out.push_back(t_row(i));
  for (int i = 1; i <= 6; ++i) {
    out.push_back("INSERT INTO u VALUES (" + std::to_string(i * 7) + ", 'u" + std::to_string(i) + "')");
  }
  return out;
}

std::string dead_statement(const Case& c) {
  return row(9999, c.long_text ? kDeadLong : "dead");
}

TEST(ImageLeftovers, BothReadersOfAnExportAnswerAsTheWorkspace) {
  TempDir d;
  const int filling = rows_filling_first_page(d.sub("scratch"));
  ASSERT_GT(filling, 20);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string root = d.sub(std::string("ws_") + c.name);
    const std::vector<std::string> setup = case_setup(c, filling);
    {
      QoDb* db = qo_open_dev(root.c_str());
      ASSERT_NE(db, nullptr) << last_error();
      const bool built = run_all(db, setup);
      qo_close(db);
      ASSERT_TRUE(built);
    }
    const std::uint64_t pages_before = manifest_page_count(root);
    const Answers before = answers(qo_open_dev(root.c_str()));
    ASSERT_TRUE(before.error.empty()) << before;

    ASSERT_TRUE(stop_between_pages_and_manifest(root, dead_statement(c)));
    // The stopped statement's row is on disk (in the tail page, or in a page
    // past the manifest's count) and not in the manifest.
    EXPECT_EQ(manifest_page_count(root), pages_before);
    const auto chunk = fs::read_file(root + "/chunks/chunk_00000.qod");
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk->size() > pages_before * 4096, c.new_page);
    EXPECT_EQ(blob_files(root), c.long_text ? 2u : 1u);
    if (!c.long_text) {
      EXPECT_TRUE(holds(*chunk, "dead"));
    }

    // The workspace reads as before the statement.
    EXPECT_EQ(answers(qo_open_dev(root.c_str())), before);
    const Bytes image = export_workspace(root);
    expect_both_readers_answer(image, before, d.path());
    // Built again in memory by the same statements: the same answers.
    EXPECT_EQ(memory_answers(setup), before);

    if (const char* save = std::getenv("QO_SAVE_LEFTOVER_IMAGES")) {
      write_bytes(std::string(save) + "/" + c.name + ".qodb", image);
    }
  }
}

// Images exported before image opening read past such leftovers, kept as
// they were written; both readers answer as the database built by the same
// statements does.
TEST(ImageLeftovers, KeptImagesReadAlikeThroughBothReaders) {
  TempDir d;
  // The kept new-page images hold this many rows of t: as many as filled
  // its first page when they were written.
  constexpr int kFilling = 76;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes image = read_bytes(std::string(QO_SOURCE_DIR) + "/tests/reliability/images/" + c.name + ".qodb");
    ASSERT_FALSE(image.empty()) << "kept image missing";
    // The stopped row in the tail page: its text is in the image.
    if (!c.long_text && !c.new_page) {
      EXPECT_TRUE(holds(image, "dead"));
    }
    expect_both_readers_answer(image, memory_answers(case_setup(c, kFilling)), d.path());
  }
}

}  // namespace
}  // namespace qo::reliability
