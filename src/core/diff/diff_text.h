#pragma once
// The semantic diff for people: a Markdown change summary for one site and a
// short post for social media, chat or webhooks. Both are English, consult no
// message dictionary, and insert the domain, names, messages and addresses
// as they are; the only escaping is "|" in the path column of the table of
// new sensitive paths.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "diff/report_diff.h"
#include "model/verdict.h"

namespace korvex {

// A verdict in these texts and in the track leaderboard, which consult no
// message dictionary either: "Open", "Restricted" or "Blocked".
std::string_view verdict_word(Verdict verdict);

std::string render_diff_markdown(const ReportDiff& diff, std::string_view domain);

// Ends with "Diff: <address>" when one is given, then the closing line.
std::string render_diff_social(const ReportDiff& diff, std::string_view domain,
                               std::optional<std::string_view> diff_url);
// The same text in at most `max_chars` characters (code points), for
// receivers that refuse a longer one. A longer text keeps its lines in their
// order, each whole or not at all, and always ends with the closing line:
// only the first crawler changes that fit, followed by the line "… and N
// more crawler change(s)"; should the other lines not fit even so, the
// "Diff: " line is left out, then the head line, then the summary sentence.
// Below the closing line's own length the text is empty.
std::string render_diff_social(const ReportDiff& diff, std::string_view domain,
                               std::optional<std::string_view> diff_url, std::size_t max_chars);

}  // namespace korvex
