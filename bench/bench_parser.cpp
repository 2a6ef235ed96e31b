// Parsing throughput over the real corpus: alone, followed by one access
// decision, and followed by decisions for a few crawlers and paths per file;
// and one large generated file, whose time must stay linear in its size.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "matcher/access.h"
#include "matcher/path_match.h"
#include "parser/parser.h"

namespace {

using namespace korvex;
using namespace korvex::bench;

void BM_ParseCorpus(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  for (auto _ : state) {
    for (const auto& file : files) {
      ParsedRobots doc = parse_robots(file.text, locale());
      benchmark::DoNotOptimize(doc);
    }
  }
  set_rates(state, files.size(), total_bytes(files));
}

void BM_ParseCorpusAndDecideAccess(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  const std::vector<std::vector<std::string>> crawlers = {
      {"Googlebot"}, {"Bingbot", "msnbot"}, {"GPTBot"}, {"CCBot"}, {"SomeUnknownBot"},
  };
  const std::vector<std::string> paths = {
      "/", "/admin/", "/search?q=shoes&page=2", "/wp-admin/admin-ajax.php", "/images/logo.png",
      "/%7Euser/caf%C3%A9",
  };
  std::size_t allowed = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      const ParsedRobots doc = parse_robots(file.text, locale());
      for (const auto& tokens : crawlers) {
        const GroupSelection selection = select_groups(doc.groups, tokens);
        const std::vector<const Rule*> rules = collect_rules(selection);
        for (const auto& path : paths) allowed += best_rule(rules, path).allowed ? 1 : 0;
      }
    }
  }
  benchmark::DoNotOptimize(allowed);
  set_rates(state, files.size(), total_bytes(files));
}

// What a bare robots.txt parser does per file: parse it, select the groups
// of one crawler and decide one path, as the peers' parse plus one access
// decision in bench/peers.py.
void BM_ParseCorpusAndOneAccessDecision(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  const std::vector<std::string> tokens = {"Googlebot"};
  std::size_t allowed = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      const ParsedRobots doc = parse_robots(file.text, locale());
      const GroupSelection selection = select_groups(doc.groups, tokens);
      const std::vector<const Rule*> rules = collect_rules(selection);
      allowed += best_rule(rules, access_path("/search?q=shoes")).allowed ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(allowed);
  set_rates(state, files.size(), total_bytes(files));
}

// About 5 MB of the corpus files joined one after the other.
void BM_ParseFiveMegabytes(benchmark::State& state) {
  const auto& files = corpus();
  std::string text;
  for (std::size_t i = 0; text.size() < 5'000'000; ++i) {
    text += files.empty() ? std::string("User-agent: *\nDisallow: /a\n") : files[i % files.size()].text;
    text += '\n';
  }
  for (auto _ : state) {
    ParsedRobots doc = parse_robots(text, locale());
    benchmark::DoNotOptimize(doc);
  }
  set_rates(state, 1, text.size());
}

}  // namespace

BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCorpusAndDecideAccess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCorpusAndOneAccessDecision)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFiveMegabytes)->Unit(benchmark::kMillisecond);
