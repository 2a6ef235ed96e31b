#pragma once
// Reads HTML written by the page renderer and checks that every tag in it is
// one the renderer writes: the block and inline elements, and "a" with one
// href attribute holding an http or https address and no double quote.

#include <string>
#include <string_view>

namespace korvex::testing {

// "" when the markup is only the renderer's own; otherwise what is wrong.
inline std::string foreign_markup(std::string_view html) {
  static constexpr std::string_view kNames[] = {"h1", "h2", "h3",    "p",     "ul", "ol", "li", "table", "thead",
                                                "tbody", "tr", "th", "td", "code", "strong", "em", "a"};
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::size_t j = i + 1;
    if (j < html.size() && html[j] == '/') ++j;
    const std::size_t name_start = j;
    while (j < html.size() && ((html[j] >= 'a' && html[j] <= 'z') || (html[j] >= '0' && html[j] <= '9'))) ++j;
    const std::string_view name = html.substr(name_start, j - name_start);
    bool known = false;
    for (std::string_view n : kNames) known = known || n == name;
    if (!known) return "unknown tag at " + std::to_string(i) + ": " + std::string(html.substr(i, 40));
    if (name == "a" && html[i + 1] != '/') {
      constexpr std::string_view kHref = " href=\"";
      if (html.substr(j, kHref.size()) != kHref) return "a without href at " + std::to_string(i);
      const std::size_t value = j + kHref.size();
      const std::size_t end = html.find('"', value);
      if (end == std::string_view::npos) return "unterminated href at " + std::to_string(i);
      const std::string_view href = html.substr(value, end - value);
      if (!href.starts_with("http://") && !href.starts_with("https://"))
        return "href that is no web address: " + std::string(href);
      j = end + 1;
    }
    if (j >= html.size() || html[j] != '>') return "attribute or junk in tag at " + std::to_string(i) + ": " +
                                                   std::string(html.substr(i, 60));
    i = j + 1;
  }
  return "";
}

}  // namespace korvex::testing
