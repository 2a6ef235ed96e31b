#pragma once
// The answers of the access and Clean-param queries as compact JSON.

#include <string>

#include "analysis/queries.h"

namespace korvex {

// {"token","specific","crawlDelay","always","allowed","rule","path"}; "rule"
// is null when no rule decides.
std::string access_check_json(const AccessCheckResult& result);

// {"path","removed"}.
std::string clean_params_json(const CleanParamsResult& result);

}  // namespace korvex
