#include "cli/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/unicode.h"

namespace korvex::cli {
namespace {

std::string error_text(int error) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(error_text(errno));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (!unicode::is_valid_utf8(out)) return make_error(std::string(kNotUtf8));
  return out;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(error_text(errno));
  Result<std::string> text = read_all(fd);
  ::close(fd);
  return text;
}

Result<std::string> read_standard_input() { return read_all(STDIN_FILENO); }

Result<void> write_output(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(error_text(errno));
  Result<void> written = write_all(fd, text);
  // A full disk may show only when the file is closed.
  if (::close(fd) != 0 && written) return make_error(error_text(errno));
  return written;
}

Result<void> write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }
Result<void> write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string with_newline(std::string_view text) {
  std::string out(text);
  out += '\n';
  return out;
}

}  // namespace korvex::cli
