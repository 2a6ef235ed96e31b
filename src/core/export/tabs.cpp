/*
 * Turns a Report into four localised tables: rules, sitemaps, issues and recon. Each builder
 * translates its header row through translate_row under the "csv." prefix. It then appends one row
 * of strings per record, with as many cells as there are headers. Labels built from stored values
 * go through t_of, which appends the value to a key prefix. build_tabs assembles all four tables,
 * find_tab looks one up by key, and tab_label_pairs gives each key its translated tab label.
 */
#include "export/tabs.h"

#include "analysis/category_texts.h"
#include "export/markdown_text.h"
#include "url/url_util.h"

namespace korvex {

using namespace recon;

namespace {

// A short alias for translate, with arguments empty by default.
std::string t(const Locale& locale, std::string_view key, const MessageArgs& args = {}) {
  return translate(locale, key, args);
}

// A label key built from a value: the value appended as written.
std::string t_of(const Locale& locale, std::string_view prefix, std::string_view value) {
  // Example: prefix "csv.level." and value "error" give the key "csv.level.error". The value is
  // used exactly as stored, with no case change.
  std::string key(prefix);
  key += value;
  return translate(locale, key);
}

// Header keys for each table, each given the "csv." prefix by translate_row, so "rules.path"
// becomes "csv.rules.path". The order of each array must match the cell order its builder pushes.
constexpr std::array<std::string_view, 6> kRuleColumns = {"rules.userAgents", "rules.group", "rules.type",
                                                          "rules.path", "line", "notes"};
constexpr std::array<std::string_view, 6> kSitemapColumns = {"sitemaps.kind",   "sitemaps.url",
                                                             "line",            "sitemaps.status",
                                                             "sitemaps.contentType", "notes"};
constexpr std::array<std::string_view, 4> kIssueColumns = {"issues.level", "issues.kind", "line", "issues.message"};
constexpr std::array<std::string_view, 5> kReconColumns = {"recon.category", "recon.item", "recon.detail", "line",
                                                           "notes"};

// User agents are joined with ", " and notes with "; ". The type is the literal "Allow" or
// "Disallow" and is not translated.
Table rules_tab(const Report& report, const Locale& locale) {
  Table table{translate_row(kRuleColumns, locale), {}};
  table.rows.reserve(report.rules.size());
  for (const RuleRow& rule : report.rules) {
    table.rows.push_back({join_texts(rule.user_agents, ", "), std::to_string(rule.group),
                          rule.type == RuleType::allow ? "Allow" : "Disallow", std::string(rule.path),
                          std::to_string(rule.line), join_texts(rule.notes, "; ")});
  }
  return table;
}

// Example: hops 301 to a and 302 to b give "301 → a ; 302 → b". A hop without a status starts with
// " → ".
std::string redirect_chain(const std::vector<Redirect>& redirects) {
  std::string out;
  for (const Redirect& r : redirects) {
    if (!out.empty()) out += " ; ";
    if (r.status) out += std::to_string(*r.status);
    out += " \u2192 ";
    out += r.to;
  }
  return out;
}

// The first row always describes the robots.txt fetch itself, even with no sitemaps; one row per
// Sitemap line follows.
Table sitemaps_tab(const Report& report, const Locale& locale) {
  Table table{translate_row(kSitemapColumns, locale), {}};
  const ReportSource& source = report.source;
  std::string status;
  // An HTTP status wins. Without one, fetched_via "example" picks the example text and any other
  // value picks the pasted text.
  if (source.http_status)
    status = t(locale, "csv.source.http", {{"status", std::to_string(*source.http_status)}});
  else
    status = t(locale, source.fetched_via == "example" ? "csv.source.example" : "csv.source.pasted");
  // Notes always start with the fetch method; redirect, limit and truncation notes are added only
  // when they apply.
  std::vector<std::string> notes{t(locale, "csv.source.via", {{"via", source.fetched_via}})};
  if (!source.redirects.empty())
    notes.push_back(t(locale, "csv.source.redirects", {{"chain", redirect_chain(source.redirects)}}));
  if (source.redirect_limit) notes.push_back(t(locale, "csv.source.redirectLimit"));
  if (source.truncated) notes.push_back(t(locale, "csv.source.truncated"));
  // The final URL is preferred over the site URL. When both are absent the cell is empty.
  const std::optional<std::string>& url = source.final_url ? source.final_url : source.site_url;
  table.rows.push_back({"robots.txt", url.value_or(""), "", std::move(status), source.content_type.value_or(""),
                        join_texts(notes, "; ")});

  for (const SitemapRow& sitemap : report.sitemaps) {
    // Sitemap rows leave the content-type cell empty and show validity as translated text.
    table.rows.push_back({"Sitemap", sitemap.url, std::to_string(sitemap.line),
                          t(locale, sitemap.valid ? "csv.validUrl" : "csv.invalidUrl"), "",
                          join_texts(sitemap.notes, "; ")});
  }
  return table;
}

Table issues_tab(const Report& report, const Locale& locale) {
  Table table{translate_row(kIssueColumns, locale), {}};
  table.rows.reserve(report.issues.size());
  // Each level and kind label is translated once, however many issues use it.
  std::optional<std::string> level_labels[3];
  std::optional<std::string> kind_labels[static_cast<std::size_t>(IssueKind::security) + 1];
  for (const Issue& issue : report.issues) {
    const std::string_view level = level_name(issue.level);
    // Maps "error" to slot 0, "warning" to 1 and any other level name to 2.
    std::optional<std::string>& level_label = level_labels[level == "error" ? 0 : level == "warning" ? 1 : 2];
    if (!level_label) level_label = t_of(locale, "csv.level.", level);
    std::optional<std::string>& kind_label = kind_labels[static_cast<std::size_t>(issue.kind)];
    // The kind slot is filled on first use, from the key "enum.kind." plus the kind name.
    if (!kind_label) kind_label = t_of(locale, "enum.kind.", issue_kind_name(issue.kind));
    table.rows.push_back({*level_label, *kind_label, line_text(issue.line), issue.message});
  }
  return table;
}

// Appends recon rows to a table it refers to, so the table must outlive it. Each row takes the
// category set by the most recent group() call. Before the first call the category is an empty
// string.
class ReconRows {
 public:
  ReconRows(Table& table, const Locale& locale) : table_(table), locale_(locale) {}

