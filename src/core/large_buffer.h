// An uninitialised byte buffer for one read of a whole large file (a
// workspace manifest runs to hundreds of megabytes).
//
// A fresh buffer costs a page fault for every 4 KiB page that the read
// fills: for 143 MiB, 36,000 faults, each an entry into the kernel. A buffer
// of kMappedFrom bytes or more is therefore an anonymous mapping whose pages
// the kernel supplies in one call when it is made (MAP_POPULATE); smaller
// buffers come from the heap.
//
// Huge pages (MADV_HUGEPAGE) were tried for the same purpose and left out:
// on virtual machines whose memory the host supplies on first touch, a
// fresh 2 MiB page often cost far more to clear than the faults it saved
// (reads of 143 MiB between 42 and 676 ms, against 66 to 90 ms populated).
//
// Invariants:
//   1. data() is valid for size() bytes until the buffer is destroyed or
//      moved from; a moved-from buffer is empty.
//   2. The bytes are unspecified until written (never read before).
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

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // false: data_ is from the heap
};

}  // namespace qo
