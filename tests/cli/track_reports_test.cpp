// The texts a track run writes about its changes.
#include <gtest/gtest.h>

#include "cli/track/change_reports.h"
#include "diff/diff_text.h"

namespace korvex::cli {
namespace {

// With nothing to report, the social drafts keep their heading and a no-changes line, the changed
// list is a single newline, and the digest lists every count as 0.
TEST(ChangeReports, NoChangesGivesHeadsCountsAndOneLineEnd) {
  EXPECT_EQ(social_drafts("2024-05-01", {}), "# robots.txt changes, 2024-05-01\n\nNo changes among the monitored domains today.\n");
  EXPECT_EQ(changed_list({}), "\n");
  EXPECT_EQ(run_digest("2024-05-01", 0, {}, {}, {}),
            "## robots.txt tracking, 2024-05-01\n\n- checked: 0\n- changed: 0\n- unavailable (snapshot kept): 0\n"
            "- failed: 0\n\n");
}

// The changed count is the number of change sections passed, 1 here, not the checked count. The
// sections on unavailable and unreachable sites appear only when they have entries, and the
// unreachable one ends with a single newline.
TEST(ChangeReports, ChangesUnavailableAndFailedSitesInListOrder) {
  // Each draft is followed by a separator line and a blank line.
  EXPECT_EQ(social_drafts("d", {"one", "two"}), "# robots.txt changes, d\n\none\n---\n\ntwo\n---\n\n");
  EXPECT_EQ(changed_list({"a.example", "b.example"}), "a.example\nb.example\n");
  const std::vector<UnavailableSite> unavailable = {{"u.example", "HTTP 503"}, {"n.example", "HTTP 403, not seeded yet"}};
  const std::vector<FailedSite> failed = {{"f.example", "could not reach https://f.example/robots.txt: refused"}};
  EXPECT_EQ(run_digest("d", 5, {"### md\n"}, unavailable, {}),
            "## robots.txt tracking, d\n\n- checked: 5\n- changed: 1\n- unavailable (snapshot kept): 2\n- failed: 0\n\n"
            "### md\n\n### Unavailable this run (last snapshot kept)\n\n- u.example: HTTP 503\n"
            "- n.example: HTTP 403, not seeded yet\n\n");
  EXPECT_EQ(run_digest("d", 1, {}, {}, failed),
            "## robots.txt tracking, d\n\n- checked: 1\n- changed: 0\n- unavailable (snapshot kept): 0\n- failed: 1\n\n"
            "### Not reachable\n\n- f.example: could not reach https://f.example/robots.txt: refused\n");
}

// The payload's strings hold no quote or backslash here: only line ends are escaped.
std::string json_escaped_lines(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// A payload is built even when nothing changed. The same message goes under content and under
// text, with quotes and newlines escaped, other characters passed as they are, and the diff link
// on its own line.
TEST(ChangeReports, WebhookBodyCarriesTheTextTwice) {
  ReportDiff unchanged;
  EXPECT_EQ(webhook_payload(unchanged, "a \"b\"", "u/🛑"),
            "{\"content\":\"robots.txt change at a \\\"b\\\"\\n\\n0 rules before, 0 after; no crawler verdict "
            "changed.\\n\\nDiff: u/🛑\\nAudited by korvex\\n\",\"text\":\"robots.txt change at a \\\"b\\\"\\n\\n0 rules "
            "before, 0 after; no crawler verdict changed.\\n\\nDiff: u/🛑\\nAudited by korvex\\n\"}");
}

TEST(ChangeReports, WebhookContentFitsDiscordAndTextStaysWhole) {
  ReportDiff many;
  for (int i = 0; i < 150; ++i) many.bot_changes.push_back({"Bot" + std::to_string(i), "ai", Verdict::open, Verdict::blocked});
  const std::string whole = render_diff_social(many, "c.test", std::nullopt);
  // The same diff rendered with the content limit. The 150 crawler changes push the whole text
  // past 4000 bytes, so the limited form must differ.
  const std::string content = render_diff_social(many, "c.test", std::nullopt, kWebhookContentChars);
  ASSERT_GT(whole.size(), 4000u);
  ASSERT_NE(content, whole);
  EXPECT_EQ(webhook_payload(many, "c.test", std::nullopt),
            "{\"content\":\"" + json_escaped_lines(content) + "\",\"text\":\"" + json_escaped_lines(whole) + "\"}");
}

// A client message is passed on when it holds no part of the address beyond its scheme, host and
// port. A message quoting the user info, a path segment or a query value is replaced by one naming
// only those three. An address that is not http or https gives a fixed message. A message holding
// an address whose path is only "/" is kept.
TEST(ChangeReports, WebhookErrorsNeverShowTheAddressBeyondItsHost) {
  const std::string_view hook = "https://user:pw@hooks.example:8443/services/T0KEN123/B0T456?sig=s3cr3tvalue#frag";
  const struct {
    std::string_view address;
    std::string_view client;
    std::string_view shown;
  } cases[] = {
      {hook, "Could not resolve host: hooks.example", "Could not resolve host: hooks.example"},
      {hook, "Failed to connect to hooks.example port 8443: Connection refused",
       "Failed to connect to hooks.example port 8443: Connection refused"},
      {hook, "webhook answered HTTP 404", "webhook answered HTTP 404"},
      {hook, std::string_view("URL rejected: https://user:pw@hooks.example:8443/services/T0KEN123/B0T456?sig=s3cr3tvalue#frag"),
       "the request to https://hooks.example:8443 failed"},
      {hook, "bad path /services/T0KEN123", "the request to https://hooks.example:8443 failed"},
      {hook, "token B0T456 refused", "the request to https://hooks.example:8443 failed"},
      {hook, "signature s3cr3tvalue", "the request to https://hooks.example:8443 failed"},
      {hook, "login user:pw denied", "the request to https://hooks.example:8443 failed"},
      {"https://h.example/", "reset by peer at https://h.example/", "reset by peer at https://h.example/"},
      {"not a url T0KEN", "Malformed input: not a url T0KEN", "the webhook address is not an http or https address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client));
    EXPECT_EQ(webhook_error_text(c.address, c.client), c.shown);
  }
}

}  // namespace
}  // namespace korvex::cli
