// The site list of a tracking run on raw bytes. A list that reads has one
// entry per element of its top-level array, and reads again to the same
// entries when written back in either form (objects with every field, or
// arrays of six values); a refusal names its line and column. A domain that
// may be tracked makes an address of a host and port only: no user, path,
// query or fragment can hide in it.

#include <string>
#include <vector>

#include "cli/track/site_list.h"
#include "fuzz_support.h"
#include "url/url.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

using namespace korvex;
using korvex::fuzz::check;

namespace {

void optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value)
    json::append_string(out, *value);
  else
    out += "null";
}

std::string as_objects(const std::vector<cli::SiteEntry>& sites) {
  std::string out = "[";
  for (const cli::SiteEntry& s : sites) {
    if (out.size() > 1) out += ",";
    out += "{\"name\":";
    optional_string(out, s.name);
    out += ",\"domain\":";
    json::append_string(out, s.domain);
    out += ",\"category\":";
    optional_string(out, s.category);
    out += ",\"other\":[{}],\"enabled\":";
    out += s.enabled ? "true" : "false";
    out += ",\"notify_email\":";
    optional_string(out, s.notify_email);
    out += ",\"webhook_url\":";
    optional_string(out, s.webhook_url);
    out += "}";
  }
  return out + "]";
}

std::string as_arrays(const std::vector<cli::SiteEntry>& sites) {
  std::string out = "[";
  for (const cli::SiteEntry& s : sites) {
    if (out.size() > 1) out += ",";
    out += "[";
    json::append_string(out, s.domain);
    out += ",";
    optional_string(out, s.name);
    out += ",";
    optional_string(out, s.category);
    out += s.enabled ? ",true," : ",false,";
    optional_string(out, s.notify_email);
    out += ",";
    optional_string(out, s.webhook_url);
    out += "]";
  }
  return out + "]";
}

bool same(const std::vector<cli::SiteEntry>& a, const std::vector<cli::SiteEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].domain != b[i].domain || a[i].name != b[i].name || a[i].category != b[i].category ||
        a[i].enabled != b[i].enabled || a[i].notify_email != b[i].notify_email || a[i].webhook_url != b[i].webhook_url)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const Result<std::vector<cli::SiteEntry>> read = cli::parse_site_list(text);
  if (!read) {
    const std::size_t at = read.error().rfind(" at line ");
    const std::size_t column = read.error().rfind(" column ");
    check(at != std::string::npos && column != std::string::npos && at < column,
          "a refused list names its line and column", read.error());
    return 0;
  }
  const Result<json::Value> doc = json::parse(text);
  check(doc.ok() && doc->is_array() && doc->as_array().size() == read->size(), "one entry per element of the list");

  for (const std::string& form : {as_objects(*read), as_arrays(*read)}) {
    const Result<std::vector<cli::SiteEntry>> again = cli::parse_site_list(form);
    check(again.ok(), "a list written back reads", again.ok() ? std::string_view(form) : again.error());
    check(same(*read, *again), "a list written back reads to the same entries", form);
  }

  for (const cli::SiteEntry& site : *read) {
    if (!cli::is_trackable_domain(site.domain)) continue;
    check(site.domain != "." && site.domain != ".." && site.domain.find_first_of("/\\") == std::string::npos,
          "a trackable domain is one folder name", site.domain);
    const Result<Url> url = Url::parse("https://" + site.domain);
    if (!url) continue;
    check(url->username().empty() && url->password().empty() && url->path() == "/" && !url->query() &&
              !url->fragment(),
          "a trackable domain makes an address of a host and port only", site.domain);
  }
  return 0;
}
