// The semantic diff and its renderings:
// - two analysed files of 200,000 lines that differ in four places: the time
//   of diff_reports and the most heap it holds at once beyond what was in use
//   before (goal: under a second and under 100 MB);
// - the line diff alone on the same texts (run it alone under
//   /usr/bin/time -v for the peak resident memory of the whole process), and
//   on texts that are D line edits apart, up to past the point where the
//   exact script gives way to the plain one;
// - every corpus file against a small edit of itself;
// - the JSON, Markdown and social renderings of the largest diffs the
//   corpus gives.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "analysis/engine.h"
#include "bench_support.h"
#include "diff/diff_json.h"
#include "diff/diff_text.h"
#include "diff/line_diff.h"
#include "diff/report_diff.h"

// Heap accounting: every allocation of the program counts by its usable size,
// so a benchmark can read the most held at once during one call.
namespace {
std::atomic<std::size_t> g_heap_now{0};
std::atomic<std::size_t> g_heap_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_heap_now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace korvex;
using namespace korvex::bench;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

Analysis audit(std::string_view text) { return run_audit(text, Options{}, shared_config(), locale()); }

// A long robots.txt: groups of a few user agents and many rules.
std::vector<std::string> long_file_lines(std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; lines.size() < count; ++i) {
    if (i % 1000 == 0) {
      lines.push_back("# section " + std::to_string(i / 1000));
      lines.push_back("User-agent: bot" + std::to_string(i % 7));
    } else if (i % 97 == 0) {
      lines.push_back("");
    } else {
      lines.push_back((i % 5 == 0 ? "Allow: /shop/" : "Disallow: /area-") + std::to_string(i % 4000) + "/page-" +
                      std::to_string(i) + "/");
    }
  }
  lines.resize(count);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) (out += line) += '\n';
  return out;
}

// The long file and a copy that differs in four places: one line changed,
// one added, one removed, one more changed.
const std::pair<std::string, std::string>& long_pair() {
  static const auto* pair = [] {
    std::vector<std::string> lines = long_file_lines(200000);
    std::string old_text = join(lines);
    lines[20000] = "Disallow: /changed-one/";
    lines.insert(lines.begin() + 70000, "Disallow: /added/");
    lines.erase(lines.begin() + 120000);
    lines[180000] = "Allow: /changed-two/";
    return new std::pair<std::string, std::string>(std::move(old_text), join(lines));
  }();
  return *pair;
}

void BM_DiffReportsLongFiles(benchmark::State& state) {
  const auto& [old_text, new_text] = long_pair();
  const auto start = std::chrono::steady_clock::now();
  const Analysis before = audit(old_text);
  const Analysis after = audit(new_text);
  const double audit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_heap_now.load();
    g_heap_peak.store(base);
    ReportDiff diff = diff_reports(before, after);
    peak = std::max(peak, g_heap_peak.load() - base);
    benchmark::DoNotOptimize(diff);
  }
  state.counters["diff_heap_peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["audit_both_s"] = audit_s;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_LineDiffLongFiles(benchmark::State& state) {
  const auto& [old_text, new_text] = long_pair();
  std::size_t peak = 0, size = 0;
  for (auto _ : state) {
    const std::size_t base = g_heap_now.load();
    g_heap_peak.store(base);
    std::string diff = unified_line_diff(old_text, new_text);
    peak = std::max(peak, g_heap_peak.load() - base);
    size = diff.size();
    benchmark::DoNotOptimize(diff);
  }
  state.counters["heap_peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["diff_bytes"] = static_cast<double>(size);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Times the edit script of `a` against `b` under the usual budget, and
// reports whether it came out exact and the most heap one run held.
void measure_edit_script(benchmark::State& state, std::span<const std::string_view> a,
                         std::span<const std::string_view> b) {
  bool exact = false;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_heap_now.load();
    g_heap_peak.store(base);
    auto script = detail::line_edit_script(a, b, detail::kFrontierBudget, &exact);
    peak = std::max(peak, g_heap_peak.load() - base);
    benchmark::DoNotOptimize(script);
  }
  state.counters["exact"] = exact ? 1 : 0;
  state.counters["heap_peak_MB"] = static_cast<double>(peak) / 1e6;
}

// 200,000 lines against a copy with D lines replaced, spread evenly: the old
// line removed and the new one added, two edits each.
void BM_LineDiffFarApart(benchmark::State& state) {
  const auto replaced = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> lines = long_file_lines(200000);
  std::vector<std::string> changed = lines;
  for (std::size_t r = 0; r < replaced; ++r) {
    const std::size_t at = (r * 2 + 1) * changed.size() / (replaced * 2);
    changed[at] = "Disallow: /replaced-" + std::to_string(r) + "/";
  }
  std::vector<std::string_view> a(lines.begin(), lines.end()), b(changed.begin(), changed.end());
  measure_edit_script(state, a, b);
  state.counters["edits"] = static_cast<double>(2 * replaced);
}

// Shapes that make the pass work hardest: 200,000 lines drawn at random from
// two (far apart: the plain script), one line repeated on both sides with
// different first lines and lengths (long runs of equal lines on thousands
// of diagonals), and a repeating three-line pattern against the same
// pattern with two of its lines swapped.
void BM_LineDiffHardShapes(benchmark::State& state) {
  std::vector<std::string_view> a, b;
  const std::size_t n = 200000;
  switch (state.range(0)) {
    case 0: {
      std::mt19937 rng(1);
      for (std::size_t i = 0; i < n; ++i) a.push_back(rng() % 2 ? "Allow: /" : "Disallow: /");
      for (std::size_t i = 0; i < n; ++i) b.push_back(rng() % 2 ? "Allow: /" : "Disallow: /");
      break;
    }
    case 1:
      a.assign(n, "Disallow: /");
      a.front() = "User-agent: a";
      b.assign(n - 2500, "Disallow: /");
      b.front() = "User-agent: b";
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) {
        a.push_back(i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c");
        b.push_back(i % 3 == 0 ? "a" : i % 3 == 1 ? "c" : "b");
      }
      break;
  }
  measure_edit_script(state, a, b);
}

// A small edit: one rule line changed in the middle, one line added before
// the end.
std::string edited(const std::string& text) {
  std::vector<std::string_view> lines = text_lines(text);
  std::string out;
  const std::size_t middle = lines.size() / 2;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i == middle) out += "/edited";
    out += '\n';
    if (i + 2 == lines.size()) out += "Disallow: /added-by-edit/\n";
  }
  return out;
}

