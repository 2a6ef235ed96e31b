#include "cli/audit.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "analysis/engine.h"
#include "cli/access_check.h"
#include "cli/clock.h"
#include "cli/fetch.h"
#include "cli/io.h"
#include "cli/signals.h"
#include "cli/stop_report.h"
#include "cli/summary.h"
#include "config/loader.h"
#include "export/csv.h"
#include "export/html.h"
#include "export/markdown.h"
#include "export/report_json.h"
#include "model/severity.h"
#include "url/url.h"

namespace korvex::cli {
namespace {

enum class TargetKind { address, file, standard_input };

struct Target {
  TargetKind kind;
  std::string text;  // the address to parse, or the file path
};

Target classify_target(const std::string& target) {
  if (target.starts_with("http://") || target.starts_with("https://")) return {TargetKind::address, target};
  if (target.find('/') != std::string::npos) return {TargetKind::file, target};
  if (target.find('.') != std::string::npos) {
    std::error_code ec;
    if (std::filesystem::exists(target, ec) && !ec) return {TargetKind::file, target};
    return {TargetKind::address, "https://" + target};
  }
  if (target == "-") return {TargetKind::standard_input, target};
  return {TargetKind::file, target};
}

// The first readable <lang>.json of the search path; a notice on standard
// error when there is none.
std::optional<std::string> find_dictionary(const AuditArgs& args) {
  namespace fs = std::filesystem;
  const std::string file = args.lang + ".json";
  std::vector<fs::path> candidates;
  if (args.locale_dir) candidates.push_back(fs::path(*args.locale_dir) / file);
  candidates.push_back(fs::path("locales") / file);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) candidates.push_back(exe.parent_path() / "locales" / file);

