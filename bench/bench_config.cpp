// Cost of one configuration load: the default rules parsed, read and every
// pattern compiled, as every analysis pays it; and the same with a small user
// TOML merged over them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "config/loader.h"

namespace {

constexpr std::string_view kUserToml = R"toml(
[tool]
name = "Acme audit"

[rules]
disabled = ["seo.caseSensitive"]
[rules.levels]
"seo.trailingSlash" = "info"

[checks]
security = false

[security]
ignore = ['^/cdn-cgi/', '^/\.well-known/', '^/static/']

[[recon.api.signatures]]
kind = "graphql"
pattern = '(?:^|/)graphql(?:/|$)'
)toml";

void run(benchmark::State& state, std::optional<std::string_view> user) {
  for (auto _ : state) {
    auto loaded = korvex::load_config(user);
    if (!loaded) {
      std::cerr << loaded.error() << '\n';
      std::abort();
    }
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_LoadConfigDefault(benchmark::State& state) { run(state, std::nullopt); }
void BM_LoadConfigUser(benchmark::State& state) { run(state, kUserToml); }

}  // namespace

BENCHMARK(BM_LoadConfigDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadConfigUser)->Unit(benchmark::kMillisecond);
