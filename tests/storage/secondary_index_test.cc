// Secondary indexes: key order across variants, list order, ranges, both
// iteration directions, pairs, and the binary form with its decoding errors.
#include "storage/secondary_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qo::storage {
namespace {

using Locs = std::vector<RowLocator>;

// Copies a span of locators into a vector, so EXPECT_EQ can compare it with a braced list and
// print it on a mismatch.
Locs list(std::span<const RowLocator> s) { return Locs(s.begin(), s.end()); }

// Checks that a key's list keeps every insertion, repeats included, in the order given. Keys match
// by variant as well as value: Integer 1 and the Decimal built from 1000000 stay separate keys,
// and a Blob holding the byte 'x' does not find the Text "x".
TEST(SecondaryIndexTest, ListsKeepInsertionOrderAndKeysAreStructural) {
  SecondaryIndex idx;
  idx.insert(Value::text("x"), 7);
  idx.insert(Value::text("x"), 3);
  idx.insert(Value::text("x"), 7);
  // The repeated 7 is kept, so a list is a sequence and not a set.
  EXPECT_EQ(list(idx.get(Value::text("x"))), (Locs{7, 3, 7}));

  idx.insert(Value::integer(1), 10);
  idx.insert(Value::decimal(1000000), 20);
  idx.insert(Value::null(), 30);
  EXPECT_EQ(list(idx.get(Value::integer(1))), (Locs{10}));
  EXPECT_EQ(list(idx.get(Value::decimal(1000000))), (Locs{20}));
  EXPECT_EQ(list(idx.get(Value::null())), (Locs{30}));
  // An absent key gives an empty span, not an error.
  EXPECT_TRUE(idx.get(Value::integer(2)).empty());
  EXPECT_TRUE(idx.get(Value::blob(Bytes{'x'})).empty());
  // Four keys: Text "x", Integer 1, the Decimal and Null. The repeated inserts under "x" add no
  // key.
  EXPECT_EQ(idx.key_count(), 4u);
}

// Builds the shared fixture: one or more keys of each variant, inserted out of key order, with
// locators numbered 1 to 9 in insertion order, so any order a test sees comes from the index.
// Sorted, it reads Null [8], Int -3 [7], Int 5 [4, 6], Int 7 [5], Decimal [3], Text "a" [9], Text
// "b" [2], Blob [1].
SecondaryIndex mixed() {
  SecondaryIndex idx;
  idx.insert(Value::blob(Bytes{0}), 1);
  idx.insert(Value::text("b"), 2);
  idx.insert(Value::decimal(500000), 3);
  idx.insert(Value::integer(5), 4);
  idx.insert(Value::integer(7), 5);
  idx.insert(Value::integer(5), 6);
  idx.insert(Value::integer(-3), 7);
  idx.insert(Value::null(), 8);
  idx.insert(Value::text("a"), 9);
  return idx;
}

// Ranges run over the whole key order, in which Null sorts first, then Integers, Decimals, Texts
// and Blobs, so a bound cuts across variants. For example, excluding Decimal(-10) as the upper
// bound still yields all five Integer locators, and excluding Int INT64_MAX as the lower bound
// starts at the Decimal. A bound's value need not be a key: Int 6 starts at Int 7. A lower bound
// above the upper gives an empty result, not an error.
TEST(SecondaryIndexTest, Ranges) {
  const SecondaryIndex idx = mixed();
  using B = IndexBound;
  struct Case {
    const char* name;
    B lower, upper;
    Locs expected;
  };
  const std::vector<Case> cases = {
      {"all", B::unbounded(), B::unbounded(), {8, 7, 4, 6, 5, 3, 9, 2, 1}},
      {"Int 5 and above: every later variant too", B::included(Value::integer(5)), B::unbounded(),
       {4, 6, 5, 3, 9, 2, 1}},
      {"above Int 5", B::excluded(Value::integer(5)), B::unbounded(), {5, 3, 9, 2, 1}},
      {"up to Int 5", B::unbounded(), B::included(Value::integer(5)), {8, 7, 4, 6}},
      {"below Int 5", B::unbounded(), B::excluded(Value::integer(5)), {8, 7}},
      {"text below b", B::unbounded(), B::excluded(Value::text("b")), {8, 7, 4, 6, 5, 3, 9}},
      {"from absent key", B::included(Value::integer(6)), B::unbounded(), {5, 3, 9, 2, 1}},
      {"lower above upper", B::included(Value::text("b")), B::included(Value::integer(5)), {}},
      {"same excluded value", B::excluded(Value::integer(5)), B::excluded(Value::integer(5)), {}},
      {"above Null", B::excluded(Value::null()), B::unbounded(), {7, 4, 6, 5, 3, 9, 2, 1}},
      {"up to Null", B::unbounded(), B::included(Value::null()), {8}},
      {"below Null", B::unbounded(), B::excluded(Value::null()), {}},
      {"from a decimal", B::included(Value::decimal(500000)), B::unbounded(), {3, 9, 2, 1}},
      {"below a decimal: every integer", B::unbounded(), B::excluded(Value::decimal(-10)), {8, 7, 4, 6, 5}},
      {"Int bound above every integer", B::excluded(Value::integer(INT64_MAX)), B::unbounded(), {3, 9, 2, 1}},
      {"up to the blob", B::unbounded(), B::included(Value::blob(Bytes{0})), {8, 7, 4, 6, 5, 3, 9, 2, 1}},
      {"above the blob", B::excluded(Value::blob(Bytes{0})), B::unbounded(), {}},
  };
  // range returns the locators key by key in ascending order, each list in insertion order, so
  // each expected list is the sorted fixture cut between the case's bounds.
  for (const Case& c : cases) EXPECT_EQ(idx.range(c.lower, c.upper), c.expected) << c.name;
}

// Walks map() forwards and backwards. Reversing moves over keys only, so the two locators under
// Int 1 still come out as 10 then 11 in the descending walk.
TEST(SecondaryIndexTest, IterationBothDirections) {
  SecondaryIndex idx;
  idx.insert(Value::integer(2), 20);
  idx.insert(Value::integer(1), 10);
  idx.insert(Value::integer(1), 11);
  Locs asc, desc;
  for (const auto& [key, l] : idx.map()) asc.insert(asc.end(), l.begin(), l.end());
  for (auto it = idx.map().rbegin(); it != idx.map().rend(); ++it) desc.insert(desc.end(), it->second.begin(), it->second.end());
  EXPECT_EQ(asc, (Locs{10, 11, 20}));
  EXPECT_EQ(desc, (Locs{20, 10, 11}));
}

// Checks the key order directly rather than through range, and checks that a reverse walk gives
// exactly the ascending keys backwards.
TEST(SecondaryIndexTest, IterationVisitsEveryVariantInOrderBothWays) {
  const SecondaryIndex idx = mixed();
  std::vector<Value> keys;
  Locs asc;
  for (const auto& [key, l] : idx.map()) {
    keys.push_back(key);
    asc.insert(asc.end(), l.begin(), l.end());
  }
  // The fixture's eight keys, one per distinct value, since Int 5's two inserts share one entry.
  const std::vector<Value> expected_keys = {Value::null(),         Value::integer(-3), Value::integer(5),
                                            Value::integer(7),     Value::decimal(500000), Value::text("a"),
                                            Value::text("b"),      Value::blob(Bytes{0})};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(asc, (Locs{8, 7, 4, 6, 5, 3, 9, 2, 1}));

  std::vector<Value> rkeys;
  for (auto it = idx.map().rbegin(); it != idx.map().rend(); ++it) rkeys.push_back(it->first);
  EXPECT_EQ(rkeys, std::vector<Value>(expected_keys.rbegin(), expected_keys.rend()));

  // Maps holding only some of the variants: each direction sees each key once.
  const std::vector<std::vector<Value>> shapes = {
      {},
      {Value::null()},
      {Value::integer(1)},
      {Value::text("t")},
      {Value::null(), Value::text("t")},
      {Value::integer(1), Value::decimal(1)},
  };
  // Each shape is listed and inserted in ascending key order, so the forward walk must equal it as
  // given.
  for (const auto& shape : shapes) {
    SecondaryIndex part;
    for (const Value& k : shape) part.insert(k, 1);
    std::vector<Value> fwd, back;
    for (const auto& e : part.map()) fwd.push_back(e.first);
    // Inserting at the front undoes the reverse walk, so both directions compare against the same
    // ascending shape. The empty shape checks that both walks visit nothing and that empty() is
    // true.
    for (auto it = part.map().rbegin(); it != part.map().rend(); ++it) back.insert(back.begin(), it->first);
    EXPECT_EQ(fwd, shape);
    EXPECT_EQ(back, shape);
    EXPECT_EQ(part.key_count(), shape.size());
    EXPECT_EQ(part.empty(), shape.empty());
  }
}

TEST(SecondaryIndexTest, ListsOfAnyShapeKeepEveryLocator) {
  // A key's list is held in one word while it has one ordinary locator;
  // lists that outgrow it, and locators that use the top bit, must come
  // back unchanged, alone or mixed, under every kind of key.
  const RowLocator top = RowLocator{1} << 63;
  // The cases add the largest u64 beside a small locator, a nine-locator list, and a lone zero
  // locator, which must come back as a list of one element.
  const std::vector<Locs> lists = {{5}, {top}, {UINT64_MAX, 3}, {3, top}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0}};
  // Every list shape is tried under a Null, an Integer and a Text key.
  for (const Value& key : {Value::null(), Value::integer(-9), Value::text("k")}) {
    for (const Locs& l : lists) {
      SecondaryIndex idx;
      for (RowLocator loc : l) idx.insert(key, loc);
      EXPECT_EQ(list(idx.get(key)), l) << key.debug();
      // The binary round trip must restore the same list, and the pairs round trip must restore
      // the same whole index.
      auto back = SecondaryIndex::decode_binary(idx.encode_binary());
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(list(back->get(key)), l) << key.debug();
      EXPECT_EQ(SecondaryIndex::from_pairs(idx.to_pairs()), idx);
    }
  }
  // Equal keys with different lists are different indexes.
  SecondaryIndex a, b;
  a.insert(Value::integer(1), 1);
  b.insert(Value::integer(1), 1);
  EXPECT_EQ(a, b);
  // The second identical insert makes b's list [1, 1]. Equality compares whole lists, repeats
  // included, not just the keys.
  b.insert(Value::integer(1), 1);
  EXPECT_NE(a, b);
}

