/*
 * Tests message lookup: the plural category each language's rule picks, how the text of the "n"
 * argument is read as a number, placeholder filling, the fallback from a locale's own dictionary
 * to the English one, and the parsing of JSON dictionaries. Most plural tests go through pick,
 * which builds a locale whose one entry maps each category name to itself, so the translated text
 * names the category chosen. Error tests compare exact messages from both parse_messages and
 * locale_from_json. The built-in dictionary test checks that every English plural has both "one"
 * and "other", and that every key translates to itself through the default locale.
 */
#include "i18n/locale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/support/hostile_numbers.h"
#include "util/json_reader.h"

namespace korvex {
namespace {

// A dictionary whose one plural entry names every category by itself, so a
// translation shows which category the rule chose.
Messages every_category() {
  PluralForms forms;
  // Each category name maps to itself, so the output text is the category the rule picked.
  for (const char* c : {"zero", "one", "two", "few", "many", "other"}) forms[c] = c;
  Messages m;
  m.emplace("count", MessageEntry(forms));
  return m;
}

// The fallback dictionary is empty, so only the locale's own entry answers. When n is absent no
// "n" argument is passed, which the English cases show gives "other".
std::string pick(std::string_view lang, std::optional<std::string> n) {
  Locale locale{std::string(lang), every_category()};
  MessageArgs args;
  if (n) args.push_back({"n", *n});
  return detail::translate_with(locale, Messages{}, "count", args);
}

struct PluralCase {
  const char* lang;
  const char* n;  // nullptr: no "n" argument
  const char* category;
};

TEST(Plural, EveryLanguageRule) {
  // For example, "fr" with 0 gives "one", but "fr-CA" and "FR" get the English rule, so 0 and 1.5
  // give "other". The empty code also gets the English rule, and "-1" gives "one" because the sign
  // does not change the category.
  const PluralCase cases[] = {
      // English and every code without a rule of its own, compared exactly.
      {"en", "1", "one"}, {"en", "1.0", "one"}, {"en", "1.5", "other"}, {"en", "-1", "one"},
      {"en", "0", "other"}, {"en", "abc", "other"}, {"en", nullptr, "other"},
      {"de", "1", "one"}, {"FR", "1.5", "other"}, {"fr-CA", "0", "other"}, {"pt-BR", "1", "one"},
      {"", "1", "one"},
      // fr: the fraction is not looked at.
      {"fr", "0", "one"}, {"fr", "0.5", "one"}, {"fr", "1.5", "one"}, {"fr", "1.7", "one"},
      {"fr", "2", "other"}, {"fr", "-1.9", "one"}, {"fr", "nan", "one"}, {"fr", "inf", "other"},
      // cs, sk
      {"cs", "1", "one"}, {"cs", "2", "few"}, {"cs", "4", "few"}, {"cs", "5", "other"},
      {"cs", "0", "other"}, {"cs", "1.5", "many"}, {"sk", "3", "few"}, {"sk", "0.5", "many"},
      {"sk", "22", "other"},
      // pl
      {"pl", "1", "one"}, {"pl", "2", "few"}, {"pl", "5", "many"}, {"pl", "12", "many"},
      {"pl", "22", "few"}, {"pl", "1.5", "other"}, {"pl", "0", "many"}, {"pl", "11", "many"},
      {"pl", "112", "many"}, {"pl", "104", "few"},
      // hr
      {"hr", "1", "one"}, {"hr", "21", "one"}, {"hr", "11", "other"}, {"hr", "2", "few"},
      {"hr", "14", "other"}, {"hr", "24", "few"}, {"hr", "5", "other"}, {"hr", "1.5", "other"},
      // sl
      {"sl", "1", "one"}, {"sl", "101", "one"}, {"sl", "2", "two"}, {"sl", "102", "two"},
      {"sl", "3", "few"}, {"sl", "4", "few"}, {"sl", "5", "other"}, {"sl", "1.5", "few"},
      {"sl", "11", "other"},
      // lt
      {"lt", "1", "one"}, {"lt", "21", "one"}, {"lt", "11", "other"}, {"lt", "10", "other"},
      {"lt", "2", "few"}, {"lt", "9", "few"}, {"lt", "12", "other"}, {"lt", "19", "other"},
      {"lt", "22", "few"}, {"lt", "1.5", "many"},
      // lv
      {"lv", "0", "zero"}, {"lv", "10", "zero"}, {"lv", "11", "zero"}, {"lv", "19", "zero"},
      {"lv", "1", "one"}, {"lv", "21", "one"}, {"lv", "2", "other"}, {"lv", "1.5", "other"},
      // ro
      {"ro", "1", "one"}, {"ro", "0", "few"}, {"ro", "1.5", "few"}, {"ro", "2", "few"},
      {"ro", "19", "few"}, {"ro", "119", "few"}, {"ro", "20", "other"}, {"ro", "101", "other"},
      // ga
      {"ga", "1", "one"}, {"ga", "2", "two"}, {"ga", "3", "few"}, {"ga", "6", "few"},
      {"ga", "7", "many"}, {"ga", "10", "many"}, {"ga", "11", "other"}, {"ga", "0", "other"},
      {"ga", "1.5", "other"},
      // mt
      {"mt", "0", "few"}, {"mt", "1", "one"}, {"mt", "2", "two"}, {"mt", "3", "few"},
      {"mt", "110", "few"}, {"mt", "11", "many"}, {"mt", "119", "many"}, {"mt", "20", "other"},
      {"mt", "102", "other"}, {"mt", "1.5", "other"},
  };
  // The trace prints "(none)" for a missing n so that the case stays identifiable.
  for (const PluralCase& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " n=" + (c.n ? c.n : "(none)"));
    EXPECT_EQ(pick(c.lang, c.n ? std::optional<std::string>(c.n) : std::nullopt), c.category);
  }
}

// Examples: ".1e1" and "10E-1" both read as 1 and give "one", while text with surrounding spaces,
// a hex prefix, a decimal comma or a doubled sign is not read as a number and gives "other". The
// value "1e-400" reads as 0, which gives "zero" in lv.
TEST(Plural, NumberReading) {
  // How the text of "n" reads as a number decides the category.
  const PluralCase cases[] = {
      {"en", "+1", "one"},       {"en", "1.", "one"},      {"en", ".1e1", "one"},
      {"en", "1e0", "one"},      {"en", "10E-1", "one"},   {"en", "-1.0", "one"},
      {"en", " 1", "other"},     {"en", "1 ", "other"},    {"en", "", "other"},
      {"en", ".", "other"},      {"en", "1e", "other"},    {"en", "0x1", "other"},
      {"en", "1,0", "other"},    {"en", "--1", "other"},   {"en", "one", "other"},
      // Infinities and huge values take the largest integer part; NaN takes 0.
      {"pl", "inf", "other"},    {"pl", "-Infinity", "other"}, {"fr", "NaN", "one"},
      {"fr", "INF", "other"},    {"pl", "1e400", "other"},
      // 2^64 and beyond count as 18446744073709551615: whole, i%10 = 5.
      {"pl", "18446744073709551616", "many"}, {"pl", "1e30", "many"},
      {"cs", "18446744073709551616", "other"}, {"lv", "1e-400", "zero"},
  };
  for (const PluralCase& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " n='" + c.n + "'");
    EXPECT_EQ(pick(c.lang, std::string(c.n)), c.category);
  }
}

