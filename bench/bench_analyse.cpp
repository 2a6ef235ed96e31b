// The engine entry over the real corpus, one file after the other on one
// thread: files per second and the peak resident memory of the process. Each
// `analyse` call takes the compiled configuration from the process-wide memo;
// the pipeline alone (`run_audit` with one shared configuration, as crawl and
// track run it) and one configuration load without the memo are measured
// beside it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

void BM_LoadConfig(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(must_load());
}

}  // namespace

BENCHMARK(BM_AnalyseCorpus)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RunAuditCorpusSharedConfig)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);
