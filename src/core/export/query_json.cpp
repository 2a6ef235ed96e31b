/*
 * Writes the answers to the access and Clean-param queries as JSON. Each function fills a reserved
 * string through one json::Writer and reuses the report's member writers, so a rule and a crawl
 * delay have the same shape here as in the report.
 */
#include "export/query_json.h"

#include "export/report_json.h"
#include "util/json_writer.h"

namespace korvex {
namespace {

constexpr std::size_t kInitialCapacity = 128;

}  // namespace

std::string access_check_json(const AccessCheckResult& result) {
  std::string out;
  out.reserve(kInitialCapacity);
  json::Writer w(out);
  w.begin_object();
  json_field(w, "token", result.token);
  json_field(w, "specific", result.specific);
  json_field_crawl_delay(w, result.crawl_delay);
  json_field(w, "always", result.always);
  json_field(w, "allowed", result.allowed);
  w.key("rule");
  // The "rule" key is written in both branches, so the object keeps every key and an undecided
  // check shows null.
  if (result.rule != nullptr)
    json_rule_object(w, *result.rule);
  else
    w.null();
  json_field(w, "path", result.path);
  w.end_object();
  return out;
}

std::string clean_params_json(const CleanParamsResult& result) {
  std::string out;
  out.reserve(kInitialCapacity);
  json::Writer w(out);
  w.begin_object();
  json_field(w, "path", result.path);
  json_field(w, "removed", result.removed);
  w.end_object();
  return out;
}

}  // namespace korvex
