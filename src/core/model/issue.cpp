#include "model/issue.h"

#include <algorithm>

namespace korvex {

Issue new_issue(const Locale& locale, IssueKind kind, Level level, std::optional<std::uint32_t> line,
                std::string_view id, const MessageArgList& args, std::optional<std::string_view> suffix) {
  std::string message;
  if (suffix) {
    std::string key;
    key.reserve(id.size() + 1 + suffix->size());
    key.append(id).append(".").append(*suffix);
    message = translate(locale, key, args);
  } else {
    message = translate(locale, id, args);
  }
  return Issue{level, kind, std::string(id), line, std::move(message)};
}

void push_issue(IssueSink& sink, Level level, std::optional<std::uint32_t> line, std::string_view id,
                const MessageArgList& args) {
  sink.issues.push_back(new_issue(*sink.locale, sink.kind, level, line, id, args));
}

void push_issue_with_suffix(IssueSink& sink, Level level, std::uint32_t line, std::string_view id,
                            const MessageArgList& args, std::string_view suffix) {
  sink.issues.push_back(new_issue(*sink.locale, sink.kind, level, line, id, args, suffix));
}

bool has_issue(const std::vector<Issue>& issues, std::string_view id) {
  return std::any_of(issues.begin(), issues.end(), [&](const Issue& issue) { return issue.id == id; });
}

}  // namespace korvex
