#pragma once
// The configured crawler catalogue as compact JSON, under the
// configuration's own snake_case key names.

#include <string>

#include "config/config.h"

namespace korvex {

// {"categories","ai_categories","browser_ua","bot_ua","list","legacy_tokens"},
// each crawler of "list" as {"name","tokens","category","ua","note"}; absent
// values are null.
std::string crawlers_json(const Crawlers& crawlers);

}  // namespace korvex
