// Check throughput: parsing and the whole-document checks over the real
// corpus, the checks alone on already parsed documents, and the largest
// single group of the corpus (docs.oracle.com), whose time must stay near
// linear in its number of rules.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "checks/lint.h"
#include "parser/parser.h"

namespace {

using namespace korvex;
using namespace korvex::bench;

void BM_ParseAndCheckCorpus(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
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
  if (!have_corpus(state)) return;
  const auto& files = corpus();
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