// Only the first argument named exactly "n" is read, even when its text is unreadable ("x" gives
// "other" although a later "n" is "1"). Names are case-sensitive, and arguments with other names
// before it are skipped.
TEST(Plural, OnlyTheFirstNArgumentCounts) {
  Locale locale{"en", every_category()};
  EXPECT_EQ(detail::translate_with(locale, {}, "count", {{"n", "x"}, {"n", "1"}}), "other");
  EXPECT_EQ(detail::translate_with(locale, {}, "count", {{"N", "1"}}), "other");
  EXPECT_EQ(detail::translate_with(locale, {}, "count", {{"path", "1"}, {"n", "1"}}), "one");
}

// plural_form picks a category by the language rule, uses "other" when that form is missing, and
// returns nullopt when neither exists. For example, pl with 5 picks "many", which is absent, so
// "{n} files" is returned. For en with 2, "other" is missing, so the result is nullopt.
TEST(Plural, FormFallsBackToOtherThenToNothing) {
  const MessageEntry one_other = PluralForms{{"one", "1 file"}, {"other", "{n} files"}};
  EXPECT_EQ(plural_form("pl", one_other, 5.0), "{n} files");  // many is missing
  EXPECT_EQ(plural_form("pl", one_other, 1.0), "1 file");
  EXPECT_EQ(plural_form("en", PluralForms{{"one", "x"}}, 2.0), std::nullopt);
  EXPECT_EQ(plural_form("en", PluralForms{}, std::nullopt), std::nullopt);
  // Text entries ignore the number; unknown form names are never chosen.
  EXPECT_EQ(plural_form("pl", MessageEntry(std::string("t")), 5.0), "t");
  EXPECT_EQ(plural_form("en", PluralForms{{"title", "x"}}, 1.0), std::nullopt);
}

