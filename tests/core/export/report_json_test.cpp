/*
 * Checks the JSON form of a report: the order of keys in every object, how absent values and empty
 * lists are written, that compact and pretty layouts differ only in whitespace, and how single
 * fields are written. full_report fills every optional value and list. The compact text is parsed,
 * and collect_keys records each object's keys under a path such as "groups[].rules[]". strip
 * removes layout whitespace outside strings so pretty output can be compared with compact output.
 * at follows a dotted path so a value present as null can be told from one that is missing.
 */
#include "export/report_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "analysis/engine.h"
#include "model/level.h"
#include "util/json_reader.h"

namespace korvex {
namespace {

using namespace recon;

// A report with every optional value present and one entry in every list,
// so that every nested object of the JSON form is written at least once.
Report full_report() {
  Report r;
  r.schema = "schema/report.schema.json";
  r.schema_version = std::string(kReportSchemaVersion);
  r.generated_at = "2024-03-05T10:00:00.000Z";
  r.language = "en";
  r.tool = {"korvex", "vendor", "https://tool.test", "2.2.0"};
  r.source.site_url = "https://a.test/";
  r.source.robots_url = "https://a.test/robots.txt";
  r.source.final_url = "https://www.a.test/robots.txt";
  r.source.fetched_via = "cli";
  r.source.http_status = 200;
  r.source.content_type = "text/plain";
  // The largest 64-bit unsigned value; ValuesAndNulls expects it written digit for digit, so bytes
  // must not pass through a double.
  r.source.bytes = 18446744073709551615ull;
  r.source.redirects = {Redirect{"https://a.test/robots.txt", 301, "https://www.a.test/robots.txt"},
                        Redirect{"x", std::nullopt, "y"}};
  r.summary.groups = 1;
  r.summary.platform = "WordPress";
  r.summary.default_policy.verdict = Verdict::partial;
  r.groups.push_back(GroupReport{1, {"*"}, {"*"}, 1, 3, 0.5, {Rule{"/admin", 2, RuleType::disallow}}});
  r.rules.push_back(RuleRow{1, {"*"}, RuleType::allow, "/a", 3, {"note"}});
  r.sitemaps.push_back(SitemapRow{"https://a.test/s.xml", 4, true, {}});
  r.directives.host = HostDirective{"a.test", 5};
  r.directives.clean_params.push_back(CleanParam{{"ref", "utm"}, "/p", 6, true});
  r.issues.push_back(Issue{Level::warning, IssueKind::seo_trap, "seo.x", 2, "m"});
  // No line number here, so the issue is written with "line":null; the first issue also shows
  // seo_trap spelled "seo-trap".
  r.issues.push_back(Issue{Level::info, IssueKind::fetch, "fetch.y", std::nullopt, "n"});
  CrawlerResult c;
  c.name = "Googlebot";
  c.verdict = Verdict::blocked;
  c.note = "note";
  c.group_used = "*";
  // An infinite crawl delay is written as null, like NaN in the writer test below.
  c.crawl_delay = std::numeric_limits<double>::infinity();
  r.crawlers.push_back(c);
  AiGroup g;
  g.category = "ai-training";
  g.crawlers.push_back(AiCrawler{"GPTBot", Verdict::open, std::nullopt, "e"});
  r.ai_status.groups.push_back(g);
  r.security.push_back(SecurityFinding{"/admin", 2, {"*"}, "admin", "high", "r"});
  r.security_categories.push_back(SecurityCategory{"admin", "Admin", "Advice"});
  Recon& rc = r.recon;
  rc.stack.primary = PrimaryPlatform{"WordPress", "cms", "high"};
  rc.stack.detections.push_back(Detection{"WordPress", "cms", "high", 7, {Evidence{2, "Disallow: /wp-admin/"}}});
  rc.generators.push_back(GeneratorFinding{"Yoast", "https://yoast.test", 1, "# Yoast"});
  rc.tech = {"PHP"};
  rc.cloud.push_back(CloudFinding{"aws", "s3", "b.s3.amazonaws.com", "b", "https://b.s3.amazonaws.com/", 3, "rule", "r"});
  rc.hosts.hosts.push_back(HostFinding{"dev.a.test", "subdomain", "dev", {HostSource{4, "Sitemap", "t"}}});
  rc.hosts.paths.push_back(EnvPath{"/staging/", 5, "staging"});
  rc.api.push_back(ApiFinding{"/api/v2/", 6, "rest", "v2"});
  rc.data.feeds.push_back(DataFinding{"/feed/", 7, "Feed"});
  rc.data.portals.push_back(DataFinding{"/portal/", 8, "Portal"});
  rc.data.search.paths.push_back(PathLine{"/search", 9});
  rc.data.search.params.push_back(SearchParam{"q", "search", {9, 10}});
  rc.extensions.push_back(ExtensionFinding{"sql", "backup", "Backups", "high", "MySQL", 2, {PathLine{"/a.sql", 11}}});
  rc.comments.push_back(CommentFinding{"email", "a@a.test", 12, "contact a@a.test", std::nullopt});
  // The line feed in raw must come out escaped as \n inside the JSON string.
  r.raw = "User-agent: *\n";
  return r;
}

// Every object of the document by its path ("summary.issues", "groups[].rules[]"), with its keys in order.
void collect_keys(const json::Value& v, const std::string& path, std::map<std::string, std::string>& out) {
  // Scalars add nothing; only objects record keys, and array items extend the path with "[]". The
  // root object is stored under "".
  if (v.is_object()) {
    std::string keys;
    for (const auto& [k, child] : v.as_object()) {
      if (!keys.empty()) keys += ',';
      keys += k;
      collect_keys(child, path.empty() ? k : path + "." + k, out);
    }
    // Every item of one array shares one path, so a later item's keys overwrite an earlier one's;
    // full_report keeps one shape per list, which makes this harmless.
    out[path] = keys;
  } else if (v.is_array()) {
    for (const json::Value& item : v.as_array()) collect_keys(item, path + "[]", out);
  }
}

// Whitespace outside strings removed.
std::string strip(const std::string& text) {
  std::string out;
  // escaped tracks a backslash inside a string, so the quote in \" does not end the string and the
  // spaces after it are still kept.
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      out += ch;
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        in_string = false;
    } else if (ch == '"') {
      in_string = true;
      out += ch;
    } else if (ch != ' ' && ch != '\n') {
      out += ch;
    }
  }
  return out;
}

