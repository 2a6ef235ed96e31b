// What the benchmark programs share: the real corpus read and decoded once,
// the English locale and the default rules built once, all outside every
// timing, and the throughput counters they report.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/loader.h"
#include "i18n/locale.h"
#include "core/support/corpus_dir.h"

namespace korvex::bench {

// The folder of real files the benchmarks walk, and the files they name.
using robots_corpus::corpus_dir;
using robots_corpus::read_decoded;
using robots_corpus::sample_dir;
using robots_corpus::sample_file;

struct CorpusFile {
  std::string name;  // the file name, which is the site's host
  std::string text;
};

// The corpus files, read and decoded once, outside every timing; empty when
// the corpus is missing.
inline const std::vector<CorpusFile>& corpus() {
  static const auto* files = [] {
    auto* out = new std::vector<CorpusFile>();
    const std::filesystem::path dir = corpus_dir();
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      out->push_back({entry.path().filename().string(), read_decoded(entry.path())});
    }
    return out;
  }();
  return *files;
}

// True when there are corpus files to measure; otherwise marks the benchmark
// skipped, so a missing corpus shows as such rather than as a fast run.
inline bool have_corpus(benchmark::State& state) {
  if (!corpus().empty()) return true;
  state.SkipWithError("no corpus");
  return false;
}

inline std::size_t total_bytes(const std::vector<CorpusFile>& files) {
  std::size_t bytes = 0;
  for (const auto& file : files) bytes += file.text.size();
  return bytes;
}

inline const LocalePtr& locale() {
  static const auto* shared = new LocalePtr(std::make_shared<const Locale>(default_locale()));
  return *shared;
}

// The default rules, compiled once: shared as the engine entry shares them.
inline const CompiledConfigPtr& shared_config() {
  static const auto* shared = [] {
    Result<CompiledConfigPtr> loaded = load_config(std::nullopt);
    if (!loaded) std::abort();
    return new CompiledConfigPtr(*loaded);
  }();
  return *shared;
}

inline const CompiledConfig& config() { return *shared_config(); }

inline void set_rates(benchmark::State& state, std::size_t files, std::size_t bytes) {
  using benchmark::Counter;
  state.counters["files/s"] = Counter(static_cast<double>(files), Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = Counter(static_cast<double>(bytes) / 1e6, Counter::kIsIterationInvariantRate);
}

}  // namespace korvex::bench
