/*
 * Answers two questions about a parsed robots file, each as one compact JSON object built with
 * json::Writer into a string reserved up front. check_access_json selects the groups the tokens
 * match, normalises the path with access_path, takes the selection's crawl delay and, unless the
 * path is the file itself, picks the best rule among all the selected groups' rules.
 * clean_params_json splits the normalised path at its first '?', gathers the parameter names of
 * every valid Clean-param directive whose pattern matches the part before it, and rebuilds the
 * query without the items keep_query_item drops, which also fills the list of removed keys.
 */
#include "python/queries.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "export/report_json.h"
#include "matcher/access.h"
#include "matcher/path_match.h"
#include "util/json_writer.h"

namespace korvex::py {
namespace {

// Only a starting reservation: the writer appends past it when a rule object or a long path needs
// more.
constexpr std::size_t kInitialCapacity = 128;

// The file itself is always fetchable, whatever its rules say.
constexpr std::string_view kRobotsPath = "/robots.txt";

}  // namespace

std::string check_access_json(const ParsedRobots& document, std::span<const std::string> tokens,
                              std::string_view path) {
  const GroupSelection selection = select_groups(document.groups, tokens);
  const std::string tested = access_path(path);

  const std::optional<double> crawl_delay = selected_crawl_delay(selection);

  // Compared after normalisation, so any input that access_path turns into "/robots.txt" counts as
  // the file itself.
  const bool always = tested == kRobotsPath;
  // Left default-constructed when always is true; the "allowed" field then rests on always alone.
  RuleMatch decision;
  if (!always) {
    const std::vector<const Rule*> rules = collect_rules(selection);
    decision = best_rule(rules, tested);
  }

  std::string out;
  out.reserve(kInitialCapacity);
  json::Writer w(out);
  w.begin_object();
  json_field_opt_str(w, "token", selection.token);
  json_field_bool(w, "specific", selection.specific);
  json_field_crawl_delay(w, crawl_delay);
  json_field_bool(w, "always", always);
  json_field_bool(w, "allowed", always || decision.allowed);
  w.key("rule");
  if (decision.rule != nullptr)
    json_rule_object(w, *decision.rule);
  else
    w.null();
  json_field_str(w, "path", tested);
  w.end_object();
  return out;
}

std::string clean_params_json(const ParsedRobots& document, std::string_view path) {
  std::string result = access_path(path);
  std::vector<std::string> removed;

  // The query is everything after the first '?', any later '?' included.
  const std::size_t mark = result.find('?');
  // With no query or no directives the result stays the normalised path and "removed" is an empty
  // list.
  if (mark != std::string::npos && !document.clean_params.empty()) {
    const std::string_view prefix = std::string_view(result).substr(0, mark);
    const std::string_view query = std::string_view(result).substr(mark + 1);

    std::vector<std::string> names;
    for (const CleanParam& directive : document.clean_params) {
      // Only the part before '?' is matched against the directive's path; names are gathered once
      // each, in the order first met across directives.
      if (!directive.valid || !pattern_matches(directive.path, prefix)) continue;
      for (const std::string& name : directive.params)
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }

    // No matching directive leaves the path, query included, unchanged.
    if (!names.empty()) {
      // Empty items (from "&&" or a trailing "&") are kept as they are.
      std::string kept;
      bool any_kept = false;
      std::size_t start = 0;
      while (true) {
        // Splits on every '&': "x&y" yields "x" then "y", and a trailing '&' yields a final empty
        // item; the last item is the one with no '&' after it.
        const std::size_t end = query.find('&', start);
        const std::string_view item =
            query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keep_query_item(names, removed, item)) {
          if (any_kept) kept.push_back('&');
          kept.append(item);
          any_kept = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      std::string cleaned(prefix);
      // When every item is dropped the '?' goes too, so "/p?a=1" with a removed becomes "/p".
      if (any_kept) {
        cleaned.push_back('?');
        cleaned.append(kept);
      }
      result = std::move(cleaned);
    }
  }

  std::string out;
  out.reserve(kInitialCapacity);
  json::Writer w(out);
  w.begin_object();
  json_field_str(w, "path", result);
  json_field_str_list(w, "removed", removed);
  w.end_object();
  return out;
}

}  // namespace korvex::py
