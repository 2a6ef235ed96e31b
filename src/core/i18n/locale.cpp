#include "i18n/locale.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <locale.h>
#include <stdlib.h>
#include <stdexcept>
#include <string>

#include "util/decimal_text.h"
#include "util/embedded.h"
#include "util/json_reader.h"
#include "util/process_init.h"
#include "util/unicode.h"

namespace korvex {
namespace {

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Reads the plural number; strtod runs in the "C" locale so that the
// process's own numeric locale never changes what "1.5" means. Values past
// the range of double become infinities, values below it zero.
// The "C" numeric locale, made as the library initialises (see
// make_messages) and never freed.
constinit locale_t g_c_numeric = static_cast<locale_t>(0);

std::optional<double> read_number(std::string_view text) {
  if (!is_decimal_text(text)) return std::nullopt;
  if (g_c_numeric == static_cast<locale_t>(0)) [[unlikely]]
    detail::used_before_init("the C numeric locale");
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, g_c_numeric);
}

enum class Category { zero, one, two, few, many, other };

std::string_view category_name(Category c) {
  switch (c) {
    case Category::zero: return "zero";
    case Category::one: return "one";
    case Category::two: return "two";
    case Category::few: return "few";
    case Category::many: return "many";
    case Category::other: return "other";
  }
  return "other";
}

Category choose_category(std::string_view lang, std::optional<double> number) {
  if (!number) return Category::other;
  const double n = *number;
  const double a = std::fabs(n);
  std::uint64_t i = 0;
  if (std::isnan(a)) {
    i = 0;
  } else if (a >= 18446744073709551616.0) {  // 2^64 and beyond, infinities included
    i = UINT64_MAX;
  } else {
    i = static_cast<std::uint64_t>(a);
  }
  const bool whole = std::isfinite(n) && std::trunc(n) == n;
  const std::uint64_t m10 = i % 10;
  const std::uint64_t m100 = i % 100;
  auto in = [](std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; };

  if (lang == "fr") {
    return i < 2 ? Category::one : Category::other;
  }
  if (lang == "cs" || lang == "sk") {
    if (!whole) return Category::many;
    if (i == 1) return Category::one;
    if (in(i, 2, 4)) return Category::few;
    return Category::other;
  }
  if (lang == "pl") {
    if (!whole) return Category::other;
    if (i == 1) return Category::one;
    if (in(m10, 2, 4) && !in(m100, 12, 14)) return Category::few;
    return Category::many;
  }
  if (lang == "hr") {
    if (!whole) return Category::other;
    if (m10 == 1 && m100 != 11) return Category::one;
    if (in(m10, 2, 4) && !in(m100, 12, 14)) return Category::few;
    return Category::other;
  }
  if (lang == "sl") {
    if (!whole) return Category::few;
    if (m100 == 1) return Category::one;
    if (m100 == 2) return Category::two;
    if (in(m100, 3, 4)) return Category::few;
    return Category::other;
  }
  if (lang == "lt") {
    if (!whole) return Category::many;
    if (m10 == 1 && !in(m100, 11, 19)) return Category::one;
    if (m10 == 0 || m10 == 1) return Category::other;
    if (in(m100, 11, 19)) return Category::other;
    return Category::few;
  }
  if (lang == "lv") {
    if (whole && (m10 == 0 || in(m100, 11, 19))) return Category::zero;
    if (whole && m10 == 1 && m100 != 11) return Category::one;
    return Category::other;
  }
  if (lang == "ro") {
    if (whole && i == 1) return Category::one;
    if (!whole || i == 0) return Category::few;
    if (in(m100, 2, 19)) return Category::few;
    return Category::other;
  }
  if (lang == "ga") {
    if (!whole) return Category::other;
    if (i == 1) return Category::one;
    if (i == 2) return Category::two;
    if (in(i, 3, 6)) return Category::few;
    if (in(i, 7, 10)) return Category::many;
    return Category::other;
  }
  if (lang == "mt") {
    if (!whole) return Category::other;
    if (i == 0) return Category::few;
    if (i == 1) return Category::one;
    if (i == 2) return Category::two;
    if (in(m100, 3, 10)) return Category::few;
    if (in(m100, 11, 19)) return Category::many;
    return Category::other;
  }
  return whole && i == 1 ? Category::one : Category::other;
}

// Fills "{name}" placeholders in one left-to-right pass; inserted values are
// never scanned again. A "{" that does not open a well-formed placeholder is
// copied as text and scanning resumes right after it.
// Hands `emit` the pieces of `text` with its placeholders filled, in order.
template <typename Emit>
void fill_pieces(std::string_view text, const MessageArgList& args, Emit&& emit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      emit(text.substr(pos));
      break;
    }
    emit(text.substr(pos, open - pos));
    std::size_t end = open + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == open + 1 || end >= text.size() || text[end] != '}') {
      emit(text.substr(open, 1));
      pos = open + 1;
      continue;
    }
    const std::string_view name = text.substr(open + 1, end - open - 1);
    if (const auto value = args.find(name)) {
      emit(*value);
    } else {
      emit(text.substr(open, end - open + 1));
    }
    pos = end + 1;
  }
}

