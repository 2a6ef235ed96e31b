// Check throughput: parsing and the whole-document checks over the real
// corpus, the checks alone on already parsed documents, and the largest
// single group of the corpus (docs.oracle.com), whose time must stay near
// linear in its number of rules.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "checks/lint.h"
#include "config/loader.h"
#include "i18n/locale.h"
#include "parser/parser.h"
#include "util/unicode.h"

namespace {

using namespace korvex;

std::string read_decoded(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return unicode::decode_utf8_lossy(bytes.str());
}

struct CorpusFile {
  std::string name;
  std::string text;
};

// The corpus files, read and decoded once, outside every timing.
const std::vector<CorpusFile>& corpus() {
  static const auto* files = [] {
    auto* out = new std::vector<CorpusFile>();
    const std::filesystem::path dir = KORVEX_CORPUS_DIR;
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      out->push_back({entry.path().filename().string(), read_decoded(entry.path())});
    }
    return out;
  }();
  return *files;
}

const LocalePtr& locale() {
  static const auto* shared = new LocalePtr(std::make_shared<const Locale>(default_locale()));
  return *shared;
}

// The shipped defaults: every check family on.
const CompiledConfig& config() {
  static const auto* shared = [] {
    Result<CompiledConfigPtr> loaded = load_config(std::nullopt);
    if (!loaded) std::abort();
    return new CompiledConfigPtr(*loaded);
  }();
  return **shared;
}

void set_rates(benchmark::State& state, std::size_t files, std::size_t bytes) {
  using benchmark::Counter;
  state.counters["files/s"] = Counter(static_cast<double>(files), Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = Counter(static_cast<double>(bytes) / 1e6, Counter::kIsIterationInvariantRate);
}

std::size_t total_bytes(const std::vector<CorpusFile>& files) {
  std::size_t bytes = 0;
  for (const auto& file : files) bytes += file.text.size();
  return bytes;
}

void BM_ParseAndCheckCorpus(benchmark::State& state) {
  const auto& files = corpus();
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  for (auto _ : state) {
    for (const auto& file : files) {
      const ParsedRobots doc = parse_robots(file.text, locale());
      std::vector<Issue> issues = run_checks(doc, "https://" + file.name + "/", config(), locale());
      benchmark::DoNotOptimize(issues);
    }
  }
  set_rates(state, files.size(), total_bytes(files));
}

void BM_CheckParsedCorpus(benchmark::State& state) {
  const auto& files = corpus();
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  std::vector<ParsedRobots> docs;
  docs.reserve(files.size());
  for (const auto& file : files) docs.push_back(parse_robots(file.text, locale()));
  for (auto _ : state) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      std::vector<Issue> issues = run_checks(docs[i], "https://" + files[i].name + "/", config(), locale());
      benchmark::DoNotOptimize(issues);
    }
  }
  set_rates(state, files.size(), total_bytes(files));
}

const CorpusFile* oracle() {
  for (const auto& file : corpus()) {
    if (file.name == "docs.oracle.com") return &file;
  }
  return nullptr;
}

void BM_ParseAndCheckOracle(benchmark::State& state) {
  const CorpusFile* file = oracle();
  if (file == nullptr) {
    state.SkipWithError("docs.oracle.com is not in the corpus");
    return;
  }
  for (auto _ : state) {
    const ParsedRobots doc = parse_robots(file->text, locale());
    std::vector<Issue> issues = run_checks(doc, "https://docs.oracle.com/", config(), locale());
    benchmark::DoNotOptimize(issues);
  }
  set_rates(state, 1, file->text.size());
}

void BM_CheckOracle(benchmark::State& state) {
  const CorpusFile* file = oracle();
  if (file == nullptr) {
    state.SkipWithError("docs.oracle.com is not in the corpus");
    return;
  }
  const ParsedRobots doc = parse_robots(file->text, locale());
  std::size_t count = 0;
  for (auto _ : state) {
    std::vector<Issue> issues = run_checks(doc, "https://docs.oracle.com/", config(), locale());
    count = issues.size();
    benchmark::DoNotOptimize(issues);
  }
  state.counters["issues"] = static_cast<double>(count);
  set_rates(state, 1, file->text.size());
}

}  // namespace

BENCHMARK(BM_ParseAndCheckCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckParsedCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndCheckOracle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckOracle)->Unit(benchmark::kMillisecond);
