// The domain list of a crawl on raw bytes, read from a file as the command
// reads it. The first two bytes choose the offset and the limit; the rest is
// the file. A list that is not UTF-8 is refused; otherwise it holds, in file
// order, each domain its lines give (a byte-order mark that begins a line
// dropped, a line holding a control character dropped), once, and the
// offset and limit cut that
// list as a slice. Every domain is lower case, holds a dot and no slash, no
// comma and no line break, and begins and ends with no quote.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "cli/crawl/domain_list.h"
#include "fuzz_support.h"
#include "util/unicode.h"

using namespace korvex;
using korvex::fuzz::check;

namespace {

// The bytes as a file, kept in memory and read through its name under
// /proc, which names the open file where it stands: at its start.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("domains", MFD_CLOEXEC)) {
    if (fd_ < 0) fuzz::fail("memfd_create");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fuzz::fail("writing the list");
      done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd_, 0, SEEK_SET) != 0) fuzz::fail("rewinding the list");
  }
  ~MemoryFile() { ::close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// The lines of the file: cut at line feeds, one carriage return before each
// taken off, no line after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t offset = data[0] % 8;
  const std::optional<std::size_t> limit =
      data[1] < 0x80 ? std::nullopt : std::optional<std::size_t>(data[1] % 8);
  const std::string_view text = fuzz::as_text(data + 2, size - 2);

  const MemoryFile file(text);
  const Result<std::deque<std::string>> read = cli::read_domain_list(file.path(), offset, limit);
  if (!unicode::is_valid_utf8(text)) {
    check(!read.ok() && read.error() == file.path() + ": stream did not contain valid UTF-8",
          "a list that is not UTF-8 is refused",
          read.ok() ? std::string_view() : read.error());
    return 0;
  }
  check(read.ok(), "a UTF-8 list reads", read.ok() ? std::string_view() : read.error());

  std::vector<std::string> expected;
  std::set<std::string> seen;
  for (std::string_view line : lines_of(text)) {
    std::optional<std::string> domain = cli::domain_of_line(line);
    if (!domain) continue;
    const std::string& d = *domain;
    check(d.find('.') != std::string::npos && d.find_first_of("/,\n") == std::string::npos,
          "a domain holds a dot and no slash, comma or line feed", d);
    check(!d.starts_with('"') && !d.ends_with('"'), "a domain neither begins nor ends with a quote", d);
    check(!d.starts_with("\xEF\xBB\xBF"), "a domain begins with no byte-order mark", d);
    check(std::none_of(d.begin(), d.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }),
          "a domain holds no control character", d);
    check(fuzz::valid_utf8(d) && unicode::to_lower(d) == d, "a domain is lower-case UTF-8", d);
    if (seen.insert(d).second) expected.push_back(std::move(*domain));
  }
  const std::size_t first = std::min(offset, expected.size());
  std::size_t last = expected.size();
  if (limit && first + *limit < last) last = first + *limit;
  const std::vector<std::string> slice(expected.begin() + static_cast<std::ptrdiff_t>(first),
                                       expected.begin() + static_cast<std::ptrdiff_t>(last));
  check(std::vector<std::string>(read->begin(), read->end()) == slice,
        "the list is the lines' domains, once each, in file order, cut by offset and limit", text);
  return 0;
}