  // Starts the rows of one group: "csv.cat.{word}" is their category.
  void group(std::string_view word) { category_ = t_of(locale_, "csv.cat.", word); }

  // The category goes first, then the four cells, matching the five recon columns.
  void add(std::string item, std::string detail, std::string line, std::string notes) {
    table_.rows.push_back({category_, std::move(item), std::move(detail), std::move(line), std::move(notes)});
  }

 private:
  Table& table_;
  const Locale& locale_;
  std::string category_;
};

// Example: "public" with extra "staging" gives "public, staging". With no extra the text is
// returned unchanged.
std::string with_suffix(std::string text, const std::optional<std::string>& extra) {
  if (extra) {
    text += ", ";
    text += *extra;
  }
  return text;
}

// Groups are added in a fixed order, platform through security. A group with no findings adds no
// rows. Where a record has several lines, the line cell shows the first one and is empty when
// there are none.
Table recon_tab(const Report& report, std::span<const SecurityCategory> categories, const Locale& locale) {
  Table table{translate_row(kReconColumns, locale), {}};
  ReconRows rows(table, locale);
  const Recon& recon = report.recon;

  rows.group("platform");
  // The detail cell combines the translated kind and confidence. The notes cell joins every
  // evidence text with "; ".
  for (const Detection& d : recon.stack.detections) {
    std::vector<std::string> evidence;
    for (const Evidence& e : d.evidence) evidence.push_back(e.text);
    rows.add(d.name,
             t(locale, "csv.detail.confidence",
               {{"kind", t_of(locale, "recon.cms.kind.", d.kind)},
                {"confidence", t_of(locale, "enum.confidence.", d.confidence)}}),
             d.evidence.empty() ? std::string() : std::to_string(d.evidence.front().line), join_texts(evidence, "; "));
  }
  rows.group("generator");
  for (const GeneratorFinding& g : recon.generators)
    rows.add(g.name, t(locale, "recon.generators.note"), std::to_string(g.line), g.comment);
  rows.group("tech");
  for (const std::string& tech : recon.tech) rows.add(tech, t(locale, "csv.detail.fromExtensions"), "", "");
  rows.group("cloud");
  for (const CloudFinding& c : recon.cloud) {
    std::string detail = t_of(locale, "recon.cloud.kind.", c.kind);
    // The translated bucket text is appended directly after the kind, with no separator added
    // here.
    if (c.bucket) detail += t(locale, "csv.detail.bucket", {{"bucket", *c.bucket}});
    rows.add(c.provider, std::move(detail), std::to_string(c.line), c.host);
  }
  rows.group("host");
  // A source named "comment" is translated; any other source name is shown as written.
  for (const HostFinding& h : recon.hosts.hosts) {
    std::vector<std::string> sources;
    for (const HostSource& s : h.sources) {
      sources.push_back(t(locale, "csv.detail.sourceLine",
                          {{"source", s.source == "comment" ? t(locale, "enum.source.comment") : s.source},
                           {"line", std::to_string(s.line)}}));
    }
    rows.add(h.host, with_suffix(t_of(locale, "enum.relation.", h.relation), h.env),
             h.sources.empty() ? std::string() : std::to_string(h.sources.front().line), join_texts(sources, "; "));
  }
  rows.group("envPath");
  for (const EnvPath& p : recon.hosts.paths) rows.add(p.path, p.hint, std::to_string(p.line), "");
  rows.group("api");
  for (const ApiFinding& a : recon.api)
    rows.add(a.path, with_suffix(t_of(locale, "recon.api.kind.", a.kind), a.version), std::to_string(a.line), "");
  rows.group("feed");
  for (const DataFinding& d : recon.data.feeds) rows.add(d.path, d.kind, std::to_string(d.line), "");
  rows.group("portal");
  for (const DataFinding& d : recon.data.portals) rows.add(d.path, d.kind, std::to_string(d.line), "");
  rows.group("searchPath");
  for (const PathLine& p : recon.data.search.paths)
    rows.add(p.path, t(locale, "csv.detail.internalSearch"), std::to_string(p.line), "");
  rows.group("param");
  // The line cell shows the first line, and the notes cell lists all of them.
  for (const SearchParam& p : recon.data.search.params) {
    std::vector<std::string> lines;
    for (std::uint32_t line : p.lines) lines.push_back(std::to_string(line));
    rows.add(p.name, t_of(locale, "enum.role.", p.role), lines.empty() ? std::string() : lines.front(),
             t(locale, "csv.detail.lines", {{"lines", join_texts(lines, ", ")}}));
  }
  rows.group("ext");
  for (const ExtensionFinding& e : recon.extensions) {
    // Notes start with the rule count, then each example path.
    std::vector<std::string> notes{t(locale, "csv.detail.ruleCount", {{"n", std::to_string(e.count)}})};
    for (const PathLine& example : e.examples) notes.push_back(example.path);
    rows.add("." + e.ext,
             t(locale, "csv.detail.extRisk", {{"label", e.label}, {"risk", t_of(locale, "enum.risk.", e.risk)}}),
             e.examples.empty() ? std::string() : std::to_string(e.examples.front().line), join_texts(notes, "; "));
  }
  rows.group("comment");
  for (const CommentFinding& c : recon.comments)
    rows.add(c.value, with_suffix(t_of(locale, "recon.comments.kind.", c.kind), c.note), std::to_string(c.line),
             c.comment);
  rows.group("security");
  for (const SecurityFinding& f : report.security) {
    // The item repeats the rule as "Disallow: " plus the path; the category label comes from
    // category_texts.
    rows.add("Disallow: " + f.path,
             t(locale, "csv.detail.severity",
               {{"category", category_texts(categories, locale, f.category).label},
                {"severity", t_of(locale, "enum.severity.", f.severity)}}),
             std::to_string(f.line), f.reason);
  }
  return table;
}

}  // namespace

// Each key gets the "csv." prefix before translation. The output keeps the order and count of the
// keys.
std::vector<std::string> translate_row(std::span<const std::string_view> keys, const Locale& locale) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) out.push_back(t_of(locale, "csv.", key));
  return out;
}

// Builds all four tables at once from the same report and locale.
Tabs build_tabs(const Report& report, std::span<const SecurityCategory> categories, const Locale& locale) {
  return Tabs{rules_tab(report, locale), sitemaps_tab(report, locale), issues_tab(report, locale),
              recon_tab(report, categories, locale)};
}

// Returns a pointer into tabs, valid only while tabs lives. Any key other than the four tab names
// gives nullptr.
const Table* find_tab(const Tabs& tabs, std::string_view key) {
  if (key == "rules") return &tabs.rules;
  if (key == "sitemaps") return &tabs.sitemaps;
  if (key == "issues") return &tabs.issues;
  if (key == "recon") return &tabs.recon;
  return nullptr;
}

// Pairs each key as given with its translation under "csv.tab.", in the order of keys.
std::vector<std::pair<std::string, std::string>> tab_label_pairs(std::span<const std::string_view> keys,
                                                                 const Locale& locale) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) out.emplace_back(std::string(key), t_of(locale, "csv.tab.", key));
  return out;
}

}  // namespace korvex
