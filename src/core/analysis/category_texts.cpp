/*
 * Gives a security category's translated label and advice, found by exact id in a linear scan; an
 * unknown id shows itself.
 */
#include "analysis/category_texts.h"

namespace korvex {

CategoryTexts category_texts(std::span<const SecurityCategory> categories, const Locale& locale,
                             std::string_view id) {
  for (const SecurityCategory& category : categories) {
    if (category.id == id) return CategoryTexts{translate(locale, category.label), translate(locale, category.advice)};
  }
  return CategoryTexts{std::string(id), std::string()};
}

}  // namespace korvex
