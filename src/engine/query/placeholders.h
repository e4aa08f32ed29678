// `?` placeholders: counting them and substituting bound values as SQL text
// before the statement is parsed. A `?` is a placeholder only outside a
// single-quoted string (where '' is an escaped quote); substituted text is
// never scanned again.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"

namespace qo::query {

// Number of placeholders in `sql`. Never fails.
std::size_t parameter_count(std::string_view sql);

// `sql` with placeholder k (from 1, in text order) replaced by the SQL text of
// params[k-1]: NULL, the integer, the decimal's display text, or the text in
// single quotes with every quote doubled. Schema errors: a placeholder without
// a value, a Blob value, or more values than placeholders; the first met left
// to right is reported.
Result<std::string> bind_params(std::string_view sql, std::span<const Value> params);

}  // namespace qo::query
