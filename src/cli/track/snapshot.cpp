#include "cli/track/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cli/io.h"
#include "cli/os_error.h"
#include "util/json_writer.h"
#include "util/unicode.h"

namespace korvex::cli {

namespace fs = std::filesystem;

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
  // Both files are written before either replaces its old one, so a failure
  // leaves the last snapshot whole rather than a new text beside old facts.
  const std::string& meta_json = meta_texts_.emplace_back(snapshot_meta_json(meta));
  const OutputFile files[] = {{(site_dir / "robots.txt").string(), text},
                              {(site_dir / "meta.json").string(), meta_json}};
  return files_.stage(files);
}

Result<void> StagedSnapshots::commit() {
  Result<void> r = files_.commit();
  meta_texts_.clear();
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
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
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
