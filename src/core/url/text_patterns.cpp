/*
 * Builds the process-wide text patterns and word sets once, at library initialisation through
 * register_process_init, and hands them out by reference. make_text_patterns fills a holder only
 * when it is not yet made, so a repeated call leaves the existing objects in place. The accessors
 * dereference the holders, so they depend on that initialisation having run before any caller
 * reaches them.
 */
#include "url/text_patterns.h"

#include "util/process_init.h"

namespace korvex {
namespace {

// Made as the library initialises and deliberately never destroyed, so no
// exit-time destructor can race a worker thread still reading them.
constinit MadeAtInit<const Regex> g_url_in_text{"the pattern of web addresses in text"};
constinit MadeAtInit<const Regex> g_domain_in_text{"the pattern of domain names in text"};
constinit MadeAtInit<const Regex> g_version_prefix{"the pattern of version numbers"};
constinit MadeAtInit<const WordSet> g_file_extensions{"the file extensions"};
constinit MadeAtInit<const WordSet> g_two_level_suffixes{"the two-level public suffixes"};

void make_text_patterns() {
  if (!g_url_in_text.is_made())
    g_url_in_text.set(new Regex(Regex::must(R"((?i)https?://[^\s"'<>()\[\]]+)", {.jit = true})));
  if (!g_domain_in_text.is_made())
    g_domain_in_text.set(new Regex(Regex::must(
        R"((?i)\b((?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,10})\b)", {.jit = true})));
  // The pattern is anchored at the start: "12.4-beta" matches its prefix "12.4", while "v12.4"
  // does not match.
  if (!g_version_prefix.is_made()) g_version_prefix.set(new Regex(Regex::must(R"(^\d+\.\d+)", {.jit = true})));
  if (!g_file_extensions.is_made())
    g_file_extensions.set(new WordSet{
        "txt", "php",  "html", "htm", "xml", "json", "js",  "css",  "md",   "png",  "jpg", "jpeg",
        "gif", "svg",  "pdf",  "csv", "ico", "yml",  "yaml", "log", "zip",  "gz",   "aspx", "asp",
        "jsp", "cgi",  "sql",  "bak", "exe", "map",  "py",  "rb",   "env",  "ini",  "conf", "cfg",
        "tsx", "ts",   "jsx",  "vue", "scss", "less", "woff", "ttf", "mp4",  "mp3",  "webp"});
  if (!g_two_level_suffixes.is_made())
    g_two_level_suffixes.set(new WordSet{
        "co.uk",  "org.uk", "ac.uk",  "gov.uk", "me.uk",  "ltd.uk", "plc.uk", "net.uk", "com.au",
        "net.au", "org.au", "edu.au", "gov.au", "co.nz",  "org.nz", "net.nz", "co.jp",  "ne.jp",
        "or.jp",  "ac.jp",  "com.br", "com.mx", "com.ar", "com.co", "com.pe", "com.cn", "com.tw",
        "com.hk", "com.sg", "com.my", "co.in",  "co.kr",  "co.id",  "com.ph", "co.za",  "com.tr",
        "com.ua", "co.il",  "com.pl", "com.eg", "com.sa"});
}

// The flag exists only for its initialiser, which registers make_text_patterns at the
// text_patterns rank.
[[maybe_unused]] const bool kTextPatternsInit = register_process_init(InitRank::text_patterns, make_text_patterns);

}  // namespace

const Regex& url_in_text_regex() { return *g_url_in_text; }

const Regex& domain_in_text_regex() { return *g_domain_in_text; }

const Regex& version_prefix_regex() { return *g_version_prefix; }

const WordSet& file_extensions() { return *g_file_extensions; }

const WordSet& two_level_suffixes() { return *g_two_level_suffixes; }

}  // namespace korvex
