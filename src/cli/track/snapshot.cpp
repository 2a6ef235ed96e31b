#include "cli/track/snapshot.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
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

// An entry of an open folder, opened without following a link: its
// descriptor, or -1 with errno set, ELOOP when the entry is a link.
int open_entry(int folder, const std::string& name, int flags) {
  const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return fd;
}

int open_folder_entry(int folder, const std::string& name) { return open_entry(folder, name, O_RDONLY | O_DIRECTORY); }

// "{path}: {error}", a link's error as the link it is.
std::string entry_error(const fs::path& path, int error) {
  return path.string() + ": " + (error == ELOOP ? std::string(kLinkNotFollowed) : os_error_text(error));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A regular file's text, opened as `name` in `folder` without following a
// link: `error` is errno's when it cannot be opened or read (ELOOP for a
// link), EISDIR for a folder, EINVAL for no regular file (whose read could
// wait, or never end). A file larger than `bound` is `oversized`: its size
// is looked at first, and no more than that is ever read.
struct BoundedRead {
  int error = 0;
  bool oversized = false;
  std::string text;
};

BoundedRead read_bounded(int folder, const std::string& name, std::size_t bound) {
  BoundedRead out;
  const Fd fd(open_entry(folder, name, O_RDONLY | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return out;
  }
  out.oversized = static_cast<std::uint64_t>(st.st_size) > bound;
  while (!out.oversized) {
    // Straight into the text: a command may run on a thread with a small
    // stack.
    const ssize_t n = append_read(fd.get(), out.text);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      return out;
    }
    if (n == 0) break;
    // A file that grew since: never much more than the bound in memory.
    out.oversized = out.text.size() > bound;
  }
  if (out.oversized) out.text.clear();
  return out;
}

}  // namespace

std::size_t meta_json_bound() {
  // Every string escaped at its longest, six characters a byte ("\u001f");
  // the domain is a folder's name; the robots.txt address adds
  // "https://www." and "/robots.txt" to it; the final address comes from a
  // Location header line, at most the HTTP client's longest line, whose
  // bytes the address may percent-encode, three characters each. The keys,
  // the numbers, the time and the layout take less than 1 KiB.
  constexpr std::size_t kEscaped = 6;
  constexpr std::size_t kDomain = NAME_MAX;
  constexpr std::size_t kRobotsUrl = kDomain + std::string_view("https://www./robots.txt").size();
  constexpr std::size_t kFinalUrl = 3 * CURL_MAX_HTTP_HEADER;
  return kEscaped * (kDomain + kRobotsUrl + kFinalUrl) + 1024;
}

StagedSnapshots::StagedSnapshots(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

StagedSnapshots::~StagedSnapshots() {
  if (folder_ >= 0) ::close(folder_);
}

int StagedSnapshots::folder() {
  if (folder_ >= 0) return folder_;
  folder_ = ::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(data_dir_, ec);
    if (ec) {
      folder_failed_ = true;
      errno = ec.value();
      return -1;
    }
    folder_ = ::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  folder_failed_ = folder_ < 0;
  return folder_;
}

Result<void> StagedSnapshots::stage(const std::string& site, std::string_view text, const SnapshotMeta& meta) {
  const fs::path site_dir = data_dir_ / site;
  const int data = folder();
  if (data < 0) return make_error(site_dir.string() + ": " + os_error_text(errno));
  {
    int fd = open_folder_entry(data, site);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(data, site.c_str(), 0777) != 0 && errno != EEXIST)
        return make_error(site_dir.string() + ": " + os_error_text(errno));
      fd = open_folder_entry(data, site);
    }
    if (fd < 0) return make_error(entry_error(site_dir, errno));
    ::close(fd);
  }
  // Each file as the commit will find it, so that a file that cannot be
  // written (a folder in its place, a read-only one, a folder that takes no
  // new file) fails this site now, and the others are still replaced.
  std::string meta_json = snapshot_meta_json(meta);
  for (const char* name : {"meta.json", "robots.txt"}) {
    const OutputFile file{site + "/" + name, {}, data};
    if (auto r = check_outputs(std::span(&file, 1)); !r) return make_error((site_dir / name).string() + ": " + r.error());
  }
  const auto [at, added] = index_.try_emplace(site, pending_.size());
  if (!added) {
    pending_[at->second].text = text;
    pending_[at->second].meta_json = std::move(meta_json);
    return {};
  }
  pending_.push_back({site, text, std::move(meta_json)});
  return {};
}

