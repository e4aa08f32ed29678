/*
 * Builds QoError values through one static factory per kind and renders them in two forms:
 * display() gives the text a C caller reads as the last error, and debug() gives a field-by-field
 * dump. The text-carrying kinds share one factory body stamped out by a macro. Numeric kinds keep
 * their numbers in a_ and b_, and a signature mismatch keeps two four-byte magics. out_of_memory
 * marks a ResourceLimit error with a fixed prefix, and is_out_of_memory later recognises it by
 * that prefix.
 */
#include "core/errors.h"

#include <fmt/format.h>

#include "core/value.h"

namespace qo {

namespace {


// Each byte becomes two uppercase hex digits, e.g. bytes 1, 2, 10, 255 give "[01, 02, 0A, FF]".
std::string magic_list(const QoError::Magic& m) {
  return fmt::format("[{:02X}, {:02X}, {:02X}, {:02X}]", m[0], m[1], m[2], m[3]);
}

}  // namespace

// Each generated factory sets only kind_ and text_, so a_, b_ and both magics keep their zero
// defaults, which the defaulted operator== also compares.
#define QO_TEXT_KIND(fn, K)                 \
  QoError QoError::fn(std::string text) {   \
    QoError e(Kind::K);                     \
    e.text_ = std::move(text);              \
    return e;                               \
  }
QO_TEXT_KIND(corruption, Corruption)
QO_TEXT_KIND(cas_miss, CasMiss)
QO_TEXT_KIND(table_not_found, TableNotFound)
QO_TEXT_KIND(schema, Schema)
QO_TEXT_KIND(query, Query)
QO_TEXT_KIND(resource_limit, ResourceLimit)
QO_TEXT_KIND(transaction, Transaction)
QO_TEXT_KIND(manifest, Manifest)
#undef QO_TEXT_KIND

namespace {
// out_of_memory writes this prefix and is_out_of_memory matches it, so the two must change
// together.
constexpr std::string_view kOutOfMemory = "out of memory while ";
}  // namespace

QoError out_of_memory(std::string_view doing) {
  std::string text(kOutOfMemory);
  text.append(doing);
  return QoError::resource_limit(std::move(text));
}

// Kind and prefix are the whole test, so any ResourceLimit text starting with the prefix counts;
// out_of_memory("x") gives "out of memory while x", which matches.
bool is_out_of_memory(const QoError& e) {
  return e.kind() == QoError::Kind::ResourceLimit && e.text().starts_with(kOutOfMemory);
}

QoError QoError::io(std::string text, int os_code) {
  QoError e(Kind::Io);
  e.text_ = std::move(text);
  e.a_ = static_cast<std::uint64_t>(os_code);
  return e;
}

QoError QoError::signature_mismatch(Magic expected, Magic found) {
  QoError e(Kind::SignatureMismatch);
  e.expected_ = expected;
  e.found_ = found;
  return e;
}

QoError QoError::page_fault(std::uint64_t page_id) {
  QoError e(Kind::PageFault);
  e.a_ = page_id;
  return e;
}

QoError QoError::buffer_too_small(std::uint64_t needed, std::uint64_t actual) {
  QoError e(Kind::BufferTooSmall);
  e.a_ = needed;
  e.b_ = actual;
  return e;
}

QoError QoError::out_of_bounds(std::uint64_t offset, std::uint64_t size) {
  QoError e(Kind::OutOfBounds);
  e.a_ = offset;
  e.b_ = size;
  return e;
}

// The byte is widened into a_; display shows it as hex, e.g. 7 gives "invalid page type
// discriminant: 0x07".
QoError QoError::invalid_page_type(std::uint8_t byte) {
  QoError e(Kind::InvalidPageType);
  e.a_ = byte;
  return e;
}

QoError QoError::page_full(std::uint64_t needed, std::uint64_t available) {
  QoError e(Kind::PageFull);
  e.a_ = needed;
  e.b_ = available;
  return e;
}

QoError QoError::read_only() { return QoError(Kind::ReadOnly); }

// Text kinds add a fixed prefix to text_; numeric kinds format a_ and b_, e.g. page_full(100, 40)
// gives "page full: requested 100 bytes, only 40 available".
std::string QoError::display() const {
  switch (kind_) {
    case Kind::Io: return "i/o error: " + text_;
    case Kind::SignatureMismatch:
      return "invalid signature: expected magic " + magic_list(expected_) + ", found " +
             magic_list(found_);
    case Kind::Corruption: return "data corruption: " + text_;
    case Kind::PageFault: return fmt::format("page fault: page {} is not resident", a_);
    case Kind::BufferTooSmall: return fmt::format("buffer too small: needed {} bytes, got {}", a_, b_);
    case Kind::OutOfBounds:
      return fmt::format("offset {} out of bounds for region of {} bytes", a_, b_);
    case Kind::InvalidPageType: return fmt::format("invalid page type discriminant: 0x{:02X}", a_);
    case Kind::PageFull: return fmt::format("page full: requested {} bytes, only {} available", a_, b_);
    case Kind::CasMiss: return "content-addressable storage miss for hash " + text_;
    case Kind::ReadOnly: return "database is read-only (production mode); mutations are not permitted";
    case Kind::TableNotFound: return "table not found: " + text_;
    case Kind::Schema: return "schema error: " + text_;
    case Kind::Query: return "query parse error: " + text_;
    case Kind::ResourceLimit: return "query resource limit exceeded: " + text_;
    case Kind::Transaction: return "transaction error: " + text_;
    case Kind::Manifest: return "manifest error: " + text_;
  }
  // Reached only when kind_ holds no enumerator, and then gives an empty text.
  return {};
}

// Texts are quoted through append_debug_str; the doubled braces in the format strings print as
// single literal braces.
std::string QoError::debug() const {
  auto quoted = [](const std::string& s) {
    std::string out;
    append_debug_str(out, s);
    return out;
  };
  switch (kind_) {
    case Kind::Io: return fmt::format("Io(Os {{ code: {}, message: {} }})", a_, quoted(text_));
    case Kind::SignatureMismatch:
      // Unlike display, which prints the magics in hex, this prints them in decimal.
      return fmt::format("SignatureMismatch {{ expected: [{}, {}, {}, {}], found: [{}, {}, {}, {}] }}",
                         expected_[0], expected_[1], expected_[2], expected_[3], found_[0], found_[1],
                         found_[2], found_[3]);
    case Kind::Corruption: return "Corruption(" + quoted(text_) + ")";
    case Kind::PageFault: return fmt::format("PageFault {{ page_id: {} }}", a_);
    case Kind::BufferTooSmall: return fmt::format("BufferTooSmall {{ needed: {}, actual: {} }}", a_, b_);
    case Kind::OutOfBounds: return fmt::format("OutOfBounds {{ offset: {}, size: {} }}", a_, b_);
    case Kind::InvalidPageType: return fmt::format("InvalidPageType({})", a_);
    case Kind::PageFull: return fmt::format("PageFull {{ needed: {}, available: {} }}", a_, b_);
    case Kind::CasMiss: return "CasMiss(" + quoted(text_) + ")";
    case Kind::ReadOnly: return "ReadOnly";
    case Kind::TableNotFound: return "TableNotFound(" + quoted(text_) + ")";
    case Kind::Schema: return "Schema(" + quoted(text_) + ")";
    case Kind::Query: return "Query(" + quoted(text_) + ")";
    case Kind::ResourceLimit: return "ResourceLimit(" + quoted(text_) + ")";
    case Kind::Transaction: return "Transaction(" + quoted(text_) + ")";
    case Kind::Manifest: return "Manifest(" + quoted(text_) + ")";
  }
  // Reached only for a kind_ outside the enumerators.
  return {};
}

}  // namespace qo
