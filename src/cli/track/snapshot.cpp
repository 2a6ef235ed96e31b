#include "cli/track/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "cli/io.h"
#include "cli/os_error.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/unicode.h"

namespace korvex::cli {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

SnapshotMeta snapshot_meta(std::string domain, const FetchInfo& fetch, bool html, std::string fetched_at) {
  SnapshotMeta m;
  m.domain = std::move(domain);
  m.robots_url = fetch.robots_url;
  m.final_url = fetch.final_url;
  m.http_status = fetch.status;
  m.bytes = fetch.bytes;
  m.fetched_at = std::move(fetched_at);
  m.redirects = fetch.redirects.size();
  m.unavailable = fetch.redirect_limit || fetch.status < 200 || fetch.status > 299;
  m.html = html;
  return m;
}

std::string snapshot_meta_json(const SnapshotMeta& m) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  json_field(w, "domain", m.domain);
  json_field(w, "robots_url", m.robots_url);
  json_field(w, "final_url", m.final_url);
  json_field(w, "http_status", m.http_status);
  json_field(w, "bytes", m.bytes);
  json_field(w, "fetched_at", m.fetched_at);
  json_field(w, "redirects", m.redirects);
  json_field(w, "unavailable", m.unavailable);
  json_field(w, "html", m.html);
  w.end_object();
  out.push_back('\n');
  return out;
}

namespace {

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(dir.string() + ": " + os_error_text(ec.value()));
  return {};
}

}  // namespace

Result<void> StagedSnapshots::stage(const fs::path& site_dir, std::string_view text, const SnapshotMeta& meta) {
  if (auto r = create_dirs(site_dir); !r) return r;
  std::string meta_json = snapshot_meta_json(meta);
  const auto [at, added] = index_.try_emplace(site_dir.string(), pending_.size());
  if (!added) {
    pending_[at->second].text = text;
    pending_[at->second].meta_json = std::move(meta_json);
    return {};
  }
  pending_.push_back({site_dir, text, std::move(meta_json)});
  return {};
}

Result<void> StagedSnapshots::commit(const std::optional<OutputFile>& readme) {
  std::vector<OutputFile> files;
  files.reserve(2 * pending_.size() + 1);
  if (readme) files.push_back(*readme);
  for (const Pending& p : pending_) {
    files.push_back({(p.site_dir / "meta.json").string(), p.meta_json});
    files.push_back({(p.site_dir / "robots.txt").string(), p.text});
  }
  // Written after a stop signal too: the run closes what it has done.
  Result<void> r = files.empty() ? Result<void>() : write_outputs(files, OnStop::finish);
  pending_.clear();
  index_.clear();
  return r;
}

Result<void> write_snapshot(const fs::path& site_dir, std::string_view text, const SnapshotMeta& meta) {
  StagedSnapshots staged;
  if (auto r = staged.stage(site_dir, text, meta); !r) return r;
  return staged.commit();
}

std::optional<std::string> read_snapshot(const fs::path& site_dir) {
  const fs::path file = site_dir / "robots.txt";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  for (;;) {
    const ssize_t n = append_read(fd, text);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
  }
  ::close(fd);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool snapshot_meta_describes(const fs::path& site_dir, std::string_view text) {
  const Result<std::string> stored = read_text_file((site_dir / "meta.json").string());
  if (!stored) return false;
  const Result<json::Value> meta = json::parse(*stored);
  if (!meta || !meta->is_object()) return false;
  const json::Value* bytes = meta->find("bytes");
  const json::Value* html = meta->find("html");
  const json::Value* unavailable = meta->find("unavailable");
  if (bytes == nullptr || html == nullptr || unavailable == nullptr || !html->is_bool() || !unavailable->is_bool())
    return false;
  const std::optional<std::uint64_t> body = bytes->as_u64();
  if (!body) return false;
  if (html->as_bool() || unavailable->as_bool()) return text.empty();
  // The text is the body decoded: each U+FFFD in it stands for one to three
  // bytes of an invalid sequence, or was in the body as its own three.
  std::size_t replacements = 0;
  for (std::size_t at = text.find(kReplacement); at != std::string_view::npos;
       at = text.find(kReplacement, at + kReplacement.size()))
    ++replacements;
  return *body <= text.size() && *body + 2 * replacements >= text.size();
}

namespace {

// Whether `name` is the whole-file writer's hidden name for a new `file`
// beside it: "." file "." and 16 lowercase hex digits ".tmp".
bool is_staged_name(std::string_view name, std::string_view file) {
  constexpr std::size_t kDigits = 16;
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() != 1 + file.size() + 1 + kDigits + kEnd.size()) return false;
  if (name[0] != '.' || name.substr(1, file.size()) != file || name[1 + file.size()] != '.' || !name.ends_with(kEnd))
    return false;
  for (const char c : name.substr(2 + file.size(), kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void remove_staged_in(const fs::path& folder, std::initializer_list<std::string_view> files) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string_view file : files)
      if (is_staged_name(name, file)) {
        ::unlink(it->path().c_str());
        break;
      }
  }
}

}  // namespace

void remove_staged_leftovers(const fs::path& data_dir) {
  remove_staged_in(data_dir, {"README.md"});
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code is_dir_ec;
    if (it->is_directory(is_dir_ec)) remove_staged_in(it->path(), {"robots.txt", "meta.json"});
  }
}

Result<void> write_text_file(const fs::path& path, std::string_view text) {
  const fs::path parent = path.parent_path();
  if (!parent.empty())
    if (auto r = create_dirs(parent); !r) return r;
  // Written after a stop signal too: the run closes its outputs.
  if (auto r = write_output(path.string(), text, OnStop::finish); !r) return make_error(path.string() + ": " + r.error());
  return {};
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace korvex::cli