TEST(SecondaryIndexTest, RemoveLastTakesBackTheLatestInsert) {
  // Whatever a list held before an insert, taking the insert back gives the
  // index as it was (its lists, its keys, its binary form, its count); a
  // locator that is not the key's last is left in place.
  const RowLocator top = RowLocator{1} << 63;
  // Lists the key holds before the insert, from none up to nine locators. Where the fixture lacks
  // the key and the list is empty, taking the insert back must remove the key again, or equality
  // with the copy fails. For Null, the fixture's [8] comes first.
  const std::vector<Locs> before = {{}, {5}, {top}, {3, 4}, {3, top}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (const Value& key : {Value::null(), Value::integer(-9), Value::decimal(1000000), Value::text("k")}) {
    for (const Locs& l : before) {
      // The added locator is either ordinary or has the top bit set, so each shape is also checked
      // while it ends in a top-bit locator.
      for (const RowLocator added : {RowLocator{77}, top | 77}) {
        // Starting from the fixture means other keys are present, so the equality check also shows
        // that removal touches only the one key.
        SecondaryIndex idx = mixed();
        for (RowLocator loc : l) idx.insert(key, loc);
        const SecondaryIndex was = idx;
        const Bytes was_binary = idx.encode_binary();
        const std::size_t count = idx.locator_count();
        idx.insert(key, added);
        // A key the index lacks gives false. The later equality with the copy confirms that
        // nothing changed.
        EXPECT_FALSE(idx.remove_last(Value::text("absent"), added));
        if (!l.empty()) {
          // The earlier locator is in the list but not at its end, so remove_last refuses it. Only
          // the locator just inserted may be taken back.
          EXPECT_FALSE(idx.remove_last(key, l.back()));  // not the last
        }
        EXPECT_TRUE(idx.remove_last(key, added)) << key.debug();
        // The index, its encoding and its locator count must all match the copy taken before the
        // insert, so remove_last keeps the count in step too.
        EXPECT_EQ(idx, was) << key.debug();
        EXPECT_EQ(idx.encode_binary(), was_binary) << key.debug();
        EXPECT_EQ(idx.locator_count(), count);
      }
    }
  }
}

// Checks that a copy shares no list with its source: appending under keys the copy took from the
// original leaves the original's lists as they were.
TEST(SecondaryIndexTest, CopiesAreIndependent) {
  SecondaryIndex original;
  original.insert(Value::integer(1), 10);
  original.insert(Value::integer(1), 11);
  original.insert(Value::integer(2), 20);
  original.insert(Value::null(), 30);
  SecondaryIndex copy = original;
  copy.insert(Value::integer(1), 12);
  copy.insert(Value::integer(2), 21);
  copy.insert(Value::null(), 31);
  EXPECT_EQ(list(original.get(Value::integer(1))), (Locs{10, 11}));
  EXPECT_EQ(list(original.get(Value::integer(2))), (Locs{20}));
  EXPECT_EQ(list(original.get(Value::null())), (Locs{30}));
  EXPECT_EQ(list(copy.get(Value::integer(1))), (Locs{10, 11, 12}));

  // The moved-to index keeps the copy's own appends ([20, 21]). The moved-from object must accept
  // a new assignment and then equal the original.
  SecondaryIndex moved = std::move(copy);
  EXPECT_EQ(list(moved.get(Value::integer(2))), (Locs{20, 21}));
  copy = original;  // a moved-from index takes a new value
  EXPECT_EQ(copy, original);
}

// to_pairs gives one pair per key in ascending key order: eight pairs, with Null first and Int 5,
// the third key, holding [4, 6].
TEST(SecondaryIndexTest, PairsRoundTripAndMerge) {
  const SecondaryIndex idx = mixed();
  const IndexPairs pairs = idx.to_pairs();
  ASSERT_EQ(pairs.size(), 8u);
  EXPECT_EQ(pairs[0].first, Value::null());
  EXPECT_EQ(pairs[2].second, (Locs{4, 6}));
  EXPECT_EQ(SecondaryIndex::from_pairs(pairs), idx);

  // from_pairs joins repeated keys by appending their lists in the given order, so Int 1 becomes
  // [5, 6]. It also keeps a key given with an empty list, so Text "z" counts, for two keys in all.
  const SecondaryIndex merged = SecondaryIndex::from_pairs(
      {{Value::integer(1), {5}}, {Value::text("z"), {}}, {Value::integer(1), {6}}});
  EXPECT_EQ(merged.key_count(), 2u);
  EXPECT_EQ(list(merged.get(Value::integer(1))), (Locs{5, 6}));
  // A key with an empty list survives the binary form.
  auto back = SecondaryIndex::decode_binary(merged.encode_binary());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, merged);
  EXPECT_EQ(back->key_count(), 2u);
}

