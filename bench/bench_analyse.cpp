// The engine entry over the real corpus, one file after the other on one
// thread: files per second and the peak resident memory of the process. Each
// `analyse` call takes the compiled configuration from the process-wide memo;
// the pipeline alone (`run_audit` with one shared configuration, as crawl and
// track run it) and one configuration load without the memo are measured
// beside it, and the heap an analysis holds for the largest files.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "analysis/engine.h"
#include "bench_support.h"

namespace {

using namespace korvex;
using namespace korvex::bench;

Options options_for(const CorpusFile& file) {
  Options options;
  options.site_url = "https://" + file.name;
  options.now = "2026-12-14T00:00:00.000Z";
  return options;
}

CompiledConfigPtr must_load() {
  auto loaded = load_config(std::nullopt);
  if (!loaded) {
    std::cerr << loaded.error() << '\n';
    std::abort();
  }
  return std::move(loaded.value());
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void set_counters(benchmark::State& state, std::size_t files) {
  using benchmark::Counter;
  state.counters["files/s"] = Counter(static_cast<double>(files), Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Registered first, so its peak memory is not inflated by the others.
void BM_AnalyseCorpus(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  for (auto _ : state) {
    for (const CorpusFile& file : files) {
      auto analysis = analyse(file.text, options_for(file));
      if (!analysis) {
        state.SkipWithError(analysis.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(analysis);
    }
  }
  set_counters(state, files.size());
}

void BM_RunAuditCorpusSharedConfig(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  const CompiledConfigPtr config = must_load();
  const LocalePtr& english = locale();
  for (auto _ : state) {
    for (const CorpusFile& file : files) {
      benchmark::DoNotOptimize(run_audit(file.text, options_for(file), config, english));
    }
  }
  set_counters(state, files.size());
}

// Bytes of heap in use, as the C library counts them.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The heap one Analysis holds, as a multiple of its input, for the largest
// files of the corpus: the worst ratio, and the label names its file.
void BM_HeldMemoryLargestFiles(benchmark::State& state) {
  if (!have_corpus(state)) return;
  std::vector<const CorpusFile*> largest;
  for (const CorpusFile& file : corpus()) largest.push_back(&file);
  const std::size_t n = std::min<std::size_t>(largest.size(), 8);
  std::partial_sort(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(n), largest.end(),
                    [](const CorpusFile* a, const CorpusFile* b) { return a->text.size() > b->text.size(); });
  largest.resize(n);
  // The shared configuration and the per-thread caches are built first, so
  // that none of them is counted against a file.
  for (const CorpusFile* file : largest) benchmark::DoNotOptimize(analyse(file->text, options_for(*file)));
  double worst = 0;
  std::string worst_file;
  for (auto _ : state) {
    for (const CorpusFile* file : largest) {
      const std::size_t before = heap_in_use();
      auto analysis = analyse(file->text, options_for(*file));
      const std::size_t held = heap_in_use() - before;
      benchmark::DoNotOptimize(analysis);
      const double ratio = static_cast<double>(held) / static_cast<double>(std::max<std::size_t>(file->text.size(), 1));
      if (ratio > worst) {
        worst = ratio;
        worst_file = file->name;
      }
    }
  }
  state.counters["worst_held_x_input"] = worst;
  state.SetLabel(worst_file);
}

void BM_LoadConfig(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(must_load());
}

}  // namespace

BENCHMARK(BM_AnalyseCorpus)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RunAuditCorpusSharedConfig)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_HeldMemoryLargestFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);
