/*
 * Reads each rule path of a ReconInput once and sorts it into data-feed, portal and search
 * findings, using the compiled vocabulary of the configuration. data_findings skips absolute http
 * addresses and splits the lower-cased literal before any query into segments. It tests those
 * segments for feeds, portals and search pages, then walks the query pieces to collect parameter
 * names, each with a role. Each path is listed at most once per kind, through sets of views of the
 * rule text. Parameters are kept once per name and gather the lines of the rules that name them,
 * then are sorted by role and name.
 */
#include "recon/data.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "recon/common.h"
#include "url/url_util.h"

namespace korvex::recon {

namespace {

bool is_param_name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
         ch == '-' || ch == '[' || ch == ']';
}

// Roles outside the three known ones all share rank 3, so they are ordered by name alone.
int role_rank(std::string_view role) {
  if (role == "search") return 0;
  if (role == "filter") return 1;
  if (role == "tracking") return 2;
  return 3;
}

// Calls `fn` with every "&" piece of `query`, empty pieces included.
template <typename Fn>
void for_each_piece(std::string_view query, Fn&& fn) {
  std::size_t start = 0;
  while (true) {
    // "a&&b" gives "a", "" and "b". A trailing "&" and an empty query each give one final empty
    // piece.
    const std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) {
      fn(query.substr(start));
      return;
    }
    fn(query.substr(start, amp - start));
    start = amp + 1;
  }
}

// Paths already listed, borrowed from the document, so that the duplicate
// test stays a hash lookup however many rules the file has.
using PathSet = std::unordered_set<std::string_view>;

}  // namespace

std::string labelled_kind(std::span<const CompiledLabelledPattern> patterns, std::string_view fallback,
                          std::string_view text, const Locale& locale) {
  for (const CompiledLabelledPattern& pattern : patterns) {
    // The first matching pattern wins, so the configured order of patterns decides the label.
    if (pattern.pattern.is_match(text)) return translate(locale, pattern.label);
  }
  return translate(locale, fallback);
}

void push_path_line(std::vector<PathLine>& list, std::string_view path, std::uint32_t line) {
  // This is a linear scan of the list for every call.
  const bool listed = std::any_of(list.begin(), list.end(), [&](const PathLine& item) { return item.path == path; });
  if (!listed) list.push_back(PathLine{std::string(path), line});
}

std::optional<std::string> query_param_name(std::string_view item) {
  // Without "=", the whole item is the key; "q=1=2" gives "q". Case is kept as written.
  const std::string_view key = item.substr(0, item.find('='));
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_param_name_char)) return std::nullopt;
  return std::string(key);
}

bool compare_search_params(const SearchParam& a, const SearchParam& b) {
  const int ra = role_rank(a.role);
  const int rb = role_rank(b.role);
  // Parameter names are unique in the list, so ties past this point do not arise.
  if (ra != rb) return ra < rb;
  return a.name < b.name;
}

ReconData data_findings(const ReconInput& input, const CompiledConfig& config, const Locale& locale) {
  const CompiledData& data = config.data;
  const std::string& feed_fallback = config.config.recon.data.feed_fallback;
  const std::string& portal_fallback = config.config.recon.data.portal_fallback;

  ReconData out;
  PathSet feed_paths;
  PathSet portal_paths;
  PathSet search_paths;
  std::unordered_map<std::string, std::size_t> param_index;  // name -> position in params

  const auto add_search_path = [&](const Rule& rule) {
    // Paths are compared as written, so "/Search" and "/search" are two entries.
    if (search_paths.insert(rule.path).second) out.search.paths.push_back(PathLine{rule.path, rule.line});
  };

  std::vector<std::string_view> segments;
  for (const LowercasedRule& entry : input.rules) {
    const Rule& rule = *entry.rule;
    // Absolute addresses name hosts, so they are left out of every finding here.
    if (is_http_url(rule.path)) continue;
    const std::string_view lower = entry.path;
    const std::string_view literal_view = entry.literal;
    const std::size_t question = literal_view.find('?');
    // With no "?", substr(0, npos) keeps the whole literal.
    const std::string_view head = literal_view.substr(0, question);
    // The segments of the path (lower-cased, wildcards and end anchor dropped,
    // query cut off), computed once for the feed, portal and search tests.
    slash_segments(head, segments);

    // A path is a feed if any segment is a feed word. It is also a feed if the head names a feed
    // file and either the literal has a feed hint or the lowered path, with wildcards, matches the
    // wildcard pattern.
    const bool feed =
        std::any_of(segments.begin(), segments.end(), [&](std::string_view s) { return data.feed_words.is_match(s); }) ||
        (data.feed_file.is_match(head) &&
         (data.feed_hint.is_match(literal_view) || data.feed_file_wildcard.is_match(lower)));
    if (feed && feed_paths.insert(rule.path).second) {
      // The kind label is taken from the whole lowered path.
      out.feeds.push_back(DataFinding{rule.path, rule.line, labelled_kind(data.feed_kinds, feed_fallback, lower, locale)});
    }

    const auto portal = std::find_if(segments.begin(), segments.end(),
                                     [&](std::string_view s) { return data.portal_words.is_match(s); });
    if (portal != segments.end() && portal_paths.insert(rule.path).second) {
      out.portals.push_back(
          DataFinding{rule.path, rule.line, labelled_kind(data.portal_kinds, portal_fallback, *portal, locale)});
    }

    const bool search_by_segment = std::any_of(segments.begin(), segments.end(),
                                               [&](std::string_view s) { return data.search_segments.is_match(s); });
    if (search_by_segment) add_search_path(rule);

    // With no query there are no parameters, and only the segment test could have marked a search
    // page.
    if (question == std::string_view::npos) continue;
    const std::string_view query = literal_view.substr(question + 1);

    for_each_piece(query, [&](std::string_view piece) {
      std::optional<std::string> name = query_param_name(piece);
      if (!name) return;
      // The new entry is given the current size of params, which is the position the push_back
      // below gives it. Later rules naming the same parameter only append their line.
      auto [slot, inserted] = param_index.try_emplace(*name, out.search.params.size());
      if (!inserted) {
        out.search.params[slot->second].lines.push_back(rule.line);
        return;
      }
      // Exact search keys take precedence over filter keys, and both over the tracking pattern.
      std::string role = data.search_keys.contains(*name)        ? "search"
                         : data.filter_keys.contains(*name)      ? "filter"
                         : data.tracking_keys.is_match(*name)    ? "tracking"
                                                                 : "other";
      out.search.params.push_back(SearchParam{std::move(*name), std::move(role), {rule.line}});
    });

    // The query is searched for search keys only when no segment already marked the page.
    if (!search_by_segment) {
      bool found = false;
      for_each_piece(query, [&](std::string_view piece) {
        if (found) return;
        const std::size_t eq = piece.find('=');
        // A piece needs an "=" here, so "?q" records the parameter "q" but does not make the path
        // a search page.
        if (eq != std::string_view::npos && data.search_keys.contains(piece.substr(0, eq))) found = true;
      });
      if (found) add_search_path(rule);
    }
  }

  std::stable_sort(out.search.params.begin(), out.search.params.end(), compare_search_params);
  return out;
}

}  // namespace korvex::recon
