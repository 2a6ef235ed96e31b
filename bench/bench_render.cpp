// The report renderings against the analysis that produced them. Every
// rendering (Markdown, HTML page, recommended actions, CSV tabs, tagged CSV,
// TSV, file name) over the real corpus and over the largest reports: the
// biggest corpus file, docs.oracle.com (the most rules), a 1 MB comment line
// and a 1 MB Sitemap line of the characters the inline rules look for. Each
// is measured beside `run_audit` with one shared configuration, as crawl and
// track run it.
//
// BM_RenderVsAudit/<format> times the rendering of every corpus file on its
// own and compares it with the audit of that file (thread CPU time, the best
// of five batches each): "worst_ratio" is the largest rendering time over
// audit time among the files, "files_over" the number of files whose
// rendering took longer than their audit. The worst files are printed to
// standard error.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "analysis/engine.h"
#include "bench_support.h"
#include "export/actions.h"
#include "export/csv.h"
#include "export/filename.h"
#include "export/html.h"
#include "export/markdown.h"

namespace {

using namespace korvex;
using namespace korvex::bench;

const CompiledConfigPtr& shared_config() {
  static const auto* shared = [] {
    Result<CompiledConfigPtr> loaded = load_config(std::nullopt);
    if (!loaded) std::abort();
    return new CompiledConfigPtr(*loaded);
  }();
  return *shared;
}

Options options_for(const std::string& name) {
  Options options;
  options.site_url = "https://" + name;
  options.now = "2026-12-14T00:00:00.000Z";
  return options;
}

Analysis audit(const CorpusFile& file) { return run_audit(file.text, options_for(file.name), shared_config(), locale()); }

struct Format {
  const char* name;
  // Renders the analysis; returns the size of what it wrote.
  std::size_t (*render)(const Analysis& a);
};

const Format kFormats[] = {
    {"markdown", [](const Analysis& a) { return report_markdown(a.report, *a.config, *a.locale).size(); }},
    {"html", [](const Analysis& a) { return report_html(a.report, *a.config, *a.locale).size(); }},
    {"actions",
     [](const Analysis& a) {
       return build_recommended_actions(a.report, a.config->config.security.categories, *a.locale).size();
     }},
    {"csv_tabs",
     [](const Analysis& a) {
       std::size_t n = 0;
       for (const auto& tab : csv_tabs(a.report, a.config->config.security.categories, *a.locale)) n += tab.second.size();
       return n;
     }},
    {"tagged_csv", [](const Analysis& a) { return render_tagged_csv(a.report, *a.config, *a.locale).size(); }},
    {"tsv_all",
     [](const Analysis& a) { return report_tsv(a.report, a.config->config.security.categories, *a.locale, "all")->size(); }},
    {"filename", [](const Analysis& a) { return report_filename(a.report).size(); }},
};

// The corpus, each file audited once, outside every timing.
const std::vector<Analysis>& audited_corpus() {
  static const auto* out = [] {
    auto* analyses = new std::vector<Analysis>();
    for (const CorpusFile& file : corpus()) analyses->push_back(audit(file));
    return analyses;
  }();
  return *out;
}

// The largest reports: the biggest corpus file, the one of the most rules,
// and two generated ones.
std::vector<CorpusFile> large_files() {
  std::vector<CorpusFile> files;
  const auto& all = corpus();
  const auto biggest = std::max_element(all.begin(), all.end(),
                                        [](const CorpusFile& a, const CorpusFile& b) { return a.text.size() < b.text.size(); });
  if (biggest != all.end()) files.push_back({biggest->name, biggest->text});
  // The file of the most rules.
  const auto oracle = std::find_if(all.begin(), all.end(), [](const CorpusFile& f) { return f.name == "docs.oracle.com"; });
  if (oracle != all.end() && oracle != biggest) files.push_back({oracle->name, oracle->text});

  std::string comment = "User-agent: *\nDisallow: /admin/\n# ";
  const std::string pattern = "[[[[``**__(( a_b [t](https://x/<https://y>) mail@example.test JIRA-1234 ";
  while (comment.size() < (1u << 20)) comment += pattern;
  files.push_back({"comment-1MB", comment + "\n"});

  std::string sitemap = "User-agent: *\nDisallow: /admin/\nSitemap: https://a.test/";
  const std::string runs = std::string(4096, '[') + std::string(4096, '`') + std::string(4096, '*') +
                           std::string(4096, '_') + "](https://x" + std::string(2048, '(');
  while (sitemap.size() < (1u << 20)) sitemap += runs;
  files.push_back({"sitemap-1MB", sitemap + ")\n"});
  return files;
}

// CPU time of this thread, in seconds: on a shared machine the comparison
// file by file must not count the time the thread waited for a core.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The shortest mean time of a call over five batches, each batch long enough
// (about 100 microseconds) for the clock to resolve it.
template <typename F>
double seconds_of(F&& f) {
  const double start = thread_seconds();
  f();
  const double once = thread_seconds() - start;
  const int reps = std::clamp(static_cast<int>(1e-4 / std::max(once, 1e-9)), 1, 1000);
  double best = once;
  for (int batch = 0; batch < 5; ++batch) {
    const double t0 = thread_seconds();
    for (int i = 0; i < reps; ++i) f();
    best = std::min(best, (thread_seconds() - t0) / reps);
  }
  return best;
}

// Each corpus file's audit time, measured once and shared by every format.
const std::vector<double>& audit_seconds() {
  static const auto* out = [] {
    auto* seconds = new std::vector<double>();
    for (const CorpusFile& file : corpus()) seconds->push_back(seconds_of([&] { benchmark::DoNotOptimize(audit(file)); }));
    return seconds;
  }();
  return *out;
}

void BM_AuditCorpus(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    for (const CorpusFile& file : corpus()) benchmark::DoNotOptimize(audit(file));
  }
  set_rates(state, corpus().size(), total_bytes(corpus()));
}

