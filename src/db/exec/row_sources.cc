// Row sources over a table's page chain and its secondary indexes. See
// row_sources.h for the invariants; the hot loops decode each record into a
// reused row and hand it over only when it is kept, so a scan allocates only
// for the values of the rows it returns.
#include "db/exec/row_sources.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/fault.h"
#include "db/eval/ordering.h"
#include "db/eval/predicate_eval.h"
#include "db/index_check.h"
#include "storage/record.h"

namespace qo::db {
namespace {

QoError field_count_mismatch() { return QoError::corruption("record field count does not match table columns"); }

// The decoding steps every record goes through before its visibility test:
// 24-byte minimum, envelope, row, field count.
Result<RecordEnvelope> decode_checked(std::span<const std::uint8_t> rec, const storage::CasStore& cas,
                                      std::size_t columns, Row& out) {
  if (rec.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, rec.size());
  const RecordEnvelope envelope = RecordEnvelope::load(rec.data());
  QO_TRY(record::decode_row_into(rec.subspan(kEnvelopeSize), cas, out));
  if (out.size() != columns) return field_count_mismatch();
  return envelope;
}

// A record reached through an index that owes the key check must hold the
// key it is filed under: such an index was taken from storage without a
// comparison with the rows, and a locator or key that damage changed would
// otherwise give another row silently.
QoError misfiled(const std::string& column, RowLocator loc) {
  return QoError::corruption(
      fmt::format("index on `{}` files the record at locator {} under a key the record does not hold", column, loc));
}

// A locator of such an index must also name a record of the table's own
// chain: one on another table's page, a dropped table's or a page never
// written may hold the same key, and a slot at or past its page's slot
// count names no record. Checked before the record is read.
Status on_table_pages(Database& db, const Table& table, const std::string& column, RowLocator loc) {
  QO_ASSIGN(const bool ours, table.chain().holds_page(db.page_cache.backend(), locator_page(loc)));
  if (!ours) {
    return QoError::corruption(
        fmt::format("index on `{}` files the record at locator {} outside the table's pages", column, loc));
  }
  QO_ASSIGN(const std::uint16_t records, table.chain().records_on(db.page_cache, locator_page(loc)));
  if (locator_slot(loc) < records) return ok_status();
  return QoError::corruption(
      fmt::format("index on `{}` files the record at locator {} past the records of its page", column, loc));
}

// The position of an index's column among the table's; an index on a name
// that is no column (only a damaged manifest can give one) files no row.
Result<std::size_t> indexed_position(const Table& table, const std::string& column) {
  if (const std::optional<std::size_t> pos = table.column_index(column)) return *pos;
  return QoError::corruption(fmt::format("index on `{}` names no column of the table", column));
}

// The comparison with the rows that an index read back from an image
// awaits (db/index_check.h), before the first read through it: it compares
// every index of the table that awaits it, in one walk, and refuses the read
// when `index` does not match.
Status check_before_reading(Database& db, const Table& table, const storage::SecondaryIndex& index) {
  for (const auto& [name, t] : db.tables) {
    if (&t == &table) return check_stored_indexes(db.page_cache, db.cas, name, table, index);
  }
  throw Fault("a table outside the catalog");
}

// The key check a read through an index owes each record it reaches
// (SecondaryIndex::owes_key_check): none for an index built here or
// compared with the rows; for any other, the record must hold the key it
// was found under.
struct KeyCheck {
  const std::string* column = nullptr;  // nullptr: none owed
  std::size_t pos = 0;                  // the column's position in the rows
};

// Read after check_before_reading, which may prove the index.
Result<KeyCheck> key_check_of(const Table& table, const std::string& column) {
  QO_ASSIGN(const std::size_t pos, indexed_position(table, column));
  return KeyCheck{&column, pos};
}

// A candidate list as the index holds it: up to two borrowed locator runs
// (an equality: the exact key, then the other numeric form) or an owned list
// (a range), so that a point lookup copies no locator.
struct Candidates {
  std::span<const RowLocator> first;
  std::span<const RowLocator> second;
  std::vector<RowLocator> owned;

