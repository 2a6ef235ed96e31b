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
#include "cli/run_lock.h"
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

// An entry of an open folder, opened without following a link: its
// descriptor, or -1 with errno set, ELOOP when the entry is a link, EINVAL
// when it is no regular file and cannot be opened (a socket).
int open_entry(int folder, const std::string& name, int flags) {
  const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  } else if (fd < 0 && (errno == ENXIO || errno == ENODEV || errno == EOPNOTSUPP)) {
    struct stat st;
    const int error = errno;
    errno = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) ? EINVAL : error;
  }
  return fd;
}

int open_folder_entry(int folder, const std::string& name) { return open_entry(folder, name, O_RDONLY | O_DIRECTORY); }

// "{path}: {error}", a link's error as the link it is, EINVAL as no regular
// file.
std::string entry_error(const fs::path& path, int error) {
  if (error == ELOOP) return path.string() + ": " + std::string(kLinkNotFollowed);
  if (error == EINVAL) return path.string() + ": is not a regular file";
  return path.string() + ": " + os_error_text(error);
}

// What is found where a file of the data folder belongs, looked at through
// a descriptor of the entry itself (O_PATH: the entry is not opened for
// reading or writing, so a FIFO never waits for its other end and a device
// sees no open): 0 when it is absent or a regular file, else ELOOP for a
// link, EISDIR for a folder, EINVAL for anything else, or the error that
// kept it from being looked at. `present` tells whether anything is there.
int unfit_file(int folder, const std::string& name, bool* present = nullptr) {
  if (present != nullptr) *present = false;
  const int fd = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  if (present != nullptr) *present = true;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (S_ISLNK(st.st_mode))
    error = ELOOP;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  ::close(fd);
  return error;
}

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
  const Descriptor fd(open_entry(folder, name, O_RDONLY | O_NONBLOCK));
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

Result<DataFolder> DataFolder::hold(const std::string& path, bool make) {
  std::vector<Made> made;
  const auto failed = [&](const std::string& message) -> Result<DataFolder> {
    DataFolder(-1, path, std::move(made)).remove_made();
    return make_error(message);
  };
  int fd = -1;
  // Where the path leads is looked at anew when a link or a file takes the
  // place of a folder on the way between the look and the open, a few times.
  for (int attempt = 0; fd < 0; ++attempt) {
    const bool again = attempt < 8;
    const ResolvedPath at = resolve_path(AT_FDCWD, path, Links::as_the_system_would);
    if (!at.refused.empty()) return failed(path + ": " + at.refused);
    if (at.error != 0) return failed(path + ": " + os_error_text(at.error));
    if (at.missing) {
      if (!make) return DataFolder(-1, path, {});
      const int e = make_folders(at.folder.get(), at.name, made);
      if ((e == 0 || e == ELOOP || e == ENOTDIR) && again) continue;
      return failed(path + ": " + os_error_text(e == 0 ? ENOENT : e));
    }
    fd = ::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at.kernel ? 0 : O_NOFOLLOW));
    if (fd >= 0) break;
    const int error = errno;
    if ((error == ELOOP || error == ENOENT) && again) continue;
    return failed(path + ": " + os_error_text(error));
  }
  DataFolder held(fd, path, std::move(made));
  if (auto h = hold_for_run(fd, path); !h) return make_error(h.error());
  return held;
}

DataFolder::DataFolder(int fd, fs::path path, std::vector<Made> made)
    : fd_(fd), path_(std::move(path)), made_(std::move(made)) {}

DataFolder::DataFolder(DataFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), made_(std::move(other.made_)) {}

DataFolder::~DataFolder() {
  if (fd_ >= 0) close_held(fd_);
}

void DataFolder::remove_made() { remove_made_folders(made_); }

StagedSnapshots::StagedSnapshots(int data, fs::path data_dir) : data_(data), data_dir_(std::move(data_dir)) {}

StagedSnapshots::~StagedSnapshots() = default;

namespace {

// Whether the site's folder in `data` (made when missing) is a folder and its
// two files could be replaced: each absent or a regular file. Failure:
// "{path}: {error}".
Result<void> check_site(int data, const fs::path& data_dir, const std::string& site) {
  const fs::path site_dir = data_dir / site;
  int fd = open_folder_entry(data, site);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(data, site.c_str(), 0777) != 0 && errno != EEXIST)
      return make_error(site_dir.string() + ": " + os_error_text(errno));
    fd = open_folder_entry(data, site);
  }
  if (fd < 0) return make_error(entry_error(site_dir, errno));
  const Descriptor folder(fd);
  for (const char* name : {"meta.json", "robots.txt"})
    if (const int e = unfit_file(folder.get(), name); e != 0) return make_error(entry_error(site_dir / name, e));
  return {};
}

}  // namespace

