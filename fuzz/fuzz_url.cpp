// Web addresses: an absolute one, and a reference joined to it when the
// input holds a line break (base before it, reference after). Every address
// that parses serialises to ASCII, starts with its scheme and a ":", carries
// the host it reports, and parses again to itself.

#include <string>

#include "fuzz_support.h"
#include "url/url.h"
#include "util/unicode.h"

using namespace korvex;
using korvex::fuzz::check;

namespace {

void check_url(const Url& url) {
  const std::string& href = url.href();
  check(fuzz::ascii_only(href), "an address serialises to ASCII", href);
  check(href.starts_with(url.scheme() + ":"), "the address starts with its scheme", href);
  for (char c : url.scheme()) check(!(c >= 'A' && c <= 'Z'), "the scheme is lower case", href);
  if (const std::optional<std::string_view> host = url.host()) {
    check(href.find(*host) != std::string::npos, "the address carries its host", href);
  }
  Result<Url> again = Url::parse(href);
  check(again.ok(), "a serialised address parses", href);
  check(again->href() == href, "a serialised address parses to itself", href + " -> " + again->href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Addresses reach the parser as UTF-8 text.
  const std::string text = unicode::decode_utf8_lossy(fuzz::as_text(data, size));
  const std::size_t cut = text.find('\n');
  const std::string_view first = std::string_view(text).substr(0, cut);
  Result<Url> base = Url::parse(first);
  if (base) check_url(*base);
  if (cut == std::string::npos) return 0;
  const std::string_view reference = std::string_view(text).substr(cut + 1);
  if (base) {
    if (Result<Url> joined = base->join(reference)) check_url(*joined);
  }
  if (Result<Url> alone = Url::parse(reference)) check_url(*alone);
  return 0;
}