struct FillCase {
  const char* text;
  MessageArgs args;
  const char* expected;
};

// Each placeholder is filled from the original text in one left-to-right pass. Unknown names,
// empty braces and names with spaces, "-" or non-ASCII letters stay as text. In "{{n}}" the outer
// braces stay and "{n}" is filled, giving "{2}". In "{a}{b}" the inserted "{" and "b}" never join
// into a new placeholder.
TEST(Translate, PlaceholdersFilledInOneScan) {
  const FillCase cases[] = {
      {"{path}, x{n}, {nope}, {}, { n } and {{n}}",
       {{"path", "/a"}, {"n", "2"}},
       "/a, x2, {nope}, {}, { n } and {2}"},
      // Inserted values are never expanded again.
      {"{path}", {{"path", "{n}"}, {"n", "2"}}, "{n}"},
      {"{a}{b}", {{"a", "{"}, {"b", "b}"}}, "{b}"},
      // The first argument of a name fills every placeholder of it.
      {"{path} and {path}", {{"path", "a"}, {"path", "b"}}, "a and a"},
      // Malformed placeholders stay as text.
      {"{path", {{"path", "a"}}, "{path"},
      {"{pa-th}", {{"pa-th", "a"}}, "{pa-th}"},
      {"{é}", {{"é", "a"}}, "{é}"},
      {"a}b{", {}, "a}b{"},
      {"{{{", {}, "{{{"},
      {"{{path}", {{"path", "a"}}, "{a"},
      {"{path}}", {{"path", "a"}}, "a}"},
      {"{Path_1}{path}", {{"Path_1", "X"}}, "X{path}"},
      {"", {{"n", "1"}}, ""},
      {"plain", {}, "plain"},
      {"ünï {n} çødé", {{"n", "7"}}, "ünï 7 çødé"},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.text);
    Messages own;
    // Each text is the locale's own entry "k" with no fallback dictionary, so only filling is
    // tested.
    own.emplace("k", MessageEntry(std::string(c.text)));
    EXPECT_EQ(detail::translate_with(Locale{"en", own}, {}, "k", c.args), c.expected);
  }
}

// A key found in neither dictionary is returned as it is, and its placeholders are not filled even
// when matching arguments are given.
TEST(Translate, MissingKeyComesBackUnchanged) {
  // Also a plain configured note that happens to hold a placeholder.
  EXPECT_EQ(detail::translate_with(Locale{}, {}, "Blocks {n} bots {path}", {{"n", "3"}, {"path", "/"}}),
            "Blocks {n} bots {path}");
  EXPECT_EQ(translate(default_locale(), "no.such.key.anywhere", {{"n", "1"}}), "no.such.key.anywhere");
  EXPECT_EQ(translate(default_locale(), ""), "");
}

