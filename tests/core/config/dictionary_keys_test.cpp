// Every message key that the shipped default rules name must have an English
// text, or the reports would show bare keys.

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "i18n/locale.h"
#include "util/embedded.h"
#include "util/regex.h"

namespace korvex {
namespace {

// Collects values depth-first: tables and arrays are walked, and only string leaves that fit the
// key shape are kept. Table keys themselves are never collected.
void collect_keys(const toml::node& node, const Regex& key_shape, std::vector<std::string>& out) {
  if (auto* t = node.as_table()) {
    for (auto&& [k, v] : *t) collect_keys(v, key_shape, out);
  } else if (auto* a = node.as_array()) {
    for (auto&& v : *a) collect_keys(v, key_shape, out);
  } else if (auto* s = node.as_string()) {
    if (key_shape.is_match(s->get())) out.push_back(s->get());
  }
}

TEST(DefaultConfig, EveryReferencedMessageKeyHasEnglishText) {
  auto doc = toml::parse(embedded::builtin_default_toml());
  // The shape needs one of three prefixes, a letters-only segment and at least one more segment,
  // so prose and bare values such as "high" are skipped.
  const Regex key_shape = Regex::must(R"(^(agents|security|recon)\.[A-Za-z]+(\.[A-Za-z0-9_-]+)+$)");
  std::vector<std::string> keys;
  collect_keys(doc, key_shape, keys);
  // Category names appear in the TOML only as bare words, so their message keys are built by
  // adding the prefix.
  for (auto&& category : *doc["crawlers"]["categories"].as_array()) {
    keys.push_back("agents.category." + std::string(category.value_or(std::string_view{})));
  }
  // The lower bound catches a key shape that stops matching anything.
  ASSERT_GT(keys.size(), 100u);
  const Messages& english = builtin_messages();
  for (const std::string& key : keys) {
    EXPECT_TRUE(english.find(key) != english.end()) << key;
  }
}

}  // namespace
}  // namespace korvex
