// Placeholder counting and binding: one left-to-right pass over the bytes with
// an in-string flag. Only ASCII bytes (quote, `?`) are significant, so the pass
// works on bytes; multi-byte UTF-8 sequences are copied through unchanged.
#include "engine/query/placeholders.h"

#include <charconv>
#include <string>
#include <utility>

namespace qo::query {

namespace {

// Calls on_placeholder(byte index) for each placeholder and on_plain(begin,
// end) for each run of other bytes (quotes and string contents included).
// Stops early and returns false when a callback returns false.
template <class OnPlain, class OnPlaceholder>
bool scan(std::string_view sql, OnPlain&& on_plain, OnPlaceholder&& on_placeholder) {
  bool in_string = false;
  std::size_t run = 0;  // start of the pending plain run
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (in_string) {
      if (c == '\'') {
        if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          i += 2;  // escaped quote: both taken, still inside
          continue;
        }
        in_string = false;
      }
      ++i;
      continue;
    }
    if (c == '\'') {
      in_string = true;
    } else if (c == '?') {
      if (run < i && !on_plain(run, i)) return false;
      if (!on_placeholder(i)) return false;
      run = i + 1;
    }
    ++i;
  }
  if (run < sql.size() && !on_plain(run, sql.size())) return false;
  return true;
}

void append_sql_literal(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "NULL";
      return;
    case Value::Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::Decimal:
      append_decimal(out, v.as_decimal());
      return;
    case Value::Kind::Text: {
      out += '\'';
      for (char c : v.as_text()) {
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      return;
    }
    case Value::Kind::Blob:
      break;  // refused by the caller before it gets here
  }
}

}  // namespace

std::size_t parameter_count(std::string_view sql) {
  std::size_t count = 0;
  scan(
      sql, [](std::size_t, std::size_t) { return true; },
      [&](std::size_t) {
        ++count;
        return true;
      });
  return count;
}

Result<std::string> bind_params(std::string_view sql, std::span<const Value> params) {
  std::string out;
  out.reserve(sql.size() + 4 * params.size());
  std::size_t next = 0;  // index of the next value to bind
  std::string error;
  bool ok = scan(
      sql,
      [&](std::size_t begin, std::size_t end) {
        out.append(sql.substr(begin, end - begin));
        return true;
      },
      [&](std::size_t) {
        if (next >= params.size()) {
          error = "parameter ? number " + std::to_string(next + 1) + " has no bound value (" +
                  std::to_string(params.size()) + " provided)";
          return false;
        }
        const Value& v = params[next++];
        if (v.is_blob()) {
          error = "blob parameters are not supported in SQL parameter binding";
          return false;
        }
        append_sql_literal(out, v);
        return true;
      });
  if (!ok) return QoError::schema(std::move(error));
  if (next < params.size()) {
    return QoError::schema(std::to_string(params.size()) + " parameters provided but the statement has " +
                           std::to_string(next) + " placeholder(s)");
  }
  return out;
}

namespace {

// Characters after which the lexer has finished any token, so that a bound
// value's text starts a token of its own: ASCII blanks and the one-character
// punctuation that no token continues into a value's first character (a
// value starts with N, a digit, `-` or a quote).
bool ends_token_before(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case '(': case ')': case ',': case '=': case '*': case ';': case '<': case '>':
      return true;
    default:
      return false;
  }
}

// Characters that end a value's token (the word NULL, a number or a
// string) without being taken into it.
bool ends_token_after(char c) { return ends_token_before(c) || c == '!'; }

}  // namespace

std::optional<TokenTemplate> make_token_template(std::string_view sql) {
  std::vector<std::size_t> at;  // byte index of each placeholder
  scan(
      sql, [](std::size_t, std::size_t) { return true; },
      [&](std::size_t i) {
        at.push_back(i);
        return true;
      });
  TokenTemplate t;
  std::size_t begin = 0;
  for (std::size_t k = 0; k <= at.size(); ++k) {
    const std::size_t end = k < at.size() ? at[k] : sql.size();
    if (k < at.size()) {
      if (end > 0 && !ends_token_before(sql[end - 1])) return std::nullopt;
      if (end + 1 < sql.size() && !ends_token_after(sql[end + 1])) return std::nullopt;
    }
    auto part = tokenize(sql.substr(begin, end - begin));
    if (!part.ok()) return std::nullopt;
    for (TokAt& tok : part.value()) t.tokens.push_back(std::move(tok));
    if (k < at.size()) {
      t.slots.push_back(t.tokens.size());
      t.tokens.push_back(TokAt{Tok::word("NULL"), 0});
      begin = end + 1;
    }
  }
  // The pieces must lex as the whole text does.
  const std::vector<Value> nulls(at.size());
  auto bound = bind_params(sql, nulls);
  if (!bound.ok()) return std::nullopt;
  auto whole = tokenize(bound.value());
  if (!whole.ok() || whole.value().size() != t.tokens.size()) return std::nullopt;
  for (std::size_t i = 0; i < t.tokens.size(); ++i) {
    if (!(whole.value()[i].tok == t.tokens[i].tok)) return std::nullopt;
    t.tokens[i].pos = whole.value()[i].pos;
  }
  return t;
}

std::optional<TokenList> splice_tokens(const TokenTemplate& tmpl, std::span<const Value> params) {
  if (params.size() != tmpl.slots.size()) return std::nullopt;
  TokenList out = tmpl.tokens;
  if (!splice_tokens_into(tmpl, params, out)) return std::nullopt;
  return out;
}

bool splice_tokens_into(const TokenTemplate& tmpl, std::span<const Value> params, TokenList& tokens) {
  if (params.size() != tmpl.slots.size() || tokens.size() != tmpl.tokens.size()) return false;
  for (std::size_t k = 0; k < params.size(); ++k) {
    const Value& v = params[k];
    Tok& slot = tokens[tmpl.slots[k]].tok;
    switch (v.kind()) {
      case Value::Kind::Null:
        slot = tmpl.tokens[tmpl.slots[k]].tok;  // the word NULL
        break;
      case Value::Kind::Int:
        slot = Tok::integer(v.as_int());
        break;
      case Value::Kind::Decimal:
        if (v.as_decimal() == kI128Min) return false;  // "decimal literal out of range"
        slot = Tok::dec(v.as_decimal());
        break;
      case Value::Kind::Text:
        slot = Tok::str(v.as_text());
        break;
      case Value::Kind::Blob:
        return false;
    }
  }
  return true;
}

}  // namespace qo::query
