// Page-level costs, each measured beside a physical reference in the same
// run: the page checksum against BLAKE3's own 4 KB throughput and memcpy;
// a page-cache hit against a bare hash-map lookup; a scan of 100,000
// resident pages against walks over the same page buffers (raw bytes, and
// the same page views without the cache); a 64 MiB run
// written by the workspace store against one plain pwrite of the same
// bytes; and opening a 256 MiB image against `cp` of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <blake3.h>

#include "core/fs.h"
#include "storage/page_cache.h"
#include "storage/vle/backend.h"
#include "storage/vle/dev_store.h"
#include "storage/vle/monolith.h"

extern char** environ;

namespace {

using qo::storage::PageCache;
using qo::storage::RowPage;
using qo::storage::RowPageRef;
using qo::vle::Page;

Page random_row_page(std::uint64_t id, std::mt19937_64& rng) {
  RowPage p(id);
  std::vector<std::uint8_t> rec(100);
  while (true) {
    for (auto& b : rec) b = static_cast<std::uint8_t>(rng());
    if (!p.insert(rec).ok()) break;
  }
  Page out;
  std::memcpy(out.data(), p.bytes().data(), out.size());
  return out;
}

std::string scratch_dir() {
  std::string t = qo::vle::Monolith::temp_dir() + "/qo_page_bench_XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// ---- checksum throughput (4 KB) ----

void BM_PageChecksum(benchmark::State& state) {
  std::mt19937_64 rng(1);
  Page p = random_row_page(1, rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qo::vle::page_checksum(p));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_PageChecksum);

void BM_Blake3_4KB(benchmark::State& state) {
  std::mt19937_64 rng(1);
  Page p = random_row_page(1, rng);
  std::uint8_t out[32];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, p.data(), p.size());
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Blake3_4KB);

void BM_Memcpy_4KB(benchmark::State& state) {
  std::mt19937_64 rng(1);
  Page src = random_row_page(1, rng);
  Page dst{};
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Memcpy_4KB);

// ---- cache hit ----

PageCache resident_cache(std::uint64_t pages, std::size_t capacity) {
  qo::vle::MemStore m;
  std::mt19937_64 rng(2);
  for (std::uint64_t i = 0; i < pages; ++i) {
    m.alloc_page();
    if (!m.write_page(i, random_row_page(i, rng)).ok()) std::abort();
  }
  PageCache c(qo::vle::Backend(std::move(m)), capacity);
  for (std::uint64_t i = 0; i < pages; ++i) {
    if (!c.ensure_loaded(i).ok()) std::abort();
  }
  return c;
}

// Visits pages of a 4,096-page resident cache in a shuffled order and reads
// the slot count: hash lookup, LRU relink, page view, visitor.
void BM_CacheHit(benchmark::State& state) {
  PageCache c = resident_cache(4096, PageCache::kDatabaseCapacity);
  std::vector<std::uint64_t> order(4096);
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  std::size_t k = 0;
  for (auto _ : state) {
    auto n = c.with_page(order[k], [](const RowPageRef& r) -> qo::Result<std::uint16_t> { return r.slot_count(); });
    benchmark::DoNotOptimize(n);
    k = (k + 1) & 4095;
  }
}
BENCHMARK(BM_CacheHit);

// Reference: the bare lookup of the same ids in a hash map of the same size,
// reading the same header field of the page found.
void BM_HashLookupReference(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<std::unique_ptr<Page>> pages;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> index;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    pages.push_back(std::make_unique<Page>(random_row_page(i, rng)));
    index.emplace(i, i);
  }
  std::vector<std::uint64_t> order(4096);
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  std::size_t k = 0;
  for (auto _ : state) {
    auto it = index.find(order[k]);
    const Page& p = *pages[it->second];
    std::uint16_t n = static_cast<std::uint16_t>(p[9] | p[10] << 8);
    benchmark::DoNotOptimize(n);
    k = (k + 1) & 4095;
  }
}
BENCHMARK(BM_HashLookupReference);

// ---- scan of 100,000 resident pages ----

constexpr std::uint64_t kScanPages = 100'000;

// Every page visited once, in id order, reading each record's first byte.
void BM_ScanResidentPages(benchmark::State& state) {
  PageCache c = resident_cache(kScanPages, kScanPages);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t id = 0; id < kScanPages; ++id) {
      auto r = c.with_page(id, [&](const RowPageRef& ref) -> qo::Status {
        for (std::uint16_t s = 0; s < ref.slot_count(); ++s) {
          QO_ASSIGN(auto rec, ref.record(s));
          sum += rec[0];
        }
        return {};
      });
      if (!r.ok()) std::abort();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kScanPages));
}
BENCHMARK(BM_ScanResidentPages)->Unit(benchmark::kMillisecond);

// The cache's own share of a scan: the same 100,000 visits reading only
// each page's slot count (no record bytes).
void BM_ScanResidentPagesHeaderOnly(benchmark::State& state) {
  PageCache c = resident_cache(kScanPages, kScanPages);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t id = 0; id < kScanPages; ++id) {
      auto r = c.with_page(id, [&](const RowPageRef& ref) -> qo::Status {
        sum += ref.slot_count();
        return {};
      });
      if (!r.ok()) std::abort();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kScanPages));
}
BENCHMARK(BM_ScanResidentPagesHeaderOnly)->Unit(benchmark::kMillisecond);

