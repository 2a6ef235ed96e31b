/*
 * Checks category_texts, which looks up a security category by its id and returns its label and
 * advice as text in a locale. Ids are compared exactly, with no case folding or trimming, and the
 * first matching entry wins. A configured string that is a known message key is translated, and
 * any other string passes through as written. An unknown id gives the id itself as the label and
 * empty advice. The locale's own entries come before the built-in English, which fills in whatever
 * the locale lacks.
 */
#include "analysis/category_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex {
namespace {

// One lookup: the configured list, the id to look up, and the label and advice expected back.
struct Case {
  const char* name;
  std::vector<SecurityCategory> categories;
  std::string id;
  std::string label;
  std::string advice;
};

TEST(CategoryTexts, LooksUpByExactIdAndTranslates) {
  const SecurityCategory admin{"admin", "security.category.admin.label", "security.category.admin.advice"};
  const SecurityCategory tools{"tools", "Internal tools", "security.category.nowhere.advice"};
  const SecurityCategory second_admin{"admin", "Second admin", "Second advice"};
  const std::vector<SecurityCategory> configured{admin, tools, second_admin};
  const std::string admin_label = "Admin / internal";
  const std::string admin_advice =
      "Protect with authentication and send an X-Robots-Tag: noindex header. Listing it here only advertises "
      "where the login is.";

  const Case cases[] = {
      {"key texts", configured, "admin", admin_label, admin_advice},
      {"first of two with one id wins", {second_admin, admin}, "admin", "Second admin", "Second advice"},
      {"plain text and a missing key pass through", configured, "tools", "Internal tools",
       "security.category.nowhere.advice"},
      {"unknown id", configured, "vendor-x", "vendor-x", ""},
      {"case differs", configured, "Admin", "Admin", ""},
      {"padded id", configured, " admin", " admin", ""},
      {"empty list", {}, "admin", "admin", ""},
  };
  // A language without entries of its own falls back to the built-in English.
  const Result<Locale> german = locale_from_json("de", "{}");
  ASSERT_TRUE(german.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CategoryTexts texts = category_texts(c.categories, *german, c.id);
    EXPECT_EQ(texts.label, c.label);
    EXPECT_EQ(texts.advice, c.advice);
  }
}

TEST(CategoryTexts, TheAnalysisDictionaryComesFirst) {
  const std::vector<SecurityCategory> configured{
      {"admin", "security.category.admin.label", "security.category.admin.advice"}};
  // The French dictionary holds only the label, so the advice comes from the English fallback.
  const Result<Locale> french = locale_from_json("fr", R"({"security.category.admin.label": "Administration {x}"})");
  ASSERT_TRUE(french.ok());
  const CategoryTexts texts = category_texts(configured, *french, "admin");
  // No arguments are passed, so a placeholder stays as written.
  EXPECT_EQ(texts.label, "Administration {x}");
  // rfind from position 0 checks for a prefix, so the test does not depend on the rest of the
  // English advice.
  EXPECT_EQ(texts.advice.rfind("Protect with authentication", 0), 0u);
}

}  // namespace
}  // namespace korvex
