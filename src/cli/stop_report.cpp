/*
 * Writes the stop line unless the process is already exiting, and returns 128 plus the signal, so
 * SIGINT (2) gives 130.
 */
#include "cli/stop_report.h"

#include <string>

#include "cli/io.h"

namespace korvex::cli {

int report_stop(int signal_number) {
  if (!process_exiting()) (void)write_stderr("korvex: " + stopped_by_text(signal_number) + "\n");
  return 128 + signal_number;
}

}  // namespace korvex::cli
