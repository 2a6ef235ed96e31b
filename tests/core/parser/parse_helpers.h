/*
 * Parses through a fixed argument-rendering locale and picks issues out of a parse result.
 * argument_locale is built once and shared, and parse hands it to parse_robots. issues_with and
 * issue_ids read doc.issues in the order the parser emitted them.
 */
#pragma once
// Shared by the parser tests: a dictionary that renders each message as its
// arguments ("name=value;name=value"), so a test sees what a finding carries
// without depending on the English wording.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/locale.h"
#include "model/robots.h"
#include "parser/parser.h"

namespace korvex::testing {

inline LocalePtr argument_locale() {
  // The lambda runs once on the first call; later calls return the same shared locale.
  static const LocalePtr locale = [] {
    // Each key lists its argument names in rendering order; keys not listed get no entry here.
    const std::vector<std::pair<const char*, std::vector<const char*>>> keys = {
        {"parser.tooLarge", {"kib"}},
        {"parser.notFieldValue", {}},
        {"parser.notFieldValue.hint", {"field"}},
        {"parser.misspelling", {"raw", "field"}},
        {"parser.misspelling.unread", {"raw", "field", "directive"}},
        {"parser.tokenRepeated", {"token", "n"}},
        {"parser.htmlFragment", {"tag"}},
        {"parser.longLine", {"chars"}},
        {"parser.gluedComment", {"directive"}},
        {"lint.commentedRule", {"directive"}},
        {"parser.homoglyph", {"field"}},
        {"parser.junkBeforeField", {"junk", "field"}},
        {"parser.placeholder", {"value", "placeholder"}},
        {"parser.hashInValue", {"value", "truncated"}},
        {"parser.invalidToken", {"value"}},
        {"parser.tokenTail", {"token", "value"}},
        {"parser.ruleBeforeAgent", {"directive"}},
        {"parser.pathNoSlash", {"value"}},
        {"parser.wildcardOnly", {"value"}},
        {"parser.spaceInPath", {"value"}},
        {"parser.regexSyntax", {"value"}},
        {"parser.nonAsciiPath", {"value"}},
        {"parser.crawlDelayNaN", {"value"}},
        {"parser.crawlDelayHigh", {"seconds", "pages"}},
        {"parser.sitemapInvalid", {"value"}},
        {"parser.cleanParamTooLong", {"max"}},
        {"parser.bareUrl", {"url"}},
        {"parser.metaRobots", {"field"}},
        {"parser.aiDirective", {"field"}},
        {"parser.contentSignal", {"value"}},
        {"parser.contentSignalInvalid", {"parts"}},
        {"parser.nonStandardDirective", {"field"}},
        {"parser.unknownDirective", {"field"}},
    };
    Messages messages;
    for (const auto& [key, args] : keys) {
      std::string text;
      for (const char* arg : args) {
        if (!text.empty()) text += ';';
        // Joins name={name} pieces with ';', so misspelling becomes raw={raw};field={field}. The
        // tests then compare issue messages to strings such as raw=alow;field=allow.
        text += std::string(arg) + "={" + arg + "}";
      }
      // A key without arguments renders plain, so a test can tell notFieldValue apart from its
      // hint form, which carries field.
      messages.emplace(key, MessageEntry(text.empty() ? std::string("plain") : text));
    }
    return std::make_shared<const Locale>(Locale{"en", std::move(messages)});
  }();
  return locale;
}

inline ParsedRobots parse(std::string_view text) { return parse_robots(text, argument_locale()); }

// The pointers stay valid only while doc lives and its issues are unchanged; the result is empty
// when the id never appears.
inline std::vector<const Issue*> issues_with(const ParsedRobots& doc, std::string_view id) {
  std::vector<const Issue*> found;
  for (const Issue& issue : doc.issues) {
    if (issue.id == id) found.push_back(&issue);
  }
  return found;
}

// Copies every id in emission order, duplicates kept; used for order checks and failure output.
inline std::vector<std::string> issue_ids(const ParsedRobots& doc) {
  std::vector<std::string> ids;
  for (const Issue& issue : doc.issues) ids.push_back(issue.id);
  return ids;
}

}  // namespace korvex::testing