Result<void> StagedSnapshots::commit(std::optional<std::string_view> readme) {
  std::vector<OutputFile> files;
  files.reserve(2 * pending_.size() + 1);
  Result<void> r;
  if (readme || !pending_.empty()) {
    const int data = folder();
    if (data < 0) {
      r = make_error(data_dir_.string() + ": " + os_error_text(errno));
    } else {
      if (readme) {
        files.push_back({"README.md", *readme, data});
        r = check_outputs(std::span(files));
        if (!r) r = make_error((data_dir_ / "README.md").string() + ": " + r.error());
      }
      for (const Pending& p : pending_) {
        files.push_back({p.site + "/meta.json", p.meta_json, data});
        files.push_back({p.site + "/robots.txt", p.text, data});
      }
      // Written after a stop signal too: the run closes what it has done.
      if (r) r = write_outputs(files, OnStop::finish);
    }
  }
  pending_.clear();
  index_.clear();
  return r;
}

Result<void> write_snapshot(const fs::path& site_dir, std::string_view text, const SnapshotMeta& meta) {
  StagedSnapshots staged(site_dir.parent_path());
  if (auto r = staged.stage(site_dir.filename().string(), text, meta); !r) return r;
  return staged.commit();
}

Result<StoredSnapshot> read_snapshot(const fs::path& data_dir, const std::string& site) {
  StoredSnapshot stored;
  const Fd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (data.get() < 0) return stored;
  const Fd folder(open_folder_entry(data.get(), site));
  if (folder.get() < 0) {
    if (errno == ENOENT) return stored;
    return make_error(entry_error(data_dir / site, errno));
  }
  BoundedRead read = read_bounded(folder.get(), "robots.txt", kStoredRobotsBound);
  if (read.error != 0) {
    if (read.error == ENOENT) return stored;
    const fs::path file = data_dir / site / "robots.txt";
    if (read.error == EINVAL) return make_error(file.string() + ": is not a regular file");
    return make_error(entry_error(file, read.error));
  }
  if (read.oversized) {
    stored.kind = StoredSnapshot::Kind::oversized;
    return stored;
  }
  if (!unicode::is_valid_utf8(read.text)) return stored;
  stored.kind = StoredSnapshot::Kind::text;
  stored.text = std::move(read.text);
  return stored;
}

bool snapshot_meta_describes(const fs::path& data_dir, const std::string& site, std::string_view text) {
  const Fd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (data.get() < 0) return false;
  const Fd folder(open_folder_entry(data.get(), site));
  if (folder.get() < 0) return false;
  // One larger than any a run writes is no meta of this run's, and is not
  // read whole.
  const BoundedRead stored = read_bounded(folder.get(), "meta.json", meta_json_bound());
  if (stored.error != 0 || stored.oversized) return false;
  const Result<json::Value> meta = json::parse(stored.text);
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

void remove_staged_leftovers(const fs::path& data_dir) {
  const Fd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (data.get() < 0) return;
  constexpr std::string_view kReadme[] = {"README.md"};
  constexpr std::string_view kPair[] = {"robots.txt", "meta.json"};
  remove_write_leftovers(data.get(), kReadme);
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const Fd folder(open_folder_entry(data.get(), it->path().filename().string()));
    if (folder.get() >= 0) remove_write_leftovers(folder.get(), kPair);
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
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace korvex::cli