Result<void> StagedSnapshots::stage(const std::string& site, std::string_view text, const SnapshotMeta& meta) {
  const fs::path site_dir = data_dir_ / site;
  if (data_ < 0) return make_error(site_dir.string() + ": " + os_error_text(ENOENT));
  if (auto r = check_site(data_, data_dir_, site); !r) return r;
  // Each file as the commit will find it, so that a file that cannot be
  // written (a read-only folder, a folder that takes no new file) fails this
  // site now, and the others are still replaced.
  std::string meta_json = snapshot_meta_json(meta);
  for (const char* name : {"meta.json", "robots.txt"}) {
    const OutputFile file{site + "/" + name, {}, data_};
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

Result<std::vector<StagedSnapshots::SiteFailure>> StagedSnapshots::commit(std::optional<std::string_view> readme) {
  const std::vector<Pending> pending = std::move(pending_);
  pending_.clear();
  index_.clear();
  std::vector<SiteFailure> left_out;
  if (!readme && pending.empty()) return left_out;
  if (data_ < 0) return make_error(data_dir_.string() + ": " + os_error_text(ENOENT));
  if (readme)
    if (auto r = check_readme(data_, data_dir_); !r) return make_error(r.error());
  // Every site looked at again: one whose folder or file has become unfit
  // since its staging (a link, a FIFO put there) is left out alone.
  std::vector<bool> out(pending.size(), false);
  const auto leave_out = [&](std::size_t i, std::string why) {
    out[i] = true;
    left_out.push_back({pending[i].site, std::move(why)});
  };
  for (std::size_t i = 0; i < pending.size(); ++i)
    if (auto r = check_site(data_, data_dir_, pending[i].site); !r) leave_out(i, r.error());
  // Staged one file at a time, so that a failure names its file. A file
  // that fails because its site became unfit in between leaves that site
  // out, and the set is staged again without it; any other failure (a full
  // disk) replaces nothing.
  for (;;) {
    // Written after a stop signal too: the run closes what it has done.
    StagedOutputs staged(OnStop::finish);
    const auto stage_file = [&](const std::string& name, std::string_view text) {
      const OutputFile file{name, text, data_};
      return staged.stage(std::span(&file, 1));
    };
    if (readme)
      if (auto r = stage_file("README.md", *readme); !r) {
        if (auto c = check_readme(data_, data_dir_); !c) return make_error(c.error());
        return make_error((data_dir_ / "README.md").string() + ": " + r.error());
      }
    bool restart = false;
    for (std::size_t i = 0; i < pending.size() && !restart; ++i) {
      if (out[i]) continue;
      const Pending& p = pending[i];
      for (const auto& [name, text] : {std::pair<const char*, std::string_view>{"meta.json", p.meta_json},
                                       std::pair<const char*, std::string_view>{"robots.txt", p.text}}) {
        if (auto r = stage_file(p.site + "/" + name, text); !r) {
          if (auto c = check_site(data_, data_dir_, p.site); !c) {
            leave_out(i, c.error());
            restart = true;
            break;
          }
          return make_error((data_dir_ / p.site / name).string() + ": " + r.error());
        }
      }
    }
    if (restart) continue;
    if (auto c = staged.commit(); !c) return make_error(data_dir_.string() + ": " + c.error());
    return left_out;
  }
}

Result<StoredSnapshot> read_snapshot(int data, const fs::path& data_dir, const std::string& site) {
  StoredSnapshot stored;
  if (data < 0) return stored;
  const Descriptor folder(open_folder_entry(data, site));
  if (folder.get() < 0) {
    if (errno == ENOENT) return stored;
    return make_error(entry_error(data_dir / site, errno));
  }
  BoundedRead read = read_bounded(folder.get(), "robots.txt", kStoredRobotsBound);
  if (read.error != 0) {
    if (read.error == ENOENT) return stored;
    return make_error(entry_error(data_dir / site / "robots.txt", read.error));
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

bool snapshot_meta_describes(int data, const std::string& site, std::string_view text) {
  if (data < 0) return false;
  const Descriptor folder(open_folder_entry(data, site));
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

std::vector<FileRole> store_roles(int data, const fs::path& data_dir, std::span<const std::string> sites) {
  std::vector<FileRole> roles;
  const auto add = [&](const std::string& path) {
    roles.push_back({(data_dir / path).string(), path, true, data, true});
  };
  add("README.md");
  for (const std::string& site : sites)
    for (const std::string& path : {site, site + "/robots.txt", site + "/meta.json"}) add(path);
  return roles;
}

void remove_staged_leftovers(int data) {
  if (data < 0) return;
  constexpr std::string_view kReadme[] = {"README.md"};
  constexpr std::string_view kPair[] = {"robots.txt", "meta.json"};
  remove_write_leftovers(data, kReadme);
  for_each_entry(data, [&](const char* name) {
    // O_DIRECTORY: anything else (a FIFO included) is refused before it is
    // opened.
    const Descriptor folder(open_folder_entry(data, name));
    if (folder.get() >= 0) remove_write_leftovers(folder.get(), kPair);
  });
}

Result<void> check_readme(int data, const fs::path& data_dir, bool* exists) {
  if (exists != nullptr) *exists = false;
  if (data < 0) return {};
  if (const int e = unfit_file(data, "README.md", exists); e != 0)
    return make_error(entry_error(data_dir / "README.md", e));
  return {};
}

Result<void> write_text_file(const fs::path& path, std::string_view text) {
  auto held = hold_output(path.string(), true);
  if (!held) return make_error(held.error());
  // Written after a stop signal too: the run closes its outputs.
  return write_held_output(*held, text, {}, OnStop::finish);
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace korvex::cli