TEST(SecondaryIndexTest, AppendPairInAnyOrderEqualsInsertion) {
  // Ascending keys take the shortcut at the end of their part; others
  // (lower, repeated, Null, out of order among texts) the search.
  const IndexPairs pairs = {
      {Value::integer(-5), {1}},  {Value::integer(7), {2, 3}}, {Value::integer(3), {4}},
      {Value::integer(7), {5}},   {Value::text("b"), {6}},     {Value::text("a"), {}},
      {Value::text("b"), {7}},    {Value::null(), {}},         {Value::null(), {8}},
      {Value::decimal(1), {9}},   {Value::blob(Bytes{1}), {10}}, {Value::integer(1LL << 62), {1ULL << 63}},
  };
  // Fills one index through append_pair and another through insert from the same pairs, then
  // compares them key by key.
  SecondaryIndex appended;
  SecondaryIndex inserted;
  for (const auto& [key, locs] : pairs) {
    // Value(key) hands append_pair its own copy of the key, because the loop binds each pair by
    // const reference.
    appended.append_pair(Value(key), locs);
    for (const RowLocator loc : locs) inserted.insert(key, loc);
  }
  // Keys given with an empty list only exist in the appended index.
  EXPECT_EQ(appended.key_count(), inserted.key_count() + 1);
  // Text "a" appears only with an empty list, so it is the one extra key: nine keys against eight.
  EXPECT_TRUE(appended.get(Value::text("a")).empty());
  // Each key that insert built has the same list in the appended index, including Int 7, whose two
  // entries joined to [2, 3, 5].
  for (const auto& [key, locs] : inserted.map()) EXPECT_EQ(list(appended.get(key)), list(locs)) << key.debug();
  EXPECT_EQ(list(appended.get(Value::integer(7))), (Locs{2, 3, 5}));
  EXPECT_EQ(appended, SecondaryIndex::from_pairs(pairs));
  // Every way of filling an index counts its locators.
  EXPECT_EQ(appended.locator_count(), 11u);
  // 11 is the sum of the list sizes: 1+2+1+1+1+0+1+0+1+1+1+1. The decoded copy must count the
  // same.
  EXPECT_EQ(inserted.locator_count(), 11u);
  auto decoded = SecondaryIndex::decode_binary(appended.encode_binary());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->locator_count(), 11u);
}

