#pragma once
// The default configuration and the built-in English dictionary, each built
// once per fuzzing process and shared by every input, as the crawl command
// shares them between its workers.

#include <memory>
#include <optional>

#include "config/loader.h"
#include "fuzz_support.h"
#include "i18n/locale.h"

namespace korvex::fuzz {

inline const CompiledConfigPtr& shared_config() {
  static const auto* config = [] {
    Result<CompiledConfigPtr> loaded = load_config(std::nullopt);
    if (!loaded) fail("the default configuration loads", loaded.error());
    return new CompiledConfigPtr(*loaded);
  }();
  return *config;
}

inline const LocalePtr& english() {
  static const auto* locale = new LocalePtr(std::make_shared<const Locale>(default_locale()));
  return *locale;
}

}  // namespace korvex::fuzz
