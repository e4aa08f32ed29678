// Schema statements: CREATE TABLE (three forms), CREATE [UNIQUE] INDEX (the
// duplicate test of UNIQUE and the index build), DROP TABLE [IF EXISTS], and
// the index test of the planner.
//
// Invariants:
//  1. Every failure before the catalog changes leaves the database exactly
//     as it was; a half-built index is dropped, and a CREATE UNIQUE INDEX
//     that finds a duplicate leaves neither index nor UNIQUE mark.
//  2. Read-only is tested before existence, existence before validation.
//     CREATE INDEX makes no read-only test: on an image the index lives in
//     memory for the life of the handle.
//  3. Nothing here writes to the workspace: the statement's end flushes a
//     workspace after a successful catalog change. Every catalog change is
//     recorded for the statement's undo first (a table made, a table or an
//     index taken out kept aside as its node, a UNIQUE mark added), so that
//     a failure at any later point, the flush included, takes it back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/exec/outcome.h"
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

// The statement forms, each Done on success. The IF [NOT] EXISTS forms that
// find nothing to do change nothing (Effect::None).
Result<Outcome> execute_create_table(Database& db, query::Statement::CreateTable st);
Result<Outcome> execute_create_table_if_not_exists(Database& db, query::Statement::CreateTableIfNotExists st);
Result<Outcome> execute_create_table_with_schema(Database& db, query::Statement::CreateTableWithSchema st);
// UNIQUE: the rows visible at the clock must hold no two equal non-NULL
// values (Schema "cannot create unique index: duplicate value in `{}`"; Int 1
// and Decimal 1.000000 are equal); after the build the column is UNIQUE.
Result<Outcome> execute_create_index(Database& db, const query::Statement::CreateIndex& st);
Result<Outcome> execute_drop_table(Database& db, const query::Statement::DropTable& st);
Result<Outcome> execute_drop_table_if_exists(Database& db, const query::Statement::DropTableIfExists& st);

}  // namespace qo::db
