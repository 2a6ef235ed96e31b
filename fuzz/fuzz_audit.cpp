// The audit pipeline with one configuration and dictionary shared by every
// run, the way the crawl command audits many files, over raw bytes decoded
// the way the front ends hand text to the engine; the report must come out
// whole (see audit_check.h).

#include <cstdlib>
#include <memory>

#include "audit_check.h"
#include "config/loader.h"
#include "shared_engine.h"
#include "util/unicode.h"

using namespace korvex;
using korvex::fuzz::english;
using korvex::fuzz::shared_config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Options options;
  options.site_url = "https://www.example.com/shop/";
  options.now = "2024-05-01T12:00:00.000Z";
  const std::string text = unicode::decode_utf8_lossy(fuzz::as_text(data, size));
  const Analysis analysis = run_audit(text, options, shared_config(), english());
  fuzz::check_report(analysis);
  return 0;
}
