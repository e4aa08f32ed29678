// An uninitialised byte buffer for the text of a whole large file (a
// workspace manifest runs to hundreds of megabytes), whose pages can be
// given back while it lives.
//
// A buffer of kMappedFrom bytes or more is an anonymous private mapping:
// a page costs memory only once touched, every byte reads as zero until
// written, and discard() gives pages back (they read as zero again). A
// reader that fills such a buffer front to back and discards what it has
// passed therefore holds a few pages at a time, however large the text:
// the same pages, moved along ahead of it (move_pages) or recycled by the
// kernel, where a buffer of the whole size would be fresh memory, to be
// faulted in and cleared page by page (on a virtual machine, memory that the
// host may first have to supply).
// Smaller buffers come from the heap.
//
// Invariants:
//   1. data() is valid for size() bytes until the buffer is destroyed or
//      moved from; a moved-from buffer is empty.
//   2. A mapped buffer's bytes are zero until written and after discard();
//      a heap buffer's are unspecified until written, and discard() leaves
//      them as they are.
#pragma once

#include <cstddef>

namespace qo {

class LargeBuffer {
 public:
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

  LargeBuffer() = default;
  // n bytes; throws std::bad_alloc when no memory can be had (as new does).
  explicit LargeBuffer(std::size_t n);
  LargeBuffer(LargeBuffer&& o) noexcept;
  LargeBuffer& operator=(LargeBuffer&& o) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool mapped() const { return mapped_; }
  // Gives back the whole pages that lie within [from, to) of a mapped buffer.
  void discard(std::size_t from, std::size_t to);
  // Moves the pages of [from, from + len) of a mapped buffer to [to, to +
  // len), in place of the pages there: the bytes move with them, without a
  // copy, and [from, from + len) reads as zero afterwards, as after discard.
  // Both ranges lie within the buffer, start on a page and do not overlap;
  // len is a whole number of pages. False, with nothing changed, where the
  // system cannot move pages (mremap with MREMAP_DONTUNMAP, Linux 5.7).
  bool move_pages(std::size_t from, std::size_t to, std::size_t len);

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // false: data_ is from the heap
};

}  // namespace qo
