// LargeBuffer: a heap array, or an anonymous mapping whose pages are given
// back on request.
#include "core/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace qo {

LargeBuffer::LargeBuffer(std::size_t n) : size_(n) {
  if (n < kMappedFrom) {
    data_ = new char[n];
    return;
  }
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  mapped_ = true;
}

LargeBuffer::LargeBuffer(LargeBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(std::exchange(o.mapped_, false)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() { release(); }

void LargeBuffer::discard(std::size_t from, std::size_t to) {
  if (!mapped_) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  to = std::min(to, size_);
  from = (from + page - 1) / page * page;  // the mapping itself starts on a page
  to = to / page * page;
  if (from >= to) return;
  // Private anonymous pages given back read as zero: nothing can fail that
  // a caller could act on, so the result is not looked at.
  ::madvise(data_ + from, to - from, MADV_DONTNEED);
}

bool LargeBuffer::move_pages(std::size_t from, std::size_t to, std::size_t len) {
  if (!mapped_ || len == 0 || from > size_ || to > size_ || len > size_ - from || len > size_ - to) return false;
  if (from < to + len && to < from + len) return false;
  void* moved = ::mremap(data_ + from, len, len, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, data_ + to);
  return moved != MAP_FAILED;
}

void LargeBuffer::release() {
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace qo
