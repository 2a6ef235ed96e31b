#include "cli/definition.h"

#include <limits>
#include <stdexcept>

namespace korvex::cli {
namespace {

using K = ValueKind;

constexpr ChoiceSpec kAuditFormats[] = {
    {"json", "Machine-readable report (schema/report.schema.json)"},
    {"markdown", "Client audit in Markdown"},
    {"html", "The audit as a standalone HTML document"},
    {"csv", "All spreadsheet tabs as one tagged CSV"},
    {"summary", "Recommended actions and issue counts, for logs"},
};
constexpr ChoiceSpec kDiffFormats[] = {{"markdown", ""}, {"json", ""}, {"social", "Short text for social media or chat"}};
constexpr ChoiceSpec kFailOn[] = {{"never", ""}, {"error", ""}, {"warning", ""}};
constexpr ChoiceSpec kFailOnSecurity[] = {{"never", ""}, {"high", ""}, {"medium", ""}, {"low", ""}};

constexpr ArgSpec kAuditArgs[] = {
    {.id = "target", .positional = true, .kind = K::text, .required = true,
     .required_unless = "print_default_config", .default_value = "",
     .help = "Site URL (https://example.com), a path to a robots.txt file, or \"-\" for stdin"},
    {.id = "config", .short_flag = 'c', .kind = K::path,
     .help = "TOML config merged over the built-in rules (see config/default.toml)"},
    {.id = "print_default_config", .kind = K::flag, .help = "Print the built-in configuration and exit"},
    {.id = "format", .short_flag = 'f', .kind = K::choice, .choices = kAuditFormats, .default_value = "summary",
     .help = "Output format"},
    {.id = "out", .short_flag = 'o', .kind = K::path, .help = "Write the output to a file instead of stdout"},
    {.id = "lang", .kind = K::text, .default_value = "en",
     .help = "Language code for messages; loads <lang>.json from --locale-dir, ./locales or next to the binary"},
    {.id = "locale_dir", .kind = K::path, .help = "Directory holding <lang>.json dictionaries"},
    {.id = "site_url", .kind = K::text, .help = "Site URL assumed for a local file, enabling origin-dependent checks"},
    {.id = "fail_on", .kind = K::choice, .choices = kFailOn, .default_value = "never",
     .help = "Exit 1 when an issue at this level or worse is present"},
    {.id = "fail_on_security", .kind = K::choice, .choices = kFailOnSecurity, .default_value = "never",
     .help = "Exit 1 when a security finding at this severity or worse is present"},
    {.id = "access_check", .kind = K::flag,
     .help = "Also refetch the file with every crawler's real User-Agent and report differences"},
    {.id = "timeout", .kind = K::seconds, .default_value = "15", .help = "Request timeout in seconds"},
};

constexpr ArgSpec kDiffArgs[] = {
    {.id = "old_file", .positional = true, .kind = K::path, .required = true, .help = "The older robots.txt"},
    {.id = "new_file", .positional = true, .kind = K::path, .required = true, .help = "The newer robots.txt"},
    {.id = "domain", .short_flag = 'd', .kind = K::text, .default_value = "site", .help = "Domain shown in the output"},
    {.id = "site_url", .kind = K::text, .help = "Site URL assumed for both files, enabling origin-dependent checks"},
    {.id = "config", .short_flag = 'c', .kind = K::path, .help = "TOML config merged over the built-in rules"},
    {.id = "format", .short_flag = 'f', .kind = K::choice, .choices = kDiffFormats, .default_value = "markdown"},
    {.id = "diff_url", .kind = K::text, .help = "Link to the commit or diff, included in the social text"},
    {.id = "fail_on_change", .kind = K::flag, .help = "Exit 1 when the files differ (for CI gates)"},
};

constexpr ArgSpec kTrackArgs[] = {
    {.id = "config", .short_flag = 'c', .kind = K::path, .default_value = "config/noltavi.json",
     .help = "JSON list of sites: [{ \"domain\": \"example.com\", \"name\": \"...\", \"category\": \"...\", "
             "\"enabled\": true, \"webhook_url\": \"...\" }]"},
    {.id = "data_dir", .short_flag = 'd', .kind = K::path, .default_value = "data/noltavi",
     .help = "Where snapshots are stored (one directory per domain)"},
    {.id = "rules", .kind = K::path, .help = "TOML rules merged over the built-in config"},
    {.id = "social_out", .kind = K::path, .help = "Write social drafts for changed sites (Markdown)"},
    {.id = "summary_out", .kind = K::path, .help = "Write a Markdown digest of the run (for $GITHUB_STEP_SUMMARY)"},
    {.id = "changed_out", .kind = K::path,
     .help = "Write the changed domains, one per line (for a commit message or a gate)"},
    {.id = "webhook", .kind = K::text,
     .help = "Slack or Discord incoming webhook for every change (a site's own webhook_url wins)"},
    {.id = "webhook_high_impact_only", .kind = K::flag,
     .help = "Only post webhooks for high-impact changes (crawler flips, new high-severity paths, new errors)"},
    {.id = "git_base_url", .kind = K::text,
     .help = "URL prefix for the snapshot directory, used in links "
             "(e.g. https://git.example.com/you/robots-watch/src/branch/main/data/noltavi/)"},
    {.id = "title", .kind = K::text, .default_value = "AI crawler leaderboard",
     .help = "Title of the generated leaderboard README"},
    {.id = "timeout", .kind = K::seconds, .default_value = "10", .help = "Request timeout in seconds"},
    {.id = "concurrency", .kind = K::count, .default_value = "16", .help = "Parallel fetches"},
    {.id = "dry_run", .kind = K::flag, .help = "Fetch and diff without writing anything"},
};

constexpr ArgSpec kCrawlArgs[] = {
    {.id = "input", .short_flag = 'i', .kind = K::path, .required = true,
     .help = "Domain list: one per line, or CSV whose last column is the domain (Tranco format)"},
    {.id = "out", .short_flag = 'o', .kind = K::path, .default_value = "korvex-census.jsonl.gz",
     .help = "Output file (gzip-compressed JSON Lines)"},
    {.id = "summary", .kind = K::path, .help = "Summary JSON with counts per crawler verdict, platform and status"},
    {.id = "limit", .kind = K::count, .help = "Stop after this many domains"},
    {.id = "offset", .kind = K::count, .default_value = "0", .help = "Skip the first N domains (to resume)"},
    {.id = "concurrency", .kind = K::count, .default_value = "32", .help = "Parallel fetches"},
    {.id = "timeout", .kind = K::seconds, .default_value = "10", .help = "Request timeout in seconds"},
    {.id = "rules", .kind = K::path, .help = "TOML rules merged over the built-in config"},
};

constexpr CommandSpec kCommands[] = {
    {"audit", "Audit one robots.txt: lint, crawler access, security exposure, reconnaissance", kAuditArgs},
    {"diff", "Semantic diff of two robots.txt files", kDiffArgs},
    {"track", "Fetch a list of domains, diff against stored snapshots, alert and publish a leaderboard", kTrackArgs},
    {"crawl", "Bulk audit of many domains into a JSON Lines dataset", kCrawlArgs},
};

constexpr ProgramSpec kProgram = {kProgramName, kProgramVersion,
                                  "robots.txt audit, diff, tracking and bulk crawl (korvex)", kCommands};

// Reads the fields of one record from the matches, each under the type its
// argument was declared with. The first required field without a value ends
// the reading with the missing-argument message.
class FieldReader {
 public:
  FieldReader(const Matches& matches, const CommandSpec& command) : matches_(matches), command_(command) {}

