// Helpers shared by the grammar files; not part of the parser's interface.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"
#include "engine/query/cursor.h"
#include "engine/query/lexer.h"

namespace qo::query::detail {

// `prefix` followed by the token's debug text.
inline std::string with_debug(std::string_view prefix, const Tok& t) {
  std::string s(prefix);
  t.append_debug(s);
  return s;
}

// `prefix`, the text, then `suffix` ("unsupported statement `" ... "`").
inline std::string quoted(std::string_view prefix, std::string_view text, std::string_view suffix = "`") {
  std::string s;
  s.reserve(prefix.size() + text.size() + suffix.size());
  s += prefix;
  s += text;
  s += suffix;
  return s;
}

inline bool peek_is(const Cursor& c, Tok::Kind k) {
  const Tok* t = c.peek();
  return t != nullptr && t->is(k);
}

}  // namespace qo::query::detail
