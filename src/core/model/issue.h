#pragma once
// One finding of an audit, with its message translated once, when it is made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/locale.h"
#include "model/level.h"

namespace korvex {

// Which family a finding belongs to; set by the producer that made it, not
// read from the id's prefix.
enum class IssueKind : std::uint8_t {
  syntax = 0,
  seo_trap = 1,
  sitemap = 2,
  fetch = 3,
  lint = 4,
  security = 5,
};

// "syntax", "seo-trap", "sitemap", "fetch", "lint", "security".
constexpr std::string_view issue_kind_name(IssueKind kind) {
  switch (kind) {
    case IssueKind::syntax: return "syntax";
    case IssueKind::seo_trap: return "seo-trap";
    case IssueKind::sitemap: return "sitemap";
    case IssueKind::fetch: return "fetch";
    case IssueKind::lint: return "lint";
    case IssueKind::security: return "security";
  }
  return "syntax";
}

struct Issue {
  Level level = Level::info;
  IssueKind kind = IssueKind::syntax;
  std::string id;                    // plain dotted id, never with a message-key suffix
  std::optional<std::uint32_t> line; // 1-based; absent for a finding about the whole file
  std::string message;               // translated; fixed once made
  std::string suffix = {};           // of the message key ("{id}.{suffix}"), empty when the id is the key
  // The message made with every line-number argument left blank, so that two
  // issues that differ only in the lines they name compare equal; empty when
  // the message names no line.
  std::string unlined = {};
};

// The text an issue is compared by across two versions of a file: its
// message without the line numbers it names.
inline std::string_view comparable_message(const Issue& issue) {
  return issue.unlined.empty() ? std::string_view(issue.message) : std::string_view(issue.unlined);
}

// Collects the issues of one producer run, all of the sink's kind, with
// messages in the sink's locale.
struct IssueSink {
  IssueSink(LocalePtr locale_, IssueKind kind_) : locale(std::move(locale_)), kind(kind_) {}

  std::vector<Issue> issues;
  LocalePtr locale;
  IssueKind kind;
};

// Makes an issue whose message is translated from `id`, or from
// "{id}.{suffix}" when a suffix is given; the stored id stays plain.
Issue new_issue(const Locale& locale, IssueKind kind, Level level, std::optional<std::uint32_t> line,
                std::string_view id, const MessageArgList& args = {},
                std::optional<std::string_view> suffix = std::nullopt);

void push_issue(IssueSink& sink, Level level, std::optional<std::uint32_t> line, std::string_view id,
                const MessageArgList& args = {});

void push_issue_with_suffix(IssueSink& sink, Level level, std::uint32_t line, std::string_view id,
                            const MessageArgList& args, std::string_view suffix);

// Whether any issue has exactly this id (whole, byte-for-byte).
bool has_issue(const std::vector<Issue>& issues, std::string_view id);

}  // namespace korvex
