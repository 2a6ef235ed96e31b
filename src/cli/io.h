#pragma once
// Files and standard streams as the commands use them. The tool writes to
// the process's standard streams directly (file descriptors 1 and 2), not
// through any buffering of the interpreter that may host it.

#include <string>
#include <string_view>

#include "util/result.h"

namespace korvex::cli {

// The message for text that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// A whole file as UTF-8 text. The failure is the I/O error's description
// alone; callers put the path before it.
Result<std::string> read_text_file(const std::string& path);

// Standard input to its end, as UTF-8 text.
Result<std::string> read_standard_input();

// Creates the file or empties an existing one, then writes the whole text.
// The failure is the I/O error's description; callers put the path before it.
Result<void> write_output(const std::string& path, std::string_view text);

// Writes all of `text` to standard output or standard error.
Result<void> write_stdout(std::string_view text);
Result<void> write_stderr(std::string_view text);

bool stdout_is_terminal();
bool stderr_is_terminal();

// `text` with one "\n" appended.
std::string with_newline(std::string_view text);

}  // namespace korvex::cli
