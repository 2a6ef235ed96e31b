// The report renderings against the analysis that produced them. Every
// rendering (Markdown, HTML page, recommended actions, CSV tabs, tagged CSV,
// TSV, file name) over the real corpus and over the largest reports: the
// biggest corpus file, docs.oracle.com (the most rules), a 1 MB comment line
// and a 1 MB Sitemap line of the characters the inline rules look for. Each
// is measured beside `run_audit` with one shared configuration, as crawl and
// track run it.
//
// BM_RenderVsAudit times the rendering of every corpus file in every format
// and compares it with the audit of that file (thread CPU time, the best of
// six batches each): "<format>_worst" is the largest rendering time over
// audit time among the files, "<format>_median" the median, "<format>_over"
// the number of files whose rendering took longer than their audit. The
// worst files are printed to standard error.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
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

// Times calls in batches long enough (about 100 microseconds) for the clock
// to resolve them and keeps the shortest mean time seen.
class BestTime {
 public:
  template <typename F>
  void batch(F&& f) {
    if (reps_ == 0) {
      const double start = thread_seconds();
      f();
      best_ = thread_seconds() - start;
      reps_ = std::clamp(static_cast<int>(1e-4 / std::max(best_, 1e-9)), 1, 1000);
      return;
    }
    const double start = thread_seconds();
    for (int i = 0; i < reps_; ++i) f();
    best_ = std::min(best_, (thread_seconds() - start) / reps_);
  }
  double seconds() const { return best_; }

 private:
  int reps_ = 0;
  double best_ = 0;
};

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

// File by file, the audit and every rendering are timed in turns, six
// rounds each, so that a busy moment of the machine weighs on both alike.
void BM_RenderVsAudit(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& files = corpus();
  const auto& analyses = audited_corpus();
  constexpr std::size_t kFormatCount = std::size(kFormats);
  struct Ratio {
    double ratio;
    std::size_t file;
  };
  std::vector<Ratio> ratios[kFormatCount];
  for (auto _ : state) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      BestTime audit_time;
      BestTime render_time[kFormatCount];
      for (int round = 0; round < 6; ++round) {
        audit_time.batch([&] { benchmark::DoNotOptimize(audit(files[i])); });
        for (std::size_t f = 0; f < kFormatCount; ++f)
          render_time[f].batch([&] { benchmark::DoNotOptimize(kFormats[f].render(analyses[i])); });
      }
      for (std::size_t f = 0; f < kFormatCount; ++f)
        ratios[f].push_back({render_time[f].seconds() / audit_time.seconds(), i});
    }
  }
  for (std::size_t f = 0; f < kFormatCount; ++f) {
    std::vector<Ratio>& r = ratios[f];
    std::sort(r.begin(), r.end(), [](const Ratio& a, const Ratio& b) { return a.ratio > b.ratio; });
    const std::string name = kFormats[f].name;
    state.counters[name + "_worst"] = r.front().ratio;
    state.counters[name + "_median"] = r[r.size() / 2].ratio;
    state.counters[name + "_over"] =
        static_cast<double>(std::count_if(r.begin(), r.end(), [](const Ratio& x) { return x.ratio >= 1.0; }));
    std::cerr << name << ": worst files";
    for (std::size_t k = 0; k < 3 && k < r.size(); ++k)
      std::cerr << ' ' << files[r[k].file].name << " (" << r[k].ratio << ')';
    std::cerr << '\n';
  }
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
  benchmark::RegisterBenchmark("BM_RenderVsAudit", BM_RenderVsAudit)->Unit(benchmark::kSecond)->Iterations(1);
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