  template <class F>
  Status each(F&& f) const {
    for (RowLocator loc : first) QO_TRY(f(loc));
    for (RowLocator loc : second) QO_TRY(f(loc));
    for (RowLocator loc : owned) QO_TRY(f(loc));
    return ok_status();
  }
  void append_to(std::vector<RowLocator>& out) const {
    out.reserve(out.size() + first.size() + second.size() + owned.size());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    out.insert(out.end(), owned.begin(), owned.end());
  }
};

// The key's other numeric form: Decimal i x 1,000,000 for Int i; Int
// d / 1,000,000 for a Decimal d that is a whole number within i64; none for
// any other key.
std::optional<Value> other_numeric_form(const Value& key) {
  if (const std::int64_t* i = key.if_int()) return Value::decimal(static_cast<i128>(*i) * kDecimalScale);
  if (const i128* d = key.if_decimal()) {
    if (const std::optional<std::int64_t> whole = whole_decimal(*d)) return Value::integer(*whole);
  }
  return std::nullopt;
}

Result<Candidates> equality_spans(const storage::SecondaryIndex& index, const Value& key) {
  Candidates c;
  c.first = index.get(key);
  if (const std::optional<Value> other = other_numeric_form(key)) c.second = index.get(*other);
  const std::uint64_t a = c.first.size();
  const std::uint64_t b = c.second.size();
  if (a > std::numeric_limits<std::uint64_t>::max() - b) {
    return QoError::resource_limit("index candidate count overflowed");
  }
  return c;
}

// The bounds of a range conjunct (<, <=, >, >=) on an indexed column.
std::pair<storage::IndexBound, storage::IndexBound> range_bounds(const query::Predicate::Compare& c) {
  using Bound = storage::IndexBound;
  switch (c.op) {
    case query::CompareOp::Lt: return {Bound::unbounded(), Bound::excluded(c.value)};
    case query::CompareOp::Le: return {Bound::unbounded(), Bound::included(c.value)};
    case query::CompareOp::Gt: return {Bound::excluded(c.value), Bound::unbounded()};
    case query::CompareOp::Ge: return {Bound::included(c.value), Bound::unbounded()};
    case query::CompareOp::Eq:
    case query::CompareOp::Ne:
    case query::CompareOp::Like:
    case query::CompareOp::NotLike:
      break;
  }
  throw Fault("index access on an operator that no index serves");
}

const query::Predicate::Compare& conjunct_of(const IndexAccess& access) {
  if (access.index == nullptr || access.conjunct == nullptr) throw Fault("index access without its index");
  return *access.conjunct;
}

// The candidates of the plan's index access: the conjunct's equality or
// range, read from the index the access found.
Result<Candidates> candidates_of(const IndexAccess& access) {
  const query::Predicate::Compare& c = conjunct_of(access);
  if (c.op == query::CompareOp::Eq) return equality_spans(*access.index, c.value);
  const auto [lower, upper] = range_bounds(c);
  Candidates r;
  r.owned = access.index->range(lower, upper);
  return r;
}

// The same candidates, in the same order, each with the key it is filed
// under: f(locator, key). For an index that owes the key check.
template <class F>
Status each_filed(const IndexAccess& access, F&& f) {
  const query::Predicate::Compare& c = conjunct_of(access);
  if (c.op == query::CompareOp::Eq) {
    QO_ASSIGN(const Candidates eq, equality_spans(*access.index, c.value));
    for (RowLocator loc : eq.first) QO_TRY(f(loc, c.value));
    if (eq.second.empty()) return ok_status();
    const Value other = *other_numeric_form(c.value);
    for (RowLocator loc : eq.second) QO_TRY(f(loc, other));
    return ok_status();
  }
  const auto [lower, upper] = range_bounds(c);
  for (const auto& run : access.index->range_lists(lower, upper)) {
    for (RowLocator loc : run.second) QO_TRY(f(loc, run.first));
  }
  return ok_status();
}

// One record of a walk read in two steps: check() runs every test that
// decoding the whole record would (invariant 3: the 24-byte minimum, the row
// encoding with its blob-store entries, the field count) but builds no value;
// then only the columns a caller must look at are decoded into `probe`, and
// the whole row only once the caller wants it. So a WHERE that drops most
// rows does not build their values.
class PartialRecord {
 public:
  PartialRecord(std::size_t ncols, std::vector<std::size_t> needed)
      : probe(ncols), ncols_(ncols), needed_(std::move(needed)) {}