// Sized before it is filled: an issue keeps its message for the life of the
// analysis, and a large file makes tens of thousands of them.
std::string fill_placeholders(std::string_view text, const MessageArgList& args) {
  std::size_t size = 0;
  fill_pieces(text, args, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  fill_pieces(text, args, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace

Locale default_locale() { return Locale{"en", {}}; }

Result<Locale> locale_from_json(std::string_view lang, std::string_view json) {
  Result<Messages> messages = parse_messages(json);
  KORVEX_TRY(messages);
  return Locale{lang.empty() ? std::string("en") : std::string(lang), std::move(messages).value()};
}

Result<Messages> parse_messages(std::string_view json) {
  Result<json::Value> parsed = json::parse(json);
  if (!parsed) return parsed.failure("locale is not valid JSON: ");
  if (!parsed->is_object()) return make_error("locale must be a JSON object");

  // The later of two members with one name counts; members are then taken in
  // byte order of their names, so the first offending name is the one reported.
  std::map<std::string_view, const json::Value*> members;
  for (const auto& [name, value] : parsed->as_object()) members[name] = &value;

  Messages messages;
  messages.reserve(members.size());
  for (const auto& [name, value] : members) {
    if (value->is_string()) {
      messages.emplace(std::string(name), MessageEntry(value->as_string()));
    } else if (value->is_object()) {
      std::map<std::string_view, const json::Value*> forms_in;
      for (const auto& [form, form_value] : value->as_object()) forms_in[form] = &form_value;
      PluralForms forms;
      for (const auto& [form, form_value] : forms_in) {
        if (form_value->is_string()) forms.emplace(std::string(form), form_value->as_string());
      }
      messages.emplace(std::string(name), MessageEntry(std::move(forms)));
    } else {
      return make_error("locale key " + std::string(name) + " must be a string or a plural object");
    }
  }
  return messages;
}

namespace {

// The parse result itself is kept, never destroyed: moving the messages out
// of a local one has GCC, at -O3, report its destruction as freeing memory
// that was never allocated.
constinit MadeAtInit<const Result<Messages>> g_builtin_messages{"the built-in English dictionary"};

void make_messages() {
  if (g_c_numeric == static_cast<locale_t>(0)) {
    const locale_t made = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) {
      if (errno == ENOMEM) throw std::bad_alloc();
      throw std::runtime_error("cannot make the C numeric locale");
    }
    g_c_numeric = made;
  }
  if (!g_builtin_messages.is_made()) {
    const auto* result = new Result<Messages>(parse_messages(embedded::builtin_en_json()));
    if (!*result) throw std::logic_error("embedded en.json is valid");
    g_builtin_messages.set(result);
  }
}

[[maybe_unused]] const bool kMessagesInit = register_process_init(InitRank::messages, make_messages);

}  // namespace

const Messages& builtin_messages() { return g_builtin_messages->value(); }

std::optional<std::string_view> plural_form(std::string_view lang, const MessageEntry& entry,
                                            std::optional<double> n) {
  if (const std::string* text = std::get_if<std::string>(&entry)) return std::string_view(*text);
  const PluralForms& forms = std::get<PluralForms>(entry);
  if (auto it = forms.find(category_name(choose_category(lang, n))); it != forms.end()) {
    return std::string_view(it->second);
  }
  if (auto it = forms.find("other"); it != forms.end()) return std::string_view(it->second);
  return std::nullopt;
}

namespace {

// The lookup order of translate(); `fallback` is only called when the
// locale's own entries give no text.
template <typename Fallback>
std::string translate_impl(const Locale& locale, Fallback&& fallback, std::string_view key,
                           const MessageArgList& args) {
  std::optional<double> number;
  if (const auto n = args.find("n")) number = read_number(*n);

  std::optional<std::string_view> text;
  if (locale.messages.empty()) {
    // English without entries of its own, the usual case: straight to the fallback.
  } else if (auto it = locale.messages.find(key); it != locale.messages.end()) {
    text = plural_form(locale.lang, it->second, number);
  }
  if (!text) {
    const Messages& english = fallback();
    if (auto it = english.find(key); it != english.end()) {
      text = plural_form(locale.lang, it->second, number);
    }
  }
  if (!text) return std::string(key);
  return fill_placeholders(*text, args);
}

}  // namespace

std::string translate(const Locale& locale, std::string_view key, const MessageArgList& args) {
  return translate_impl(locale, builtin_messages, key, args);
}

namespace detail {

std::string translate_with(const Locale& locale, const Messages& fallback, std::string_view key,
                           const MessageArgList& args) {
  return translate_impl(locale, [&]() -> const Messages& { return fallback; }, key, args);
}

}  // namespace detail

}  // namespace korvex
