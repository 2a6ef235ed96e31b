#pragma once
// The display texts of a security category: its translated label and advice,
// looked up by id in the configured categories. Shared by the report builder
// and the renderers, so every place shows a category the same way.

#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "i18n/locale.h"

namespace korvex {

struct CategoryTexts {
  std::string label;
  std::string advice;
};

// The first category whose id equals `id` exactly gives its label and advice,
// each translated without arguments (a dictionary key, or plain text that
// comes back unchanged). An unknown id gives the id itself and no advice.
CategoryTexts category_texts(std::span<const SecurityCategory> categories, const Locale& locale,
                             std::string_view id);

}  // namespace korvex
