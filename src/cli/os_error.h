#pragma once
// The text of an operating-system error, as the command line shows it.

#include <string>

namespace korvex::cli {

// The system's description of the error number.
std::string os_error_text(int error_number);

}  // namespace korvex::cli