// Traces the layout: a little-endian u32 key count, then each key in ascending order as a tag byte
// and payload (Integer 0x01 with eight bytes, Text 0x02 with a u32 length and its bytes), a u32
// locator count, and eight little-endian bytes per locator. Int 5 comes before Text "ab" though it
// was inserted later. 65536 is 0x10000, so its third byte is 0x01. The sizes add to 52: 4 + 9 + 4
// + 16 + 7 + 4 + 8.
TEST(SecondaryIndexBinary, ExampleIsByteExact) {
  SecondaryIndex idx;
  idx.insert(Value::text("ab"), 3);
  idx.insert(Value::integer(5), 65536);
  idx.insert(Value::integer(5), 65537);
  const Bytes expected = {0x02, 0x00, 0x00, 0x00,                                // 2 keys
                          0x01, 0x05, 0, 0, 0, 0, 0, 0, 0,                       // Int 5
                          0x02, 0x00, 0x00, 0x00,                                // 2 locators
                          0x00, 0x00, 0x01, 0, 0, 0, 0, 0,                       // 65536
                          0x01, 0x00, 0x01, 0, 0, 0, 0, 0,                       // 65537
                          0x02, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62,              // Text "ab"
                          0x01, 0x00, 0x00, 0x00,                                // 1 locator
                          0x03, 0, 0, 0, 0, 0, 0, 0};                            // 3
  EXPECT_EQ(idx.encode_binary(), expected);
  ASSERT_EQ(expected.size(), 52u);
  auto back = SecondaryIndex::decode_binary(expected);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, idx);
  // An empty index is only its zero key count.
  EXPECT_EQ(SecondaryIndex().encode_binary(), (Bytes{0, 0, 0, 0}));
}