  const std::string& failure() const { return failure_; }
  bool failed() const { return !failure_.empty(); }

  std::optional<std::string> optional_text(std::string_view id, ValueKind kind) {
    expect(id, kind);
    return raw(id);
  }
  std::string text(std::string_view id, ValueKind kind) {
    expect(id, kind);
    return required(id).value_or(std::string());
  }
  bool flag(std::string_view id) {
    expect(id, ValueKind::flag);
    return required(id).value_or("false") == "true";
  }
  std::optional<std::uint64_t> optional_number(std::string_view id, ValueKind kind) {
    expect(id, kind);
    std::optional<std::string> value = raw(id);
    if (!value) return std::nullopt;
    return number(id, *value, kind);
  }
  std::uint64_t number(std::string_view id, ValueKind kind) {
    expect(id, kind);
    std::optional<std::string> value = required(id);
    return value ? number(id, *value, kind) : 0;
  }
  // The position of the value in the argument's list.
  std::size_t choice(std::string_view id) {
    const ArgSpec& arg = expect(id, ValueKind::choice);
    std::optional<std::string> value = required(id);
    if (!value) return 0;
    for (std::size_t i = 0; i < arg.choices.size(); ++i) {
      if (arg.choices[i].value == *value) return i;
    }
    throw std::logic_error("argument '" + std::string(id) + "' holds a value outside its list");
  }

