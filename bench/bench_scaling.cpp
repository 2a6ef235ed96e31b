// How time and memory grow with the size of one file: large files made of the
// corpus's real Allow and Disallow lines (the generator bench/make_rules_file.py
// writes the same kind of file for the command line), each audited and
// rendered as JSON.
//
// - BM_TimePerMegabyte/{2500,5000,10000,20000} (kB): `analyse` plus the
//   compact JSON report; "ms_per_MB" should stay flat as the file grows, and
//   "held_x_input" is the heap the analysis holds over the file's size.
// - BM_AuditJsonPeakRss/5000: `korvex audit FILE --format json` (the command
//   line's code, run in a child process started before anything large is
//   made here, so that nothing of this program counts) on a 5 MB file; "peak_x_input" is its peak resident
//   memory over the file's size. The installed tool adds the interpreter's
//   own few megabytes.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/engine.h"
#include "bench_support.h"
#include "cli/run.h"
#include "export/report_json.h"

extern char** environ;

namespace {

using namespace korvex;
using namespace korvex::bench;

constexpr const char* kChildVariable = "KORVEX_BENCH_AUDIT_FILE";

// The child side of BM_AuditJsonPeakRss: when started with the variable set,
// this program is the command line and nothing else, and exits before the
// benchmarks start.
const bool child_ran = [] {
  const char* file = std::getenv(kChildVariable);
  if (file == nullptr) return false;
  const std::vector<std::string> argv = {"audit", file, "--format", "json", "--out", "/dev/null"};
  std::_Exit(cli::run_cli(argv));
}();

struct RuleLines {
  std::vector<std::string> rules;
  std::vector<std::string> agents;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Every Allow, Disallow and User-agent line of the corpus with a value.
const RuleLines& rule_lines() {
  static const auto* lines = [] {
    auto* out = new RuleLines();
    for (const CorpusFile& file : corpus()) {
      std::string_view text = file.text;
      while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (value.empty()) continue;
        if (equals_lower(name, "allow") || equals_lower(name, "disallow")) {
          out->rules.push_back(std::string(name) + ": " + std::string(value));
        } else if (equals_lower(name, "user-agent")) {
          out->agents.push_back("User-agent: " + std::string(value));
        }
      }
    }
    return out;
  }();
  return *lines;
}

// A file of about `bytes` bytes: a "*" group of real rule lines, a new group
// of a real User-agent value every 400 lines. The same size gives the same file.
std::string generated_file(std::size_t bytes) {
  const RuleLines& lines = rule_lines();
  std::string out = "User-agent: *\n";
  std::uint64_t state = 88172645463325252ULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t since_group = 0;
  while (out.size() < bytes) {
    if (since_group >= 400 && !lines.agents.empty()) {
      out += '\n';
      out += lines.agents[next() % lines.agents.size()];
      since_group = 0;
    } else {
      out += lines.rules[next() % lines.rules.size()];
      ++since_group;
    }
    out += '\n';
  }
  return out;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_TimePerMegabyte(benchmark::State& state) {
  if (!have_corpus(state) || rule_lines().rules.empty()) return;
  const std::string text = generated_file(static_cast<std::size_t>(state.range(0)) * 1000);
  Options options;
  options.now = "2026-12-14T00:00:00.000Z";
  double held = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto analysis = analyse(text, options);
    held = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(report_json_compact(analysis->report));
  }
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  // Seconds per iteration over thousands of megabytes: milliseconds per megabyte.
  state.counters["ms_per_MB"] = benchmark::Counter(
      megabytes / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["held_x_input"] = held / static_cast<double>(text.size());
}

void BM_AuditJsonPeakRss(benchmark::State& state) {
  if (!have_corpus(state) || rule_lines().rules.empty()) return;
  const std::string text = generated_file(static_cast<std::size_t>(state.range(0)) * 1000);
  char path[] = "/tmp/korvex-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  const std::string variable = std::string(kChildVariable) + "=" + path;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* child_argv[] = {self, nullptr};
  double peak_kib = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, child_argv, env.data()) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the audit failed");
      break;
    }
    peak_kib = static_cast<double>(usage.ru_maxrss);
  }
  std::remove(path);
  state.counters["peak_rss_MiB"] = peak_kib / 1024.0;
  state.counters["peak_x_input"] = peak_kib * 1024.0 / static_cast<double>(text.size());
}

}  // namespace

// Registered first: a process started from this one begins with this one's
// high-water mark of resident memory, so the child must be started before
// the large analyses below raise it.
BENCHMARK(BM_AuditJsonPeakRss)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TimePerMegabyte)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(2);