// Round-trips each key variant at its extremes: the smallest Integer, both ends of the 128-bit
// Decimal range, a 300-byte Blob, an empty Blob, and the largest locator under a Text key.
TEST(SecondaryIndexBinary, RoundTripOfEveryKeyKind) {
  SecondaryIndex idx;
  idx.insert(Value::null(), 1);
  idx.insert(Value::integer(INT64_MIN), 2);
  idx.insert(Value::decimal(kI128Min), 3);
  idx.insert(Value::decimal(kI128Max), 4);
  const std::string long_text(17, 't');
  idx.insert(Value::text(long_text), UINT64_MAX);
  idx.insert(Value::blob(Bytes(300, 9)), 6);
  idx.insert(Value::blob(Bytes{}), 7);
  const Bytes enc = idx.encode_binary();
  auto back = SecondaryIndex::decode_binary(enc);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, idx);

  // A 17-byte text key is inline: tag 2 and a u32 length of 17.
  SecondaryIndex one;
  one.insert(Value::text(long_text), 1);
  const Bytes e = one.encode_binary();
  // Bytes 4 to 8 follow the four-byte key count: the tag, then 17 as a little-endian u32.
  EXPECT_EQ(Bytes(e.begin() + 4, e.begin() + 9), (Bytes{0x02, 17, 0, 0, 0}));

  // Trailing bytes are ignored.
  Bytes padded = enc;
  padded.push_back(0x99);
  EXPECT_EQ(*SecondaryIndex::decode_binary(padded), idx);

  // Every strict prefix is refused with a corruption error.
  for (std::size_t len = 0; len < enc.size(); ++len) {
    // Every cut, from zero bytes up to one short of the whole, must fail with Corruption. No
    // prefix may decode as a smaller index or fail with another kind of error.
    auto r = SecondaryIndex::decode_binary(std::span<const std::uint8_t>(enc.data(), len));
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().kind(), QoError::Kind::Corruption) << len;
  }
}