// The 100,000 row pages of the scan references, each in its own buffer.
std::vector<std::unique_ptr<Page>> scan_page_buffers() {
  std::mt19937_64 rng(2);
  std::vector<std::unique_ptr<Page>> pages;
  for (std::uint64_t i = 0; i < kScanPages; ++i) pages.push_back(std::make_unique<Page>(random_row_page(i, rng)));
  return pages;
}

// Reference: slot counts read straight from 100,000 page buffers.
void BM_ScanRawHeadersReference(benchmark::State& state) {
  const std::vector<std::unique_ptr<Page>> pages = scan_page_buffers();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& pp : pages) sum += static_cast<std::uint16_t>((*pp)[9] | (*pp)[10] << 8);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kScanPages));
}
BENCHMARK(BM_ScanRawHeadersReference)->Unit(benchmark::kMillisecond);

// Reference: the same walk straight over 100,000 page buffers (no cache).
void BM_ScanRawPagesReference(benchmark::State& state) {
  const std::vector<std::unique_ptr<Page>> pages = scan_page_buffers();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& pp : pages) {
      const Page& p = *pp;
      std::uint16_t n = static_cast<std::uint16_t>(p[9] | p[10] << 8);
      for (std::uint16_t s = 0; s < n; ++s) {
        std::size_t at = 28 + 4u * s;
        std::uint16_t off = static_cast<std::uint16_t>(p[at] | p[at + 1] << 8);
        sum += p[off];
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kScanPages));
}
BENCHMARK(BM_ScanRawPagesReference)->Unit(benchmark::kMillisecond);

// Reference: the same page views and record reads over the same 100,000
// buffers without the cache (isolates the cost of the cache itself).
void BM_ScanPageViewsReference(benchmark::State& state) {
  const std::vector<std::unique_ptr<Page>> pages = scan_page_buffers();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& pp : pages) {
      auto ref = RowPageRef::create(*pp);
      if (!ref.ok()) std::abort();
      for (std::uint16_t s = 0; s < ref->slot_count(); ++s) {
        auto rec = ref->record(s);
        if (!rec.ok()) std::abort();
        sum += (*rec)[0];
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kScanPages));
}
BENCHMARK(BM_ScanPageViewsReference)->Unit(benchmark::kMillisecond);

// ---- 64 MiB run to a workspace ----

constexpr std::size_t kRunPages = 16'384;  // one full chunk: 64 MiB

void BM_DevStoreWriteRun64MiB(benchmark::State& state) {
  std::string dir = scratch_dir();
  std::mt19937_64 rng(4);
  std::vector<Page> pages(kRunPages);
  for (auto& p : pages) {
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  }
  auto root = qo::fs::open_dir(dir);
  if (!root.ok()) std::abort();
  auto store = qo::vle::DevStore::create(*root);
  if (!store.ok()) std::abort();
  for (auto _ : state) {
    if (!store->write_pages_from(0, pages).ok()) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRunPages * 4096));
  (void)qo::fs::remove_tree(dir);
}
BENCHMARK(BM_DevStoreWriteRun64MiB)->Unit(benchmark::kMillisecond);

// Reference: one pwrite loop of the same 64 MiB into an open file.
void BM_PlainWrite64MiB(benchmark::State& state) {
  std::string dir = scratch_dir();
  std::mt19937_64 rng(4);
  std::vector<std::uint8_t> bytes(kRunPages * 4096);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  std::string path = dir + "/plain.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRunPages * 4096));
  (void)qo::fs::remove_tree(dir);
}
BENCHMARK(BM_PlainWrite64MiB)->Unit(benchmark::kMillisecond);

// ---- opening a 256 MiB image ----

constexpr std::uint64_t kImagePages = 65'536;  // 256 MiB of pages

struct ImageFixture {
  std::string dir = scratch_dir();
  std::string path = dir + "/big.qodb";
  ImageFixture() {
    std::mt19937_64 rng(5);
    std::vector<Page> pages(kImagePages);
    for (auto& p : pages) {
      for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    }
    std::string manifest = "{}";
    auto img = qo::vle::bake_monolith_bytes_with_index(
        pages, {}, {}, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(manifest.data()), 2), 4);
    if (!img.ok() || !qo::fs::write_file(path, *img).ok()) std::abort();
  }
  ~ImageFixture() { (void)qo::fs::remove_tree(dir); }
};

void BM_MonolithOpen256MiB(benchmark::State& state) {
  ImageFixture fx;
  for (auto _ : state) {
    auto m = qo::vle::Monolith::open(fx.path);
    if (!m.ok()) std::abort();
    benchmark::DoNotOptimize(m->page_count());
    state.PauseTiming();  // releasing the copy is not part of opening
    { auto gone = std::move(*m); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImagePages * 4096));
}
BENCHMARK(BM_MonolithOpen256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the `cp` program copying the same file into the same
// temporary directory (process start included, removal excluded).
void BM_CpReference256MiB(benchmark::State& state) {
  ImageFixture fx;
  std::string dst = qo::vle::Monolith::temp_dir() + "/qo_page_bench_cp_copy";
  for (auto _ : state) {
    const char* argv[] = {"cp", fx.path.c_str(), dst.c_str(), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) std::abort();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    state.PauseTiming();
    ::unlink(dst.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImagePages * 4096));
}
BENCHMARK(BM_CpReference256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
