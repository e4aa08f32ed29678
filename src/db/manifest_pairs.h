// The hot part of a manifest: each index's pairs, [[key, [locator, ...]],
// ...], one pair per key in ascending key order, the key in the tagged
// Value form (json/value_json.h). In a workspace of a million indexed rows
// they are nearly all of the manifest's bytes, so besides the generic
// record code (PairsCodec::Generic) they have a writer and a reader of
// their own (PairsCodec::Specialised):
//
//  1. The specialised writer formats each pair from pieces computed once
//     for the depth and style (separators, line breaks, indentation, the
//     key's tag) and the numbers' digits, straight into the JSON writer's
//     staging buffer. Its bytes are the generic writer's, byte for byte.
//  2. The specialised reader scans each pair for the forms a writer gives
//     (any whitespace; keys "Null", {"Int":..}, {"Decimal":..}, {"Text":..}
//     without escapes, {"Blob":[..]}; plain integers) and appends it to the
//     index at once, without a Value tree or a list per pair. It only reads:
//     a pair it does not recognise, well-formed or not, is read again from
//     its first byte by the generic reader, so that what is accepted, every
//     error text with its line and column, and the order in which errors are
//     found stay the generic reader's.
//
// Both readers build the index as SecondaryIndex::from_pairs does: pairs in
// text order, a key met again having its locators appended.
#pragma once

#include "db/manifest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "storage/secondary_index.h"

namespace qo::db {

// Writes the index's pairs as the value at the writer's position.
void write_index_pairs(json::Writer& w, const storage::SecondaryIndex& index, PairsCodec codec);

// Reads a pairs value into `out` (which should be empty); false with the
// reader's error on failure. With a feed, the specialised reader keeps it
// up with its position (TextFeed in manifest.h).
bool read_index_pairs(json::Reader& r, storage::SecondaryIndex& out, PairsCodec codec, TextFeed* feed = nullptr);

}  // namespace qo::db
