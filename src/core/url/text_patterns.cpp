#include "url/text_patterns.h"

namespace korvex {

// Each value below is built on first use and deliberately never destroyed, so
// no exit-time destructor can race a worker thread still reading it.

const Regex& url_in_text_regex() {
  static const Regex* const regex =
      new Regex(Regex::must(R"((?i)https?://[^\s"'<>()\[\]]+)", {.jit = true}));
  return *regex;
}

const Regex& domain_in_text_regex() {
  static const Regex* const regex = new Regex(Regex::must(
      R"((?i)\b((?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,10})\b)", {.jit = true}));
  return *regex;
}

const Regex& version_prefix_regex() {
  static const Regex* const regex = new Regex(Regex::must(R"(^\d+\.\d+)", {.jit = true}));
  return *regex;
}

const WordSet& file_extensions() {
  static const WordSet* const set = new WordSet{
      "txt", "php",  "html", "htm", "xml", "json", "js",  "css",  "md",   "png",  "jpg", "jpeg",
      "gif", "svg",  "pdf",  "csv", "ico", "yml",  "yaml", "log", "zip",  "gz",   "aspx", "asp",
      "jsp", "cgi",  "sql",  "bak", "exe", "map",  "py",  "rb",   "env",  "ini",  "conf", "cfg",
      "tsx", "ts",   "jsx",  "vue", "scss", "less", "woff", "ttf", "mp4",  "mp3",  "webp"};
  return *set;
}

const WordSet& two_level_suffixes() {
  static const WordSet* const set = new WordSet{
      "co.uk",  "org.uk", "ac.uk",  "gov.uk", "me.uk",  "ltd.uk", "plc.uk", "net.uk", "com.au",
      "net.au", "org.au", "edu.au", "gov.au", "co.nz",  "org.nz", "net.nz", "co.jp",  "ne.jp",
      "or.jp",  "ac.jp",  "com.br", "com.mx", "com.ar", "com.co", "com.pe", "com.cn", "com.tw",
      "com.hk", "com.sg", "com.my", "co.in",  "co.kr",  "co.id",  "com.ph", "co.za",  "com.tr",
      "com.ua", "co.il",  "com.pl", "com.eg", "com.sa"};
  return *set;
}

}  // namespace korvex
