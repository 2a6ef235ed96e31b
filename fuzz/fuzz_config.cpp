// The configuration loader with a user TOML merged over the default rules.
// A text that loads must run an audit whose report comes out whole; one
// that fails must say why in UTF-8, and never blame the default rules.

#include <memory>

#include "audit_check.h"
#include "config/loader.h"
#include "sample_robots.h"
#include "shared_engine.h"
#include "util/unicode.h"

using namespace korvex;
using korvex::fuzz::english;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Decoded as the front ends hand any option text to the engine.
  const std::string toml = unicode::decode_utf8_lossy(fuzz::as_text(data, size));
  Result<CompiledConfigPtr> loaded = load_config(toml);
  if (!loaded) {
    const std::string& message = loaded.error();
    fuzz::check(!message.empty() && fuzz::valid_utf8(message), "a configuration error is UTF-8 text", message);
    fuzz::check(!message.starts_with("default config: "), "a user text never breaks the default rules", message);
    return 0;
  }
  Options options;
  options.site_url = "https://www.example.com/";
  const Analysis analysis = run_audit(fuzz::kSampleRobots, options, *loaded, english());
  fuzz::check_report(analysis);
  return 0;
}
