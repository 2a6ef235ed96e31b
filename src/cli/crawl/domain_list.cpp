#include "cli/crawl/domain_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "cli/io.h"
#include "cli/os_error.h"
#include "util/unicode.h"

namespace korvex::cli {

namespace {

// Whether the line holds a control character (C0 but the tab, DEL, C1): a
// NUL or an escape is no part of any name, and a line holding one is no
// domain. Cut at it, the rest would be fetched under a name other than the
// one recorded.
bool holds_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    // U+0080 to U+009F, as UTF-8.
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_of_line(std::string_view line) {
  // A byte-order mark (an editor's or a spreadsheet's export, or several
  // such files joined) belongs to the file it began, not to the domain.
  line.remove_prefix(unicode::byte_order_mark_size(line));
  if (holds_control(line)) return std::nullopt;
  std::string_view text = unicode::trim(line);
  if (text.empty() || text.front() == '#') return std::nullopt;
  if (const auto comma = text.rfind(','); comma != std::string_view::npos) text = text.substr(comma + 1);
  text = unicode::trim(text);
  // A field of a spreadsheet's row may carry the mark of the file it was
  // pasted from, inside its quotes or before them.
  for (;;) {
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
    } else if (const std::size_t mark = unicode::byte_order_mark_size(text); mark > 0) {
      text.remove_prefix(mark);
    } else {
      break;
    }
  }
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  std::string domain = unicode::to_lower(text);
  if (domain.find('.') == std::string::npos || domain.find('/') != std::string::npos ||
      domain.find('\t') != std::string::npos)
    return std::nullopt;
  return domain;
}

namespace {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed (and one carriage return before
  // it); none at the end of the file.
  Result<std::optional<std::string>> next() {
    for (;;) {
      const auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return std::optional<std::string>(finish(std::move(line)));
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return std::optional<std::string>(finish(std::move(line)));
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      // A list may come from a FIFO or a pipe that waits: the read waits in
      // spells that a stop signal ends.
      Result<bool> more = read_more(fd_, buf_);
      if (!more) return make_error(more.error());
      eof_ = !*more;
    }
  }

 private:
  static std::string finish(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::deque<std::string>> read_domain_list(const std::string& path, std::size_t offset,
                                                 std::optional<std::size_t> limit) {
  Fd file{open_to_read(path)};
  if (file.fd < 0) return make_error(path + ": " + os_error_text(errno));
  LineReader reader(file.fd);
  // A deque never moves its elements, so the set can look at them in place.
  std::deque<std::string> domains;
  std::unordered_set<std::string_view> seen;
  for (;;) {
    auto line = reader.next();
    if (!line) return make_error(path + ": " + line.error());
    if (!*line) break;
    if (!unicode::is_valid_utf8(**line)) return make_error(path + ": " + std::string(kNotUtf8));
    auto domain = domain_of_line(**line);
    if (!domain || seen.contains(*domain)) continue;
    domains.push_back(std::move(*domain));
    seen.insert(domains.back());
  }
  seen.clear();
  if (offset >= domains.size()) return std::deque<std::string>();
  domains.erase(domains.begin(), domains.begin() + static_cast<std::ptrdiff_t>(offset));
  if (limit && *limit < domains.size())
    domains.erase(domains.begin() + static_cast<std::ptrdiff_t>(*limit), domains.end());
  return domains;
}

}  // namespace korvex::cli
