// The engine entry over the real corpus, one file after the other on one
// thread: files per second, the peak resident memory of the process, and
// what share of the time goes to loading the configuration, which every
// `analyse` call does anew. The pipeline alone (`run_audit` with one shared
// configuration, as crawl and track run it) and one configuration load are
// measured beside it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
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

// Mean wall time of one configuration load, in seconds.
double config_load_seconds() {
  constexpr int kLoads = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLoads; ++i) benchmark::DoNotOptimize(must_load());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / kLoads;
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
  const double load = config_load_seconds();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const CorpusFile& file : files) {
      auto analysis = analyse(file.text, options_for(file));
      if (!analysis) {
        state.SkipWithError(analysis.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(analysis);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  set_counters(state, files.size());
  // The configuration's share: one load per file, measured on its own.
  const double per_pass = seconds / static_cast<double>(state.iterations());
  state.counters["config_load_ms"] = load * 1e3;
  state.counters["config_share_%"] = 100.0 * load * static_cast<double>(files.size()) / per_pass;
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
