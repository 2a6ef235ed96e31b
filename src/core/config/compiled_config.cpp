/*
 * Turns a plain Config into the CompiledConfig the engine runs on: each configured pattern is
 * compiled through compile_regex, bucket specs are parsed into BucketRule trees, and the lookup
 * sets and maps are filled. compile_config walks the configuration section by section and stops at
 * the first invalid value, returning an error that starts with that value's configuration path.
 * Only once every compiled vector is final does build_pattern_families gather the same patterns
 * into PatternFamily lists. Each family entry points back to its record by position and is indexed
 * by a LiteralIndex. PatternFamily::first_match then narrows a text to candidate patterns through
 * that index before running any regex, using a per-thread scratch vector.
 */
#include "config/compiled_config.h"

#include <utility>

#include "url/url_util.h"
#include "util/ascii.h"
#include "util/thread_caches.h"
#include "util/unicode.h"

namespace korvex {
namespace {

// Sums the part sizes first so the result is allocated once. For example, {"a", "bc"} reserves 3
// and gives "abc".
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Keywords match literally: a backslash goes before each character the
// pattern engine treats specially outside a class. Nothing else changes, so
// "wp-admin" stays as it is and "user/login" still spans a slash.
std::string escape_keyword(std::string_view keyword) {
  // Only these characters get a backslash, so "wp-login.php" becomes "wp-login\.php", while "-"
  // and "/" pass through unchanged.
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#";
  std::string out;
  // The extra 4 is room for a few escapes; more escapes simply grow the string.
  out.reserve(keyword.size() + 4);
  for (char c : keyword) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A keyword starts the path or follows a "/", and is followed by "/", "*",
// "." or the end, so "/administration-guide" is no hit for "admin".
std::string keyword_pattern(const std::vector<std::string>& keywords) {
  // Keywords are joined as alternatives in the order given. For example, {"admin", "a.b"} gives
  // "(?:^|/)(?:admin|a\.b)(?:/|$|\*|\.)". The only caller passes a non-empty list.
  std::string joined;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (i > 0) joined.push_back('|');
    joined += escape_keyword(keywords[i]);
  }
  return concat({"(?:^|/)(?:", joined, ")(?:/|$|\\*|\\.)"});
}

bool passes_severity(std::string_view severity) {
  // Level names are let through as well and kept as written; they rank as
  // info, after low.
  return parse_level(severity) || parse_severity(severity);
}


// Always returns at least one piece: an empty text gives one empty view, and adjacent separators
// give empty pieces. For example, ("a|b|", "|") gives {"a", "b", ""}.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// An empty or "none" spec gives an empty rule. Otherwise each "|" starts an alternative, even
// inside a path: pattern, and " + " joins parts within it. For example, "host:1 +
// segment:2|path:^/([^/]+)" gives two alternatives: [BucketHost{1}, BucketSegment{2}] and
// [BucketPath]. Any bad part fails the whole rule.
Result<BucketRule> parse_bucket_rule(std::string_view spec, std::string_view context) {
  const std::string_view trimmed = unicode::trim(spec);
  BucketRule rule;
  if (trimmed.empty() || trimmed == "none") return rule;
  for (std::string_view alternative : split_on(trimmed, "|")) {
    std::vector<BucketPart> parts;
    // Only " + " joins parts; a bare "+" belongs to the part.
    for (std::string_view raw : split_on(alternative, " + ")) {
      const std::string_view part = unicode::trim(raw);
      // The message quotes the trimmed part together with the caller's context.
      const auto bad = [&] { return make_error(concat({context, ": bad bucket spec `", part, "`"})); };
      // Five characters is the length of the shortest prefix ("host:" or "path:"), so anything
      // shorter, such as an empty part from "a + " trimming, cannot be valid. A bare "host:"
      // passes this check but then fails the number parse.
      if (part.size() < 5) return bad();
      if (part.starts_with("host:")) {
        // Blanks around the number are allowed, so "host: 2" reads as 2. A sign, a fraction or
        // nothing at all makes the part bad.
        const auto n = ascii::parse_unsigned<std::uint64_t>(unicode::trim(part.substr(5)));
        if (!n) return bad();
        parts.emplace_back(BucketHost{*n});
      } else if (part.starts_with("segment:")) {
        const auto n = ascii::parse_unsigned<std::uint64_t>(unicode::trim(part.substr(8)));
        if (!n) return bad();
        parts.emplace_back(BucketSegment{*n});
      } else if (part.starts_with("path:")) {
        // Not trimmed again: blanks after the colon belong to the pattern.
        auto re = compile_regex(part.substr(5), context);
        // Returns the error from compile_regex unchanged; it already carries the context.
        KORVEX_TRY(re);
        parts.emplace_back(BucketPath{std::move(*re)});
      } else {
        return bad();
      }
    }
    rule.push_back(std::move(parts));
  }
  return rule;
}

// Compiles `pattern` into `out`.
Result<void> compile_into(Regex& out, std::string_view pattern, std::string_view context,
                          RegexOptions options = {}) {
  // `out` is assigned only after a successful compile; on failure it keeps its old value.
  auto re = compile_regex(pattern, context, options);
  KORVEX_TRY(re);
  out = std::move(*re);
  return {};
}

Result<void> compile_list(std::vector<Regex>& out, const std::vector<std::string>& patterns,
                          std::string_view context) {
  // Appends to `out`. On an error, the patterns compiled before the bad one stay in `out`.
  out.reserve(patterns.size());
  for (const std::string& p : patterns) {
    Regex re;
    KORVEX_TRY(compile_into(re, p, context));
    out.push_back(std::move(re));
  }
  return {};
}

// Candidate indexes of one family lookup, kept per thread so a lookup does
// not allocate them anew.
const ThreadCache<std::vector<std::uint32_t>> kFamilyCandidates;

// Hands back the same vector on every call from one thread, so a lookup must be done with it
// before the next lookup on that thread.
std::vector<std::uint32_t>& family_candidates() { return kFamilyCandidates.get(); }

}  // namespace

// The four vectors grow together, so index i in each describes the same pattern; first_match's
// result indexes all four.
void PatternFamily::add(const Regex& pattern, std::size_t owner_at, std::size_t position_at, std::uint8_t part_of) {
  patterns.push_back(pattern);
  owner.push_back(static_cast<std::uint32_t>(owner_at));
  position.push_back(static_cast<std::uint32_t>(position_at));
  part.push_back(part_of);
}

// The index is built from the pattern texts as they stand now, so any add after this call is
// absent from the index until finish runs again.
void PatternFamily::finish() {
  std::vector<std::string> texts;
  texts.reserve(patterns.size());
  for (const Regex& pattern : patterns) texts.push_back(pattern.pattern());
  index = LiteralIndex(texts);
}

// Only the index's candidates are run, in ascending order, so the first hit is also the first
// match in list order. For example, with candidates {3, 7}, if 3 does not match and 7 does, the
// result is 7.
std::optional<std::uint32_t> PatternFamily::first_match(std::string_view text) const {
  std::vector<std::uint32_t>& found = family_candidates();
  index.candidates(text, found);
  for (const std::uint32_t i : found) {
    if (patterns[i].is_match(text)) return i;
  }
  return std::nullopt;
}

// Each family is reset first, so calling this twice rebuilds rather than duplicates. The add order
// below sets list order and therefore which pattern first_match prefers.
void build_pattern_families(CompiledConfig& out) {
  for (PatternFamily* family : {&out.security_family, &out.cms_paths, &out.cms_comments, &out.generator_comments,
                                &out.api_family, &out.cloud_hosts}) {
    *family = PatternFamily{};
  }
  for (std::size_t i = 0; i < out.security_ignore.size(); ++i) {
    out.security_family.add(out.security_ignore[i], i, 0, kSecurityIgnore);
  }
  for (std::size_t s = 0; s < out.security_signatures.size(); ++s) {
    const auto& patterns = out.security_signatures[s].patterns;
    for (std::size_t i = 0; i < patterns.size(); ++i) out.security_family.add(patterns[i], s, i, kSecuritySignature);
  }
  // Strong patterns of all signatures go in before any weak ones, so in cms_paths a strong match
  // always comes first in list order.
  for (std::size_t s = 0; s < out.cms_signatures.size(); ++s) {
    const auto& strong = out.cms_signatures[s].strong;
    for (std::size_t i = 0; i < strong.size(); ++i) out.cms_paths.add(strong[i], s, i, kCmsStrong);
  }
  for (std::size_t s = 0; s < out.cms_signatures.size(); ++s) {
    const CompiledCmsSignature& signature = out.cms_signatures[s];
    for (std::size_t i = 0; i < signature.weak.size(); ++i) out.cms_paths.add(signature.weak[i], s, i, kCmsWeak);
    // Comment patterns keep the default part 0, since cms_comments is gathered from one list.
    for (std::size_t i = 0; i < signature.comments.size(); ++i) out.cms_comments.add(signature.comments[i], s, i);
  }
  for (std::size_t g = 0; g < out.generators.size(); ++g) {
    const auto& patterns = out.generators[g].comments;
    for (std::size_t i = 0; i < patterns.size(); ++i) out.generator_comments.add(patterns[i], g, i);
  }
  // API signatures and cloud providers each have a single pattern, so their position is always 0.
  for (std::size_t i = 0; i < out.api_signatures.size(); ++i) out.api_family.add(out.api_signatures[i].pattern, i, 0);
  for (std::size_t i = 0; i < out.cloud_providers.size(); ++i) out.cloud_hosts.add(out.cloud_providers[i].host, i, 0);
  for (PatternFamily* family : {&out.security_family, &out.cms_paths, &out.cms_comments, &out.generator_comments,
                                &out.api_family, &out.cloud_hosts}) {
    family->finish();
  }
}

std::optional<Level> parse_level(std::string_view name) {
  if (name == "error") return Level::error;
  if (name == "warning") return Level::warning;
  if (name == "info") return Level::info;
  return std::nullopt;
}

// Any `jit` value the caller set is overridden; the other options pass through.
Result<Regex> compile_regex(std::string_view pattern, std::string_view context, RegexOptions options) {
  // Case-insensitive matching is asked for inline with (?i), never added here.
  // Every configured pattern is JIT-compiled: a compiled configuration is
  // shared by many analyses (see compiled_config_for), so the compile cost is
  // paid once, and the JIT also keeps patterns over long runs of comment
  // text from going quadratic in the interpreter.
  options.jit = true;
  auto re = Regex::compile(pattern, options);
  // For example, a context "recon.api.signatures" gives "recon.api.signatures: invalid regex `(`:
  // " followed by the engine's text.
  if (!re) return make_error(concat({context, ": invalid regex `", pattern, "`: ", re.error()}));
  return re;
}

// Takes the Config by value and moves it into the result last, so the references taken into it
// below stay valid while compiling.
Result<CompiledConfig> compile_config(Config config) {
  CompiledConfig out;

  // Security signatures.
  const auto& signatures = config.security.signatures;
  out.security_signatures.reserve(signatures.size());
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const SecuritySignature& sig = signatures[i];
    // For example, the fourth signature gets "security.signatures[3]".
    const std::string context = concat({"security.signatures[", std::to_string(i), "]"});
    CompiledSecuritySignature compiled;
    // Keyword pattern first, then the own pattern, matching the order documented on
    // CompiledSecuritySignature.
    if (!sig.keywords.empty()) {
      Regex re;
      KORVEX_TRY(compile_into(re, keyword_pattern(sig.keywords), context));
      compiled.patterns.push_back(std::move(re));
    }
    if (sig.pattern) {
      Regex re;
      KORVEX_TRY(compile_into(re, *sig.pattern, context));
      compiled.patterns.push_back(std::move(re));
    } else if (sig.keywords.empty()) {
      return make_error(context + ": needs keywords or a pattern");
    }
    // Checked after the patterns compile, so a signature with both a bad pattern and a bad
    // severity reports the pattern.
    if (!passes_severity(sig.severity)) return make_error(context + ": severity must be high, medium or low");
    compiled.category = sig.category;
    compiled.severity = sig.severity;
    compiled.rank = severity_of(sig.severity);
    compiled.reason = sig.reason;
    out.security_signatures.push_back(std::move(compiled));
  }

