#pragma once
// The directives the parser reads, with their names: what the parser, its
// directive handlers and its misspelling search share.

#include <cstdint>
#include <string_view>

namespace korvex::parser {

// The seven directives the parser reads, in their canonical order.
enum class Directive : std::uint8_t {
  user_agent,
  allow,
  disallow,
  crawl_delay,
  sitemap,
  host,
  clean_param,
};

inline constexpr Directive kDirectives[] = {
    Directive::user_agent, Directive::allow, Directive::disallow, Directive::crawl_delay,
    Directive::sitemap,    Directive::host,  Directive::clean_param,
};

// "user-agent", "allow", "disallow", "crawl-delay", "sitemap", "host", "clean-param".
constexpr std::string_view directive_name(Directive d) {
  switch (d) {
    case Directive::user_agent: return "user-agent";
    case Directive::allow: return "allow";
    case Directive::disallow: return "disallow";
    case Directive::crawl_delay: return "crawl-delay";
    case Directive::sitemap: return "sitemap";
    case Directive::host: return "host";
    case Directive::clean_param: return "clean-param";
  }
  return "user-agent";
}

}  // namespace korvex::parser
