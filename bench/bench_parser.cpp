// Parsing throughput over the real corpus, alone and followed by access
// decisions for a few crawlers and paths per file; and one large generated
// file, whose time must stay linear in its size.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/locale.h"
#include "matcher/access.h"
#include "matcher/path_match.h"
#include "parser/parser.h"
#include "util/unicode.h"

namespace {

using namespace korvex;

// The corpus files, read and decoded once, outside every timing.
const std::vector<std::string>& corpus() {
  static const auto* files = [] {
    auto* out = new std::vector<std::string>();
    const std::filesystem::path dir = KORVEX_CORPUS_DIR;
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out->push_back(unicode::decode_utf8_lossy(bytes.str()));
    }
    return out;
  }();
  return *files;
}

const LocalePtr& locale() {
  static const auto* shared = new LocalePtr(std::make_shared<const Locale>(default_locale()));
  return *shared;
}

std::size_t total_bytes(const std::vector<std::string>& files) {
  std::size_t bytes = 0;
  for (const auto& text : files) bytes += text.size();
  return bytes;
}

void set_rates(benchmark::State& state, std::size_t files, std::size_t bytes) {
  using benchmark::Counter;
  state.counters["files/s"] = Counter(static_cast<double>(files), Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = Counter(static_cast<double>(bytes) / 1e6, Counter::kIsIterationInvariantRate);
}

void BM_ParseCorpus(benchmark::State& state) {
  const auto& files = corpus();
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  for (auto _ : state) {
    for (const auto& text : files) {
      ParsedRobots doc = parse_robots(text, locale());
      benchmark::DoNotOptimize(doc);
    }
  }
  set_rates(state, files.size(), total_bytes(files));
}

void BM_ParseCorpusAndDecideAccess(benchmark::State& state) {
  const auto& files = corpus();
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  const std::vector<std::vector<std::string>> crawlers = {
      {"Googlebot"}, {"Bingbot", "msnbot"}, {"GPTBot"}, {"CCBot"}, {"SomeUnknownBot"},
  };
  const std::vector<std::string> paths = {
      "/", "/admin/", "/search?q=shoes&page=2", "/wp-admin/admin-ajax.php", "/images/logo.png",
      "/%7Euser/caf%C3%A9",
  };
  std::size_t allowed = 0;
  for (auto _ : state) {
    for (const auto& text : files) {
      const ParsedRobots doc = parse_robots(text, locale());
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

// About 5 MB of the corpus files joined one after the other.
void BM_ParseFiveMegabytes(benchmark::State& state) {
  const auto& files = corpus();
  std::string text;
  for (std::size_t i = 0; text.size() < 5'000'000; ++i) {
    text += files.empty() ? std::string("User-agent: *\nDisallow: /a\n") : files[i % files.size()];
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
BENCHMARK(BM_ParseFiveMegabytes)->Unit(benchmark::kMillisecond);