  for (const fs::path& candidate : candidates) {
    Result<std::string> text = read_text_file(candidate.string());
    if (text) return std::move(*text);
  }
  std::string looked;
  for (const fs::path& candidate : candidates) {
    if (!looked.empty()) looked += ", ";
    looked += candidate.string();
  }
  (void)write_stderr("korvex: no dictionary for \"" + args.lang + "\" found (looked in " + looked +
                     "); messages fall back to English\n");
  return std::nullopt;
}

// Scheme, "://", host, and ":" port when the address names a port other
// than its scheme's default.
std::string origin_of(const Url& url) {
  std::string origin = url.scheme() + "://" + std::string(url.host().value_or(""));
  if (url.port()) {
    origin += ':';
    origin += std::to_string(*url.port());
  }
  return origin;
}

// The lowest level among the issues, none without issues.
std::optional<Level> worst_level(const Report& report) {
  std::optional<Level> worst;
  for (const Issue& issue : report.issues) {
    if (!worst || static_cast<int>(issue.level) < static_cast<int>(*worst)) worst = issue.level;
  }
  return worst;
}

// The least severe finding that fails the run; none when the gate is off.
std::optional<Severity> security_threshold(FailOnSecurity fail_on_security) {
  switch (fail_on_security) {
    case FailOnSecurity::never: return std::nullopt;
    case FailOnSecurity::high: return Severity::high;
    case FailOnSecurity::medium: return Severity::medium;
    case FailOnSecurity::low: return Severity::low;
  }
  return std::nullopt;
}

bool fail_condition_met(const AuditArgs& args, const Report& report) {
  const std::optional<Level> worst = worst_level(report);
  bool level_met = false;
  switch (args.fail_on) {
    case FailOn::never:
      break;
    case FailOn::error:
      level_met = worst == Level::error;
      break;
    case FailOn::warning:
      level_met = worst == Level::error || worst == Level::warning;
      break;
  }
  bool security_met = false;
  if (const std::optional<Severity> threshold = security_threshold(args.fail_on_security)) {
    security_met = std::any_of(report.security.begin(), report.security.end(), [&](const SecurityFinding& finding) {
      return low_or_above(finding.severity) <= *threshold;
    });
  }
  return level_met || security_met;
}

// The output text of `format`.
std::string render_report(const Analysis& analysis, AuditFormat format, const std::string& target) {
  switch (format) {
    case AuditFormat::json: {
      // The line break goes onto the rendered text itself: a report of a
      // large file is many times the file's size, and a second copy of it
      // would double the command's peak memory.
      std::string text = report_json_pretty(analysis.report);
      text.push_back('\n');
      return text;
    }
    case AuditFormat::markdown:
      return report_markdown(analysis.report, *analysis.config, *analysis.locale);
    case AuditFormat::html:
      return report_html(analysis.report, *analysis.config, *analysis.locale);
    case AuditFormat::csv:
      return render_tagged_csv(analysis.report, *analysis.config, *analysis.locale);
    case AuditFormat::summary:
      break;
  }
  return render_audit_summary(analysis, target);
}

// The audit itself. Once a stop signal has come it writes nothing more and
// returns early; what it returns then is put aside by `audit_command`.
Result<int> run_audit(const AuditArgs& args) {
  if (args.print_default_config) {
    if (Result<void> w = write_stdout(default_config_text()); !w) return make_error("standard output: " + w.error());
    return 0;
  }
  if (args.target.empty()) return make_error("a target is required: a URL, a file, or - for stdin");

  const Target target = classify_target(args.target);
  // An output that is an input would destroy it: refused before anything
  // is read.
  std::vector<FileRole> input_roles;
  std::optional<HeldOutput> out;
  if (args.out) {
    std::vector<FileRole> roles;
    if (target.kind == TargetKind::file) roles.push_back({target.text, target.text, false});
    if (target.kind == TargetKind::standard_input) roles.push_back({args.target, "/dev/stdin", false});
    if (args.config) roles.push_back({*args.config, *args.config, false});
    input_roles = roles;
    roles.push_back({*args.out, *args.out, true});
    if (auto distinct = refuse_shared_files(roles); !distinct) return make_error(distinct.error());
    // Walked once, here: its folder held to the write, and the file checked
    // there, so that an output that cannot be written fails the audit before
    // anything is read or fetched.
    auto held = hold_output(*args.out, false);
    if (!held) return make_error(held.error());
    out.emplace(std::move(*held));
    if (auto fits = check_held_output(*out); !fits) return make_error(fits.error());
  }

  std::optional<std::string> config_text;
  if (args.config) {
    Result<std::string> text = read_text_file(*args.config);
    if (!text) return make_error(*args.config + ": " + text.error());
    config_text = std::move(*text);
  }

  std::optional<std::string> dictionary;
  if (args.lang != "en") dictionary = find_dictionary(args);

  std::string text;
  std::optional<std::string> origin;
  Options options;
  switch (target.kind) {
    case TargetKind::address: {
      Result<Url> url = Url::parse(target.text);
      if (!url) return make_error(target.text + ": " + url.error());
      origin = origin_of(*url);
      std::string browser_ua;
      {
        // Only the browser's User-Agent is needed before the fetch.
        Result<CompiledConfigPtr> config = compiled_config_for(config_text);
        if (!config) return make_error(config.error());
        browser_ua = (*config)->config.crawlers.browser_ua;
      }
      Result<FetchInfo> fetched = fetch_robots_txt(*origin, browser_ua, args.timeout);
      if (!fetched) return make_error(fetched.error());
      text = fetched->text;
      options.site_url = fetched->final_url;
      options.fetch = std::move(*fetched);
      break;
    }
    case TargetKind::file: {
      Result<std::string> read = read_text_file(target.text);
      if (!read) return make_error(target.text + ": " + read.error());
      text = std::move(*read);
      options.site_url = args.site_url;
      break;
    }
    case TargetKind::standard_input: {
      Result<std::string> read = read_standard_input();
      if (!read) return make_error(read.error());
      text = std::move(*read);
      options.site_url = args.site_url;
      break;
    }
  }
  options.config = std::move(config_text);
  options.lang = args.lang;
  options.locale = std::move(dictionary);
  options.now = utc_timestamp();
  options.schema_url = std::string(kReportSchemaUrl);

  if (const int signal_number = stop_signal_received(); signal_number != 0) return 128 + signal_number;
  Result<Analysis> analysed = analyse(text, options);
  if (!analysed) return make_error(analysed.error());
  const Analysis& analysis = *analysed;
  if (const int signal_number = stop_signal_received(); signal_number != 0) return 128 + signal_number;

  std::string output = render_report(analysis, args.format, args.target);

  if (args.access_check) {
    if (!origin) {
      (void)write_stderr("korvex: --access-check needs a URL target\n");
    } else {
      const std::string table = probe_real_access(*origin, *analysis.config, args.timeout);
      if (args.format == AuditFormat::markdown || args.format == AuditFormat::summary) {
        output += "\nReal access by user-agent:\n" + table + "\n";
      } else {
        (void)write_stderr(table + "\n");
      }
    }
  }

  if (const int signal_number = stop_signal_received(); signal_number != 0) return 128 + signal_number;
  if (out) {
    if (Result<void> w = write_held_output(*out, output, input_roles, OnStop::abandon); !w) return make_error(w.error());
  } else if (Result<void> w = write_stdout(output); !w) {
    return make_error("standard output: " + w.error());
  }
  return fail_condition_met(args, analysis.report) ? 1 : 0;
}

}  // namespace

Result<int> audit_command(const AuditArgs& args) {
  // Ctrl-C and SIGTERM end an audit at once, whatever it waits on.
  return run_stopping_at_once([&] { return run_audit(args); });
}

}  // namespace korvex::cli