  // Paths never reported as sensitive.
  KORVEX_TRY(compile_list(out.security_ignore, config.security.ignore, "security.ignore"));

  // Platform fingerprints; a disabled one is skipped unchecked.
  const StringSet cms_disabled(config.recon.cms.disabled.begin(), config.recon.cms.disabled.end());
  for (const CmsSignature& sig : config.recon.cms.signatures) {
    // Names are compared exactly. A disabled signature is skipped before compiling, so its invalid
    // patterns raise no error.
    if (cms_disabled.contains(sig.name)) continue;
    const std::string context = concat({"recon.cms.signatures (", sig.name, ")"});
    CompiledCmsSignature compiled;
    compiled.name = sig.name;
    compiled.kind = sig.kind;
    KORVEX_TRY(compile_list(compiled.strong, sig.strong, context));
    KORVEX_TRY(compile_list(compiled.weak, sig.weak, context));
    KORVEX_TRY(compile_list(compiled.comments, sig.comments, context));
    for (const std::string& path : sig.defaults) {
      std::string_view p = path;
      while (!p.empty() && p.back() == '$') p.remove_suffix(1);
      compiled.defaults.insert(unicode::to_lower(p));
    }
    out.cms_signatures.push_back(std::move(compiled));
  }

  // Generators.
  for (const GeneratorSignature& gen : config.recon.generators) {
    CompiledGenerator compiled;
    compiled.name = gen.name;
    KORVEX_TRY(compile_list(compiled.comments, gen.comments, concat({"recon.generators (", gen.name, ")"})));
    compiled.url = gen.url;
    out.generators.push_back(std::move(compiled));
  }

