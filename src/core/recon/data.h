#pragma once
// Data feeds and exports, restricted portals and the site's internal search
// (search pages and the query parameters the rules name), read from the rule
// paths with the vocabulary of the configuration.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/report_context.h"
#include "model/robots.h"
#include "recon/common.h"

namespace korvex::recon {

struct DataFinding {
  std::string path;  // as written in the file
  std::uint32_t line = 0;
  std::string kind;  // translated label

  bool operator==(const DataFinding&) const = default;
};

struct SearchParam {
  std::string name;  // lower case
  std::string role;  // "search", "filter", "tracking" or "other"
  std::vector<std::uint32_t> lines;  // every rule naming it, in file order

  bool operator==(const SearchParam&) const = default;
};

struct DataSearch {
  std::vector<PathLine> paths;      // search pages, in file order of first appearance
  std::vector<SearchParam> params;  // by role, then by name

  bool operator==(const DataSearch&) const = default;
};

struct ReconData {
  std::vector<DataFinding> feeds;    // file order of their first rule
  std::vector<DataFinding> portals;  // file order of their first rule
  DataSearch search;

  bool operator==(const ReconData&) const = default;
};

ReconData data_findings(const ReconInput& input, const CompiledConfig& config, const Locale& locale);

// The translated label of the first pattern that matches `text`, or the
// translated fallback.
std::string labelled_kind(std::span<const CompiledLabelledPattern> patterns, std::string_view fallback,
                          std::string_view text, const Locale& locale);

// Appends (path, line) unless the list already holds that path.
void push_path_line(std::vector<PathLine>& list, std::string_view path, std::uint32_t line);

// The parameter name of one "&" piece of a query: the text before its first
// "=", when it is non-empty and only ASCII letters, digits, "_", "-", "[", "]".
std::optional<std::string> query_param_name(std::string_view item);

// Role "search" first, then "filter", "tracking", anything else; then by name.
bool compare_search_params(const SearchParam& a, const SearchParam& b);

}  // namespace korvex::recon