  Result<RecordEnvelope> check(std::span<const std::uint8_t> rec, const storage::CasStore& cas) {
    if (rec.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, rec.size());
    body_ = rec.subspan(kEnvelopeSize);
    QO_TRY(record::index_row(body_, cas, field_at_));
    if (field_at_.size() != ncols_) return field_count_mismatch();
    return RecordEnvelope::load(rec.data());
  }
  // The needed columns of the checked record into probe (others keep stale
  // values and must not be read).
  void fill(const storage::CasStore& cas) {
    for (std::size_t p : needed_) probe[p] = record::decode_field(body_, field_at_[p], cas);
  }
  void decode_all(Row& out, const storage::CasStore& cas) const {
    out.clear();
    out.reserve(field_at_.size());
    for (std::uint32_t at : field_at_) out.push_back(record::decode_field(body_, at, cas));
  }

  Row probe;

 private:
  std::size_t ncols_;
  std::vector<std::size_t> needed_;
  std::vector<std::uint32_t> field_at_;
  std::span<const std::uint8_t> body_;
};

// Lets every visible row that passes the WHERE through.
struct AnyRow {
  bool operator()(const Row&) const { return true; }
};

// Rows of a decoding source: visible rows for which the bound WHERE (if any)
// is true, via the candidates of `access` or a walk. A row that passes is offered to
// gate(row), which sees at least the columns in `gate_columns`; when it
// accepts, keep(locator, row&&) takes the whole row.
template <class Gate, class Keep>
Status filtered_rows(Database& db, const Table& table, const query::Predicate* where,
                     const std::optional<IndexAccess>& access, std::uint64_t s, Gate&& gate,
                     std::span<const std::size_t> gate_columns, Keep&& keep, bool force_partial = false) {
  const std::size_t ncols = table.columns.size();
  std::optional<BoundPredicate> bound;
  std::optional<Candidates> candidates;
  KeyCheck check;
  if (where != nullptr) {
    QO_TRY(check_predicate_columns(table.columns, *where));
    QO_ASSIGN(auto b, BoundPredicate::bind(*where, table.columns));
    bound.emplace(std::move(b));
    if (access) {
      if (access->index == nullptr) throw Fault("index access without its index");
      if (access->index->awaits_row_check()) QO_TRY(check_before_reading(db, table, *access->index));
      if (access->index->owes_key_check()) {
        QO_ASSIGN(check, key_check_of(table, access->column()));
      } else {
        QO_ASSIGN(candidates, candidates_of(*access));
      }
    }
  }
  Row row;
  auto passes = [&](const Row& r) { return !bound || bound->eval(r) == Truth(true); };
  // One candidate, found under `filed` (nullptr: no key check owed).
  auto take = [&](RowLocator loc, const Value* filed) -> Status {
    if (filed != nullptr) QO_TRY(on_table_pages(db, table, *check.column, loc));
    QO_ASSIGN(const RecordEnvelope env, read_record_into(db.page_cache, table, db.cas, loc, row));
    if (filed != nullptr && row[check.pos] != *filed) return misfiled(*check.column, loc);
    if (env.visible_at(s) && passes(row) && gate(row)) {
      keep(loc, std::move(row));
      row = Row();
    }
    return ok_status();
  };
  if (candidates) return candidates->each([&](RowLocator loc) { return take(loc, nullptr); });
  if (access) return each_filed(*access, [&](RowLocator loc, const Value& filed) { return take(loc, &filed); });
  if (!bound && gate_columns.empty() && !force_partial) {
    return table.chain().walk(
        db.page_cache, [&](std::uint64_t page, std::uint16_t slot, std::span<const std::uint8_t> rec) -> Status {
          QO_ASSIGN(const RecordEnvelope env, decode_checked(rec, db.cas, ncols, row));
          if (env.visible_at(s) && gate(row)) {
            keep(make_locator(page, slot), std::move(row));
            row = Row();
          }
          return ok_status();
        });
  }
  std::vector<std::size_t> needed = bound ? bound->columns() : std::vector<std::size_t>();
  needed.insert(needed.end(), gate_columns.begin(), gate_columns.end());
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  PartialRecord partial(ncols, std::move(needed));
  return table.chain().walk(
      db.page_cache, [&](std::uint64_t page, std::uint16_t slot, std::span<const std::uint8_t> rec) -> Status {
        QO_ASSIGN(const RecordEnvelope env, partial.check(rec, db.cas));
        if (!env.visible_at(s)) return ok_status();
        partial.fill(db.cas);
        if (!passes(partial.probe) || !gate(partial.probe)) return ok_status();
        partial.decode_all(row, db.cas);
        keep(make_locator(page, slot), std::move(row));
        row = Row();
        return ok_status();
      });
}

template <class Keep>
Status filtered_rows(Database& db, const Table& table, const query::Predicate* where,
                     const std::optional<IndexAccess>& access, std::uint64_t s, Keep&& keep) {
  return filtered_rows(db, table, where, access, s, AnyRow(), {}, std::forward<Keep>(keep));
}

// The index access of a source called without a plan.
std::optional<IndexAccess> access_for(const Table& table, const query::Predicate* where) {
  return where != nullptr ? index_access(table, *where) : std::nullopt;
}

}  // namespace

Status check_predicate_columns(std::span<const std::string> names, const query::Predicate& where) {
  using P = query::Predicate;
  return std::visit(
      query::Overloaded{
          [&](const P::And& a) -> Status {
            QO_TRY(check_predicate_columns(names, *a.left));
            return check_predicate_columns(names, *a.right);
          },
          [&](const P::Or& o) -> Status {
            QO_TRY(check_predicate_columns(names, *o.left));
            return check_predicate_columns(names, *o.right);
          },
          [&](const auto& leaf) -> Status {
            QO_TRY(projection_col_pos(names, leaf.column));
            return ok_status();
          },
      },
      where.node);
}

Result<std::vector<RowLocator>> index_equality_candidates(const storage::SecondaryIndex& index, const Value& key) {
  QO_ASSIGN(const Candidates c, equality_spans(index, key));
  std::vector<RowLocator> out;
  c.append_to(out);
  return out;
}

Result<std::optional<std::vector<RowLocator>>> index_candidates(const Table& table, const query::Predicate& where) {
  const std::optional<IndexAccess> access = index_access(table, where);
  if (!access) return std::optional<std::vector<RowLocator>>();
  QO_ASSIGN(const Candidates c, candidates_of(*access));
  std::vector<RowLocator> out;
  c.append_to(out);
  return std::optional<std::vector<RowLocator>>(std::move(out));
}

namespace {

// As read_record_into with every check, but no value is built; with
// kCheckKey (the index owes the key check) the field's bytes must be those
// of `filed`.
template <bool kCheckKey>
Result<RecordEnvelope> check_record_at(storage::PageCache& cache, const Table& table, const storage::CasStore& store,
                                       RowLocator locator, std::vector<std::uint32_t>& field_at, const KeyCheck& check,
                                       const Value& filed) {
  return table.chain().with_record_at(cache, locator, [&](std::span<const std::uint8_t> rec) -> Result<RecordEnvelope> {
    if (rec.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, rec.size());
    const std::span<const std::uint8_t> body = rec.subspan(kEnvelopeSize);
    QO_TRY(record::index_row(body, store, field_at));
    if (field_at.size() != table.columns.size()) return field_count_mismatch();
    if constexpr (kCheckKey) {
      if (!record::field_holds(body, field_at[check.pos], store, filed)) return misfiled(*check.column, locator);
    }
    return RecordEnvelope::load(rec.data());
  });
}

}  // namespace

Result<RecordEnvelope> read_record_into(storage::PageCache& cache, const Table& table,
                                        const storage::CasStore& store, RowLocator locator, Row& out) {
  return table.chain().with_record_at(cache, locator, [&](std::span<const std::uint8_t> rec) {
    return decode_checked(rec, store, table.columns.size(), out);
  });
}

Result<LocatedRecord> read_record_at(storage::PageCache& cache, const Table& table, const storage::CasStore& store,
                                     RowLocator locator) {
  LocatedRecord r;
  QO_ASSIGN(r.envelope, read_record_into(cache, table, store, locator, r.row));
  return r;
}

Result<Selection> select_filtered_bounded(Database& db, const Table& table, const query::Predicate* where,
                                          const std::optional<IndexAccess>& access, std::uint64_t snapshot) {
  Selection out;
  out.columns = table.columns;
  // Without a WHERE nearly every stored record is usually kept. The stored
  // count is trusted only as far as the pages could hold that many records.
  if (where == nullptr) {
    const std::uint64_t pages = db.page_cache.backend().page_count();
    const std::uint64_t most = pages > UINT64_MAX / 1024 ? UINT64_MAX : pages * 1024;
    out.rows.reserve(static_cast<std::size_t>(std::min(table.row_versions, most)));
  }
  QO_TRY(filtered_rows(db, table, where, access, snapshot,
                       [&](RowLocator, Row&& row) { out.rows.push_back(std::move(row)); }));
  return out;
}

Result<Selection> select_filtered_bounded(Database& db, const std::string& table, const query::Predicate* where,
                                          std::optional<std::uint64_t> snapshot) {
  QO_ASSIGN(const Table* t, find_table(db, table));
  return select_filtered_bounded(db, *t, where, access_for(*t, where), snapshot.value_or(db.clock));
}

Result<std::vector<Match>> collect_matching(Database& db, const std::string& table, const query::Predicate& where,
                                            std::uint64_t snapshot) {
  QO_ASSIGN(const Table* t, find_table(db, table));
  std::vector<Match> out;
  QO_TRY(filtered_rows(db, *t, &where, index_access(*t, where), snapshot,
                       [&](RowLocator loc, Row&& row) { out.push_back(Match{loc, std::move(row)}); }));
  return out;
}

Status visit_filtered(Database& db, const Table& table, const query::Predicate* where,
                      const std::optional<IndexAccess>& access, std::uint64_t snapshot,
                      std::span<const std::size_t> positions,
                      const std::function<void(std::span<const Value>)>& visit) {
  auto gate = [&](const Row& row) {
    visit(row);
    return false;
  };
  return filtered_rows(db, table, where, access, snapshot, gate, positions, [](RowLocator, Row&&) {}, true);
}

Status visit_records(Database& db, const Table& table, std::span<const std::size_t> positions,
                     std::uint64_t snapshot, const std::function<void(const RecordEnvelope&, const Row*)>& visit) {
  std::vector<std::size_t> needed(positions.begin(), positions.end());
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  PartialRecord partial(table.columns.size(), std::move(needed));
  return table.chain().walk(db.page_cache,
                            [&](std::uint64_t, std::uint16_t, std::span<const std::uint8_t> rec) -> Status {
                              QO_ASSIGN(const RecordEnvelope env, partial.check(rec, db.cas));
                              if (!env.visible_at(snapshot)) {
                                visit(env, nullptr);
                                return ok_status();
                              }
                              partial.fill(db.cas);
                              visit(env, &partial.probe);
                              return ok_status();
                            });
}

Result<Selection> select_top_by_keys(Database& db, const std::string& table, const query::Predicate* where,
                                     std::optional<std::uint64_t> snapshot, std::span<const SortKey> keys,
                                     std::uint64_t k) {
  QO_ASSIGN(const Table* t, find_table(db, table));
  return select_top_by_keys(db, *t, where, access_for(*t, where), snapshot.value_or(db.clock), keys, k);
}

Result<Selection> select_top_by_keys(Database& db, const Table& table, const query::Predicate* where,
                                     const std::optional<IndexAccess>& access, std::uint64_t snapshot,
                                     std::span<const SortKey> keys, std::uint64_t k) {
  Selection out;
  out.columns = table.columns;
  // Top-k selection with a bounded max-heap: the worst of the rows kept so
  // far is on top, ties broken by arrival, so a newcomer (arriving last)
  // enters only when its keys are strictly smaller than the worst's. The
  // survivors are exactly the first k of a stable sort of all rows.
  struct Entry {
    Row row;
    std::uint64_t seq;
  };
  auto before = [&](const Entry& a, const Entry& b) {
    const std::strong_ordering c = cmp_by_keys(a.row, b.row, keys);
    return c < 0 || (c == 0 && a.seq < b.seq);
  };
  std::vector<Entry> heap;
  std::uint64_t seq = 0;
  std::vector<std::size_t> key_columns;
  for (const SortKey& key : keys) key_columns.push_back(key.pos);
  auto gate = [&](const Row& row) {
    return k > 0 && (heap.size() < k || cmp_by_keys(row, heap.front().row, keys) < 0);
  };
  // Always the checking walk, also without keys (a LIMIT without ORDER BY):
  // once k rows are held no later row is decoded whole.
  QO_TRY(filtered_rows(
      db, table, where, access, snapshot, gate, key_columns,
      [&](RowLocator, Row&& row) {
        if (heap.size() == k) {
          std::pop_heap(heap.begin(), heap.end(), before);
          heap.back() = Entry{std::move(row), seq++};
        } else {
          heap.push_back(Entry{std::move(row), seq++});
        }
        std::push_heap(heap.begin(), heap.end(), before);
      },
      true));
  std::sort_heap(heap.begin(), heap.end(), before);
  out.rows.reserve(heap.size());
  for (Entry& e : heap) out.rows.push_back(std::move(e.row));
  return out;
}

Result<std::uint64_t> count_visible(Database& db, const std::string& table, std::optional<std::uint64_t> snapshot) {
  QO_ASSIGN(const Table* t, find_table(db, table));
  return count_visible(db, *t, snapshot.value_or(db.clock));
}

Result<std::uint64_t> count_visible(Database& db, const Table& table, std::uint64_t s) {
  // COUNT(*) over envelopes only: no row body is decoded and the field count
  // is not looked at. A stored page whose kept summary shows every record
  // visible at s counts as its record count without being read.
  std::uint64_t n = 0;
  QO_TRY(table.chain().walk_envelopes(
      db.page_cache,
      [&](const storage::EnvelopeSummary& kept) {
        if (!kept.all_visible_at(s)) return false;
        n += kept.records;
        return true;
      },
      [&](std::uint16_t, const RecordEnvelope& env) -> Status {
        if (env.visible_at(s)) ++n;
        return ok_status();
      }));
  return n;
}

Result<Selection> select_ordered_by_index(Database& db, const std::string& table, const query::OrderBy& key,
                                          std::optional<std::uint64_t> snapshot,
                                          std::optional<std::uint64_t> stop_count, std::uint64_t skip) {
  QO_ASSIGN(const Table* t, find_table(db, table));
  return select_ordered_by_index(db, *t, key, snapshot.value_or(db.clock), stop_count, skip);
}

Result<Selection> select_ordered_by_index(Database& db, const Table& table, const query::OrderBy& key,
                                          std::uint64_t s, std::optional<std::uint64_t> stop_count,
                                          std::uint64_t skip) {
  auto it = table.indexes.find(key.column);
  if (it == table.indexes.end()) return QoError::schema("no index on `" + key.column + "`");
  const storage::SecondaryIndex::Map& map = it->second.map();
  if (it->second.awaits_row_check()) QO_TRY(check_before_reading(db, table, it->second));
  KeyCheck check;
  if (it->second.owes_key_check()) {
    QO_ASSIGN(check, key_check_of(table, key.column));
  }
  Selection out;
  out.columns = table.columns;
  if (stop_count && *stop_count > skip) out.rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*stop_count - skip, 1024)));
  Row row;
  std::vector<std::uint32_t> field_at;
  std::uint64_t taken = 0;
  // Ordered index scan with early stop: records are read in index order and
  // reading ends once stop_count visible rows have been taken, so
  // ORDER BY c LIMIT n reads about n + OFFSET records, not the table. The
  // key check is a constant of the scan, so that reads through an index
  // that owes none pay nothing for it.
  bool done = false;
  auto scan = [&](auto check_keys) -> Status {
    using CheckKeys = decltype(check_keys);
    auto take_list = [&](const Value& filed, std::span<const RowLocator> list) -> Status {
      for (RowLocator loc : list) {
        if constexpr (CheckKeys::value) QO_TRY(on_table_pages(db, table, *check.column, loc));
        // Rows of the skipped part are checked whole but not decoded.
        QO_ASSIGN(const RecordEnvelope env,
                  taken >= skip
                      ? read_record_into(db.page_cache, table, db.cas, loc, row)
                      : check_record_at<CheckKeys::value>(db.page_cache, table, db.cas, loc, field_at, check, filed));
        if constexpr (CheckKeys::value) {
          if (taken >= skip && row[check.pos] != filed) return misfiled(*check.column, loc);
        }
        if (!env.visible_at(s)) continue;
        if (taken >= skip) {
          out.rows.push_back(std::move(row));
          row = Row();
        }
        ++taken;
        if (stop_count && taken >= *stop_count) {
          done = true;
          break;
        }
      }
      return ok_status();
    };
    if (!key.desc) {
      for (auto k = map.begin(); k != map.end() && !done; ++k) {
        const auto entry = *k;
        QO_TRY(take_list(entry.first, entry.second));
      }
    } else {
      for (auto k = map.rbegin(); k != map.rend() && !done; ++k) {
        const auto entry = *k;
        QO_TRY(take_list(entry.first, entry.second));
      }
    }
    return ok_status();
  };
  QO_TRY(check.column != nullptr ? scan(std::true_type()) : scan(std::false_type()));
  return out;
}

}  // namespace qo::db
