#include "cli/diff_command.h"

#include "analysis/engine.h"
#include "cli/io.h"
#include "cli/signals.h"
#include "cli/stop_report.h"
#include "diff/diff_json.h"
#include "diff/diff_text.h"
#include "diff/report_diff.h"

namespace korvex::cli {
namespace {

// The diff itself. Once a stop signal has come it writes nothing more and
// returns early; what it returns then is put aside by `diff_command`.
Result<int> run_diff(const DiffArgs& args) {
  Result<std::string> old_text = read_text_file(args.old_file);
  if (!old_text) return make_error(args.old_file + ": " + old_text.error());
  Result<std::string> new_text = read_text_file(args.new_file);
  if (!new_text) return make_error(args.new_file + ": " + new_text.error());
  Options options;
  options.site_url = args.site_url;
  if (args.config) {
    Result<std::string> config = read_text_file(*args.config);
    if (!config) return make_error(*args.config + ": " + config.error());
    options.config = std::move(*config);
  }

  Result<Analysis> old_analysis = analyse(*old_text, options);
  if (!old_analysis) return make_error(old_analysis.error());
  if (const int signal_number = stop_signal_received(); signal_number != 0) return 128 + signal_number;
  Result<Analysis> new_analysis = analyse(*new_text, options);
  if (!new_analysis) return make_error(new_analysis.error());
  if (const int signal_number = stop_signal_received(); signal_number != 0) return 128 + signal_number;

  const ReportDiff diff = diff_reports(*old_analysis, *new_analysis);
  std::string output;
  switch (args.format) {
    case DiffFormat::markdown:
      output = render_diff_markdown(diff, args.domain);
      break;
    case DiffFormat::json:
      output = with_newline(diff_json_pretty(diff));
      break;
    case DiffFormat::social: {
      std::optional<std::string_view> diff_url;
      if (args.diff_url) diff_url = *args.diff_url;
      output = with_newline(render_diff_social(diff, args.domain, diff_url));
      break;
    }
  }
  if (const int signal_number = stop_signal_received(); signal_number != 0) return 128 + signal_number;
  if (Result<void> w = write_stdout(output); !w) return make_error("standard output: " + w.error());
  return args.fail_on_change && diff.is_changed ? 1 : 0;
}

}  // namespace

Result<int> diff_command(const DiffArgs& args) {
  // Ctrl-C and SIGTERM end a diff at once: the step in hand may finish, but
  // nothing is written after it.
  return run_stopping_at_once([&] { return run_diff(args); });
}

}  // namespace korvex::cli
