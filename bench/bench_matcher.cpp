// Path matching, crawler access and the shadowed-rule check on the largest
// real rule set of the corpus and on generated sets that grow, whose time
// must stay near linear in their size; plus patterns full of "*" that would
// stall a backtracking matcher.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/queries.h"
#include "bench_support.h"
#include "checks/shadowed.h"
#include "matcher/access.h"
#include "matcher/path_match.h"
#include "parser/parser.h"

namespace {

using namespace korvex;
using namespace korvex::bench;

// One real file parsed once, outside every timing; nullptr when missing.
const ParsedRobots* corpus_document(const std::filesystem::path& path) {
  static auto* cache = new std::vector<std::pair<std::filesystem::path, std::unique_ptr<ParsedRobots>>>();
  for (const auto& [p, doc] : *cache) {
    if (p == path) return doc.get();
  }
  std::unique_ptr<ParsedRobots> doc;
  if (std::filesystem::is_regular_file(path)) {
    doc = std::make_unique<ParsedRobots>(parse_robots(read_decoded(path), locale()));
  }
  cache->emplace_back(path, std::move(doc));
  return cache->back().second.get();
}

// The rules of the document's largest group.
std::vector<const Rule*> largest_group(const ParsedRobots& doc) {
  const Group* best = nullptr;
  for (const Group& g : doc.groups) {
    if (best == nullptr || g.rules.size() > best->rules.size()) best = &g;
  }
  std::vector<const Rule*> out;
  if (best != nullptr) {
    for (const Rule& r : best->rules) out.push_back(&r);
  }
  return out;
}

// A generated group of `n` rules shaped like a large real file: nested
// directories, anchored pages, a tenth wildcards, some rules covering others.
// Sections and topics grow with n, so each rule has about as many
// neighbours at every size and the time shows the check, not the data.
std::vector<Rule> generated_rules(std::size_t n) {
  std::vector<Rule> rules;
  rules.reserve(n);
  const std::size_t sections = std::max<std::size_t>(n / 256, 1);
  const std::size_t topics = std::max<std::size_t>(n / 16, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string section = "/en/section" + std::to_string(i % sections);
    const std::string topic = "/topic" + std::to_string(i % topics);
    std::string path = section + topic + "/page" + std::to_string(i);
    switch (i % 10) {
      case 0: path = section + "/"; break;
      case 1: path += ".html$"; break;
      case 2: path = "/*" + topic + "/*.pdf"; break;
      case 3: path = section + topic; break;
      default: break;
    }
    rules.push_back(Rule{path, static_cast<std::uint32_t>(i + 2), i % 7 == 0 ? RuleType::allow : RuleType::disallow});
  }
  return rules;
}

void BM_ShadowedRealLargestGroup(benchmark::State& state) {
  const ParsedRobots* doc = corpus_document(sample_file("docs.oracle.com"));
  if (doc == nullptr) {
    state.SkipWithError("corpus file docs.oracle.com not found");
    return;
  }
  const std::vector<const Rule*> rules = largest_group(*doc);
  std::size_t issues = 0;
  for (auto _ : state) {
    ReportedLines reported;
    IssueSink sink(locale(), IssueKind::seo_trap);
    check_shadowed_rules(reported, rules, "", sink);
    issues = sink.issues.size();
    benchmark::DoNotOptimize(sink.issues.data());
  }
  state.counters["rules"] = static_cast<double>(rules.size());
  state.counters["issues"] = static_cast<double>(issues);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rules.size()));
}
BENCHMARK(BM_ShadowedRealLargestGroup)->Unit(benchmark::kMillisecond);

void BM_ShadowedGenerated(benchmark::State& state) {
  const std::vector<Rule> rules = generated_rules(static_cast<std::size_t>(state.range(0)));
  std::vector<const Rule*> refs;
  for (const Rule& r : rules) refs.push_back(&r);
  for (auto _ : state) {
    ReportedLines reported;
    IssueSink sink(locale(), IssueKind::seo_trap);
    check_shadowed_rules(reported, refs, "", sink);
    benchmark::DoNotOptimize(sink.issues.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ShadowedGenerated)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond)->Complexity();

// The report builder's pattern: every catalogue crawler against the same
// document; none has a group of its own here, so each walks the "*" rules.
void BM_AccessSummaryLargeFile(benchmark::State& state) {
  const ParsedRobots* doc = corpus_document(sample_file("docs.oracle.com"));
  if (doc == nullptr) {
    state.SkipWithError("corpus file docs.oracle.com not found");
    return;
  }
  std::vector<std::vector<std::string>> crawlers;
  for (int i = 0; i < 120; ++i) crawlers.push_back({"ExampleBot" + std::to_string(i), "examplebot"});
  for (auto _ : state) {
    for (const auto& tokens : crawlers) benchmark::DoNotOptimize(access_summary(doc->groups, tokens));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(crawlers.size()));
}
BENCHMARK(BM_AccessSummaryLargeFile)->Unit(benchmark::kMillisecond);

// "/" followed by n pieces "*x" against a path of n "x": a backtracking
// matcher explores exponentially many splits, ours one pass.
void BM_PatternStarRun(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string pattern = "/";
  for (std::size_t i = 0; i < n; ++i) pattern += "*x";
  pattern += "$";
  // Built in place: GCC 12 at -O3 wrongly sees "/" + std::string(n, 'x') as an
  // overlapping copy (-Wrestrict).
  std::string hit(n + 1, 'x');
  hit[0] = '/';
  std::string miss = hit;
  miss.back() = 'y';
  for (auto _ : state) {
    benchmark::DoNotOptimize(pattern_matches(pattern, hit));
    benchmark::DoNotOptimize(pattern_matches(pattern, miss));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PatternStarRun)->RangeMultiplier(8)->Range(64, 1 << 15)->Complexity();

void BM_NormalisePath(benchmark::State& state) {
  const std::string plain = "/en/cloud/saas/financials/r13-update17d/index.html";
  const std::string escaped = "/caf%c3%a9/%7euser/a%2fb/\xc3\xbc ber?q=%41";
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalise_path(plain));
    benchmark::DoNotOptimize(normalise_path(escaped));
  }
}
BENCHMARK(BM_NormalisePath);

}  // namespace

namespace {

// Every group of every corpus file, the way the lint checks call the check
// for single groups; the time is dominated by the few files with thousands
// of rules.
void BM_ShadowedCorpus(benchmark::State& state) {
  const std::filesystem::path dir = corpus_dir();
  if (!std::filesystem::is_directory(dir)) {
    state.SkipWithError("corpus not found");
    return;
  }
  std::vector<const ParsedRobots*> docs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (const ParsedRobots* doc = corpus_document(entry.path())) docs.push_back(doc);
  }
  for (auto _ : state) {
    for (const ParsedRobots* doc : docs) {
      ReportedLines reported;
      IssueSink sink(locale(), IssueKind::seo_trap);
      for (const Group& g : doc->groups) {
        std::vector<const Rule*> rules;
        for (const Rule& r : g.rules) rules.push_back(&r);
        check_shadowed_rules(reported, rules, "", sink);
      }
      benchmark::DoNotOptimize(sink.issues.data());
    }
  }
  state.counters["files"] = static_cast<double>(docs.size());
}
BENCHMARK(BM_ShadowedCorpus)->Unit(benchmark::kMillisecond);

}  // namespace
