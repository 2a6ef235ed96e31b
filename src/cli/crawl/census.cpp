#include "cli/crawl/census.h"

#include "model/verdict.h"
#include "util/json_writer.h"

namespace korvex::cli {

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t state = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    state ^= static_cast<unsigned char>(c);
    state *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[state & 0xF];
    state >>= 4;
  }
  return out;
}

CensusRecord fetched_record(std::string domain, std::string fetched_at, const FetchInfo& fetch, const Report& report) {
  CensusRecord r;
  r.domain = std::move(domain);
  r.fetched_at = std::move(fetched_at);
  r.ok = true;
  r.status = fetch.status;
  r.final_url = fetch.final_url;
  r.redirects = fetch.redirects.size();
  r.bytes = fetch.bytes;
  r.hash = fnv1a_hex(report.raw);
  r.groups = report.summary.groups;
  r.rules = report.summary.rules;
  r.sitemaps = report.summary.sitemaps;
  r.errors = report.summary.issues.errors;
  r.warnings = report.summary.issues.warnings;
  r.security_findings = report.summary.security_findings;
  r.platform = report.summary.platform;
  // A later crawler of the same name wins.
  for (const CrawlerResult& c : report.crawlers) r.crawlers[c.name] = std::string(verdict_name(c.verdict));
  r.ai_training_blocked = report.summary.ai_training.blocked;
  r.ai_training_total = report.summary.ai_training.total;
  return r;
}

CensusRecord unreachable_record(std::string domain, std::string fetched_at, std::string error) {
  CensusRecord r;
  r.domain = std::move(domain);
  r.fetched_at = std::move(fetched_at);
  r.error = std::move(error);
  return r;
}

std::string census_json(const CensusRecord& r) {
  std::string out;
  out.reserve(512 + 24 * r.crawlers.size());
  json::Writer w(out);
  w.begin_object();
  w.key("domain");
  w.string(r.domain);
  w.key("fetched_at");
  w.string(r.fetched_at);
  w.key("ok");
  w.boolean(r.ok);
  if (r.error) {
    w.key("error");
    w.string(*r.error);
  }
  w.key("status");
  w.integer(r.status);
  w.key("final_url");
  w.string(r.final_url);
  w.key("redirects");
  w.integer(r.redirects);
  w.key("bytes");
  w.integer(r.bytes);
  w.key("hash");
  w.string(r.hash);
  w.key("groups");
  w.integer(r.groups);
  w.key("rules");
  w.integer(r.rules);
  w.key("sitemaps");
  w.integer(r.sitemaps);
  w.key("errors");
  w.integer(r.errors);
  w.key("warnings");
  w.integer(r.warnings);
  w.key("security_findings");
  w.integer(r.security_findings);
  w.key("platform");
  if (r.platform)
    w.string(*r.platform);
  else
    w.null();
  w.key("crawlers");
  w.begin_object();
  for (const auto& [name, verdict] : r.crawlers) {
    w.key(name);
    w.string(verdict);
  }
  w.end_object();
  w.key("ai_training_blocked");
  w.integer(r.ai_training_blocked);
  w.key("ai_training_total");
  w.integer(r.ai_training_total);
  w.end_object();
  return out;
}

void CensusSummary::add(const CensusRecord& record) {
  if (!record.ok) {
    ++unreachable;
    return;
  }
  ++fetched;
  if (record.status >= 200 && record.status <= 299) ++with_robots;
  ++status[std::to_string(record.status)];
  if (record.platform) ++platforms[*record.platform];
  for (const auto& [name, verdict] : record.crawlers) ++crawlers[name][verdict];
}

namespace {

void write_counts(json::Writer& w, const std::map<std::string, std::uint64_t>& counts) {
  w.begin_object();
  for (const auto& [key, n] : counts) {
    w.key(key);
    w.integer(n);
  }
  w.end_object();
}

}  // namespace

std::string summary_json(const CensusSummary& s) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("domains");
  w.integer(s.domains);
  w.key("fetched");
  w.integer(s.fetched);
  w.key("unreachable");
  w.integer(s.unreachable);
  w.key("with_robots");
  w.integer(s.with_robots);
  w.key("status");
  write_counts(w, s.status);
  w.key("platforms");
  write_counts(w, s.platforms);
  w.key("crawlers");
  w.begin_object();
  for (const auto& [name, verdicts] : s.crawlers) {
    w.key(name);
    write_counts(w, verdicts);
  }
  w.end_object();
  w.key("generated_at");
  w.string(s.generated_at);
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace korvex::cli