TEST(SecondaryIndexBinary, AppendsAfterWhatTheBufferHolds) {
  // Entries far larger than the writer's first guess (long keys, long
  // lists) make it grow while bytes of something else precede the form.
  SecondaryIndex idx;
  // Fifty Text keys of 100 to 149 bytes, each with the forty locators 0 to 39, plus one Integer
  // key that sorts before them.
  for (std::size_t k = 0; k < 50; ++k) {
    for (RowLocator l = 0; l < 40; ++l) idx.insert(Value::text(std::string(100 + k, 'k')), l);
  }
  idx.insert(Value::integer(5), 1);
  // Prefixes of 0, 3 and 100,000 bytes: encode_binary_into must leave them untouched and append
  // exactly what encode_binary returns.
  for (const std::size_t prefix : {std::size_t{0}, std::size_t{3}, std::size_t{100'000}}) {
    Bytes out(prefix, 0xAB);
    idx.encode_binary_into(out);
    Bytes expected(prefix, 0xAB);
    const Bytes enc = idx.encode_binary();
    expected.insert(expected.end(), enc.begin(), enc.end());
    EXPECT_EQ(out, expected) << prefix;
  }
}

TEST(SecondaryIndexBinary, DuplicateKeysJoinInFileOrder) {
  // Two entries for Null, tag 0x00 with no payload: the first holds one locator, 9, and the second
  // holds two, 4 and 1.
  const Bytes bytes = {0x02, 0, 0, 0,                            // 2 keys
                       0x00, 0x01, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,   // Null -> [9]
                       0x00, 0x02, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,   // Null -> [4, 1]
                       1, 0, 0, 0, 0, 0, 0, 0};
  auto idx = SecondaryIndex::decode_binary(bytes);
  ASSERT_TRUE(idx.ok()) << idx.error().display();
  // decode_binary joins the repeated key in file order and accepts the descending [4, 1], so this
  // decoder does not require a list to ascend.
  EXPECT_EQ(list(idx->get(Value::null())), (Locs{9, 4, 1}));
}

// The binary form of `entries` as written, in the given order: a key may
// occur more than once, as decoding must accept.
Bytes encode_entries(const IndexPairs& entries) {
  // The key count is written as one byte followed by three zeros, so this helper holds only for
  // fewer than 256 entries, which every case below keeps.
  Bytes out = {static_cast<std::uint8_t>(entries.size()), 0, 0, 0};
  for (const auto& [key, locs] : entries) {
    // Each entry is encoded as a one-key index with its four-byte key count dropped, so a key may
    // repeat and keeps its place. An entry with no locators still appears, because from_pairs
    // keeps keys with empty lists.
    const Bytes one = SecondaryIndex::from_pairs({{key, locs}}).encode_binary();
    out.insert(out.end(), one.begin() + 4, one.end());  // without its key count
  }
  return out;
}

// An index stored for a table: a key that occurs again has its lists joined
// in file order, and the joined list is held to what an insertion of the
// table's records would build (strictly ascending); a key below the one
// before it is damage.
TEST(SecondaryIndexBinary, StoredIndexJoinsARepeatedKey) {
  // A locator here is its page shifted left 16 bits plus its slot, so r0, r1 and r2 are slots 0, 1
  // and 2 of page 3.
  const RowLocator r0 = RowLocator{3} << 16;  // the table's records: page 3,
  const RowLocator r1 = r0 + 1;               // slots 0 to 2
  const RowLocator r2 = r0 + 2;
  // The table as stored: its first and last page, both 3, and its record count, 3.
  const StoredRecords three{std::make_pair(std::uint64_t{3}, std::uint64_t{3}), 3};
  struct Case {
    const char* name;
    IndexPairs entries;
    const char* refusal;  // nullptr: accepted
  };
  // Accepted cases repeat a key only right after itself, with the joined lists ascending and three
  // locators in all. An Int key before Decimal ones is in order whatever their numbers. In the
  // last case every locator is on page 3 (r2 + 1 is slot 3), so only the count is wrong: four
  // locators against three records.
  const std::vector<Case> cases = {
      {"an Int key twice", {{Value::integer(1), {r0}}, {Value::integer(1), {r1}}, {Value::integer(2), {r2}}}, nullptr},
      {"an Int key three times, once with no locator",
       {{Value::integer(1), {r0}}, {Value::integer(1), {}}, {Value::integer(1), {r1, r2}}}, nullptr},
      {"Null twice", {{Value::null(), {r0, r1}}, {Value::null(), {r2}}}, nullptr},
      {"a Decimal key twice", {{Value::integer(9), {r0}}, {Value::decimal(5), {r1}}, {Value::decimal(5), {r2}}},
       nullptr},
      {"a Text key twice", {{Value::text("a"), {r0}}, {Value::text("b"), {r1}}, {Value::text("b"), {r2}}}, nullptr},
      {"a Blob key twice", {{Value::blob(Bytes{7}), {r0}}, {Value::blob(Bytes{7}), {r1, r2}}}, nullptr},
      {"a key below the one before", {{Value::integer(2), {r0}}, {Value::integer(1), {r1}}, {Value::integer(2), {r2}}},
       "index: keys out of order"},
      {"a key below a repeated one",
       {{Value::text("b"), {r0}}, {Value::text("b"), {r1}}, {Value::text("a"), {r2}}}, "index: keys out of order"},
      {"Null after an Int", {{Value::integer(1), {r0, r1}}, {Value::null(), {r2}}}, "index: keys out of order"},
      {"a joined list going back", {{Value::integer(1), {r1}}, {Value::integer(1), {r0}}, {Value::integer(2), {r2}}},
       "index: locators of a key out of order"},
      {"a locator filed twice under a repeated key",
       {{Value::integer(1), {r0, r1}}, {Value::integer(1), {r1}}}, "index: locators of a key out of order"},
      {"a repeated key past the record count",
       {{Value::integer(1), {r0, r1}}, {Value::integer(2), {r2}}, {Value::integer(2), {r2 + 1}}},
       "index: locator count does not match the table's 3 stored records"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = encode_entries(c.entries);
    // decode_stored reads the bytes and checks them against the table in one call.
    auto stored = SecondaryIndex::decode_stored(bytes, three);
    // The same entries given as pairs, in the same order, are held to the
    // same layout by the same check.
    const Status as_pairs = SecondaryIndex::from_pairs(c.entries).check_stored(three, StoredLayout::Exact);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(stored.ok()) << c.name;
      // The displayed error is "data corruption: " followed by the check's own text.
      EXPECT_EQ(stored.error().display(), std::string("data corruption: ") + c.refusal) << c.name;
      ASSERT_FALSE(as_pairs.ok()) << c.name;
      EXPECT_EQ(as_pairs.error().display(), stored.error().display()) << c.name;
      continue;
    }
    EXPECT_TRUE(as_pairs.ok()) << c.name << ": " << as_pairs.error().display();
    ASSERT_TRUE(stored.ok()) << c.name << ": " << stored.error().display();
    // The index the entries describe, as from_pairs joins them.
    const SecondaryIndex joined = SecondaryIndex::from_pairs(c.entries);
    // Once accepted, the stored index equals what from_pairs builds, one key per value with joined
    // lists, and it holds exactly the table's three locators.
    EXPECT_EQ(*stored, joined) << c.name;
    EXPECT_EQ(stored->locator_count(), 3u) << c.name;
    // A stored decode leaves the index marked as awaiting a check against the rows, which these
    // cases do not run.
    EXPECT_TRUE(stored->awaits_row_check()) << c.name;
    // The index decodes as its own encoding (one entry per key) does.
    auto again = SecondaryIndex::decode_stored(joined.encode_binary(), three);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().display();
    EXPECT_EQ(*again, *stored) << c.name;
  }
}

// The layout of an index read back from storage against the table it is
// stored for (three records on pages 3 and 5, page 4 between them): what
// an image's indexes must show exactly, and the part of it that a
// workspace's pairs, which may leave rows out and list keys in any order,
// must keep.
TEST(SecondaryIndexStored, LayoutOfAnImagesIndexAndOfAWorkspacesPairs) {
  // r0 and r1 are slots 0 and 1 of page 3, and r2 is slot 0 of page 5. The table spans pages 3 to
  // 5 with three records, and none is a table with no pages and no records.
  const RowLocator r0 = RowLocator{3} << 16;
  const RowLocator r1 = r0 + 1;
  const RowLocator r2 = RowLocator{5} << 16;
  const StoredRecords three{std::make_pair(std::uint64_t{3}, std::uint64_t{5}), 3};
  const StoredRecords none{std::nullopt, 0};
  const std::string order = "index: locators of a key out of order";
  const std::string keys = "index: keys out of order";
  // count and outside build the text each check reports, so a case states its refusal by its
  // numbers. outside prints the locator as a decimal number.
  auto count = [](std::uint64_t n) {
    return "index: locator count does not match the table's " + std::to_string(n) + " stored records";
  };
  auto outside = [](RowLocator l) { return "index: locator " + std::to_string(l) + " outside the table's pages"; };
  struct Case {
    const char* name;
    IndexPairs pairs;
    StoredRecords records;
    std::string exact;   // "" accepted
    std::string subset;  // "" accepted
  };
  // Exact asks for the layout an insertion builds: keys strictly ascending, each list strictly
  // ascending, every locator on the table's pages, and as many locators as records. In these cases
  // Subset still refuses a repeated locator within a joined list and any locator off the pages,
  // but accepts fewer or more locators and keys in any order. Locators need only ascend within a
  // key, so Int 1 [r0, r2] before Int 2 [r1] passes Exact.
  const std::vector<Case> cases = {
      {"as an insertion builds", {{Value::integer(1), {r0, r2}}, {Value::integer(2), {r1}}}, three, "", ""},
      {"a row left out", {{Value::integer(1), {r0}}, {Value::integer(2), {r1}}}, three, count(3), ""},
      {"keys in any order", {{Value::integer(2), {r1}}, {Value::integer(1), {r0, r2}}}, three, keys, ""},
      {"a key met again after another",
       {{Value::text("a"), {r0}}, {Value::text("b"), {r1}}, {Value::text("a"), {r2}}}, three, keys, ""},
      {"Null after a Text key", {{Value::text("a"), {r0, r1}}, {Value::null(), {r2}}}, three, keys, ""},
      {"a record listed twice", {{Value::integer(1), {r0, r0}}, {Value::integer(2), {r1}}}, three, order, order},
      {"a record listed twice under a key met again",
       {{Value::integer(1), {r0}}, {Value::integer(2), {r1}}, {Value::integer(1), {r0}}}, three, keys, order},
      {"a list going back", {{Value::blob(Bytes{1}), {r2, r0}}}, three, order, order},
      {"a joined list going back", {{Value::decimal(7), {r1}}, {Value::decimal(7), {r0}}}, three, order, order},
      {"a locator below the first page", {{Value::integer(1), {(RowLocator{2} << 16) | 9, r0, r1}}}, three,
       outside((RowLocator{2} << 16) | 9), outside((RowLocator{2} << 16) | 9)},
      {"a locator past the last page", {{Value::integer(1), {r0}}, {Value::integer(2), {r1, RowLocator{6} << 16}}},
       three, outside(RowLocator{6} << 16), outside(RowLocator{6} << 16)},
      {"a locator for a table without pages", {{Value::integer(1), {r0}}}, none, outside(r0), outside(r0)},
      {"keys without locators for a table without pages", {{Value::null(), {}}, {Value::integer(1), {}}}, none, "",
       ""},
      {"one locator too many", {{Value::integer(1), {r0, r2}}, {Value::integer(2), {r1, r1 + 1}}}, three, count(3),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecondaryIndex ix = SecondaryIndex::from_pairs(c.pairs);
    // Each case is checked under both layouts. Where two rules break, as with r0 filed again under
    // an Int 1 met after Int 2, Exact names the key order, while Subset, which allows that order,
    // names the joined list [r0, r0].
    for (const auto& [layout, want] : {std::make_pair(StoredLayout::Exact, c.exact),
                                       std::make_pair(StoredLayout::Subset, c.subset)}) {
      const Status st = ix.check_stored(c.records, layout);
      if (want.empty()) {
        EXPECT_TRUE(st.ok()) << st.error().display();
      } else {
        ASSERT_FALSE(st.ok()) << (layout == StoredLayout::Exact ? "exact" : "subset");
        EXPECT_EQ(st.error().display(), "data corruption: " + want);
      }
    }
  }
}

// Each truncated or bad field stops decoding with Corruption and a message naming what failed. The
// tags used are 0x00 for Null with no payload, 0x01 for an eight-byte Integer, 0x02 and 0x03 with
// a u32 length and payload, and 0x06 for a sixteen-byte Decimal; 0x04, 0x05 and 0xFF are refused
// as tags.
TEST(SecondaryIndexBinary, DamagedInputTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // "huge text len" states a length of 0xFFFFFFFF with one byte present and must be reported as a
  // truncated payload. "bad utf8" has a complete Text key whose single byte, 0xFF, is not valid
  // UTF-8.
  const std::vector<Case> cases = {
      {"two bytes", {0x01, 0x00}, "index: truncated u32"},
      {"no key", {0x01, 0, 0, 0}, "index: truncated at value tag"},
      {"tag 4", {0x01, 0, 0, 0, 0x04}, "index: bad value tag 0x04"},
      {"tag 5", {0x01, 0, 0, 0, 0x05}, "index: bad value tag 0x05"},
      {"tag FF", {0x01, 0, 0, 0, 0xFF}, "index: bad value tag 0xFF"},
      {"int short", {0x01, 0, 0, 0, 0x01, 1, 2, 3}, "index: truncated u64"},
      {"text len short", {0x01, 0, 0, 0, 0x02, 1, 0}, "index: truncated u32"},
      {"text payload short", {0x01, 0, 0, 0, 0x02, 3, 0, 0, 0, 'a'}, "index: truncated payload"},
      {"huge text len", {0x01, 0, 0, 0, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, "index: truncated payload"},
      {"bad utf8", {0x01, 0, 0, 0, 0x02, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0}, "index: invalid utf-8 key"},
      {"decimal short", {0x01, 0, 0, 0, 0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "index: truncated i128"},
      {"count short", {0x01, 0, 0, 0, 0x00, 1, 0}, "index: truncated u32"},
      {"locator short", {0x01, 0, 0, 0, 0x00, 1, 0, 0, 0, 1, 2, 3}, "index: truncated u64"},
  };
  for (const Case& c : cases) {
    auto r = SecondaryIndex::decode_binary(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), std::string("data corruption: ") + c.message) << c.name;
  }
}

TEST(SecondaryIndexBinary, HugeLocatorCountReservesNothingAhead) {
  // 4,000,000,000 stated locators, two present: refused without reserving
  // room for the stated count (which would need 32 GB).
  Bytes bytes = {0x01, 0, 0, 0, 0x00};
  const std::uint32_t count = 4000000000u;
  // Writes the stated count as a little-endian u32 after the Null key's tag byte.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  // Sixteen bytes are two complete locators, so decoding fails at the third u64 read.
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  auto r = SecondaryIndex::decode_binary(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "data corruption: index: truncated u64");

  // A stated key count far above the keys present fails the same safe way.
  const Bytes many_keys = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(SecondaryIndex::decode_binary(many_keys).error().display(),
            "data corruption: index: truncated at value tag");
}

}  // namespace
}  // namespace qo::storage

namespace qo::storage {
namespace {

// Randomly damaged encodings may decode or fail, but any failure must be of kind Corruption and
// not another kind of error.
TEST(SecondaryIndexBinary, RandomlyDamagedEncodingsNeverMisbehave) {
  SecondaryIndex idx;
  idx.insert(Value::text("alpha"), 1);
  idx.insert(Value::blob(Bytes(12, 4)), 2);
  idx.insert(Value::decimal(5), 3);
  idx.insert(Value::integer(-1), 4);
  idx.insert(Value::integer(-1), 5);
  const Bytes good = idx.encode_binary();
  // An xorshift64 generator with a fixed seed, so every run tries the same 20,000 damaged inputs
  // and any failure repeats.
  std::uint64_t seed = 0xD1B54A32D192ED03ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes b = good;
    // Overwrites one to four bytes at random positions, then cuts the buffer to a random length.
    // The modulus b.size() + 1 lets the cut keep anything from zero bytes to the full length.
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) b[next() % b.size()] = static_cast<std::uint8_t>(next());
    b.resize(next() % (b.size() + 1));
    auto r = SecondaryIndex::decode_binary(b);
    // A damaged input that still decodes is accepted; only the kind of an error is checked.
    if (!r.ok()) {
      ASSERT_EQ(r.error().kind(), QoError::Kind::Corruption) << r.error().debug();
    }
  }
}

}  // namespace
}  // namespace qo::storage
