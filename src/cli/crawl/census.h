#pragma once
// The two outputs of `korvex crawl`: one census record per domain, written as
// a compact JSON line, and the summary counted over all records of a run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/options.h"
#include "analysis/report.h"

namespace korvex::cli {

// One domain's line of the census. Fields in the order of the JSON keys.
struct CensusRecord {
  std::string domain;
  std::string fetched_at;
  bool ok = false;
  std::optional<std::string> error;  // only on an unreachable record
  std::uint16_t status = 0;
  std::string final_url;
  std::uint64_t redirects = 0;
  std::uint64_t bytes = 0;
  std::string hash;  // FNV-1a 64 of the analysed text, 16 hex digits
  std::uint64_t groups = 0;
  std::uint64_t rules = 0;
  std::uint64_t sitemaps = 0;
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::uint64_t security_findings = 0;
  std::optional<std::string> platform;
  std::map<std::string, std::string> crawlers;  // name to verdict, byte order of names
  std::uint64_t ai_training_blocked = 0;
  std::uint64_t ai_training_total = 0;
};

// The record of a site that answered, whatever its status.
CensusRecord fetched_record(std::string domain, std::string fetched_at, const FetchInfo& fetch, const Report& report);
// The record of a site that could not be reached at all.
CensusRecord unreachable_record(std::string domain, std::string fetched_at, std::string error);

// The record as one compact JSON object, without the line end. "error" is
// left out when absent; "platform" is null when absent.
std::string census_json(const CensusRecord& record);

// FNV-1a, 64 bits, as 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// Counts over the records of one run. Maps hold only keys counted at least
// once, in byte order.
struct CensusSummary {
  std::uint64_t domains = 0;
  std::uint64_t fetched = 0;
  std::uint64_t unreachable = 0;
  std::uint64_t with_robots = 0;
  std::map<std::string, std::uint64_t> status;
  std::map<std::string, std::uint64_t> platforms;
  std::map<std::string, std::map<std::string, std::uint64_t>> crawlers;
  std::string generated_at;

  void add(const CensusRecord& record);
};

// The summary as two-space-indented JSON followed by one line end.
std::string summary_json(const CensusSummary& summary);

}  // namespace korvex::cli