  // Cloud providers with their bucket rules.
  for (const CloudProvider& provider : config.recon.cloud.providers) {
    const std::string context = concat({"recon.cloud.providers (", provider.provider, ")"});
    CompiledCloudProvider compiled;
    compiled.provider = provider.provider;
    compiled.kind = provider.kind;
    KORVEX_TRY(compile_into(compiled.host, provider.host, context));
    // A bucket spec error carries the provider's context, e.g. "recon.cloud.providers (x): bad
    // bucket spec `...`".
    auto rule = parse_bucket_rule(provider.bucket, context);
    KORVEX_TRY(rule);
    compiled.bucket = std::move(*rule);
    out.cloud_providers.push_back(std::move(compiled));
  }

  // Environment hosts and paths.
  const HostsCfg& hosts = config.recon.hosts;
  KORVEX_TRY(compile_into(out.hosts.env_labels, hosts.env_labels, "recon.hosts.env_labels"));
  KORVEX_TRY(
      compile_into(out.hosts.env_label_fallback, hosts.env_label_fallback, "recon.hosts.env_label_fallback"));
  KORVEX_TRY(compile_into(out.hosts.env_paths, hosts.env_paths, "recon.hosts.env_paths"));
  KORVEX_TRY(compile_into(out.hosts.env_path_hint, hosts.env_path_hint, "recon.hosts.env_path_hint"));

