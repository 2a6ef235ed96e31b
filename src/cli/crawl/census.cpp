/*
 * Builds the census output of a crawl. fetched_record copies one domain's fetch and report counts
 * into a CensusRecord, and census_json writes it as one JSON line. CensusSummary::add folds each
 * record into per-run tallies, which summary_json prints indented. Because the tallies are
 * std::map, keys come out in byte order.
 */
#include "cli/crawl/census.h"

#include "model/verdict.h"
#include "util/json_writer.h"

namespace korvex::cli {

std::string fnv1a_hex(std::string_view bytes) {
  // The FNV-1a 64-bit offset basis; each byte is XORed in before the multiply by the 64-bit FNV
  // prime.
  std::uint64_t state = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    state ^= static_cast<unsigned char>(c);
    state *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digits fill from the right, lowest nibble first, so a state of 0x1f gives "000000000000001f".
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
  // Counts redirect hops; their targets are not kept.
  r.redirects = fetch.redirects.size();
  r.bytes = fetch.bytes;
  // Hashes the text the report analysed, so two runs over an unchanged file share a hash.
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

// Leaves ok false and every count zero; census_json still writes those zero fields, plus "error".
CensusRecord unreachable_record(std::string domain, std::string fetched_at, std::string error) {
  CensusRecord r;
  r.domain = std::move(domain);
  r.fetched_at = std::move(fetched_at);
  r.error = std::move(error);
  return r;
}

std::string census_json(const CensusRecord& r) {
  std::string out;
  // A rough size guess so most lines are written without regrowing the string.
  out.reserve(512 + 24 * r.crawlers.size());
  json::Writer w(out);
  w.begin_object();
  json_field(w, "domain", r.domain);
  json_field(w, "fetched_at", r.fetched_at);
  json_field(w, "ok", r.ok);
  if (r.error) {
    json_field(w, "error", *r.error);
  }
  json_field(w, "status", r.status);
  json_field(w, "final_url", r.final_url);
  json_field(w, "redirects", r.redirects);
  json_field(w, "bytes", r.bytes);
  json_field(w, "hash", r.hash);
  json_field(w, "groups", r.groups);
  json_field(w, "rules", r.rules);
  json_field(w, "sitemaps", r.sitemaps);
  json_field(w, "errors", r.errors);
  json_field(w, "warnings", r.warnings);
  json_field(w, "security_findings", r.security_findings);
  json_field(w, "platform", r.platform);
  w.key("crawlers");
  w.begin_object();
  for (const auto& [name, verdict] : r.crawlers) {
    w.key(name);
    w.string(verdict);
  }
  w.end_object();
  json_field(w, "ai_training_blocked", r.ai_training_blocked);
  json_field(w, "ai_training_total", r.ai_training_total);
  w.end_object();
  return out;
}

void CensusSummary::add(const CensusRecord& record) {
  // An unreachable record only bumps its count: it has no status, platform or crawlers to tally.
  if (!record.ok) {
    ++unreachable;
    return;
  }
  ++fetched;
  // Only a 2xx answer counts as having a robots.txt; a 404 is still fetched and tallied under the
  // key "404".
  if (record.status >= 200 && record.status <= 299) ++with_robots;
  ++status[std::to_string(record.status)];
  if (record.platform) ++platforms[*record.platform];
  // Counts per crawler name, then per verdict text, so one crawler's verdicts are split across the
  // sites.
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
  json_field(w, "domains", s.domains);
  json_field(w, "fetched", s.fetched);
  json_field(w, "unreachable", s.unreachable);
  json_field(w, "with_robots", s.with_robots);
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
  json_field(w, "generated_at", s.generated_at);
  w.end_object();
  // The trailing line end ends the file as a text line; census lines get theirs from the caller.
  out.push_back('\n');
  return out;
}

}  // namespace korvex::cli
