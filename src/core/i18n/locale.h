#pragma once
// Message dictionaries and translation. A Locale is one language's dictionary;
// every lookup that it cannot answer falls back to the built-in English
// dictionary (locales/en.json, compiled in). Locales are immutable once built
// and shared read-only between threads.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/result.h"
#include "util/text_hash.h"

namespace korvex {

// The plural forms of one entry, by category name ("zero", "one", "two",
// "few", "many", "other"). Other names may be present; they are never looked up.
using PluralForms = std::map<std::string, std::string, std::less<>>;

// One dictionary value: a plain text, or plural forms chosen by a number.
using MessageEntry = std::variant<std::string, PluralForms>;

// Full dotted key ("parser.tooLarge") to its entry; dots carry no structure.
using Messages = TextMap<MessageEntry>;

struct Locale {
  std::string lang = "en";  // as the caller gave it; never empty
  Messages messages;        // this language's own entries; may be empty
};

using LocalePtr = std::shared_ptr<const Locale>;

// One named argument of a message. Numbers travel as their decimal text; the
// argument named "n" also chooses the plural form.
struct MessageArg {
  std::string name;
  std::string value;
};

using MessageArgs = std::vector<MessageArg>;

// One argument as views, for a message made at once from values the caller
// already holds: nothing is copied.
struct MessageArgView {
  std::string_view name;
  std::string_view value;
};

// Lets clang report a braced list whose views would outlive the statement.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define KORVEX_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef KORVEX_LIFETIMEBOUND
#define KORVEX_LIFETIMEBOUND
#endif

// The arguments a message is made with: a braced list of views, which lives
// as long as the call it is written in, or a MessageArgs the caller keeps.
// A parameter type only (`const MessageArgList&`): it views the braced list
// it was made from, which ends with the call, so it is neither copied nor
// moved, and never kept in a variable or a member.
class MessageArgList {
 public:
  MessageArgList() = default;
  MessageArgList(std::initializer_list<MessageArgView> views KORVEX_LIFETIMEBOUND)
      : views_(views.begin(), views.size()) {}
  // NOLINTNEXTLINE: converts as the callers expect
  MessageArgList(const MessageArgs& args KORVEX_LIFETIMEBOUND) : owned_(&args) {}
  MessageArgList(const MessageArgList&) = delete;
  MessageArgList& operator=(const MessageArgList&) = delete;

  // An owned copy of every argument, in order.
  MessageArgs copy() const {
    if (owned_ != nullptr) return *owned_;
    MessageArgs out;
    out.reserve(views_.size());
    for (const MessageArgView& arg : views_) out.push_back({std::string(arg.name), std::string(arg.value)});
    return out;
  }

  // The value of the first argument called `name`, if any.
  std::optional<std::string_view> find(std::string_view name) const {
    if (owned_ != nullptr) {
      for (const MessageArg& arg : *owned_) {
        if (arg.name == name) return std::string_view(arg.value);
      }
      return std::nullopt;
    }
    for (const MessageArgView& arg : views_) {
      if (arg.name == name) return arg.value;
    }
    return std::nullopt;
  }

 private:
  std::span<const MessageArgView> views_;
  const MessageArgs* owned_ = nullptr;
};

// English with no entries of its own: every lookup goes to the built-in dictionary.
Locale default_locale();

// A Locale for `lang` ("en" when empty, otherwise used exactly as given) whose
// entries are read from the dictionary text `json`.
Result<Locale> locale_from_json(std::string_view lang, std::string_view json);

// Reads a message dictionary: one JSON object of keys to texts or plural
// objects. Errors: "locale is not valid JSON: {reader error}",
// "locale must be a JSON object", "locale key {key} must be a string or a plural object".
Result<Messages> parse_messages(std::string_view json);

// The built-in English dictionary, parsed once on first use and kept for the
// life of the process.
const Messages& builtin_messages();

// The text of `key` in `locale`, falling back to English, with its
// placeholders filled from `args`. A key no dictionary holds comes back
// unchanged. Never fails.
std::string translate(const Locale& locale, std::string_view key, const MessageArgList& args = {});

// The text of one entry for a language and an optional number, or nullopt when
// a plural entry has neither the chosen form nor "other".
std::optional<std::string_view> plural_form(std::string_view lang, const MessageEntry& entry,
                                            std::optional<double> n);

namespace detail {
// translate() with an explicit fallback dictionary in place of the built-in one.
std::string translate_with(const Locale& locale, const Messages& fallback, std::string_view key,
                           const MessageArgList& args);
}  // namespace detail

}  // namespace korvex
