// Reconnaissance throughput: parsing followed by the whole reconnaissance
// over the real corpus, the reconnaissance alone on parsed documents, a file
// of many distinct rules (whose time must stay near linear in its rules), and
// a hostile file of long comment lines made of letters, digits and dots.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "model/report_context.h"
#include "parser/parser.h"
#include "recon/recon.h"

namespace {

using namespace korvex;
using namespace korvex::bench;

constexpr std::string_view kSite = "https://www.example.com/";

recon::Recon run(const ParsedRobots& doc) {
  return recon::run_recon(doc, kSite, config(), *locale(), ReportDate{2026, 12, 14});
}

void BM_ParseAndReconCorpus(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  config();
  for (auto _ : state) {
    for (const auto& file : files) {
      const ParsedRobots doc = parse_robots(file.text, locale());
      recon::Recon r = run(doc);
      benchmark::DoNotOptimize(r);
    }
  }
  set_rates(state, files.size(), total_bytes(files));
}

void BM_ReconCorpusParsed(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  std::vector<ParsedRobots> docs;
  for (const auto& file : files) docs.push_back(parse_robots(file.text, locale()));
  config();
  for (auto _ : state) {
    for (const auto& doc : docs) {
      recon::Recon r = run(doc);
      benchmark::DoNotOptimize(r);
    }
  }
  set_rates(state, files.size(), total_bytes(files));
}

// state.range(0) distinct rules under a few groups, with platform, API, data
// and extension words among them.
void BM_ReconManyRules(benchmark::State& state) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  const char* const stems[] = {"/wp-content/uploads/", "/api/v2/items/", "/feeds/", "/search?q=",
                               "/shop/cart/",          "/backup/",       "/docs/",  "/media/"};
  const char* const tails[] = {"a.php", "b.sql", "c.pdf", "d", "e/", "f.csv$", "g?sort=1&utm_source=x", "h*"};
  std::string text;
  for (std::size_t i = 0; i < rules; ++i) {
    if (i % 500 == 0) text += "\nUser-agent: bot" + std::to_string(i) + "\n";
    text += "Disallow: " + std::string(stems[i % 8]) + std::to_string(i) + tails[(i / 8) % 8] + "\n";
  }
  const ParsedRobots doc = parse_robots(text, locale());
  config();
  for (auto _ : state) {
    recon::Recon r = run(doc);
    benchmark::DoNotOptimize(r);
  }
  state.counters["rules/s"] = benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsIterationInvariantRate);
  set_rates(state, 1, text.size());
}

// 500 KiB of comment lines with long runs of letters, digits and dots: the
// kind of text that makes careless comment and host patterns backtrack.
void BM_ReconPathologicalComments(benchmark::State& state) {
  std::string text = "User-agent: *\nDisallow: /private/\n";
  std::size_t n = 0;
  while (text.size() < 500 * 1024) {
    std::string line = "# ";
    for (int run = 0; run < 6; ++run) {
      for (int i = 0; i < 40; ++i) line += static_cast<char>('a' + (n + i) % 26);
      line += '.';
      for (int i = 0; i < 30; ++i) line += static_cast<char>('0' + (n + i) % 10);
      line += "..";
      ++n;
    }
    text += line + "\n";
  }
  const ParsedRobots doc = parse_robots(text, locale());
  config();
  for (auto _ : state) {
    recon::Recon r = run(doc);
    benchmark::DoNotOptimize(r);
  }
  set_rates(state, 1, text.size());
}

}  // namespace

BENCHMARK(BM_ParseAndReconCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconCorpusParsed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconManyRules)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconPathologicalComments)->Unit(benchmark::kMillisecond);
