// Column resolution, the comparison order of predicates, LIKE matching,
// IN lists and three-valued predicate evaluation. Nothing here allocates per
// comparison.
#include "db/eval/predicate_eval.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace qo::db {

namespace {

// True only when `candidate` is strictly longer than `name` and ends in "." followed by `name`.
// For example, "t.id" against "id" has size 4 > 2, candidate[1] is '.', and the tail is "id", so
// it matches. "id" against itself does not match here, because exact matches are found by a
// separate pass.
bool ends_with_dot_name(std::string_view candidate, std::string_view name) {
  return candidate.size() > name.size() && candidate[candidate.size() - name.size() - 1] == '.' &&
         candidate.substr(candidate.size() - name.size()) == name;
}

// Signed 128-bit three-way comparison.
std::strong_ordering cmp128(i128 x, i128 y) {
  return x < y ? std::strong_ordering::less
               : (y < x ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Orders by the shared prefix first, then puts the shorter input first. For example, "ab" against
// "abc" has an equal 2-byte prefix, then 2 <=> 3 gives less. Skipping memcmp when the prefix is
// empty means an empty input's pointer is never passed to it.
std::strong_ordering bytes_cmp(const void* a, std::size_t na, const void* b, std::size_t nb) {
  std::size_t n = std::min(na, nb);
  if (n != 0) {
    int c = std::memcmp(a, b, n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return na <=> nb;
}

// Decodes the scalar value that starts at s[i] and advances i past it. Text
// is valid UTF-8; a stray byte, should one appear, is taken as a unit of
// its own so that matching still terminates.
inline char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the sequence length: 0xF0 and up means 4, 0xE0 and up means 3, 0xC0 and up
  // means 2. A continuation byte (0x80–0xBF) in lead position gets length 1 and is treated as
  // stray.
  std::size_t len = b0 >= 0xF0 ? 4 : (b0 >= 0xE0 ? 3 : (b0 >= 0xC0 ? 2 : 1));
  if (len == 1 || i + len > s.size()) {
    ++i;
    // Adding the byte keeps distinct stray bytes distinct from each other.
    return 0x110000u + b0;  // outside the scalar range: equals only itself
  }
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for len 2, 3 or 4. For
  // example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the bytes after it are decoded on their own on the next
      // call.
      ++i;
      return 0x110000u + b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

// Byte length (1 to 4) of the unit starting at i, using the same rules as next_scalar. like_match
// uses it to let a '%' absorb exactly one more character.
inline std::size_t scalar_len_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  (void)next_scalar(s, j);
  return j - i;
}

}  // namespace

std::vector<std::size_t> column_matches(std::span<const std::string> names, std::string_view name) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) out.push_back(i);
  }
  // The suffix pass runs only when nothing matched exactly and the name is unqualified. "id" finds
  // both "a.id" and "b.id", while "a.id" never matches "x.a.id".
  if (!out.empty() || name.find('.') != std::string_view::npos) return out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (ends_with_dot_name(names[i], name)) out.push_back(i);
  }
  return out;
}

Result<std::size_t> projection_col_pos(std::span<const std::string> names, std::string_view name) {
  // Same rule as column_matches, counting instead of collecting.
  std::size_t found = names.size();
  // `count` keeps growing past 1 so ambiguity is detected without collecting positions. `found`
  // holds the first match; names.size() means none.
  std::size_t count = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      if (count++ == 0) found = i;
    }
  }
  if (count == 0 && name.find('.') == std::string_view::npos) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (ends_with_dot_name(names[i], name)) {
        if (count++ == 0) found = i;
      }
    }
  }
  if (count == 1) return found;
  // A count of 0 gives "no column", and any count of 2 or more gives "ambiguous column".
  std::string text = count == 0 ? "no column `" : "ambiguous column `";
  text.append(name);
  text.push_back('`');
  return QoError::schema(std::move(text));
}

