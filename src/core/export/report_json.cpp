/*
 * Writes the report as JSON by walking the Report one section at a time. write_report_json opens
 * the root object and calls one private writer per section in a fixed order. Each private writer
 * writes its own key and value, so it is only valid between the root's begin_object and
 * end_object. render runs one such pass into a fresh reserved string with the chosen layout, so
 * the compact and pretty texts differ only in whitespace. The public member writers for verdicts,
 * crawl delays, rule types, data findings and rules are shared with other JSON outputs, and an
 * absent optional becomes null rather than a missing key.
 */
#include "export/report_json.h"

#include <new>
#include <stdexcept>

#include "model/level.h"

namespace korvex {

// The reconnaissance records keep their own namespace.
using namespace recon;

namespace {

// Room a report text starts with; it grows as needed.
constexpr std::size_t kInitialCapacity = 128;

// One redirect hop as {"from","status","to"}. It is written as an array element, so it takes no
// key of its own.
void write_redirect(json::Writer& w, const Redirect& r) {
  w.begin_object();
  json_field(w, "from", r.from);
  json_field(w, "status", r.status);
  json_field(w, "to", r.to);
  w.end_object();
}

// Writes the whole "source" member. The redirects array holds one object per hop in stored order
// and is [] when there were none. redirectLimit comes after the array, inside the same object.
void write_source(json::Writer& w, const ReportSource& s) {
  w.key("source");
  w.begin_object();
  json_field(w, "siteUrl", s.site_url);
  json_field(w, "robotsUrl", s.robots_url);
  json_field(w, "finalUrl", s.final_url);
  json_field(w, "fetchedVia", s.fetched_via);
  json_field(w, "httpStatus", s.http_status);
  json_field(w, "contentType", s.content_type);
  json_field(w, "bytes", s.bytes);
  json_field(w, "truncated", s.truncated);
  w.key("redirects");
  w.begin_array();
  for (const Redirect& r : s.redirects) write_redirect(w, r);
  w.end_array();
  json_field(w, "redirectLimit", s.redirect_limit);
  w.end_object();
}

// The nested issues, defaultPolicy and aiTraining objects must each be closed before the next key
// of summary is written. A missing end_object would leave a call sequence that cannot form JSON,
// and render turns that into logic_error.
void write_summary(json::Writer& w, const ReportSummary& s) {
  w.key("summary");
  w.begin_object();
  json_field(w, "groups", s.groups);
  json_field(w, "rules", s.rules);
  json_field(w, "sitemaps", s.sitemaps);
  w.key("issues");
  w.begin_object();
  json_field(w, "errors", s.issues.errors);
  json_field(w, "warnings", s.issues.warnings);
  json_field(w, "notes", s.issues.notes);
  w.end_object();
  json_field(w, "securityFindings", s.security_findings);
  json_field(w, "reconFindings", s.recon_findings);
  w.key("defaultPolicy");
  w.begin_object();
  json_field(w, "hasStarGroup", s.default_policy.has_star_group);
  json_field(w, "verdict", s.default_policy.verdict);
  json_field(w, "allowRules", s.default_policy.allow_rules);
  json_field(w, "disallowRules", s.default_policy.disallow_rules);
  w.end_object();
  w.key("aiTraining");
  w.begin_object();
  json_field(w, "blocked", s.ai_training.blocked);
  json_field(w, "total", s.ai_training.total);
  w.end_object();
  json_field(w, "platform", s.platform);
  w.end_object();
}

// Groups nest their rules. Each rule goes through json_rule_object, so a rule has the same
// {"type","path","line"} shape here as in the access-check answer.
void write_groups(json::Writer& w, const std::vector<GroupReport>& groups) {
  w.key("groups");
  w.begin_array();
  for (const GroupReport& g : groups) {
    w.begin_object();
    json_field(w, "index", g.index);
    json_field(w, "userAgents", g.user_agents);
    json_field(w, "tokens", g.tokens);
    json_field(w, "startLine", g.start_line);
    json_field(w, "endLine", g.end_line);
    // The crawl delay is always written under "crawlDelay": null when the group has none.
    json_field_crawl_delay(w, g.crawl_delay);
    w.key("rules");
    w.begin_array();
    for (const Rule& r : g.rules) json_rule_object(w, r);
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

// A line's notes, written as a list of strings is written.
void json_field_notes(json::Writer& w, const LineNoteList& notes) {
  // Each note is read as a string_view and written as a plain JSON string; an empty list gives [].
  w.key("notes");
  w.begin_array();
  for (std::string_view note : notes) w.string(note);
  w.end_array();
}

// The flat rule list at the top level: one object per rule row, carrying the index of its group
// and that group's user agents. It is separate from write_groups, which nests the same kind of
// rule under its group.
void write_rule_rows(json::Writer& w, const std::vector<RuleRow>& rows) {
  w.key("rules");
  w.begin_array();
  for (const RuleRow& r : rows) {
    w.begin_object();
    json_field(w, "group", r.group);
    json_field(w, "userAgents", r.user_agents);
    // Written under the fixed key "type", as "allow" or "disallow".
    json_field_rule_type(w, r.type);
    json_field(w, "path", r.path);
    json_field(w, "line", r.line);
    json_field_notes(w, r.notes);
    w.end_object();
  }
  w.end_array();
}

// One object per Sitemap line, with its validity flag and notes.
void write_sitemaps(json::Writer& w, const std::vector<SitemapRow>& rows) {
  w.key("sitemaps");
  w.begin_array();
  for (const SitemapRow& s : rows) {
    w.begin_object();
    json_field(w, "url", s.url);
    json_field(w, "line", s.line);
    json_field(w, "valid", s.valid);
    json_field_notes(w, s.notes);
    w.end_object();
  }
  w.end_array();
}

// host is a single optional value: null when absent, otherwise {"value","line"}. cleanParams is
// always an array, [] when there are none, and invalid entries are kept with valid false.
void write_directives(json::Writer& w, const Directives& d) {
  w.key("directives");
  w.begin_object();
  w.key("host");
  if (d.host) {
    w.begin_object();
    json_field(w, "value", d.host->value);
    json_field(w, "line", d.host->line);
    w.end_object();
  } else {
    w.null();
  }
  w.key("cleanParams");
  w.begin_array();
  for (const CleanParam& c : d.clean_params) {
    w.begin_object();
    json_field(w, "params", c.params);
    json_field(w, "path", c.path);
    json_field(w, "line", c.line);
    json_field(w, "valid", c.valid);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Level and kind are written as the names from level_name and issue_kind_name. An issue without a
// line gets null, never 0, so a reader can tell it apart from a real line.
void write_issues(json::Writer& w, const std::vector<Issue>& issues) {
  w.key("issues");
  w.begin_array();
  for (const Issue& i : issues) {
    w.begin_object();
    // The name for the level is written here, not the numeric enum value.
    json_field(w, "level", level_name(i.level));
    json_field(w, "kind", issue_kind_name(i.kind));
    json_field(w, "id", i.id);
    w.key("line");
    if (i.line)
      w.integer(*i.line);
    else
      w.null();
    json_field(w, "message", i.message);
    w.end_object();
  }
  w.end_array();
}

// category_label and note are objects whose text is read through str(). An absent note is written
// as null.
void write_crawlers(json::Writer& w, const std::vector<CrawlerResult>& crawlers) {
  w.key("crawlers");
  w.begin_array();
  for (const CrawlerResult& c : crawlers) {
    w.begin_object();
    json_field(w, "name", c.name);
    json_field(w, "category", c.category);
    json_field(w, "categoryLabel", c.category_label.str());
    json_field(w, "tokens", c.tokens);
    w.key("note");
    if (c.note)
      w.string(c.note->str());
    else
      w.null();
    json_field(w, "groupUsed", c.group_used);
    json_field(w, "ownGroup", c.own_group);
    json_field(w, "verdict", c.verdict);
    json_field(w, "rootAllowed", c.root_allowed);
    json_field(w, "allowRules", c.allow_rules);
    json_field(w, "disallowRules", c.disallow_rules);
    json_field_crawl_delay(w, c.crawl_delay);
    w.end_object();
  }
  w.end_array();
}

// The callout object and per-category groups sit inside aiStatus. Each group carries its open,
// partial and blocked counts before the list of its crawlers.
void write_ai_status(json::Writer& w, const AiStatus& ai) {
  w.key("aiStatus");
  w.begin_object();
  json_field(w, "headline", ai.headline);
  w.key("callout");
  w.begin_object();
  json_field(w, "state", ai.callout.state);
  json_field(w, "text", ai.callout.text);
  w.end_object();
  w.key("groups");
  w.begin_array();
  for (const AiGroup& g : ai.groups) {
    w.begin_object();
    json_field(w, "category", g.category);
    json_field(w, "label", g.label);
    w.key("counts");
    w.begin_object();
    json_field(w, "open", g.counts.open);
    json_field(w, "partial", g.counts.partial);
    json_field(w, "blocked", g.counts.blocked);
    w.end_object();
    w.key("crawlers");
    w.begin_array();
    for (const AiCrawler& c : g.crawlers) {
      w.begin_object();
      json_field(w, "name", c.name);
      json_field(w, "verdict", c.verdict);
      json_field(w, "groupUsed", c.group_used);
      json_field(w, "explanation", c.explanation.str());
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Writes two sibling members, "security" and "securityCategories", so it must be called while an
// object is open.
void write_security(json::Writer& w, const std::vector<SecurityFinding>& findings,
                    const std::vector<SecurityCategory>& categories) {
  w.key("security");
  w.begin_array();
  for (const SecurityFinding& f : findings) {
    w.begin_object();
    json_field(w, "path", f.path);
    json_field(w, "line", f.line);
    json_field(w, "userAgents", f.user_agents);
    json_field(w, "category", f.category);
    json_field(w, "severity", f.severity);
    json_field(w, "reason", f.reason);
    w.end_object();
  }
  w.end_array();
  w.key("securityCategories");
  w.begin_array();
  for (const SecurityCategory& c : categories) {
    w.begin_object();
    json_field(w, "id", c.id);
    json_field(w, "label", c.label);
    json_field(w, "advice", c.advice);
    w.end_object();
  }
  w.end_array();
}

// The caller supplies the key. It is used for search paths ("paths") and for extension examples
// ("examples").
void write_path_lines(json::Writer& w, std::string_view key, const std::vector<PathLine>& items) {
  w.key(key);
  w.begin_array();
  for (const PathLine& p : items) {
    w.begin_object();
    json_field(w, "path", p.path);
    json_field(w, "line", p.line);
    w.end_object();
  }
  w.end_array();
}

// primary is null when no platform was chosen. Every detection is still listed with its score and
// evidence lines.
void write_stack(json::Writer& w, const PlatformStack& stack) {
  w.key("stack");
  w.begin_object();
  w.key("primary");
  if (stack.primary) {
    w.begin_object();
    json_field(w, "name", stack.primary->name);
    json_field(w, "kind", stack.primary->kind);
    json_field(w, "confidence", stack.primary->confidence);
    w.end_object();
  } else {
    w.null();
  }
  w.key("detections");
  w.begin_array();
  for (const Detection& d : stack.detections) {
    w.begin_object();
    json_field(w, "name", d.name);
    json_field(w, "kind", d.kind);
    json_field(w, "confidence", d.confidence);
    json_field(w, "score", d.score);
    w.key("evidence");
    w.begin_array();
    for (const Evidence& e : d.evidence) {
      w.begin_object();
      json_field(w, "line", e.line);
      json_field(w, "text", e.text);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// The outer key and the inner array share the name, giving "hosts":{"hosts":[...],"paths":[...]}.
void write_hosts(json::Writer& w, const ReconHosts& hosts) {
  w.key("hosts");
  w.begin_object();
  w.key("hosts");
  w.begin_array();
  for (const HostFinding& h : hosts.hosts) {
    w.begin_object();
    json_field(w, "host", h.host);
    json_field(w, "relation", h.relation);
    json_field(w, "env", h.env);
    w.key("sources");
    w.begin_array();
    for (const HostSource& s : h.sources) {
      w.begin_object();
      json_field(w, "line", s.line);
      json_field(w, "source", s.source);
      json_field(w, "text", s.text);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("paths");
  w.begin_array();
  for (const EnvPath& p : hosts.paths) {
    w.begin_object();
    json_field(w, "path", p.path);
    json_field(w, "line", p.line);
    json_field(w, "hint", p.hint);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// feeds and portals go through the span overload of json_field. search is an object holding the
// paths and params arrays.
void write_data(json::Writer& w, const ReconData& data) {
  w.key("data");
  w.begin_object();
  json_field(w, "feeds", data.feeds);
  json_field(w, "portals", data.portals);
  w.key("search");
  w.begin_object();
  write_path_lines(w, "paths", data.search.paths);
  w.key("params");
  w.begin_array();
  for (const SearchParam& p : data.search.params) {
    w.begin_object();
    json_field(w, "name", p.name);
    json_field(w, "role", p.role);
    w.key("lines");
    w.begin_array();
    // Each line number is written as a JSON integer, in stored order.
    for (std::uint32_t line : p.lines) w.integer(line);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
}

// Runs one writing pass into a fresh buffer. The writer throws only when a
// call sequence cannot form JSON, which the report's fixed shape rules out;
// running out of memory is no such fault and stays what it is.
template <typename Body>
std::string render(json::Layout layout, Body&& body) {
  std::string out;
  out.reserve(kInitialCapacity);
  // The writer is built inside the try, so an error raised while constructing it is handled the
  // same way as one raised by the body.
  try {
    json::Writer writer(out, layout);
    body(writer);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    throw std::logic_error("report serialises");
  }
  return out;
}

}  // namespace

// The verdict is written as its name from verdict_name, under the key the caller gives.
void json_field(json::Writer& w, std::string_view key, Verdict verdict) {
  w.key(key);
  w.string(verdict_name(verdict));
}

// The key is written in both branches, so a report without a delay still has "crawlDelay":null.
void json_field_crawl_delay(json::Writer& w, std::optional<double> delay) {
  w.key("crawlDelay");
  if (delay)
    w.floating(*delay);  // a delay that is not finite comes out as null
  else
    w.null();
}

// The rule type is written as its name from rule_type_name.
void json_field_rule_type(json::Writer& w, RuleType type) {
  w.key("type");
  w.string(rule_type_name(type));
}

// Writes the key and then one {"path","line","kind"} object per finding; an empty span gives [].
void json_field(json::Writer& w, std::string_view key, std::span<const DataFinding> findings) {
  w.key(key);
  w.begin_array();
  for (const DataFinding& f : findings) {
    w.begin_object();
    json_field(w, "path", f.path);
    json_field(w, "line", f.line);
    json_field(w, "kind", f.kind);
    w.end_object();
  }
  w.end_array();
}

// Writes a value only, with no key. The caller writes the key first, as access_check_json does
// with "rule" and write_groups does implicitly through array elements.
void json_rule_object(json::Writer& w, const Rule& rule) {
  w.begin_object();
  json_field_rule_type(w, rule.type);
  json_field(w, "path", rule.path);
  json_field(w, "line", rule.line);
  w.end_object();
}

// Writes the recon object without a key, so write_report_json writes "recon" just before calling
// it. Members follow a fixed order: stack, generators, tech, cloud, hosts, api, data, extensions,
// comments.
void write_recon_json(const Recon& recon, json::Writer& w) {
  w.begin_object();
  write_stack(w, recon.stack);
  w.key("generators");
  w.begin_array();
  for (const GeneratorFinding& g : recon.generators) {
    w.begin_object();
    json_field(w, "name", g.name);
    json_field(w, "url", g.url);
    json_field(w, "line", g.line);
    json_field(w, "comment", g.comment);
    w.end_object();
  }
  w.end_array();
  json_field(w, "tech", recon.tech);
  w.key("cloud");
  w.begin_array();
  for (const CloudFinding& c : recon.cloud) {
    w.begin_object();
    json_field(w, "provider", c.provider);
    json_field(w, "kind", c.kind);
    json_field(w, "host", c.host);
    json_field(w, "bucket", c.bucket);
    json_field(w, "url", c.url);
    json_field(w, "line", c.line);
    json_field(w, "source", c.source);
    json_field(w, "risk", c.risk);
    w.end_object();
  }
  w.end_array();
  write_hosts(w, recon.hosts);
  w.key("api");
  w.begin_array();
  for (const ApiFinding& a : recon.api) {
    w.begin_object();
    json_field(w, "path", a.path);
    json_field(w, "line", a.line);
    json_field(w, "kind", a.kind);
    json_field(w, "version", a.version);
    w.end_object();
  }
  w.end_array();
  write_data(w, recon.data);
  w.key("extensions");
  w.begin_array();
  for (const ExtensionFinding& e : recon.extensions) {
    w.begin_object();
    json_field(w, "ext", e.ext);
    json_field(w, "category", e.category);
    json_field(w, "label", e.label);
    // Each extension carries its rule count and example path lines under "examples".
    json_field(w, "risk", e.risk);
    json_field(w, "tech", e.tech);
    json_field(w, "count", e.count);
    write_path_lines(w, "examples", e.examples);
    w.end_object();
  }
  w.end_array();
  w.key("comments");
  w.begin_array();
  for (const CommentFinding& c : recon.comments) {
    w.begin_object();
    json_field(w, "kind", c.kind);
    json_field(w, "value", c.value);
    json_field(w, "line", c.line);
    json_field(w, "comment", c.comment);
    json_field(w, "note", c.note);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Section order here fixes the member order of the report JSON. The schema, tool and source come
// first, then the analysis sections, recon, and the raw text last.
void write_report_json(const Report& report, json::Writer& w) {
  w.begin_object();
  json_field(w, "$schema", report.schema);
  json_field(w, "schemaVersion", report.schema_version);
  json_field(w, "generatedAt", report.generated_at);
  json_field(w, "language", report.language);
  w.key("tool");
  w.begin_object();
  json_field(w, "name", report.tool.name);
  json_field(w, "vendor", report.tool.vendor);
  json_field(w, "url", report.tool.url);
  json_field(w, "version", report.tool.version);
  w.end_object();
  write_source(w, report.source);
  write_summary(w, report.summary);
  write_groups(w, report.groups);
  write_rule_rows(w, report.rules);
  write_sitemaps(w, report.sitemaps);
  write_directives(w, report.directives);
  write_issues(w, report.issues);
  write_crawlers(w, report.crawlers);
  write_ai_status(w, report.ai_status);
  write_security(w, report.security, report.security_categories);
  // The key is written before the keyless recon object.
  w.key("recon");
  write_recon_json(report.recon, w);
  // The raw text is read through str() and written as one JSON string.
  json_field(w, "raw", report.raw.str());
  w.end_object();
}

// Same member writers as report_json_pretty; only the layout differs.
std::string report_json_compact(const Report& report) {
  return render(json::Layout::compact, [&](json::Writer& w) { write_report_json(report, w); });
}

// Same member writers as report_json_compact; only the layout differs.
std::string report_json_pretty(const Report& report) {
  return render(json::Layout::pretty, [&](json::Writer& w) { write_report_json(report, w); });
}

}  // namespace korvex