TEST(ReportJson, EveryObjectHasItsKeysInOrder) {
  // Parsing the compact text means both key order and JSON validity are checked at once.
  const std::string compact = report_json_compact(full_report());
  Result<json::Value> doc = json::parse(compact);
  ASSERT_TRUE(doc) << doc.error();
  std::map<std::string, std::string> keys;
  collect_keys(*doc, "", keys);

  // Comparing whole maps also fails on any extra or missing object path, not only on a wrong key
  // order.
  const std::map<std::string, std::string> want = {
      {"", "$schema,schemaVersion,generatedAt,language,tool,source,summary,groups,rules,sitemaps,directives,"
           "issues,crawlers,aiStatus,security,securityCategories,recon,raw"},
      {"tool", "name,vendor,url,version"},
      {"source", "siteUrl,robotsUrl,finalUrl,fetchedVia,httpStatus,contentType,bytes,truncated,redirects,redirectLimit"},
      {"source.redirects[]", "from,status,to"},
      {"summary", "groups,rules,sitemaps,issues,securityFindings,reconFindings,defaultPolicy,aiTraining,platform"},
      {"summary.issues", "errors,warnings,notes"},
      {"summary.defaultPolicy", "hasStarGroup,verdict,allowRules,disallowRules"},
      {"summary.aiTraining", "blocked,total"},
      {"groups[]", "index,userAgents,tokens,startLine,endLine,crawlDelay,rules"},
      {"groups[].rules[]", "type,path,line"},
      {"rules[]", "group,userAgents,type,path,line,notes"},
      {"sitemaps[]", "url,line,valid,notes"},
      {"directives", "host,cleanParams"},
      {"directives.host", "value,line"},
      {"directives.cleanParams[]", "params,path,line,valid"},
      {"issues[]", "level,kind,id,line,message"},
      {"crawlers[]", "name,category,categoryLabel,tokens,note,groupUsed,ownGroup,verdict,rootAllowed,allowRules,"
                     "disallowRules,crawlDelay"},
      {"aiStatus", "headline,callout,groups"},
      {"aiStatus.callout", "state,text"},
      {"aiStatus.groups[]", "category,label,counts,crawlers"},
      {"aiStatus.groups[].counts", "open,partial,blocked"},
      {"aiStatus.groups[].crawlers[]", "name,verdict,groupUsed,explanation"},
      {"security[]", "path,line,userAgents,category,severity,reason"},
      {"securityCategories[]", "id,label,advice"},
      {"recon", "stack,generators,tech,cloud,hosts,api,data,extensions,comments"},
      {"recon.stack", "primary,detections"},
      {"recon.stack.primary", "name,kind,confidence"},
      {"recon.stack.detections[]", "name,kind,confidence,score,evidence"},
      {"recon.stack.detections[].evidence[]", "line,text"},
      {"recon.generators[]", "name,url,line,comment"},
      {"recon.cloud[]", "provider,kind,host,bucket,url,line,source,risk"},
      {"recon.hosts", "hosts,paths"},
      {"recon.hosts.hosts[]", "host,relation,env,sources"},
      {"recon.hosts.hosts[].sources[]", "line,source,text"},
      {"recon.hosts.paths[]", "path,line,hint"},
      {"recon.api[]", "path,line,kind,version"},
      {"recon.data", "feeds,portals,search"},
      {"recon.data.feeds[]", "path,line,kind"},
      {"recon.data.portals[]", "path,line,kind"},
      {"recon.data.search", "paths,params"},
      {"recon.data.search.paths[]", "path,line"},
      {"recon.data.search.params[]", "name,role,lines"},
      {"recon.extensions[]", "ext,category,label,risk,tech,count,examples"},
      {"recon.extensions[].examples[]", "path,line"},
      {"recon.comments[]", "kind,value,line,comment,note"},
  };
  // With collect_keys walking every object, this one check covers every nested type of the report.
  EXPECT_EQ(keys, want);
}

