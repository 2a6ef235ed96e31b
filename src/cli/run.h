#pragma once
// The whole command-line tool behind one call: parse the arguments, run the
// command, return the exit code. It writes only to the standard streams and
// never ends the process itself.

#include <span>
#include <string>
#include <vector>

namespace korvex::cli {

// `argv` holds the program name first. Returns 0, 1 (a fail condition was
// met) or 2 (the arguments were rejected, or the command failed with the
// one line "korvex: {}" on standard error).
int run_cli(std::span<const std::string> argv);

namespace detail {
// The argument list with "audit" put before a first argument that is no
// command name and either no option or exactly --print-default-config.
std::vector<std::string> with_implicit_audit(std::span<const std::string> argv);
}  // namespace detail

}  // namespace korvex::cli
