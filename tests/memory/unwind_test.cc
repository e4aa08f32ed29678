// Objects that an allocation failure interrupts half way unwind cleanly:
// value copies, JSON writers and the C boundary's own texts.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/value.h"
#include "json/json.h"
#include "json/writer.h"
#include "memory/counting_allocator.h"

namespace qo {
namespace {

using testing::FailingAllocations;
using testing::FailMode;

// Copies whose only allocation is refused: each throws std::bad_alloc and
// leaves its source as it was.
TEST(Unwind, CopiesThatCannotAllocateThrowAndLeaveTheSource) {
  const Value text = Value::text(std::string(100, 'x'));
  const Value blob = Value::blob(Bytes(100, 7));
  const json::Value jtext = json::Value::string(std::string(100, 'y'));
  json::Value jarray = json::Value::array();
  jarray.if_array()->push_back(json::Value::u64(1));
  struct Case {
    const char* name;
    std::function<bool()> copy_and_compare;  // true when the copy equals its source
  };
  const Case cases[] = {
      {"long text", [&] { const Value c(text); return c == text; }},
      {"blob", [&] { const Value c(blob); return c == blob; }},
      {"json string", [&] { const json::Value c(jtext); return c == jtext; }},
      {"json array", [&] { const json::Value c(jarray); return c == jarray; }},
      {"row of values", [&] { const std::vector<Value> row{Value::integer(1), text, blob}; return row[1] == text; }},
  };
  for (const Case& c : cases) {
    for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
      bool threw = false;
      {
        FailingAllocations fail(1, mode);
        try {
          c.copy_and_compare();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      EXPECT_TRUE(threw) << c.name;
    }
    EXPECT_TRUE(c.copy_and_compare()) << c.name;
  }
  EXPECT_EQ(*text.if_text(), std::string(100, 'x'));
  EXPECT_EQ(blob.if_blob()->size(), 100u);
}

// A writer whose output string cannot grow throws from the write, and its
// destruction while that exception unwinds writes nothing more.
TEST(Unwind, JsonWriterThatCannotAppendUnwinds) {
  for (std::uint64_t n = 1; n <= 6; ++n) {
    for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
      std::string out;
      bool threw = false;
      try {
        FailingAllocations fail(n, mode);
        json::Writer w(out);
        w.begin_array();
        for (int i = 0; i < 64; ++i) w.string(std::string(1000, 'a'));
        w.end_array();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      EXPECT_TRUE(threw) << n;
    }
  }
}

}  // namespace
}  // namespace qo
