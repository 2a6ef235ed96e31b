/*
 * Tests the two JSON layouts of a ReportDiff, diff_json_compact and diff_json_pretty. full_diff
 * fills every field with awkward values: quotes, a tab, newlines and a backslash in strings, a
 * duplicate entry, an empty list and the largest 64-bit count. The compact test pins the exact
 * member order and escaping for those values. The empty-diff test pins both layouts for a default
 * ReportDiff, and the nesting test pins the pretty indentation of objects and string arrays. The
 * last test ties the layouts together by stripping the pretty text back to the compact one.
 */
#include "diff/diff_json.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

ReportDiff full_diff() {
  ReportDiff d;
  d.is_changed = true;
  d.text_changed = true;
  d.bot_changes = {{"GPTBot", "ai-training", Verdict::open, Verdict::blocked},
                   {"Bingbot", "search", Verdict::blocked, Verdict::partial}};
  // The quotes inside the reason must come out escaped as \" inside the JSON string.
  d.new_security_findings = {{"/admin|x", "admin", "high", "An \"admin\" area"}};
  d.resolved_security_findings = {{"/backup", "backup", "medium", "r"}};
  d.new_issues = {{"parser.unknown", "warning", "Unknown directive"}};
  // Two equal entries stay two array elements; nothing is merged.
  d.resolved_issues = {{"seo.x", "error", "gone"}, {"seo.x", "error", "gone"}};
  d.added_sitemaps = {"https://a.test/s.xml"};
  // An empty list must still be written out, as [].
  d.removed_sitemaps = {};
  d.old_rules_count = 3;
  // The largest 64-bit unsigned value; the expected text carries all twenty digits, so the count
  // must be printed as an exact integer with no rounding or sign.
  d.new_rules_count = 18446744073709551615ull;
  d.unified_text_diff = "-Disallow: /a\t\n+Disallow: /\\b\n";
  return d;
}

TEST(DiffJson, Compact) {
  EXPECT_EQ(diff_json_compact(full_diff()),
            R"({"is_changed":true,"text_changed":true,)"
            R"("bot_changes":[{"name":"GPTBot","category":"ai-training","old_verdict":"open","new_verdict":"blocked"},)"
            R"({"name":"Bingbot","category":"search","old_verdict":"blocked","new_verdict":"partial"}],)"
            R"("new_security_findings":[{"path":"/admin|x","category":"admin","severity":"high","reason":"An \"admin\" area"}],)"
            R"("resolved_security_findings":[{"path":"/backup","category":"backup","severity":"medium","reason":"r"}],)"
            R"("new_issues":[{"id":"parser.unknown","level":"warning","message":"Unknown directive"}],)"
            R"("resolved_issues":[{"id":"seo.x","level":"error","message":"gone"},{"id":"seo.x","level":"error","message":"gone"}],)"
            R"("added_sitemaps":["https://a.test/s.xml"],"removed_sitemaps":[],)"
            R"("old_rules_count":3,"new_rules_count":18446744073709551615,)"
            R"("unified_text_diff":"-Disallow: /a\t\n+Disallow: /\\b\n"})");
}

TEST(DiffJson, EmptyDiffInBothLayouts) {
  // A default ReportDiff: both flags false, every list empty, both counts zero.
  const ReportDiff d;
  EXPECT_EQ(diff_json_compact(d),
            R"({"is_changed":false,"text_changed":false,"bot_changes":[],"new_security_findings":[],)"
            R"("resolved_security_findings":[],"new_issues":[],"resolved_issues":[],"added_sitemaps":[],)"
            R"("removed_sitemaps":[],"old_rules_count":0,"new_rules_count":0,"unified_text_diff":""})");
  // The pretty layout indents by two spaces, puts ": " after each name, keeps empty arrays as []
  // on one line and ends without a newline.
  EXPECT_EQ(diff_json_pretty(d),
            "{\n"
            "  \"is_changed\": false,\n"
            "  \"text_changed\": false,\n"
            "  \"bot_changes\": [],\n"
            "  \"new_security_findings\": [],\n"
            "  \"resolved_security_findings\": [],\n"
            "  \"new_issues\": [],\n"
            "  \"resolved_issues\": [],\n"
            "  \"added_sitemaps\": [],\n"
            "  \"removed_sitemaps\": [],\n"
            "  \"old_rules_count\": 0,\n"
            "  \"new_rules_count\": 0,\n"
            "  \"unified_text_diff\": \"\"\n"
            "}");
}

TEST(DiffJson, PrettyNestsOneMemberPerLine) {
  ReportDiff d;
  d.bot_changes = {{"A", "seo", Verdict::partial, Verdict::open}};
  d.removed_sitemaps = {"s"};
  d.new_issues = {{"i", "info", "m"}};
  const std::string pretty = diff_json_pretty(d);
  // Searched for rather than compared, so only the nested parts are pinned: array elements at four
  // spaces, object members at six, one member per line.
  EXPECT_NE(pretty.find("  \"bot_changes\": [\n"
                        "    {\n"
                        "      \"name\": \"A\",\n"
                        "      \"category\": \"seo\",\n"
                        "      \"old_verdict\": \"partial\",\n"
                        "      \"new_verdict\": \"open\"\n"
                        "    }\n"
                        "  ],\n"),
            std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("  \"new_issues\": [\n"
                        "    {\n"
                        "      \"id\": \"i\",\n"
                        "      \"level\": \"info\",\n"
                        "      \"message\": \"m\"\n"
                        "    }\n"
                        "  ],\n"),
            std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("  \"removed_sitemaps\": [\n    \"s\"\n  ],\n"), std::string::npos) << pretty;
}

// The pretty text without the whitespace outside strings is the compact text.
TEST(DiffJson, PrettyStrippedIsCompact) {
  const ReportDiff d = full_diff();
  const std::string pretty = diff_json_pretty(d);
  std::string stripped;
  // in_string keeps spaces and newlines that sit inside strings; escaped makes the quote in \" not
  // end the string.
  bool in_string = false, escaped = false;
  for (char c : pretty) {
    if (in_string) {
      stripped += c;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
      stripped += c;
    } else if (c != ' ' && c != '\n') {
      stripped += c;
    }
  }
  EXPECT_EQ(stripped, diff_json_compact(d));
  // The pretty text must not end in a newline.
  EXPECT_NE(pretty.back(), '\n');
}

}  // namespace
}  // namespace korvex