  // API endpoints: one context for all; the pattern tells them apart.
  for (const ApiSignature& sig : config.recon.api.signatures) {
    CompiledApiSignature compiled;
    compiled.kind = sig.kind;
    KORVEX_TRY(compile_into(compiled.pattern, sig.pattern, "recon.api.signatures"));
    out.api_signatures.push_back(std::move(compiled));
  }

  // Data feeds, portals and search.
  const DataCfg& data = config.recon.data;
  CompiledData& cd = out.data;
  KORVEX_TRY(compile_into(cd.feed_words, data.feed_words, "recon.data.feed_words"));
  KORVEX_TRY(compile_into(cd.feed_file, data.feed_file, "recon.data.feed_file"));
  KORVEX_TRY(compile_into(cd.feed_hint, data.feed_hint, "recon.data.feed_hint"));
  KORVEX_TRY(compile_into(cd.feed_file_wildcard, data.feed_file_wildcard, "recon.data.feed_file_wildcard"));
  KORVEX_TRY(compile_into(cd.portal_words, data.portal_words, "recon.data.portal_words"));
  KORVEX_TRY(compile_into(cd.search_segments, data.search_segments, "recon.data.search_segments"));
  // Keys are stored unchanged, so lookups in these sets are case-sensitive.
  cd.search_keys = StringSet(data.search_keys.begin(), data.search_keys.end());
  cd.filter_keys = StringSet(data.filter_keys.begin(), data.filter_keys.end());
  KORVEX_TRY(compile_into(cd.tracking_keys, data.tracking_keys, "recon.data.tracking_keys"));
  for (const LabelledPattern& kind : data.feed_kinds) {
    CompiledLabelledPattern compiled;
    KORVEX_TRY(compile_into(compiled.pattern, kind.pattern, "recon.data.feed_kinds"));
    compiled.label = kind.label;
    cd.feed_kinds.push_back(std::move(compiled));
  }
  for (const LabelledPattern& kind : data.portal_kinds) {
    CompiledLabelledPattern compiled;
    KORVEX_TRY(compile_into(compiled.pattern, kind.pattern, "recon.data.portal_kinds"));
    compiled.label = kind.label;
    cd.portal_kinds.push_back(std::move(compiled));
  }

