// Statement reuse for prepared statements: the value walk, the markers,
// the checks that admit an entry, and lookup.
#include "engine/query/statement_cache.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "engine/query/parser.h"

namespace qo::query {

struct StatementCache::Entry {
  std::vector<Value::Kind> kinds;  // of each placeholder's value
  Statement statement;             // parsed with markers in the placeholders
  std::vector<std::size_t> slots;  // per placeholder: index among statement_values (NULLs: unused)
};

namespace {

// Published when no entry can be kept for the statement.
const StatementCache::Entry* refused() {
  static const StatementCache::Entry none{};
  return &none;
}

void predicate_values(Predicate& p, std::vector<Value*>& out) {
  if (auto* c = p.get_if<Predicate::Compare>()) {
    out.push_back(&c->value);
  } else if (auto* in = p.get_if<Predicate::In>()) {
    for (Value& v : in->values) out.push_back(&v);
  } else if (auto* b = p.get_if<Predicate::Between>()) {
    out.push_back(&b->low);
    out.push_back(&b->high);
  } else if (auto* a = p.get_if<Predicate::And>()) {
    predicate_values(*a->left, out);
    predicate_values(*a->right, out);
  } else if (auto* o = p.get_if<Predicate::Or>()) {
    predicate_values(*o->left, out);
    predicate_values(*o->right, out);
  }
  // IsNull holds no value.
}

// A value that no kept statement can hold by chance for placeholder k of
// kind `kind` (a clash is caught by the exactly-once test); nullopt for
// kinds that never reach a parse.
std::optional<Value> marker(Value::Kind kind, std::size_t k) {
  switch (kind) {
    case Value::Kind::Null:
      return Value::null();
    case Value::Kind::Int:
      return Value::integer(std::numeric_limits<std::int64_t>::min() + 1 + static_cast<std::int64_t>(k));
    case Value::Kind::Decimal:
      return Value::decimal(kI128Min + 1 + static_cast<i128>(k));
    case Value::Kind::Text:
      return Value::text(std::string("\0\x01placeholder ", 14) + std::to_string(k));
    case Value::Kind::Blob:
      break;
  }
  return std::nullopt;
}

// The placeholder number k whose marker `v` may be, read back from the
// marker's form; nullopt when `v` is no marker of any of the `count`
// placeholders. The caller still compares `v` with marker k.
std::optional<std::size_t> marker_number(const Value& v, std::size_t count) {
  switch (v.kind()) {
    case Value::Kind::Int: {
      const auto k = static_cast<std::uint64_t>(v.as_int()) -
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min() + 1);
      if (k < count) return static_cast<std::size_t>(k);
      return std::nullopt;
    }
    case Value::Kind::Decimal: {
      const auto k = static_cast<u128>(v.as_decimal()) - static_cast<u128>(kI128Min + 1);
      if (k < count) return static_cast<std::size_t>(k);
      return std::nullopt;
    }
    case Value::Kind::Text: {
      constexpr std::string_view prefix("\0\x01placeholder ", 14);
      const std::string& t = v.as_text();
      if (t.size() <= prefix.size() || std::string_view(t).substr(0, prefix.size()) != prefix) return std::nullopt;
      std::size_t k = 0;
      const char* end = t.data() + t.size();
      auto [ptr, ec] = std::from_chars(t.data() + prefix.size(), end, k);
      if (ec != std::errc() || ptr != end || k >= count) return std::nullopt;
      return k;
    }
    case Value::Kind::Null:
    case Value::Kind::Blob:
      break;
  }
  return std::nullopt;
}

// Values the text binding would refuse or the lexer would not read back.
bool spliceable(const Value& v) {
  return !v.is_blob() && !(v.kind() == Value::Kind::Decimal && v.as_decimal() == kI128Min);
}

}  // namespace

bool statement_values(Statement& s, std::vector<Value*>& out) {
  out.clear();
  if (auto* i = s.get_if<Statement::Insert>()) {
    for (Value& v : i->values) out.push_back(&v);
    return true;
  }
  if (auto* m = s.get_if<Statement::InsertMany>()) {
    for (auto& row : m->rows) {
      for (Value& v : row) out.push_back(&v);
    }
    return true;
  }
  if (auto* sel = s.get_if<Statement::SelectSimple>()) {
    if (sel->having || sel->projection.is<Projection::Items>()) return false;
    if (sel->where_clause) predicate_values(*sel->where_clause, out);
    return true;
  }
  if (auto* u = s.get_if<Statement::Update>()) {
    out.push_back(&u->value);
    predicate_values(u->where_clause, out);
    return true;
  }
  if (auto* d = s.get_if<Statement::Delete>()) {
    predicate_values(d->where_clause, out);
    return true;
  }
  return false;
}

