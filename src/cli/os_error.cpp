#include "cli/os_error.h"

#include <cstring>

namespace korvex::cli {

std::string os_error_text(int error_number) {
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not live in `buf`.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return text;
}

}  // namespace korvex::cli