  // Extensions: a later group wins for an extension two groups list.
  for (const ExtensionGroup& group : config.recon.extensions.groups) {
    for (const std::string& ext : group.exts) {
      // insert_or_assign lets the later group overwrite. For example, "JS" in the first group and
      // "js" in the third both key to "js", and the third group's info is kept.
      out.extensions.insert_or_assign(unicode::to_lower(ext),
                                      ExtensionInfo{group.category, group.label, group.risk, group.tech});
    }
  }

  // Comment findings.
  const CommentsCfg& cm = config.recon.comments;
  CompiledComments& cc = out.comments;
  // An array of references lets one loop compile all twelve comment patterns. The references point
  // into `cc` and `cm`, which outlive the loop.
  const struct {
    Regex& out;
    const std::string& pattern;
    std::string_view context;
  } comment_patterns[] = {
      {cc.email, cm.email, "recon.comments.email"},
      {cc.person, cm.person, "recon.comments.person"},
      {cc.person_deny, cm.person_deny, "recon.comments.person_deny"},
      {cc.jira, cm.jira, "recon.comments.jira"},
      {cc.jira_deny, cm.jira_deny, "recon.comments.jira_deny"},
      {cc.ticket_word, cm.ticket_word, "recon.comments.ticket_word"},
      {cc.iso_date, cm.iso_date, "recon.comments.iso_date"},
      {cc.slash_date, cm.slash_date, "recon.comments.slash_date"},
      {cc.text_date, cm.text_date, "recon.comments.text_date"},
      {cc.ip, cm.ip, "recon.comments.ip"},
      {cc.vendors, cm.vendors, "recon.comments.vendors"},
      {cc.notes, cm.notes, "recon.comments.notes"},
  };
  for (const auto& entry : comment_patterns) {
    KORVEX_TRY(compile_into(entry.out, entry.pattern, entry.context));
  }

  // The issue filter.
  out.disabled = StringSet(config.rules.disabled.begin(), config.rules.disabled.end());
  // Any id is accepted, but the level name must be exact. For example, "Error" fails with
  // "rules.levels.<id>: level must be error, warning or info".
  for (const auto& [id, name] : config.rules.levels) {
    const auto level = parse_level(name);
    if (!level) return make_error(concat({"rules.levels.", id, ": level must be error, warning or info"}));
    out.levels.emplace(id, *level);
  }

  // Every crawler's category must be listed, byte for byte.
  for (const Crawler& crawler : config.crawlers.list) {
    // The category must match an entry in crawlers.categories exactly, with case and blanks
    // included.
    if (!list_contains(crawler.category, config.crawlers.categories))
      return make_error(concat({"crawlers.list (", crawler.name, "): unknown category ", crawler.category}));
  }

  // Legacy tokens compare lowercased.
  for (const std::string& token : config.crawlers.legacy_tokens) out.legacy_tokens.insert(unicode::to_lower(token));

  // Runs after every compiled vector is complete, because the families record positions within
  // those vectors.
  build_pattern_families(out);
  out.config = std::move(config);
  return out;
}

}  // namespace korvex