void BM_RenderCorpus(benchmark::State& state, const Format& format) {
  if (!have_corpus(state)) return;
  const auto& analyses = audited_corpus();
  std::size_t written = 0;
  for (auto _ : state) {
    for (const Analysis& a : analyses) written += format.render(a);
  }
  benchmark::DoNotOptimize(written);
  set_rates(state, analyses.size(), total_bytes(corpus()));
}

void BM_RenderVsAudit(benchmark::State& state, const Format& format) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  const auto& analyses = audited_corpus();
  audit_seconds();
  struct Ratio {
    double ratio;
    std::size_t file;
  };
  std::vector<Ratio> ratios;
  double audit_total = 0;
  double render_total = 0;
  for (auto _ : state) {
    ratios.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const double audit_s = audit_seconds()[i];
      const double render_s = seconds_of([&] { benchmark::DoNotOptimize(format.render(analyses[i])); });
      audit_total += audit_s;
      render_total += render_s;
      ratios.push_back({render_s / audit_s, i});
    }
  }
  std::sort(ratios.begin(), ratios.end(), [](const Ratio& a, const Ratio& b) { return a.ratio > b.ratio; });
  state.counters["worst_ratio"] = ratios.front().ratio;
  state.counters["median_ratio"] = ratios[ratios.size() / 2].ratio;
  state.counters["files_over"] =
      static_cast<double>(std::count_if(ratios.begin(), ratios.end(), [](const Ratio& r) { return r.ratio >= 1.0; }));
  state.counters["total_ratio"] = render_total / audit_total;
  std::cerr << format.name << ": worst files";
  for (std::size_t i = 0; i < 3 && i < ratios.size(); ++i)
    std::cerr << ' ' << files[ratios[i].file].name << " (" << ratios[i].ratio << ')';
  std::cerr << '\n';
}

void BM_AuditLarge(benchmark::State& state, const CorpusFile& file) {
  for (auto _ : state) benchmark::DoNotOptimize(audit(file));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(file.text.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RenderLarge(benchmark::State& state, const CorpusFile& file, const Format& format) {
  const Analysis a = audit(file);
  std::size_t written = 0;
  for (auto _ : state) written = format.render(a);
  state.counters["output_MB"] = static_cast<double>(written) / 1e6;
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_AuditCorpus", BM_AuditCorpus)->Unit(benchmark::kMillisecond)->Iterations(1);
  for (const Format& format : kFormats) {
    benchmark::RegisterBenchmark((std::string("BM_RenderCorpus/") + format.name).c_str(), BM_RenderCorpus, format)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  for (const Format& format : kFormats) {
    benchmark::RegisterBenchmark((std::string("BM_RenderVsAudit/") + format.name).c_str(), BM_RenderVsAudit, format)
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
  }
  static const std::vector<CorpusFile>* large = new std::vector<CorpusFile>(large_files());
  for (const CorpusFile& file : *large) {
    benchmark::RegisterBenchmark(("BM_AuditLarge/" + file.name).c_str(), BM_AuditLarge, file)
        ->Unit(benchmark::kMillisecond);
    for (const Format& format : kFormats) {
      benchmark::RegisterBenchmark(("BM_RenderLarge/" + file.name + "/" + format.name).c_str(), BM_RenderLarge, file,
                                   format)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
