// QoError: the single error type of the engine, a value with a kind and the
// kind's fields. display() is the exact text a C caller reads as the last
// error; debug() is for internal diagnostics only.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qo {

class QoError {
 public:
  // Declaration order is fixed.
  enum class Kind : std::uint8_t {
    Io,
    SignatureMismatch,
    Corruption,
    PageFault,
    BufferTooSmall,
    OutOfBounds,
    InvalidPageType,
    PageFull,
    CasMiss,
    ReadOnly,
    TableNotFound,
    Schema,
    Query,
    ResourceLimit,
    Transaction,
    Manifest,
  };

  using Magic = std::array<std::uint8_t, 4>;

  // `text` is the platform error's own text ("No such file or directory (os
  // error 2)", "failed to fill whole buffer"); `os_code` is errno or 0.
  static QoError io(std::string text, int os_code = 0);
  static QoError signature_mismatch(Magic expected, Magic found);
  static QoError corruption(std::string text);
  static QoError page_fault(std::uint64_t page_id);
  static QoError buffer_too_small(std::uint64_t needed, std::uint64_t actual);
  static QoError out_of_bounds(std::uint64_t offset, std::uint64_t size);
  static QoError invalid_page_type(std::uint8_t byte);
  static QoError page_full(std::uint64_t needed, std::uint64_t available);
  static QoError cas_miss(std::string text);
  static QoError read_only();
  static QoError table_not_found(std::string name);
  static QoError schema(std::string text);
  static QoError query(std::string text);
  static QoError resource_limit(std::string text);
  static QoError transaction(std::string text);
  // `text` is the JSON reader's error text, which names line and column.
  static QoError manifest(std::string text);

  Kind kind() const { return kind_; }
  // The inner text of the text-carrying kinds (Io, Corruption, CasMiss,
  // TableNotFound, Schema, Query, ResourceLimit, Transaction, Manifest).
  const std::string& text() const { return text_; }
  int os_code() const { return static_cast<int>(a_); }
  // Numeric fields: page_id / needed / offset in a(), actual / size /
  // available in b(); the page-type byte in a().
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  const Magic& expected() const { return expected_; }
  const Magic& found() const { return found_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const QoError&, const QoError&) = default;

 private:
  explicit QoError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  Magic expected_{};
  Magic found_{};
};

// ResourceLimit "out of memory while {doing}": the error of a step that could
// not allocate what it needed (std::bad_alloc), e.g. "out of memory while
// running the statement".
QoError out_of_memory(std::string_view doing);
// Whether `e` is an error made by out_of_memory.
bool is_out_of_memory(const QoError& e);

// Runs step(), which gives a Result<T> or a Status; a std::bad_alloc thrown
// inside it becomes the error out_of_memory(doing). The error is made after
// the exception is gone (what step() held is released by then); making it
// may itself throw std::bad_alloc when nothing at all can be allocated.
template <class F>
auto catch_out_of_memory(std::string_view doing, F&& step) -> std::invoke_result_t<F&> {
  try {
    return step();
  } catch (const std::bad_alloc&) {
  }
  return out_of_memory(doing);
}

// Runs step(), which gives a Status: true when it succeeded. Otherwise
// `failure` holds its error, or stays empty when memory ran out
// (std::bad_alloc thrown inside it): the out-of-memory error is then the
// caller's to make, after whatever must be done before anything is
// allocated again. Anything else thrown leaves.
template <class F>
bool attempt(F&& step, std::optional<QoError>& failure) {
  try {
    auto done = step();
    if (done.ok()) return true;
    failure = std::move(done).error();
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace qo
