// JSON speed against the physical limit: a ~10 MB document is written
// (compact and pretty) and read back (typed pull reading into rows of
// Values, the generic tree, validation only), each reported in bytes per
// second beside memcpy of the compact document's bytes in the same run.
//
// Ratios to quote: BM_JsonRead* / BM_Memcpy and BM_JsonWrite* / BM_Memcpy
// (bytes_per_second).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/value.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/value_json.h"
#include "json/writer.h"

namespace {

using qo::json::Field;
using qo::json::Presence;
using qo::json::Reader;
using qo::json::Style;
using qo::json::Writer;

// One row of the document: the shapes a manifest and a result carry.
struct Row {
  std::string name;
  std::uint64_t id = 0;
  std::vector<qo::Value> values;
  std::vector<std::uint64_t> locators;
};

// The position of each entry is the index that read_record passes to the callback in read_rows: 0
// is name, 1 is id, 2 is values and 3 is locators. Only locators is marked Presence::Defaulted.
constexpr Field kRowFields[] = {{"name"}, {"id"}, {"values"}, {"locators", Presence::Defaulted}};

// Rows are added until a flat estimate of 230 bytes per row reaches target_bytes, so the document
// only approximates the target. For 10 << 20 = 10,485,760, the loop stops after 45,591 rows,
// because 45,590 × 230 = 10,485,700 is still below the target.
std::vector<Row> make_rows(std::size_t target_bytes) {
  std::vector<Row> rows;
  std::size_t approx = 0;
  for (std::uint64_t i = 0; approx < target_bytes; ++i) {
    Row r;
    // The name carries quote escapes and non-ASCII bytes, so both the string writer and the string
    // reader handle more than plain ASCII.
    r.name = "table_" + std::to_string(i) + " \"quoted\" caf\xc3\xa9";
    r.id = i * 7919;
    // Each row holds one Value of each constructor used here: integer, decimal, text, null and
    // blob. For i = 0 the integer is -5000.
    r.values.push_back(qo::Value::integer(static_cast<std::int64_t>(i) - 5000));
    r.values.push_back(qo::Value::decimal(static_cast<qo::i128>(i) * 1234567891011LL));
    r.values.push_back(qo::Value::text("some text value number " + std::to_string(i)));
    r.values.push_back(qo::Value::null());
    r.values.push_back(qo::Value::blob(qo::Bytes{1, 2, 3, 200, 255}));
    // There are four locators per row. For i = 2 they are 131072 to 131075.
    for (std::uint64_t k = 0; k < 4; ++k) r.locators.push_back((i << 16) + k);
    approx += 230;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Keys are written under the same names as kRowFields, so read_rows can read the output back.
void write_rows(Writer& w, const std::vector<Row>& rows) {
  w.begin_array();
  for (const Row& r : rows) {
    w.begin_object();
    w.key("name");
    w.string(r.name);
    w.key("id");
    w.u64(r.id);
    w.key("values");
    w.begin_array();
    for (const qo::Value& v : r.values) qo::json::write_value(w, v);
    w.end_array();
    w.key("locators");
    w.begin_array();
    for (std::uint64_t l : r.locators) w.u64(l);
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

// The function returns false at the first failure and leaves a partly filled rows vector. The
// caller then reports r.error().
bool read_rows(Reader& r, std::vector<Row>& rows) {
  if (!r.begin_array()) return false;
  for (bool more; r.next_element(more) && more;) {
    Row& row = rows.emplace_back();
    // Reserving 8 slots covers the 5 values and 4 locators that make_rows writes, so reading a row
    // back never reallocates these vectors.
    row.values.reserve(8);
    row.locators.reserve(8);
    bool ok = r.read_record("struct Row", kRowFields, [&](std::size_t f) -> bool {
      switch (f) {
        case 0: return r.read_string(row.name);
        case 1: return r.read_u64(row.id);
        case 2: {
          if (!r.begin_array()) return false;
          for (bool m; r.next_element(m) && m;) {
            // The new element is added first and then read into. On failure it stays in the
            // vector, but the whole read returns false.
            if (!qo::json::read_value(r, row.values.emplace_back())) return false;
          }
          // The loop also stops when next_element fails, so failed() is what separates a clean end
          // of the array from an error.
          return !r.failed();
        }
        default: {
          if (!r.begin_array()) return false;
          for (bool m; r.next_element(m) && m;) {
            if (!r.read_u64(row.locators.emplace_back())) return false;
          }
          return !r.failed();
        }
      }
    });
    if (!ok) return false;
  }
  // Because of the short-circuit, finish runs only if no error has been recorded.
  return !r.failed() && r.finish();
}

const std::vector<Row>& rows() {
  // The rows are built once, on the first call, and shared by every benchmark.
  static const std::vector<Row> r = make_rows(10u << 20);
  return r;
}

// On the first call both documents are built from the same rows, whichever style was asked for.
// Compact is returned for Style::Compact and pretty for any other style.
const std::string& document(Style style) {
  static const std::string compact = [] {
    std::string s;
    Writer w(s);
    write_rows(w, rows());
    return s;
  }();
  static const std::string pretty = [] {
    std::string s;
    Writer w(s, Style::Pretty);
    write_rows(w, rows());
    return s;
  }();
  return style == Style::Compact ? compact : pretty;
}

// Bytes per second comes from iterations × n. doc_MB uses decimal megabytes, so 10,485,930 bytes
// shows as about 10.49.
void set_bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
  state.counters["doc_MB"] = static_cast<double>(n) / 1e6;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& doc = document(Style::Compact);
  // The buffer is allocated once outside the loop, so only the copy is timed.
  std::vector<char> dst(doc.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), doc.data(), doc.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, doc.size());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_JsonWriteCompact(benchmark::State& state) {
  // n is the length of the stored document, which equals what each round writes. Reserving it up
  // front keeps buffer growth out of the timing.
  const std::size_t n = document(Style::Compact).size();
  std::string out;
  out.reserve(n);
  for (auto _ : state) {
    // clear keeps the capacity reserved above.
    out.clear();
    Writer w(out);
    write_rows(w, rows());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, n);
}
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond);

void BM_JsonWritePretty(benchmark::State& state) {
  const std::size_t n = document(Style::Pretty).size();
  std::string out;
  out.reserve(n);
  for (auto _ : state) {
    out.clear();
    Writer w(out, Style::Pretty);
    write_rows(w, rows());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, n);
}
BENCHMARK(BM_JsonWritePretty)->Unit(benchmark::kMillisecond);

// Reading builds every row (its strings, blobs and Values); freeing the rows
// of the previous round is not reading and is kept out of the timing.
void BM_JsonReadTyped(benchmark::State& state) {
  const std::string& doc = document(Style::Compact);
  std::vector<Row> got;
  for (auto _ : state) {
    // Without the pause, destroying the previous round's rows would be counted as reading.
    state.PauseTiming();
    got = std::vector<Row>();
    got.reserve(rows().size());
    state.ResumeTiming();
    Reader r(doc);
    if (!read_rows(r, got)) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(got.data());
  }
  set_bytes(state, doc.size());
}
BENCHMARK(BM_JsonReadTyped)->Unit(benchmark::kMillisecond);

void BM_JsonReadTree(benchmark::State& state) {
  const std::string& doc = document(Style::Compact);
  for (auto _ : state) {
    // v is destroyed at the end of each iteration while timing runs, so this number includes
    // freeing the tree, unlike BM_JsonReadTyped.
    auto v = qo::json::parse(doc);
    if (!v.ok()) state.SkipWithError(v.error().to_string().c_str());
    benchmark::DoNotOptimize(&v);
  }
  set_bytes(state, doc.size());
}
BENCHMARK(BM_JsonReadTree)->Unit(benchmark::kMillisecond);

// Skips the whole document, checking it.
void validate(benchmark::State& state, Style style) {
  const std::string& doc = document(style);
  for (auto _ : state) {
    Reader r(doc);
    // skip_value walks and checks the whole top-level array without building anything, and finish
    // runs only if that succeeds.
    bool ok = r.skip_value() && r.finish();
    if (!ok) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(ok);
  }
  set_bytes(state, doc.size());
}

void BM_JsonValidate(benchmark::State& state) { validate(state, Style::Compact); }
BENCHMARK(BM_JsonValidate)->Unit(benchmark::kMillisecond);

// The pretty document is larger, so its bytes per second also counts the whitespace being skipped.
void BM_JsonValidatePretty(benchmark::State& state) { validate(state, Style::Pretty); }
BENCHMARK(BM_JsonValidatePretty)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
