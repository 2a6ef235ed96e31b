// The options reader on any text, then what an analysis does with options
// that read: the message dictionary is loaded and the audit runs with the
// site address, fetch facts, timestamp and schema address they give. A
// failure names where it stopped (" at line L column C"); every message and
// report is UTF-8 and the report comes out whole. The "config" option is left
// to the configuration target.

#include <cstdlib>
#include <memory>

#include "audit_check.h"
#include "config/loader.h"
#include "analysis/options_json.h"
#include "sample_robots.h"
#include "shared_engine.h"
#include "util/unicode.h"

using namespace korvex;
using korvex::fuzz::shared_config;

namespace {

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "... at line L column C" with L and C decimal numbers.
bool ends_with_position(std::string_view message) {
  const std::size_t column = message.rfind(" column ");
  const std::size_t line = message.rfind(" at line ", column);
  if (column == std::string_view::npos || line == std::string_view::npos) return false;
  const std::size_t line_digits = line + 9;
  return digits(message.substr(line_digits, column - line_digits)) && digits(message.substr(column + 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A Python str reaches the reader as UTF-8.
  const std::string text = unicode::decode_utf8_lossy(fuzz::as_text(data, size));
  Result<Options> read = read_options(text);
  if (!read) {
    fuzz::check(fuzz::valid_utf8(read.error()), "an options error is UTF-8", read.error());
    fuzz::check(ends_with_position(read.error()), "an options error ends with its position", read.error());
    return 0;
  }
  Options options = std::move(*read);
  options.config.reset();

  LocalePtr locale = std::make_shared<const Locale>(default_locale());
  if (options.locale || (options.lang && *options.lang != "en")) {
    Result<Locale> loaded = locale_from_json(options.lang.value_or("en"), options.locale.value_or("{}"));
    if (!loaded) {
      fuzz::check(fuzz::valid_utf8(loaded.error()), "a dictionary error is UTF-8", loaded.error());
      return 0;
    }
    locale = std::make_shared<const Locale>(std::move(*loaded));
  }
  const Analysis analysis = run_audit(fuzz::kSampleRobots, options, shared_config(), locale);
  fuzz::check_report(analysis);
  return 0;
}
