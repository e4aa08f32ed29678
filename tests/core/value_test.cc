#include "core/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qo {
namespace {

TEST(Value, SortsByVariantThenPayload) {
  std::vector<Value> v{Value::decimal(500000), Value::integer(5), Value::null(),
                       Value::blob(Bytes{0}), Value::text("")};
  std::sort(v.begin(), v.end());
  std::vector<Value> want{Value::null(), Value::integer(5), Value::decimal(500000),
                          Value::text(""), Value::blob(Bytes{0})};
  EXPECT_EQ(v, want);
}
}  // namespace
}  // namespace qo