std::strong_ordering numeric_cmp(const Value& a, const Value& b) {
  const Value::Kind ka = a.kind();
  const Value::Kind kb = b.kind();
  // The Int is widened to 128 bits before scaling, so the product cannot overflow. For example,
  // Int 2 against Decimal 1,500,000 compares 2,000,000 with 1,500,000, giving greater.
  if (ka == Value::Kind::Int && kb == Value::Kind::Decimal) {
    return cmp128(static_cast<i128>(*a.if_int()) * kDecimalScale, *b.if_decimal());
  }
  if (ka == Value::Kind::Decimal && kb == Value::Kind::Int) {
    return cmp128(*a.if_decimal(), static_cast<i128>(*b.if_int()) * kDecimalScale);
  }
  // Any other pair of different kinds is ordered by the declared values of the Kind enumerators,
  // whatever the payloads.
  if (ka != kb) return static_cast<int>(ka) <=> static_cast<int>(kb);
  switch (ka) {
    case Value::Kind::Null:
      return std::strong_ordering::equal;
    case Value::Kind::Int:
      return *a.if_int() <=> *b.if_int();
    case Value::Kind::Decimal:
      return cmp128(*a.if_decimal(), *b.if_decimal());
    case Value::Kind::Text: {
      const std::string& x = *a.if_text();
      const std::string& y = *b.if_text();
      return bytes_cmp(x.data(), x.size(), y.data(), y.size());
    }
    case Value::Kind::Blob: {
      const Bytes& x = *a.if_blob();
      const Bytes& y = *b.if_blob();
      return bytes_cmp(x.data(), x.size(), y.data(), y.size());
    }
  }
  // Reached only for a Kind value outside the listed enumerators.
  return std::strong_ordering::equal;
}

bool values_equal(const Value& a, const Value& b) {
  const Value::Kind ka = a.kind();
  const Value::Kind kb = b.kind();
  if (ka != kb) {
    if ((ka == Value::Kind::Int && kb == Value::Kind::Decimal) ||
        (ka == Value::Kind::Decimal && kb == Value::Kind::Int)) {
      // Exact value comparison: Int 1 and Decimal 1,000,000 are equal. Every other mix of kinds is
      // unequal.
      return numeric_cmp(a, b) == 0;
    }
    return false;
  }
  // Same kind defers to Value's own equality.
  return a == b;
}