// The locale's own entry is used when it has the chosen form or "other". Otherwise the English
// entry is used, still with the locale's language rule. When neither dictionary has a usable form,
// the key is returned. For example, an own empty pl entry with n=1 picks "one" and falls to
// English "{n} file", giving "1 file".
TEST(Translate, FallsBackToEnglishWithTheLocalesLanguage) {
  Messages english;
  english.emplace("files", MessageEntry(PluralForms{{"one", "{n} file"}, {"other", "{n} files"}}));
  english.emplace("title", MessageEntry(std::string("Title")));
  english.emplace("odd", MessageEntry(PluralForms{{"few", "few"}, {"other", "other"}}));

  struct Case {
    const char* name;
    Locale locale;
    const char* key;
    const char* n;
    const char* expected;
  };
  const Case cases[] = {
      {"no own dictionary: pl many is missing in English", Locale{"pl", {}}, "files", "5", "5 files"},
      {"English entry chosen by the pl rule", Locale{"pl", {}}, "odd", "2", "few"},
      {"own text wins", Locale{"de", {{"title", MessageEntry(std::string("Titel"))}}}, "title", "1",
       "Titel"},
      {"own plural entry without the form or other",
       Locale{"pl", {{"files", MessageEntry(PluralForms{{"one", "plik"}})}}}, "files", "5", "5 files"},
      {"own empty plural entry", Locale{"pl", {{"files", MessageEntry(PluralForms{})}}}, "files", "1",
       "1 file"},
      {"own plural entry with other",
       Locale{"pl", {{"files", MessageEntry(PluralForms{{"other", "{n} plików"}})}}}, "files", "5",
       "5 plików"},
      {"neither has a usable form",
       Locale{"en", {{"lonely", MessageEntry(PluralForms{{"one", "x"}})}}}, "lonely", "2", "lonely"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::translate_with(c.locale, english, c.key, {{"n", c.n}}), c.expected);
  }
}

// String values stay texts, and every object becomes plural forms keeping only its string values,
// so "other": 2 and the nested object are dropped from "b". Any member name is kept as a form
// name, a duplicated key takes its last value, and an empty object is accepted, which leaves five
// entries.
TEST(Dictionary, ReadsTextsAndPluralEntries) {
  Result<Messages> m = parse_messages(R"({
    "a": "text {n}",
    "b": {"one": "x", "other": 2, "few": {"deep": "y"}, "many": "z"},
    "md": {"title": "T"},
    "dup": 1, "dup": "later",
    "empty": {}
  })");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->size(), 5u);
  EXPECT_EQ(std::get<std::string>(m->at("a")), "text {n}");
  EXPECT_EQ(std::get<PluralForms>(m->at("b")), (PluralForms{{"one", "x"}, {"many", "z"}}));
  // An object never opens a namespace: "md" is a plural entry, "md.title" undefined.
  EXPECT_EQ(std::get<PluralForms>(m->at("md")), (PluralForms{{"title", "T"}}));
  EXPECT_EQ(m->count("md.title"), 0u);
  EXPECT_EQ(std::get<std::string>(m->at("dup")), "later");
  EXPECT_TRUE(std::get<PluralForms>(m->at("empty")).empty());
}

// Each JSON text must give the same error through both parse_messages and locale_from_json. The
// top level must be an object, and every entry must be a string or an object. With duplicate keys
// the last value decides, so "a": false fails even after "a": "x".
TEST(Dictionary, ReaderErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "locale must be a JSON object"},
      {"\"text\"", "locale must be a JSON object"},
      {"null", "locale must be a JSON object"},
      {"1", "locale must be a JSON object"},
      // The first offending name in byte order is reported, not in file order.
      {R"({"b": true, "a": 1})", "locale key a must be a string or a plural object"},
      {R"({"ok": "x", "z": null})", "locale key z must be a string or a plural object"},
      {R"({"list": ["x"]})", "locale key list must be a string or a plural object"},
      {R"({"md.title": 2.5})", "locale key md.title must be a string or a plural object"},
      {R"({"a": "x", "a": false})", "locale key a must be a string or a plural object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Messages> m = parse_messages(c.json);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), c.error);
    Result<Locale> l = locale_from_json("de", c.json);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error(), c.error);
  }
}