 private:
  const ArgSpec& expect(std::string_view id, ValueKind kind) {
    for (const ArgSpec& arg : command_.args) {
      if (arg.id != id) continue;
      if (arg.kind != kind) throw std::logic_error("argument '" + std::string(id) + "' read under another type");
      return arg;
    }
    throw std::logic_error("argument '" + std::string(id) + "' is not defined for " + std::string(command_.name));
  }
  std::optional<std::string> raw(std::string_view id) const {
    auto it = matches_.values.find(id);
    return it == matches_.values.end() ? std::nullopt : it->second;
  }
  std::optional<std::string> required(std::string_view id) {
    std::optional<std::string> value = raw(id);
    if (!value && failure_.empty()) {
      failure_ = "the following required argument was not provided: " + std::string(id);
    }
    return value;
  }
  static std::uint64_t number(std::string_view id, std::string_view text, ValueKind kind) {
    std::optional<std::uint64_t> value = read_unsigned(text);
    if (!value || (kind == ValueKind::count && *value > std::numeric_limits<std::size_t>::max())) {
      throw std::logic_error("argument '" + std::string(id) + "' holds no number");
    }
    return *value;
  }

  const Matches& matches_;
  const CommandSpec& command_;
  std::string failure_;
};

}  // namespace

const ProgramSpec& build_cli_command() { return kProgram; }

Result<Cli> parse_cli_command(const Matches& matches) {
  if (matches.subcommand.empty()) return make_error("a subcommand is required but one was not provided");
  const CommandSpec* command = nullptr;
  for (const CommandSpec& c : kCommands) {
    if (c.name == matches.subcommand) command = &c;
  }
  if (command == nullptr) return make_error("the subcommand '" + matches.subcommand + "' wasn't recognized");
  FieldReader r(matches, *command);

  if (command->name == "audit") {
    AuditArgs a;
    a.target = r.text("target", K::text);
    a.config = r.optional_text("config", K::path);
    a.print_default_config = r.flag("print_default_config");
    a.format = static_cast<AuditFormat>(r.choice("format"));
    a.out = r.optional_text("out", K::path);
    a.lang = r.text("lang", K::text);
    a.locale_dir = r.optional_text("locale_dir", K::path);
    a.site_url = r.optional_text("site_url", K::text);
    a.fail_on = static_cast<FailOn>(r.choice("fail_on"));
    a.fail_on_security = static_cast<FailOnSecurity>(r.choice("fail_on_security"));
    a.access_check = r.flag("access_check");
    a.timeout = r.number("timeout", K::seconds);
    if (r.failed()) return make_error(r.failure());
    return Cli{std::move(a)};
  }
  if (command->name == "diff") {
    DiffArgs d;
    d.old_file = r.text("old_file", K::path);
    d.new_file = r.text("new_file", K::path);
    d.domain = r.text("domain", K::text);
    d.site_url = r.optional_text("site_url", K::text);
    d.config = r.optional_text("config", K::path);
    d.format = static_cast<DiffFormat>(r.choice("format"));
    d.diff_url = r.optional_text("diff_url", K::text);
    d.fail_on_change = r.flag("fail_on_change");
    if (r.failed()) return make_error(r.failure());
    return Cli{std::move(d)};
  }
  if (command->name == "track") {
    TrackArgs t;
    t.config = r.text("config", K::path);
    t.data_dir = r.text("data_dir", K::path);
    t.rules = r.optional_text("rules", K::path);
    t.social_out = r.optional_text("social_out", K::path);
    t.summary_out = r.optional_text("summary_out", K::path);
    t.changed_out = r.optional_text("changed_out", K::path);
    t.webhook = r.optional_text("webhook", K::text);
    t.webhook_high_impact_only = r.flag("webhook_high_impact_only");
    t.git_base_url = r.optional_text("git_base_url", K::text);
    t.title = r.text("title", K::text);
    t.timeout = r.number("timeout", K::seconds);
    t.concurrency = static_cast<std::size_t>(r.number("concurrency", K::count));
    t.dry_run = r.flag("dry_run");
    if (r.failed()) return make_error(r.failure());
    return Cli{std::move(t)};
  }
  CrawlArgs c;
  c.input = r.text("input", K::path);
  c.out = r.text("out", K::path);
  c.summary = r.optional_text("summary", K::path);
  if (auto limit = r.optional_number("limit", K::count)) c.limit = static_cast<std::size_t>(*limit);
  c.offset = static_cast<std::size_t>(r.number("offset", K::count));
  c.concurrency = static_cast<std::size_t>(r.number("concurrency", K::count));
  c.timeout = r.number("timeout", K::seconds);
  c.rules = r.optional_text("rules", K::path);
  if (r.failed()) return make_error(r.failure());
  return Cli{std::move(c)};
}

}  // namespace korvex::cli
