// Check throughput: parsing and the whole-document checks over the real
// corpus, the checks alone on already parsed documents, and the largest
// single group of the corpus (docs.oracle.com), whose time must stay near
// linear in its number of rules; and a made-up group that many "*" rules
// share one piece in, whose time per rule must stay flat as it grows.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "checks/lint.h"
#include "checks/shadowed.h"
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

// One "User-agent: *" group of `rules` rules: half "Disallow: /x{j}/*.pdf",
// all filed under the piece ".pdf", and half "Disallow: /y{j}/a.pdf", each
// of which holds that piece and is covered by none of them.
std::string shared_piece_group(std::size_t rules) {
  std::string text = "User-agent: *\n";
  for (std::size_t j = 0; j < rules / 2; ++j) text += "Disallow: /x" + std::to_string(j) + "/*.pdf\n";
  for (std::size_t j = 0; j < rules / 2; ++j) text += "Disallow: /y" + std::to_string(j) + "/a.pdf\n";
  return text;
}

void set_per_rule(benchmark::State& state, std::size_t rules) {
  state.counters["per_rule"] = benchmark::Counter(static_cast<double>(rules),
                                                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The shadowed-rule check alone on the group.
void BM_ShadowedSharedPiece(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const ParsedRobots doc = parse_robots(shared_piece_group(n), locale());
  std::vector<const Rule*> rules;
  for (const Group& group : doc.groups) {
    for (const Rule& rule : group.rules) rules.push_back(&rule);
  }
  for (auto _ : state) {
    ReportedLines reported;
    IssueSink sink(locale(), IssueKind::seo_trap);
    check_shadowed_rules(reported, rules, std::string(), sink);
    benchmark::DoNotOptimize(sink.issues);
  }
  set_per_rule(state, rules.size());
}

// Parse and every check of the document.
void BM_ParseAndCheckSharedPiece(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string text = shared_piece_group(n);
  for (auto _ : state) {
    const ParsedRobots doc = parse_robots(text, locale());
    std::vector<Issue> issues = run_checks(doc, "https://example.com/", config(), locale());
    benchmark::DoNotOptimize(issues);
  }
  set_per_rule(state, n);
  set_rates(state, 1, text.size());
}

}  // namespace

BENCHMARK(BM_ShadowedSharedPiece)->RangeMultiplier(2)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndCheckSharedPiece)->RangeMultiplier(2)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndCheckCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckParsedCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndCheckOracle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckOracle)->Unit(benchmark::kMillisecond);