// The member at a dotted path ("directives.host"); null when a step is missing.
const json::Value* at(const json::Value& root, std::string_view path) {
  // Each step takes the text up to the next dot, so "directives.host" looks up "directives" and
  // then "host". Stepping into a non-object gives nullptr, and an empty path returns the root
  // itself.
  const json::Value* v = &root;
  while (v != nullptr && !path.empty()) {
    const std::size_t dot = path.find('.');
    v = v->is_object() ? v->find(path.substr(0, dot)) : nullptr;
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  }
  return v;
}

// Nothing in the file and no options: no key is left out, absent values are
// null and empty lists are [].
TEST(ReportJson, EmptyTextKeepsEveryKey) {
  // Empty robots text with default options, so nothing optional is known and every list is empty.
  auto analysis = analyse("", Options{});
  ASSERT_TRUE(analysis) << analysis.error();
  const std::string compact = report_json_compact(analysis->report);
  Result<json::Value> doc = json::parse(compact);
  ASSERT_TRUE(doc) << doc.error();
  std::map<std::string, std::string> keys;
  collect_keys(*doc, "", keys);
  // Only objects can be checked here: empty lists have no items, so no "[]" paths are recorded.
  EXPECT_EQ(keys[""],
            "$schema,schemaVersion,generatedAt,language,tool,source,summary,groups,rules,sitemaps,directives,"
            "issues,crawlers,aiStatus,security,securityCategories,recon,raw");
  EXPECT_EQ(keys["source"],
            "siteUrl,robotsUrl,finalUrl,fetchedVia,httpStatus,contentType,bytes,truncated,redirects,redirectLimit");
  EXPECT_EQ(keys["summary"], "groups,rules,sitemaps,issues,securityFindings,reconFindings,defaultPolicy,aiTraining,platform");
  EXPECT_EQ(keys["directives"], "host,cleanParams");
  EXPECT_EQ(keys["recon"], "stack,generators,tech,cloud,hosts,api,data,extensions,comments");
  EXPECT_EQ(keys["recon.stack"], "primary,detections");
  EXPECT_EQ(keys["recon.hosts"], "hosts,paths");
  EXPECT_EQ(keys["recon.data"], "feeds,portals,search");
  EXPECT_EQ(keys["recon.data.search"], "paths,params");

  for (const char* path : {"source.siteUrl", "source.robotsUrl", "source.finalUrl", "source.httpStatus",
                           "source.contentType", "summary.platform", "directives.host", "recon.stack.primary"}) {
    SCOPED_TRACE(path);
    // A JSON null is still a value, so at returns a non-null pointer here; nullptr would mean the
    // key was left out.
    const json::Value* v = at(*doc, path);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->is_null());
  }
  for (const char* path : {"groups", "rules", "sitemaps", "security", "securityCategories", "source.redirects",
                           "directives.cleanParams", "recon.stack.detections", "recon.generators", "recon.tech",
                           "recon.cloud", "recon.hosts.hosts", "recon.hosts.paths", "recon.api", "recon.data.feeds",
                           "recon.data.portals", "recon.data.search.paths", "recon.data.search.params",
                           "recon.extensions", "recon.comments"}) {
    SCOPED_TRACE(path);
    const json::Value* v = at(*doc, path);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->is_array());
    EXPECT_TRUE(v->as_array().empty());
  }
  // raw is the last key, so its empty string is followed directly by the closing brace of the
  // document.
  EXPECT_NE(compact.find(R"("raw":""})"), std::string::npos);
  const std::string pretty = report_json_pretty(analysis->report);
  EXPECT_EQ(strip(pretty), compact);
  // Two-space indentation per level, and an empty list is written as [] on its key's line, not
  // opened across lines.
  EXPECT_NE(pretty.find("\n  \"groups\": [],\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n    \"host\": null,\n"), std::string::npos);
  // A caller that wants a trailing line feed must add it.
  EXPECT_TRUE(pretty.ends_with("\n  \"raw\": \"\"\n}"));  // no line end after the brace
}

