#pragma once
// Reads the options JSON of one analysis into Options. The Python module
// calls it with the interpreter lock held and turns a failure into
// ValueError("options: " + message).

#include <string_view>

#include "model/options.h"
#include "util/result.h"

namespace korvex {

// Accepts an object keyed by option name or an array of the options in
// declaration order (siteUrl, fetch, config, lang, locale, now, schemaUrl);
// unknown object keys are skipped. The message of a failure names the
// problem and what was expected, and ends with " at line L column C".
// The caller decides beforehand whether a blank text means "no options".
Result<Options> read_options(std::string_view text);

}  // namespace korvex
