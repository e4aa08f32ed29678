// The work of each guarded qo_ function after its frame (last-error
// clearing, argument checks, fault guard) has run: one body per function.
// A body receives checked arguments, returns the C result and, on failure,
// has already stored the reason with ffi::fail (returning nullptr or 0).
// Bodies may throw only for internal faults; the frame's guard catches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ffi/handles.h"

namespace qo::ffi::body {

QoDb* open_dev(std::string_view path);
QoDb* open_prod(std::string_view path);
QoDb* open_memory();
QoDb* import_image(std::span<const std::uint8_t> bytes);
// Rolls back an open transaction, dropping any error; the frame frees db.
void close(QoDb& db);

char* query(QoDb& db, std::string_view sql);
char* query_params(QoDb& db, std::string_view sql, std::string_view params);

QoStmt* prepare(QoDb& db, std::string_view sql);  // db is not consulted
std::size_t stmt_parameter_count(const QoStmt& stmt);
char* stmt_execute(const QoStmt& stmt, QoDb& db, std::string_view params);

int begin_transaction(QoDb& db);
int commit_transaction(QoDb& db);
int rollback_transaction(QoDb& db);
int in_transaction(QoDb& db);
std::uint64_t current_tx(QoDb& db);

// On success stores the image length in len and returns the buffer.
std::uint8_t* export_image(QoDb& db, std::size_t& len);
char* import_sql(QoDb& db, std::string_view dump);

}  // namespace qo::ffi::body
