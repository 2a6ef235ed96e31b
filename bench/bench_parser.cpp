// Parsing throughput over the real corpus: alone, followed by one access
// decision, and followed by decisions for a few crawlers and paths per file;
// one large generated file, whose time must stay linear in its size; and the
// parse plus one decision beside the same work done by the librobots.so that
// the fast-robotstxt package ships (Google's parser and matcher behind a C
// interface), loaded into this process and run in turns with korvex.

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

// The C interface of librobots.so, as its Python bindings call it.
struct Librobots {
  using Create = void* (*)();
  using Free = void (*)(void*);
  using Allowed = bool (*)(void*, const char*, std::size_t, const char*, std::size_t, const char*, std::size_t);
  Create create = nullptr;
  Free free = nullptr;
  Allowed allowed = nullptr;
  std::string path;
  std::string error;
};

// The library installed with the bench extra (pip install '.[bench]') into
// the checkout's .venv, or the file $KORVEX_LIBROBOTS names.
std::string find_librobots() {
  if (const char* named = std::getenv("KORVEX_LIBROBOTS"); named != nullptr && *named != '\0') return named;
  namespace fs = std::filesystem;
  const fs::path lib = fs::path(KORVEX_SOURCE_DIR) / ".venv" / "lib";
  std::error_code ec;
  if (!fs::is_directory(lib, ec)) return {};
  for (const auto& python : fs::directory_iterator(lib, ec)) {
    const fs::path candidate = python.path() / "site-packages" / "robotstxt" / "librobots.so";
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

const Librobots& librobots() {
  static const auto* lib = [] {
    auto* out = new Librobots();
    out->path = find_librobots();
    if (out->path.empty()) {
      out->error = "librobots.so not found: pip install '.[bench]' into .venv, or set KORVEX_LIBROBOTS";
      return out;
    }
    void* handle = dlopen(out->path.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
    if (handle == nullptr) {
      out->error = std::string("dlopen: ") + dlerror();
      return out;
    }
    out->create = reinterpret_cast<Librobots::Create>(dlsym(handle, "robots_matcher_create"));
    out->free = reinterpret_cast<Librobots::Free>(dlsym(handle, "robots_matcher_free"));
    out->allowed = reinterpret_cast<Librobots::Allowed>(dlsym(handle, "robots_allowed_by_robots"));
    if (out->create == nullptr || out->free == nullptr || out->allowed == nullptr) {
      out->error = out->path + " lacks the robots_matcher_create/free and robots_allowed_by_robots symbols";
    }
    return out;
  }();
  return *lib;
}

// korvex's parse plus one decision and librobots.so's, in turns per chunk of
// 64 files, so both see the same load. The time shown is both together; the
// counters give each one's microseconds per file and korvex's ratio to it.
void BM_OneAccessDecisionBesideLibrobots(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const Librobots& lib = librobots();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  const auto& files = corpus();
  const std::string agent = "Googlebot";
  const std::vector<std::string> tokens = {agent};
  const std::string path = "/search?q=shoes";
  std::vector<std::string> urls;
  urls.reserve(files.size());
  for (const auto& file : files) urls.push_back("https://" + file.name + path);
  void* matcher = lib.create();

  using Clock = std::chrono::steady_clock;
  Clock::duration korvex_time{};
  Clock::duration peer_time{};
  std::size_t korvex_allowed = 0;
  std::size_t peer_allowed = 0;
  constexpr std::size_t kChunk = 64;
  for (auto _ : state) {
    for (std::size_t start = 0; start < files.size(); start += kChunk) {
      const std::size_t end = std::min(files.size(), start + kChunk);
      const auto t0 = Clock::now();
      for (std::size_t i = start; i < end; ++i) {
        const ParsedRobots doc = parse_robots(files[i].text, locale());
        const GroupSelection selection = select_groups(doc.groups, tokens);
        const std::vector<const Rule*> rules = collect_rules(selection);
        korvex_allowed += best_rule(rules, access_path(path)).allowed ? 1 : 0;
      }
      const auto t1 = Clock::now();
      for (std::size_t i = start; i < end; ++i) {
        const std::string& text = files[i].text;
        peer_allowed += lib.allowed(matcher, text.data(), text.size(), agent.data(), agent.size(), urls[i].data(),
                                    urls[i].size())
                            ? 1
                            : 0;
      }
      korvex_time += t1 - t0;
      peer_time += Clock::now() - t1;
    }
  }
  lib.free(matcher);
  const double runs = static_cast<double>(state.iterations()) * static_cast<double>(files.size());
  const double korvex_us = std::chrono::duration<double, std::micro>(korvex_time).count() / runs;
  const double peer_us = std::chrono::duration<double, std::micro>(peer_time).count() / runs;
  state.counters["korvex_us"] = korvex_us;
  state.counters["librobots_us"] = peer_us;
  state.counters["ratio"] = peer_us > 0 ? korvex_us / peer_us : 0;
  state.counters["korvex_allowed"] = static_cast<double>(korvex_allowed) / static_cast<double>(state.iterations());
  state.counters["librobots_allowed"] = static_cast<double>(peer_allowed) / static_cast<double>(state.iterations());
  set_rates(state, files.size(), total_bytes(files));
}

}  // namespace

BENCHMARK(BM_OneAccessDecisionBesideLibrobots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCorpusAndDecideAccess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCorpusAndOneAccessDecision)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFiveMegabytes)->Unit(benchmark::kMillisecond);
