// The per-thread stock of spare B-tree node blocks (see btree_stock.h).
#include "storage/btree_stock.h"

#include <vector>

namespace qo::storage::btree_stock {

namespace {

struct Stock {
  std::vector<void*> blocks;
  ~Stock() {
    for (void* b : blocks) ::operator delete(b);
  }
};

thread_local Stock stock;

}  // namespace

void* take() noexcept {
  if (stock.blocks.empty()) return nullptr;
  void* b = stock.blocks.back();
  stock.blocks.pop_back();
  return b;
}

void fill(std::size_t blocks) {
  stock.blocks.reserve(blocks);
  while (stock.blocks.size() < blocks) stock.blocks.push_back(::operator new(kBlock));
}

std::size_t count() noexcept { return stock.blocks.size(); }

}  // namespace qo::storage::btree_stock
