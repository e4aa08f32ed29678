// Schema statements: CREATE TABLE (three forms), CREATE [UNIQUE] INDEX's
// index build, DROP TABLE [IF EXISTS], and the index test of the planner.
//
// Invariants:
//  1. Every failure before the catalog changes leaves the database exactly
//     as it was; a half-built index is dropped.
//  2. Read-only is tested before existence, existence before validation.
//     CREATE INDEX makes no read-only test: on an image the index lives in
//     memory for the life of the handle.
//  3. After a successful catalog change a workspace flushes (auto_flush); a
//     failing flush is reported but the change stays in memory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "engine/query/ast.h"

namespace qo::db {

// Adds a new table to the catalog after the schema rules (Schema
// "invalid schema for table `{}`: {}"); ReadOnly on an image; Schema
// "table `{}` already exists".
Status create_table_internal(Database& db, const std::string& name, std::vector<std::string> columns,
                             const std::vector<std::string>& unique_columns,
                             const std::vector<std::string>& not_null_columns, std::map<std::string, Value> defaults,
                             std::vector<query::Predicate> checks);

// Builds the index of `column` from every record of the table's chain (live,
// deleted and superseded alike) and puts it in place of any earlier one.
Status create_index_bounded(Database& db, const std::string& table, const std::string& column);

// Removes the table and its indexes from the catalog; its pages stay in the
// store, unreferenced. ReadOnly on an image; TableNotFound.
Status drop_table(Database& db, const std::string& name);

// True when the table exists and has an index on exactly `column`.
bool has_index(const Database& db, const std::string& table, const std::string& column);

// The statement forms (success: nothing to return but Done).
Status execute_create_table(Database& db, query::Statement::CreateTable st);
Status execute_create_table_if_not_exists(Database& db, query::Statement::CreateTableIfNotExists st);
Status execute_create_table_with_schema(Database& db, query::Statement::CreateTableWithSchema st);
Status execute_drop_table_if_exists(Database& db, const std::string& name);

}  // namespace qo::db
