// The access and Clean-param queries on files written to make them slow: one
// Clean-param line naming tens of thousands of parameters, and tens of
// thousands of groups asked about by a crawler with a hundred thousand
// tokens. A query holds the interpreter lock, so its time must stay linear
// in the file and the question; each size doubles both.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/queries.h"
#include "bench_support.h"
#include "parser/parser.h"

namespace {

using namespace korvex;
using namespace korvex::bench;

// A document parsed once per size, outside every timing.
template <typename Make>
const ParsedRobots& parsed_once(std::map<std::int64_t, std::unique_ptr<ParsedRobots>>& cache, std::int64_t size,
                                Make make) {
  std::unique_ptr<ParsedRobots>& doc = cache[size];
  if (!doc) doc = std::make_unique<ParsedRobots>(parse_robots(make(size), locale()));
  return *doc;
}

// "Clean-param: n00000&n00001&... /": 75,000 names make a line of 514 KB.
std::string clean_param_file(std::int64_t names) {
  std::string text = "User-agent: *\nDisallow: /private\nClean-param: ";
  char name[32];
  for (std::int64_t i = 0; i < names; ++i) {
    std::snprintf(name, sizeof name, "n%05lld", static_cast<long long>(i));
    if (i > 0) text.push_back('&');
    text += name;
  }
  text += " /\n";
  return text;
}

// n groups of one user agent and one rule each, then the "*" group.
std::string many_groups_file(std::int64_t groups) {
  std::string text;
  for (std::int64_t i = 0; i < groups; ++i) {
    const std::string n = std::to_string(i);
    text += "User-agent: bot" + n + "\nDisallow: /p" + n + "\n";
  }
  text += "User-agent: *\nDisallow: /private\n";
  return text;
}

// A query of 1,000 items, every other one a Clean-param name.
void BM_CleanParamsManyNames(benchmark::State& state) {
  static auto* cache = new std::map<std::int64_t, std::unique_ptr<ParsedRobots>>();
  const ParsedRobots& doc = parsed_once(*cache, state.range(0), clean_param_file);
  std::string path = "/shop/item?";
  char name[32];
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) path.push_back('&');
    std::snprintf(name, sizeof name, i % 2 == 0 ? "n%05d=1" : "keep%d=1", i % 2 == 0 ? i * 7 : i);
    path += name;
  }
  for (auto _ : state) benchmark::DoNotOptimize(clean_params(doc, path));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CleanParamsManyNames)->Arg(9375)->Arg(18750)->Arg(37500)->Arg(75000)->Unit(benchmark::kMillisecond)->Complexity();

// A crawler whose tokens name no group: every token is tried, then the "*"
// group decides. Five tokens per group, so 20,000 groups meet 100,000 tokens.
void BM_CheckAccessManyAgents(benchmark::State& state) {
  static auto* cache = new std::map<std::int64_t, std::unique_ptr<ParsedRobots>>();
  const std::int64_t groups = state.range(0);
  const ParsedRobots& doc = parsed_once(*cache, groups, many_groups_file);
  std::vector<std::string> tokens;
  for (std::int64_t i = 0; i < groups * 5; ++i) tokens.push_back("Agent" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(check_access(doc, tokens, "/private/page"));
  state.counters["tokens"] = static_cast<double>(tokens.size());
  state.SetComplexityN(groups);
}
BENCHMARK(BM_CheckAccessManyAgents)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
