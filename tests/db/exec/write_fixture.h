// A fixture for the write-side statement tests: a database in one of its
// three forms (in memory, workspace directory, read-only image file) set up
// by SQL, statements run through the parser and execute_statement, and
// results rendered as compact text so that cases fit in tables:
//   rows     "1|a;2|NULL"      (cells by display text, NULL for Null)
//   mutated  "mutated 3"
//   done     "done"
//   failure  "ERR <display text>"
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/types.h"
#include "db/crash/temp_dir.h"
#include "db/database.h"
#include "db/exec/execute.h"
#include "db/exec/query_result.h"
#include "db/exec/row_sources.h"
#include "engine/query/parser.h"

namespace qo::db::write_testing {

enum class Form { Memory, Workspace, Image };

inline const char* form_name(Form f) {
  switch (f) {
    case Form::Memory: return "Memory";
    case Form::Workspace: return "Workspace";
    case Form::Image: return "Image";
  }
  return "?";
}

inline std::string render(const Result<QueryResult>& r) {
  if (!r.ok()) return "ERR " + r.error().display();
  if (const auto* m = r->if_mutated()) return "mutated " + std::to_string(m->count);
  if (r->is_done()) return "done";
  std::string out;
  const auto& rows = r->if_rows()->rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ';';
    for (std::size_t c = 0; c < rows[i].size(); ++c) {
      if (c > 0) out += '|';
      out += rows[i][c].is_null() ? std::string("NULL") : rows[i][c].display();
    }
  }
  return out;
}

inline Result<QueryResult> run_sql(Database& db, const std::string& sql) {
  QO_ASSIGN(query::Statement st, query::parse(sql));
  return execute_statement(db, std::move(st));
}

// Runs each statement and requires success.
inline void run_all(Database& db, const std::vector<std::string>& sqls) {
  for (const auto& s : sqls) {
    auto r = run_sql(db, s);
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().display();
  }
}

class WriteDb {
 public:
  // The database after `setup` ran; for an image the setup runs in memory,
  // the result is exported to "db.qodb" and opened read-only.
  explicit WriteDb(Form form, const std::vector<std::string>& setup = {}) : form_(form) {
    switch (form) {
      case Form::Memory:
        db_.emplace(Database::open_memory());
        run_all(*db_, setup);
        break;
      case Form::Workspace:
        db_.emplace(Database::open_dev(root()).value());
        run_all(*db_, setup);
        break;
      case Form::Image: {
        Database mem = Database::open_memory();
        run_all(mem, setup);
        Bytes image = mem.bake_to_bytes().value();
        fs::write_file(image_path(), image).value();
        db_.emplace(Database::open_prod(image_path()).value());
        break;
      }
    }
  }

  Database& db() { return *db_; }
  Form form() const { return form_; }
  std::string root() const { return dir_.sub("ws"); }
  std::string image_path() const { return dir_.sub("db.qodb"); }
  const qo::testing::TempDir& dir() const { return dir_; }

  Result<QueryResult> run(const std::string& sql) { return run_sql(*db_, sql); }
  std::string q(const std::string& sql) { return render(run(sql)); }

  // Closes and re-opens a workspace (no-op for the other forms), so that a
  // test sees what reached the disk.
  void reopen() {
    if (form_ != Form::Workspace) return;
    db_.reset();
    db_.emplace(Database::open_dev(root()).value());
  }

 private:
  Form form_;
  qo::testing::TempDir dir_;
  std::optional<Database> db_;
};

inline const std::vector<Form> kAllForms = {Form::Memory, Form::Workspace, Form::Image};
inline const std::vector<Form> kWritableForms = {Form::Memory, Form::Workspace};

// The envelope of every record of the table's chain, in chain order.
inline std::vector<RecordEnvelope> envelopes(Database& db, const std::string& table) {
  std::vector<RecordEnvelope> out;
  const Table& t = db.tables.at(table);
  std::optional<std::uint64_t> page = t.first_page;
  while (page) {
    const std::uint64_t id = *page;
    auto take = [&](const auto& p) -> std::optional<std::uint64_t> {
      for (std::uint16_t s = 0; s < p.slot_count(); ++s) {
        auto rec = p.record(s).value();
        out.push_back(RecordEnvelope::load(rec.data()));
      }
      return p.next_page();
    };
    if (t.tail_id && *t.tail_id == id && t.tail_page) {
      page = take(*t.tail_page);
    } else {
      page = db.page_cache
                 .with_page(id, [&](const storage::RowPageRef& p) -> Result<std::optional<std::uint64_t>> {
                   return take(p);
                 })
                 .value();
    }
  }
  return out;
}

}  // namespace qo::db::write_testing