bool like_match(std::string_view text, std::string_view pattern) {
  // Single backtracking point over scalar values: (sp, st) remembers the
  // last '%' seen and the text position it was first tried at; a mismatch
  // lets that '%' absorb one more character. Positions are byte offsets of
  // scalar boundaries.
  std::size_t t = 0;
  std::size_t p = 0;
  bool have_star = false;
  std::size_t sp = 0;
  std::size_t st = 0;
  while (t < text.size()) {
    // '%' is ASCII, and UTF-8 continuation bytes never equal it, so a byte test finds it only at a
    // scalar boundary. A run of '%' simply re-records the backtrack point.
    if (p < pattern.size() && pattern[p] == '%') {
      have_star = true;
      sp = p;
      st = t;
      ++p;
      continue;
    }
    // With the pattern exhausted but text left, control falls through to backtracking. For
    // example, "ab" against "%a" first matches "a", then lets '%' absorb "a" and fails.
    if (p < pattern.size()) {
      std::size_t pn = p;
      char32_t pc = next_scalar(pattern, pn);
      std::size_t tn = t;
      char32_t tc = next_scalar(text, tn);
      if (pc == U'_' || pc == tc) {
        p = pn;
        t = tn;
        continue;
      }
    }
    // Without an earlier '%', any mismatch is final.
    if (!have_star) return false;
    // Retry with the last '%' covering one more character. For example, "abc" against "a%c": '%'
    // first covers nothing, 'c' fails against 'b', so '%' covers "b" and 'c' then matches.
    st += scalar_len_at(text, st);
    t = st;
    p = sp + 1;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

}  // namespace qo::db

namespace qo::db {

bool eval_compare(const Value& left, query::CompareOp op, const Value& right) {
  // Null makes every operator false here, including Ne and NOT LIKE. Three-valued callers check
  // for null first.
  if (left.is_null() || right.is_null()) return false;
  switch (op) {
    case query::CompareOp::Eq:
      return values_equal(left, right);
    case query::CompareOp::Ne:
      // Values of different non-numeric kinds are never equal, so Text against Int is Ne-true.
      return !values_equal(left, right);
    case query::CompareOp::Lt:
      return numeric_cmp(left, right) < 0;
    case query::CompareOp::Le:
      return numeric_cmp(left, right) <= 0;
    case query::CompareOp::Gt:
      return numeric_cmp(left, right) > 0;
    case query::CompareOp::Ge:
      return numeric_cmp(left, right) >= 0;
    case query::CompareOp::Like:
    case query::CompareOp::NotLike: {
      const std::string* t = left.if_text();
      const std::string* p = right.if_text();
      // Any non-Text side makes LIKE and NOT LIKE both false.
      if (t == nullptr || p == nullptr) return false;
      bool m = like_match(*t, *p);
      return op == query::CompareOp::Like ? m : !m;
    }
  }
  return false;
}

namespace {

// The leaf rules, shared by check_result and BoundPredicate.
Truth compare_leaf(const Value& x, query::CompareOp op, const Value& value) {
  // A null yields indeterminate rather than eval_compare's false, so NOT over it stays
  // indeterminate.
  if (x.is_null() || value.is_null()) return std::nullopt;
  return eval_compare(x, op, value);
}

// A match returns at once, even if a NULL item appears earlier. For example, 3 IN (NULL, 3) is
// true, and 3 IN (1, NULL) is indeterminate. An empty list gives `negated`.
Truth in_leaf(const Value& x, const std::vector<Value>& values, bool negated) {
  if (x.is_null()) return std::nullopt;
  bool saw_null = false;
  for (const Value& v : values) {
    if (v.is_null()) {
      saw_null = true;
    } else if (values_equal(v, x)) {
      return !negated;
    }
  }
  if (saw_null) return std::nullopt;
  return negated;
}

// Views the blob bytes as characters so blobs share the string_view set type. The view points into
// the item's own storage.
std::string_view blob_bytes(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Truth between_leaf(const Value& x, const Value& low, const Value& high, bool negated) {
  // Any null bound or value makes the result indeterminate. The range is inclusive at both ends: 5
  // BETWEEN 1 AND 5 is true. With low above high, BETWEEN is always false.
  if (low.is_null() || x.is_null() || high.is_null()) return std::nullopt;
  bool r = numeric_cmp(x, low) >= 0 && numeric_cmp(x, high) <= 0;
  return r != negated;
}

Truth truth_and(Truth p, Truth q) {
  // False wins over indeterminate, so NULL AND false is false.
  if (p == false || q == false) return false;
  if (p == true && q == true) return true;
  return std::nullopt;
}

Truth truth_or(Truth p, Truth q) {
  // True wins over indeterminate, so NULL OR true is true.
  if (p == true || q == true) return true;
  if (p == false && q == false) return false;
  return std::nullopt;
}

}  // namespace

InList::InList(const std::vector<Value>& items) : items_(&items) {
  // A short list keeps only the pointer, and test compares its items one by one.
  if (items.size() < kHashedInItems) return;
  hashed_ = true;
  std::size_t ints = 0;
  std::size_t texts = 0;
  std::size_t blobs = 0;
  for (const Value& v : items) {
    // The first pass counts items only to reserve capacity. Decimals are counted with Ints because
    // whole ones are filed there.
    ints += v.is_int() || v.is_decimal();
    texts += v.is_text();
    blobs += v.is_blob();
  }
  ints_.reserve(ints);
  texts_.reserve(texts);
  blobs_.reserve(blobs);
  for (const Value& v : items) {
    switch (v.kind()) {
      case Value::Kind::Null:
        has_null_ = true;
        break;
      case Value::Kind::Int:
        ints_.insert(*v.if_int());
        break;
      case Value::Kind::Decimal:
        // A Decimal that whole_decimal maps to an Int shares the Int key, so Int 1 and Decimal
        // 1.000000 meet in ints_. Others go to fractions_.
        if (const auto whole = whole_decimal(*v.if_decimal())) {
          ints_.insert(*whole);
        } else {
          fractions_.push_back(*v.if_decimal());
        }
        break;
      case Value::Kind::Text:
        texts_.insert(std::string_view(*v.if_text()));
        break;
      case Value::Kind::Blob:
        blobs_.insert(blob_bytes(*v.if_blob()));
        break;
    }
  }
  // Sorted so that contains can binary-search it.
  std::sort(fractions_.begin(), fractions_.end());
}

bool InList::contains(const Value& x) const {
  switch (x.kind()) {
    case Value::Kind::Null:
      // Null is never a member; NULL items count only through has_null_ in test.
      return false;
    case Value::Kind::Int:
      // An Int cannot equal a fractional Decimal, so fractions_ is not consulted.
      return ints_.contains(*x.if_int());
    case Value::Kind::Decimal: {
      // A whole Decimal can equal only an item of the same whole value,
      // filed under its Int form whichever form the item had.
      const i128 d = *x.if_decimal();
      if (const auto whole = whole_decimal(d)) return ints_.contains(*whole);
      return std::binary_search(fractions_.begin(), fractions_.end(), d);
    }
    case Value::Kind::Text:
      return texts_.contains(std::string_view(*x.if_text()));
    case Value::Kind::Blob:
      return blobs_.contains(blob_bytes(*x.if_blob()));
  }
  return false;
}

Truth InList::test(const Value& x, bool negated) const {
  // Unhashed lists give exactly in_leaf's answer. The hashed branches below keep the same order of
  // cases.
  if (!hashed_) return in_leaf(x, *items_, negated);
  if (x.is_null()) return std::nullopt;
  if (contains(x)) return !negated;
  if (has_null_) return std::nullopt;
  return negated;
}

static_assert(std::is_nothrow_move_constructible_v<InList>, "lists are moved into their tables and vectors");

const InList& InLists::of(const query::Predicate::In& in) {
  // Keyed by node address, so every test of one IN node in the run reuses one hashed list.
  auto it = lists_.find(&in);
  if (it == lists_.end()) {
    // Built aside: a hash table whose element's construction throws in
    // place is left holding a slot it takes for full. Moving it in throws
    // nothing.
    InList list(in.values);
    it = lists_.try_emplace(&in, std::move(list)).first;
  }
  return it->second;
}

Result<Truth> check_result(const query::Predicate& pred, std::span<const std::string> names,
                           std::span<const Value> row, InLists* lists) {
  using P = query::Predicate;
  if (const auto* c = pred.get_if<P::Compare>()) {
    QO_ASSIGN(std::size_t pos, projection_col_pos(names, c->column));
    // Each call resolves the column afresh; `row` must hold at least as many values as `names` has
    // entries.
    QO_CHECK(pos < row.size());
    return compare_leaf(row[pos], c->op, c->value);
  }
  if (const auto* in = pred.get_if<P::In>()) {
    QO_ASSIGN(std::size_t pos, projection_col_pos(names, in->column));
    QO_CHECK(pos < row.size());
    // The hashed path is taken only with a cache and a list long enough; shorter lists give the
    // same answer item by item.
    if (lists != nullptr && in->values.size() >= kHashedInItems) return lists->of(*in).test(row[pos], in->negated);
    return in_leaf(row[pos], in->values, in->negated);
  }
  if (const auto* b = pred.get_if<P::Between>()) {
    QO_ASSIGN(std::size_t pos, projection_col_pos(names, b->column));
    QO_CHECK(pos < row.size());
    return between_leaf(row[pos], b->low, b->high, b->negated);
  }
  if (const auto* n = pred.get_if<P::IsNull>()) {
    QO_ASSIGN(std::size_t pos, projection_col_pos(names, n->column));
    QO_CHECK(pos < row.size());
    return row[pos].is_null() != n->negated;
  }
  if (const auto* a = pred.get_if<P::And>()) {
    // Both operands are evaluated before combining, so a resolution error on the right surfaces
    // even when the left is false.
    QO_ASSIGN(Truth p, check_result(*a->left, names, row, lists));
    QO_ASSIGN(Truth q, check_result(*a->right, names, row, lists));
    return truth_and(p, q);
  }
  // Any predicate that is not one of the forms above must be an Or; std::get throws otherwise.
  const auto& o = std::get<P::Or>(pred.node);
  QO_ASSIGN(Truth p, check_result(*o.left, names, row, lists));
  QO_ASSIGN(Truth q, check_result(*o.right, names, row, lists));
  return truth_or(p, q);
}

Result<BoundPredicate> BoundPredicate::bind(const query::Predicate& pred,
                                            std::span<const std::string> names) {
  BoundPredicate b;
  // Capacity only; the tree may have any number of nodes.
  b.nodes_.reserve(8);
  QO_TRY(b.add(pred, names));
  return b;
}

Status BoundPredicate::add(const query::Predicate& p, std::span<const std::string> names) {
  using P = query::Predicate;
  const auto self = static_cast<std::uint32_t>(nodes_.size());
  // The slot is reserved before the children are added, so nodes are laid out in preorder with the
  // root at 0. `n` is written back at the end because adding children can reallocate `nodes_`.
  nodes_.push_back(Node{});
  Node n;
  if (const auto* c = p.get_if<P::Compare>()) {
    QO_ASSIGN(n.pos, projection_col_pos(names, c->column));
    n.cmp = c->op;
    // Points at the literal inside `pred`; this is why `pred` must outlive the bound form.
    n.value = &c->value;
    n.op = Op::Compare;
    if (const std::int64_t* i = c->value.if_int()) {
      n.op = Op::CompareInt;
      // An int64 literal is stored widened in `number`. eval_node narrows it back losslessly.
      n.number = *i;
    } else if (const i128* d = c->value.if_decimal()) {
      n.op = Op::CompareDecimal;
      n.number = *d;
    }
  } else if (const auto* in = p.get_if<P::In>()) {
    QO_ASSIGN(n.pos, projection_col_pos(names, in->column));
    n.op = Op::In;
    n.negated = in->negated;
    // The index is taken before emplace_back, so it names the new list. That list refers to
    // `in->values`.
    n.list = static_cast<std::uint32_t>(lists_.size());
    lists_.emplace_back(in->values);
  } else if (const auto* bt = p.get_if<P::Between>()) {
    QO_ASSIGN(n.pos, projection_col_pos(names, bt->column));
    n.op = Op::Between;
    n.negated = bt->negated;
    n.value = &bt->low;
    n.high = &bt->high;
  } else if (const auto* isn = p.get_if<P::IsNull>()) {
    QO_ASSIGN(n.pos, projection_col_pos(names, isn->column));
    n.op = Op::IsNull;
    n.negated = isn->negated;
  } else {
    const P* l;
    const P* r;
    if (const auto* a = p.get_if<P::And>()) {
      n.op = Op::And;
      l = a->left.get();
      r = a->right.get();
    } else {
      const auto& o = std::get<P::Or>(p.node);
      n.op = Op::Or;
      l = o.left.get();
      r = o.right.get();
    }
    // Child indexes are the next free slots: for "a=1 AND b=2", the root is 0, the left leaf 1,
    // the right leaf 2. A deeper left subtree pushes `right` further.
    n.left = static_cast<std::uint32_t>(nodes_.size());
    QO_TRY(add(*l, names));
    n.right = static_cast<std::uint32_t>(nodes_.size());
    QO_TRY(add(*r, names));
  }
  nodes_[self] = n;
  return ok_status();
}

namespace {

// The outcome of an ordering comparison under one operator (LIKE and
// NOT LIKE never reach here with a numeric row value and literal: false).
inline bool ordering_holds(std::strong_ordering c, query::CompareOp op) {
  switch (op) {
    case query::CompareOp::Eq: return c == 0;
    case query::CompareOp::Ne: return c != 0;
    case query::CompareOp::Lt: return c < 0;
    case query::CompareOp::Le: return c <= 0;
    case query::CompareOp::Gt: return c > 0;
    case query::CompareOp::Ge: return c >= 0;
    case query::CompareOp::Like:
    case query::CompareOp::NotLike: return false;
  }
  return false;
}

}  // namespace

std::vector<std::size_t> BoundPredicate::columns() const {
  std::vector<std::size_t> out;
  for (const Node& n : nodes_) {
    // And/Or nodes carry no column, so only leaf positions are collected, then sorted and made
    // unique.
    if (n.op != Op::And && n.op != Op::Or) out.push_back(n.pos);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void BoundPredicate::matching(std::span<const Row> rows, std::vector<std::size_t>& positions) const {
  constexpr std::size_t kAhead = 16;
  // The column of the first leaf in evaluation order is read on every row.
  std::size_t first = 0;
  while (nodes_[first].op == Op::And || nodes_[first].op == Op::Or) first = nodes_[first].left;
  const std::size_t pos = nodes_[first].pos;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // __builtin_prefetch is only a hint and does not change results.
    if (i + kAhead < rows.size()) __builtin_prefetch(rows[i + kAhead].data() + pos);
    // Indeterminate rows are excluded, just like false ones.
    if (eval_node(0, rows[i]) == true) positions.push_back(i);
  }
}

Truth BoundPredicate::eval_node(std::uint32_t i, std::span<const Value> row) const {
  const Node& n = nodes_[i];
  switch (n.op) {
    case Op::CompareInt: {
      // Int literal: Int and Decimal row values compare without the generic path.
      const Value& x = row[n.pos];
      // The literal came from an int64, so narrowing it is exact. LIKE and NOT LIKE give false
      // here, as eval_compare would for a non-Text value.
      if (const std::int64_t* xi = x.if_int()) return ordering_holds(*xi <=> static_cast<std::int64_t>(n.number), n.cmp);
      // For example, the literal 2 against the row Decimal 2,500,000 compares 2,500,000 with
      // 2,000,000, giving greater.
      if (const i128* xd = x.if_decimal()) return ordering_holds(cmp128(*xd, n.number * kDecimalScale), n.cmp);
      // Null, Text and Blob row values take the generic path, so a null still gives indeterminate.
      return compare_leaf(x, n.cmp, *n.value);
    }
    case Op::CompareDecimal: {
      const Value& x = row[n.pos];
      if (const i128* xd = x.if_decimal()) return ordering_holds(cmp128(*xd, n.number), n.cmp);
      if (const std::int64_t* xi = x.if_int()) {
        return ordering_holds(cmp128(static_cast<i128>(*xi) * kDecimalScale, n.number), n.cmp);
      }
      return compare_leaf(x, n.cmp, *n.value);
    }
    case Op::Compare:
      return compare_leaf(row[n.pos], n.cmp, *n.value);
    case Op::In:
      return lists_[n.list].test(row[n.pos], n.negated);
    case Op::Between:
      return between_leaf(row[n.pos], *n.value, *n.high, n.negated);
    case Op::IsNull:
      return row[n.pos].is_null() != n.negated;
    // Columns are resolved and leaves cannot fail, so a decided left side
    // may skip the right one without changing the answer.
    case Op::And: {
      Truth p = eval_node(n.left, row);
      if (p == false) return false;
      // An indeterminate left side still needs the right one: NULL AND false is false.
      return truth_and(p, eval_node(n.right, row));
    }
    case Op::Or: {
      Truth p = eval_node(n.left, row);
      if (p == true) return true;
      // An indeterminate left side still needs the right one: NULL OR true is true.
      return truth_or(p, eval_node(n.right, row));
    }
  }
  // Reached only for an Op value outside the enumerators.
  return std::nullopt;
}

}  // namespace qo::db
