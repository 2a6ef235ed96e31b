// Heap allocations per analysis over the corpus: every operator new of the
// program is counted, and each file's `run_audit` (one shared configuration
// and dictionary, as crawl and track run it) reports how many it made.
// Counters: the median and the mean per file, and microseconds per file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "analysis/engine.h"
#include "bench_support.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// The replacements pair malloc with free themselves; the compiler cannot see
// that through the replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace korvex;
using namespace korvex::bench;

void BM_AllocationsPerAnalysis(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  const CompiledConfigPtr& config = shared_config();
  const LocalePtr& english = locale();
  Options options;
  options.now = "2026-12-14T00:00:00.000Z";
  // Per-thread caches are filled first, so they count against no file.
  for (const CorpusFile& file : files) benchmark::DoNotOptimize(run_audit(file.text, options, config, english));
  std::vector<std::uint64_t> counts;
  for (auto _ : state) {
    counts.clear();
    for (const CorpusFile& file : files) {
      const std::uint64_t before = allocations.load(std::memory_order_relaxed);
      benchmark::DoNotOptimize(run_audit(file.text, options, config, english));
      counts.push_back(allocations.load(std::memory_order_relaxed) - before);
    }
  }
  std::uint64_t total = 0;
  for (std::uint64_t n : counts) total += n;
  std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(counts.size() / 2), counts.end());
  state.counters["allocs_median"] = static_cast<double>(counts[counts.size() / 2]);
  state.counters["allocs_mean"] = static_cast<double>(total) / static_cast<double>(files.size());
  state.counters["us_per_file"] = benchmark::Counter(
      static_cast<double>(files.size()) / 1e6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_AllocationsPerAnalysis)->Unit(benchmark::kMillisecond)->Iterations(3);