TEST(Dictionary, InvalidJsonCarriesTheReadersError) {
  // For each text, the error must equal the prefix plus the JSON reader's own message for the same
  // input, which carries a line position.
  for (const char* json : {"", "{", "{\"a\": }", "{} x", "{'a': 'b'}"}) {
    SCOPED_TRACE(json);
    Result<Messages> m = parse_messages(json);
    ASSERT_FALSE(m.ok());
    Result<json::Value> reader = json::parse(json);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(m.error(), "locale is not valid JSON: " + reader.error());
    EXPECT_NE(m.error().find("line"), std::string::npos);
  }
}

// Numbers for which the fixture gives no value must fail as "number out of range" with a line and
// column. Every other number fails as a top-level entry, but inside a plural object it is dropped
// while "other" remains, so n=5 yields "x".
TEST(Dictionary, HostileNumbersAreCleanErrors) {
  for (const testing::HostileNumber& n : testing::hostile_numbers()) {
    SCOPED_TRACE(n.text);
    const Result<Locale> as_text = locale_from_json("de", R"({"a": )" + n.text + "}");
    const Result<Locale> as_form = locale_from_json("de", R"({"a": {"one": )" + n.text + R"(, "other": "x"}})");
    if (!n.value) {
      for (const auto* l : {&as_text, &as_form}) {
        ASSERT_FALSE(l->ok());
        EXPECT_EQ(l->error().rfind("locale is not valid JSON: number out of range at line 1 column ", 0), 0u)
            << l->error();
      }
      continue;
    }
    ASSERT_FALSE(as_text.ok());
    EXPECT_EQ(as_text.error(), "locale key a must be a string or a plural object");
    // A plural form that is no string is left out.
    ASSERT_TRUE(as_form.ok()) << as_form.error();
    EXPECT_EQ(detail::translate_with(*as_form, {}, "a", {{"n", "5"}}), "x");
  }
}

TEST(LocaleFromJson, LanguageCode) {
  struct Case {
    const char* lang;
    const char* expected;
  };
  // Only the empty code is replaced by "en". Every other code, including one with spaces or upper
  // case, is kept exactly as given.
  const Case cases[] = {{"", "en"}, {"en", "en"}, {"pl", "pl"}, {" FR ", " FR "}, {"pt-BR", "pt-BR"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    Result<Locale> l = locale_from_json(c.lang, "{}");
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(l->lang, c.expected);
    EXPECT_TRUE(l->messages.empty());
  }
  // The non-string "other" is dropped, leaving only "one". pl with n=1 picks "one", so "x" is
  // returned.
  Result<Locale> l = locale_from_json("pl", R"({"a": {"one": "x", "other": 1}})");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(std::get<PluralForms>(l->messages.at("a")), (PluralForms{{"one", "x"}}));
  EXPECT_EQ(translate(*l, "a", {{"n", "1"}}), "x");
}

TEST(BuiltinDictionary, ParsesAndEveryPluralHasOneAndOther) {
  const Messages& en = builtin_messages();
  // Two calls returning the same address show that the dictionary is built only once.
  EXPECT_EQ(&en, &builtin_messages());  // built once
  for (const auto& [key, entry] : en) {
    if (const PluralForms* forms = std::get_if<PluralForms>(&entry)) {
      SCOPED_TRACE(key);
      EXPECT_EQ(forms->count("one"), 1u);
      EXPECT_EQ(forms->count("other"), 1u);
    }
  }
  // The default locale has no own messages, so every key is answered from the English dictionary.
  const Locale locale = default_locale();
  EXPECT_EQ(locale.lang, "en");
  EXPECT_TRUE(locale.messages.empty());
  // Every English key translates through the default locale to its own text.
  for (const auto& [key, entry] : en) {
    SCOPED_TRACE(key);
    // With no "n" argument the English rule picks "other", the same form plural_form chooses with
    // no number, and text entries ignore the number either way.
    EXPECT_EQ(translate(locale, key), std::string(*plural_form("en", entry, std::nullopt)));
  }
}

}  // namespace
}  // namespace korvex
