/*
 * Makes issues whose messages are translated once, at creation, then appends them to a sink or
 * finds one by id. When the arguments name a line, new_issue also translates a second message with
 * that argument blanked, kept as the unlined text for comparison; the push helpers take the locale
 * and kind from the sink.
 */
#include "model/issue.h"

#include <algorithm>

namespace korvex {

namespace {

// The argument that names another line of the file: a rule this one repeats,
// the rule that outranks it, the first listing of a sitemap.
constexpr std::string_view kLineArgument = "line";

}  // namespace

Issue new_issue(const Locale& locale, IssueKind kind, Level level, std::optional<std::uint32_t> line,
                std::string_view id, const MessageArgList& args, std::optional<std::string_view> suffix) {
  std::string key(id);
  // With id "a.b" and suffix "x", the key is "a.b.x", while the issue still stores "a.b".
  if (suffix) key.append(".").append(*suffix);
  Issue issue{level, kind, std::string(id), line, translate(locale, key, args), std::string(suffix.value_or("")), {}};
  if (args.find(kLineArgument)) {
    // The arguments are copied so the caller's keep their line numbers; each "line" argument is
    // blanked rather than removed, so the template still finds it.
    MessageArgs blank = args.copy();
    for (MessageArg& arg : blank) {
      if (arg.name == kLineArgument) arg.value.clear();
    }
    issue.unlined = translate(locale, key, blank);
  }
  return issue;
}

void push_issue(IssueSink& sink, Level level, std::optional<std::uint32_t> line, std::string_view id,
                const MessageArgList& args) {
  // The sink's locale is dereferenced, so a sink must hold one.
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