TEST(ReportJson, CompactIsPrettyWithoutWhitespace) {
  const Report report = full_report();
  const std::string compact = report_json_compact(report);
  const std::string pretty = report_json_pretty(report);
  // Since strip removes only layout whitespace, equality means pretty adds nothing but spaces and
  // line feeds.
  EXPECT_EQ(strip(pretty), compact);
  // 16 characters: the brace, a line feed, two spaces, the quoted "$schema" key, a colon, a space
  // and the opening quote of its value.
  EXPECT_EQ(pretty.substr(0, 16), "{\n  \"$schema\": \"");
  EXPECT_EQ(pretty.back(), '}');
  // The nested redirect objects show indentation growing by two spaces per level, down to eight
  // spaces.
  EXPECT_NE(pretty.find("\n    \"redirects\": [\n      {\n        \"from\": "), std::string::npos);
  // The crawler's tokens are left empty in full_report, so this is an empty list nested inside an
  // array item.
  EXPECT_NE(pretty.find("\"tokens\": [],\n"), std::string::npos);  // empty list stays on its key's line
}

TEST(ReportJson, ValuesAndNulls) {
  const std::string compact = report_json_compact(full_report());
  // Each fragment is searched as a substring of the compact text, so neighbouring keys and commas
  // pin down both order and value.
  const char* const fragments[] = {
      R"("bytes":18446744073709551615,)",
      R"({"from":"x","status":null,"to":"y"})",
      R"("status":301,)",
      R"("crawlDelay":0.5,"rules":[{"type":"disallow","path":"/admin","line":2}])",
      R"("groupUsed":"*","ownGroup":false,"verdict":"blocked",)",
      R"("crawlDelay":null})",  // infinite delay
      R"({"level":"warning","kind":"seo-trap","id":"seo.x","line":2,"message":"m"})",
      R"({"level":"info","kind":"fetch","id":"fetch.y","line":null,"message":"n"})",
      R"("verdict":"partial",)",
      R"("type":"allow","path":"/a")",
      R"("lines":[9,10])",
      R"("tech":["PHP"])",
      R"("note":null})",
      R"("raw":"User-agent: *\n"})",
  };
  for (const char* fragment : fragments) {
    SCOPED_TRACE(fragment);
    EXPECT_NE(compact.find(fragment), std::string::npos);
  }
}

TEST(ReportJson, LevelNamesAndUnknownLevelReadsAsInfo) {
  EXPECT_EQ(level_name(Level::error), "error");
  EXPECT_EQ(level_name(Level::warning), "warning");
  // A value outside the enumerators falls back to "info" instead of failing.
  EXPECT_EQ(level_name(static_cast<Level>(7)), "info");
}

TEST(ReportJson, RuleObjectAndDelayWritersInBothLayouts) {
  // After strip both layouts must give the same text, so one expected string serves both.
  for (json::Layout layout : {json::Layout::compact, json::Layout::pretty}) {
    std::string out;
    json::Writer w(out, layout);
    w.begin_object();
    // A whole-number delay keeps its decimal point, "10.0"; the NaN on the next line is written as
    // null, and the writer accepts the same key twice.
    json_field_crawl_delay(w, 10.0);
    json_field_crawl_delay(w, std::nan(""));
    // The largest uint16 value inside an optional is written as a plain integer.
    json_field(w, "s", std::optional<std::uint16_t>(65535));
    w.key("rule");
    // The quote in the path must be escaped as \"; strip keeps it because escaped stops it from
    // ending the string.
    json_rule_object(w, Rule{"/x\"y", 3, RuleType::allow});
    w.end_object();
    EXPECT_EQ(strip(out), R"({"crawlDelay":10.0,"crawlDelay":null,"s":65535,"rule":{"type":"allow","path":"/x\"y","line":3}})");
  }
}

}  // namespace
}  // namespace korvex