void BM_DiffCorpusAgainstEdit(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  double max_ms = 0;
  for (auto _ : state) {
    double total = 0;
    for (const CorpusFile& file : files) {
      const Analysis before = audit(file.text);
      const Analysis after = audit(edited(file.text));
      const auto start = std::chrono::steady_clock::now();
      ReportDiff diff = diff_reports(before, after);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      benchmark::DoNotOptimize(diff);
      total += s;
      max_ms = std::max(max_ms, s * 1e3);
    }
    state.SetIterationTime(total);
  }
  set_rates(state, files.size(), total_bytes(files));
  state.counters["slowest_file_ms"] = max_ms;
}

// The diffs with the most to render: the largest corpus file against its
// edit, and the two largest files against each other.
const std::vector<ReportDiff>& large_diffs() {
  static const auto* diffs = [] {
    auto* out = new std::vector<ReportDiff>();
    std::vector<const CorpusFile*> files;
    for (const CorpusFile& f : corpus()) files.push_back(&f);
    if (files.size() < 2) return out;
    std::partial_sort(files.begin(), files.begin() + 2, files.end(),
                      [](const CorpusFile* x, const CorpusFile* y) { return x->text.size() > y->text.size(); });
    const Analysis largest = audit(files[0]->text);
    out->push_back(diff_reports(largest, audit(edited(files[0]->text))));
    out->push_back(diff_reports(largest, audit(files[1]->text)));
    return out;
  }();
  return *diffs;
}

template <typename Render>
void render_large(benchmark::State& state, Render render) {
  if (!have_corpus(state)) return;
  const auto& diffs = large_diffs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const ReportDiff& d : diffs) {
      std::string text = render(d);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_RenderJsonCompact(benchmark::State& state) {
  render_large(state, [](const ReportDiff& d) { return diff_json_compact(d); });
}
void BM_RenderJsonPretty(benchmark::State& state) {
  render_large(state, [](const ReportDiff& d) { return diff_json_pretty(d); });
}
void BM_RenderMarkdown(benchmark::State& state) {
  render_large(state, [](const ReportDiff& d) { return render_diff_markdown(d, "example.com"); });
}
void BM_RenderSocial(benchmark::State& state) {
  render_large(state, [](const ReportDiff& d) { return render_diff_social(d, "example.com", "https://d.test/1"); });
}

}  // namespace

BENCHMARK(BM_LineDiffLongFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffReportsLongFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineDiffFarApart)->Arg(10)->Arg(100)->Arg(1000)->Arg(2500)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineDiffHardShapes)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffCorpusAgainstEdit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RenderJsonCompact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderJsonPretty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderMarkdown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderSocial)->Unit(benchmark::kMicrosecond);