StatementCache::~StatementCache() {
  const Entry* e = entry_.load(std::memory_order_acquire);
  if (e != refused()) delete e;
}

bool StatementCache::lookup_into(std::span<const Value> params, std::optional<Statement>& out) const {
  const Entry* e = entry_.load(std::memory_order_acquire);
  if (e == nullptr || e == refused() || e->kinds.size() != params.size()) return false;
  for (std::size_t k = 0; k < params.size(); ++k) {
    if (params[k].kind() != e->kinds[k] || !spliceable(params[k])) return false;
  }
  Statement& s = out.emplace(e->statement);
  std::vector<Value*> values;
  QO_CHECK(statement_values(s, values));
  for (std::size_t k = 0; k < params.size(); ++k) {
    if (!params[k].is_null()) *values[e->slots[k]] = params[k];
  }
  return true;
}

std::optional<Statement> StatementCache::lookup(std::span<const Value> params) const {
  std::optional<Statement> out;
  lookup_into(params, out);
  return out;
}

void StatementCache::learn(const TokenTemplate& tmpl, std::span<const Value> params, const Statement& parsed) {
  if (entry_.load(std::memory_order_acquire) != nullptr) return;
  TokenList tokens = tmpl.tokens;
  learn(tmpl, params, parsed, tokens);
}

void StatementCache::learn(const TokenTemplate& tmpl, std::span<const Value> params, const Statement& parsed,
                           TokenList& tokens) {
  if (entry_.load(std::memory_order_acquire) != nullptr) return;
  auto make = [&]() -> std::unique_ptr<Entry> {
    auto e = std::make_unique<Entry>();
    std::vector<Value> markers;
    markers.reserve(params.size());
    e->kinds.reserve(params.size());
    for (std::size_t k = 0; k < params.size(); ++k) {
      if (!spliceable(params[k])) return nullptr;
      std::optional<Value> m = marker(params[k].kind(), k);
      if (!m) return nullptr;
      e->kinds.push_back(params[k].kind());
      markers.push_back(std::move(*m));
    }
    if (!splice_tokens_into(tmpl, markers, tokens)) return nullptr;
    std::optional<Statement> with_markers = parse_tokens_kept(tokens);
    if (!with_markers) return nullptr;
    e->statement = std::move(*with_markers);
    std::vector<Value*> values;
    values.reserve(params.size());
    if (!statement_values(e->statement, values)) return nullptr;
    // Each marker exactly once among the values: one pass over the values,
    // each read back to the one marker it can equal.
    e->slots.assign(params.size(), 0);
    std::vector<std::size_t> found(params.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::optional<std::size_t> k = marker_number(*values[i], params.size());
      if (k && !markers[*k].is_null() && *values[i] == markers[*k]) {
        e->slots[*k] = i;
        ++found[*k];
      }
    }
    for (std::size_t k = 0; k < params.size(); ++k) {
      if (!markers[k].is_null() && found[k] != 1) return nullptr;
    }
    // The first run's values in place of the markers give its statement
    // (checked in place; the markers go back afterwards).
    for (std::size_t k = 0; k < params.size(); ++k) {
      if (!params[k].is_null()) *values[e->slots[k]] = params[k];
    }
    if (!(e->statement == parsed)) return nullptr;
    for (std::size_t k = 0; k < params.size(); ++k) {
      if (!params[k].is_null()) *values[e->slots[k]] = std::move(markers[k]);
    }
    return e;
  };
  std::unique_ptr<Entry> made;
  try {
    made = make();
  } catch (const std::bad_alloc&) {
    return;
  }
  const Entry* publish = made ? made.get() : refused();
  const Entry* expected = nullptr;
  if (entry_.compare_exchange_strong(expected, publish, std::memory_order_acq_rel)) made.release();
}

Status bind_statement(std::string_view sql, const TokenTemplate* tmpl, StatementCache* cache,
                      std::span<const Value> params, std::optional<Statement>& out) {
  if (tmpl != nullptr) {
    if (cache != nullptr && cache->lookup_into(params, out)) return ok_status();
    if (std::optional<TokenList> tokens = splice_tokens(*tmpl, params)) {
      if (std::optional<Statement> statement = parse_tokens_kept(*tokens)) {
        if (cache != nullptr) cache->learn(*tmpl, params, *statement, *tokens);
        out.emplace(std::move(*statement));
        return ok_status();
      }
    }
  }
  QO_ASSIGN(const std::string bound, bind_params(sql, params));
  QO_ASSIGN(Statement parsed, parse(bound));
  out.emplace(std::move(parsed));
  return ok_status();
}

}  // namespace qo::query
