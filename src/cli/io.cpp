#include "cli/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/os_error.h"
#include "cli/signals.h"
#include "cli/styled_text.h"
#include "cli/terminal_text.h"
#include "util/unicode.h"

namespace korvex::cli {
namespace {

// The one description of an operating-system error, under the short name
// this file uses.
constexpr auto error_text = os_error_text;

// How long a read or a write waits on someone else before it looks for a
// stop signal again.
constexpr int kSpellMs = 100;

// What `send` returns when a stop signal ended its wait.
constexpr int kStopped = -1;

// Whether reading or writing the descriptor may wait on someone else (a
// FIFO's writer, a pipe's reader, a peer, a terminal, a device): anything
// but a file on a disk.
bool may_wait(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;  // the read or the write tells what is wrong
  return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Waits one spell for the descriptor to be ready for `events`: true when it
// is, or when it has something to report (an error, a reader or writer that
// has gone), which the read or the write then tells.
bool ready_for(int fd, short events) {
  pollfd ready{fd, events, 0};
  const int polled = ::poll(&ready, 1, kSpellMs);
  return polled > 0 || (polled < 0 && errno != EINTR && errno != EAGAIN);
}

// What a read or a write that a stop signal ended fails with.
std::string stop_text() {
  const int signal_number = stop_signal_received();
  return signal_number != 0 ? stopped_by_text(signal_number) : std::string("stopped");
}

// Reads to the end, as UTF-8 text.
Result<std::string> read_all(int fd) {
  std::string out;
  for (;;) {
    Result<bool> more = read_more(fd, out);
    if (!more) return make_error(more.error());
    if (!*more) break;
  }
  if (!unicode::is_valid_utf8(out)) return make_error(std::string(kNotUtf8));
  return out;
}

// Writes as much of `text` as the descriptor takes; 0, the error that
// stopped it, or kStopped. Where the write may wait on a reader, each piece
// waits in spells for room and is no larger than the room a pipe promises,
// so the write itself never waits and a stop signal is seen between spells.
// Allocates nothing.
int send(int fd, std::string_view text) {
  const bool waits = !text.empty() && may_wait(fd);
  // A write begun after the stop is the stop's own line: it still goes out,
  // but no longer than a second is waited for it.
  const bool after_stop = waits && stop_signal_received() != 0;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!text.empty()) {
    std::size_t piece = text.size();
    if (waits) {
      if (after_stop ? std::chrono::steady_clock::now() >= give_up_at : stop_signal_received() != 0) return kStopped;
      if (!ready_for(fd, POLLOUT)) continue;
      piece = std::min<std::size_t>(piece, PIPE_BUF);
    }
    const ssize_t n = ::write(fd, text.data(), piece);
    if (n < 0) {
      if (errno == EINTR || (waits && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string send_error_text(int sent) { return sent == kStopped ? stop_text() : error_text(sent); }

}  // namespace

ssize_t append_read(int fd, std::string& into) {
  constexpr std::size_t kChunk = 65536;
  const std::size_t had = into.size();
  into.resize(had + kChunk);
  const ssize_t n = ::read(fd, into.data() + had, kChunk);
  into.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n;
}

Result<void> write_all(int fd, std::string_view text) {
  if (const int sent = send(fd, text); sent != 0) return make_error(send_error_text(sent));
  return {};
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

template <class Checked>
bool same_file(const struct stat& a, const Checked& b) {
  return a.st_dev == b.dev && a.st_ino == b.ino;
}

// Whether the open folder `dir` is this process's own folder of
// descriptors: /proc/<pid>/fd, or one thread's /proc/<pid>/task/<tid>/fd
// (its threads share the one table). Told by the folders' identities, so
// /proc/self, /proc/thread-self, the number of the process and any link to
// them all lead here.
bool is_own_descriptor_folder(int dir) {
  struct statfs fs;
  if (::fstatfs(dir, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  struct stat here, fd_folder, self;
  if (::fstat(dir, &here) != 0 || ::fstatat(dir, "../fd", &fd_folder, 0) != 0 || !same_file(here, fd_folder) ||
      ::stat("/proc/self", &self) != 0)
    return false;
  struct stat up;
  if (::fstatat(dir, "..", &up, 0) == 0 && same_file(up, self)) return true;
  struct stat tasks, own_tasks;
  return ::fstatat(dir, "../../..", &up, 0) == 0 && same_file(up, self) && ::fstatat(dir, "../..", &tasks, 0) == 0 &&
         ::stat("/proc/self/task", &own_tasks) == 0 && same_file(tasks, own_tasks);
}

// The number `text` spells, wholly, or -1.
int descriptor_number(std::string_view text) {
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return fd;
}

// Whether the open folder `dir` is on a file system of the kernel's own
// (/proc, /sys), whose links and files only the system itself can lead to.
bool in_kernel_file_system(int dir) {
  struct statfs fs;
  return ::fstatfs(dir, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}

// Whether the system itself follows a symbolic link owned by `link_owner`
// in the folder `dir`: in a sticky folder writable by all, such as /tmp,
// only a link owned by the folder's owner or by the user the process runs
// as is followed, so that no user can plant a link there that sends another
// user's write elsewhere. Applied by hand, whatever the system's setting.
bool system_follows(int dir, uid_t link_owner) {
  struct stat folder;
  if (::fstat(dir, &folder) != 0) return true;  // the open reports what is wrong there
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link_owner == folder.st_uid || link_owner == ::geteuid();
}

// Puts the names of `path` before the names still to walk.
void push_names(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) names.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

// The target of the symbolic link open (O_PATH) as `link`, whose size is
// `size`; empty when it cannot be read.
std::string link_target(int link, off_t size) {
  std::string target(static_cast<std::size_t>(size > 0 ? size : 255) + 1, '\0');
  const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

ResolvedPath resolve_path(int start, std::string_view path, Links links) {
  // As many links as the system itself follows in one path.
  constexpr int kMaxLinks = 40;
  ResolvedPath out;
  const auto failed = [&](int error) {
    out.error = error;
    return std::move(out);
  };
  // No name at all names nothing, as for the system.
  if (path.empty()) return failed(ENOENT);
  const bool absolute = path.starts_with('/');
  Descriptor dir(::openat(start, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failed(errno);
  // The path as reached so far, to name a link that is refused.
  std::string reached = absolute ? "" : ".";
  std::deque<std::string> pending;
  push_names(pending, path);
  // A last name followed by "/" must be a folder, wherever its links lead.
  out.names_folder = path.ends_with('/') && !pending.empty();
  int links_followed = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (name == "." && !last) continue;
    const std::string here = reached + "/" + name;
    if (last && in_kernel_file_system(dir.get())) {
      // The entries of this process's folder of descriptors are the
      // system's own links to the open files: the path names the descriptor.
      if (is_own_descriptor_folder(dir.get()))
        if (const int fd = descriptor_number(name); fd >= 0 && ::fcntl(fd, F_GETFD) >= 0) out.own = fd;
      out.kernel = true;
      out.missing = ::fstatat(dir.get(), name.c_str(), &out.found, 0) != 0;
      out.folder = std::move(dir);
      out.name = name;
      return out;
    }
    Descriptor entry(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) {
      if (errno != ENOENT) return failed(errno);
      // A "." or ".." after a missing name leads nowhere for the system,
      // which looks each name up in the folder before it: no folder is made
      // for such a path to lead somewhere.
      if (std::any_of(pending.begin(), pending.end(), [](const std::string& n) { return n == "." || n == ".."; }))
        return failed(ENOENT);
      out.missing = true;
      out.folders_missing = !last;
      out.name = name;
      for (const std::string& rest : pending) out.name += "/" + rest;
      out.folder = std::move(dir);
      return out;
    }
    struct stat st;
    if (::fstat(entry.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode) && links == Links::as_the_system_would) {
      if (in_kernel_file_system(dir.get())) {
        // A link of the system's own (/proc/self, /proc/self/fd/N): where
        // the system leads it.
        Descriptor led(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (led.get() < 0) return failed(errno);
        dir = std::move(led);
        reached = here;
        continue;
      }
      if (!system_follows(dir.get(), st.st_uid)) {
        out.refused = (last && links_followed == 0 ? std::string() : here + ": ") + std::string(kStickyLinkRefused);
        return out;
      }
      if (++links_followed > kMaxLinks) return failed(ELOOP);
      const std::string target = link_target(entry.get(), st.st_size);
      if (target.empty()) return failed(ENOENT);
      if (target.starts_with('/')) {
        dir = Descriptor(::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return failed(errno);
        reached.clear();
      }
      push_names(pending, target);
      continue;
    }
    if (last) {
      // Named as a folder ("name/"): the system refuses anything else, a
      // link it would not follow included.
      if (out.names_folder && !S_ISDIR(st.st_mode)) return failed(ENOTDIR);
      out.found = st;
      out.folder = std::move(dir);
      out.name = name;
      return out;
    }
    if (S_ISLNK(st.st_mode)) return failed(ELOOP);
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    // The folder opened is the folder looked at: the walk goes on from it.
    dir = std::move(entry);
    reached = here;
  }
  // No name at all ("/", "."): the folder itself.
  out.name = ".";
  if (::fstat(dir.get(), &out.found) != 0) return failed(errno);
  out.folder = std::move(dir);
  return out;
}

std::optional<int> own_descriptor(std::string_view path) {
  return resolve_path(AT_FDCWD, path, Links::as_the_system_would).own;
}

int open_to_read(const std::string& path) {
  // One of the process's own descriptors is read where it stands, through a
  // copy the caller may close.
  if (const std::optional<int> fd = own_descriptor(path)) return ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  // Without waiting: the open of a FIFO would wait for a writer, and no
  // stop signal is seen there; the read waits for it instead. A file does
  // not notice the flag.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// Reads the next piece onto the end of `text`: false at the end. Where the
// read may wait, it waits in spells and looks for a stop signal between
// them: standard input may stay open and silent for ever (a terminal, a
// pipe whose writer waits), and so may a FIFO. The piece is read straight
// into the text, never through a buffer on the stack.
Result<bool> read_more(int fd, std::string& text) {
  const bool waits = may_wait(fd);
  for (;;) {
    if (stop_signal_received() != 0) return make_error(stop_text());
    // A FIFO opened without waiting reads as ended until a writer comes:
    // the read waits for readiness first.
    if (waits && !ready_for(fd, POLLIN)) continue;
    const ssize_t n = append_read(fd, text);
    const int error = errno;
    if (n > 0) return true;
    if (n == 0) return false;
    if (error == EINTR || (waits && (error == EAGAIN || error == EWOULDBLOCK))) continue;
    return make_error(error_text(error));
  }
}

Result<std::string> read_text_file(const std::string& path) {
  const int fd = open_to_read(path);
  if (fd < 0) return make_error(error_text(errno));
  Result<std::string> text = read_all(fd);
  ::close(fd);
  return text;
}

namespace {

// Opens the name `name` in the folder `dir` for writing, never truncating
// it, with `create_flags` (0, O_CREAT, or O_CREAT | O_EXCL) for a missing
// one, `no_follow` adding O_NOFOLLOW where a link must not be followed: the
// descriptor, or -1 with errno set; EINTR when `cuttable` and a stop signal
// ended the wait for a FIFO's reader.
int open_to_write_at(int dir, const std::string& name, int create_flags, bool no_follow, bool cuttable,
                     bool wait_for_reader = true) {
  // Opened without waiting: the open of a FIFO would wait for a reader, and
  // no stop signal is seen there. Until a reader comes it is refused, and
  // tried again in spells; the writes wait for room themselves. Where a
  // regular file was found, a FIFO is something put there since, and no
  // reader is waited for. The wait sees a stop whatever the write: one that
  // came during it ends it; one that came before gets a reader a second to
  // come, as a write begun after the stop gets one (send).
  const bool after_stop = stop_signal_received() != 0;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (const int s = stop_signal_received();
        s != 0 && (cuttable || !after_stop || std::chrono::steady_clock::now() >= give_up_at)) {
      errno = EINTR;
      return -1;
    }
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | create_flags | (no_follow ? O_NOFOLLOW : 0),
                            0666);
    if (fd < 0 && errno == EINTR) continue;
    if (fd >= 0 || errno != ENXIO || !wait_for_reader) return fd;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, no_follow ? AT_SYMLINK_NOFOLLOW : 0) != 0 || !S_ISFIFO(st.st_mode)) {
      errno = ENXIO;
      return -1;
    }
    ::poll(nullptr, 0, kSpellMs);
  }
}

}  // namespace

Result<std::string> read_standard_input() { return read_all(STDIN_FILENO); }

namespace {

// The stop signal that abandons a write which has changed nothing yet, or 0:
// always 0 for the writes that finish on a stop.
int stop_arrived(OnStop on_stop) { return on_stop == OnStop::finish ? 0 : stop_signal_received(); }

Result<void> stopped(int signal_number) { return make_error(stopped_by_text(signal_number)); }

// Writes a new file's text, or a stream's, in pieces, so that a stop signal
// abandons a large one soon when `cuttable`.
Result<void> write_file_text(int fd, std::string_view text, bool cuttable) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  while (!text.empty()) {
    if (cuttable)
      if (const int s = stop_signal_received(); s != 0) return stopped(s);
    const std::string_view piece = text.substr(0, kPiece);
    if (Result<void> r = write_all(fd, piece); !r) return r;
    text.remove_prefix(piece.size());
  }
  return {};
}

// Writes all of `text` at `offset` of a regular file; 0, or the error. Not
// cut by a stop: what calls it has begun to change a file and finishes it.
int put_at(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a regular file that takes nothing would never end the loop
    text.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

// Overwrites a regular file, open without truncation, with `text`, keeping
// its old text whole until the new one is sure to fit: the room for the new
// text is reserved first, and when that fails (a full disk, a quota) the
// file is put back to its old length, its old bytes untouched. Where the file
// system cannot reserve room, the part beyond the old end is written first
// instead, which finds a full disk just as well (the C library's
// posix_fallocate would write a byte into every block for it). A
// copy-on-write file system may still refuse the overwrite of the old bytes;
// nothing can promise more short of a new file.
Result<void> overwrite_regular(int fd, off_t old_size, std::string_view text) {
  const off_t new_size = static_cast<off_t>(text.size());
  std::size_t head = text.size();  // what is left to write from the start
  int error = 0;
  while (new_size > 0 && ::fallocate(fd, 0, 0, new_size) != 0) {
    error = errno;
    if (error != EINTR) break;
    error = 0;
  }
  if (error == EOPNOTSUPP || error == ENOSYS) {
    error = 0;
    if (new_size > old_size) {
      error = put_at(fd, text.substr(static_cast<std::size_t>(old_size)), old_size);
      head = static_cast<std::size_t>(old_size);
    }
  }
  if (error != 0) {
    // A reservation cut short may have grown the file; its old bytes are all
    // below the old length.
    (void)::ftruncate(fd, old_size);
    return make_error(error_text(error));
  }
  if (const int e = put_at(fd, text.substr(0, head), 0); e != 0) return make_error(error_text(e));
  if (new_size < old_size && ::ftruncate(fd, new_size) != 0) return make_error(error_text(errno));
  if (::fsync(fd) != 0 && errno != EINVAL) return make_error(error_text(errno));
  return {};
}

// Where a whole-file write lands: the regular file (or the new file) that
// the path names after its symbolic links, in the folder it is in, or
// something else there, which is then written in place. `refused` says why
// nothing may be written there at all (a link that is not followed),
// `error` why the path cannot be walked.
struct Destination {
  Descriptor dir;  // the folder the file is in (O_PATH)
  std::string name;
  // Under a folder given open (`OutputFile::folder`): no link followed,
  // nothing cleared beside it.
  bool given_folder = false;
  bool in_place = false;
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // What was there when it was checked (a regular file, a FIFO, a device):
  // the file opened to be written in place must be that one.
  bool checked = false;
  bool regular = false;  // a regular file when checked
  dev_t dev = 0;
  ino_t ino = 0;
  // Under /proc or /sys: written where the system's own links lead.
  bool kernel = false;
  bool missing = false;  // nothing there yet: a new file
  std::optional<int> own;  // one of the process's own descriptors
  std::string refused;
  int error = 0;
};

// The destination of `path`: from the folder `folder` given open, no link
// followed; else an ordinary path, its links followed where the system
// itself would follow them.
Destination destination_at(int folder, const std::string& path, bool held = false) {
  Destination d;
  d.given_folder = folder != AT_FDCWD && !held;
  ResolvedPath at = resolve_path(folder, path, folder != AT_FDCWD ? Links::none : Links::as_the_system_would);
  d.refused = std::move(at.refused);
  d.error = at.folders_missing ? ENOENT : at.error;
  // A path that names a folder ("name/") takes no file, made or not.
  if (d.error == 0 && at.names_folder && (at.missing || S_ISDIR(at.found.st_mode))) d.error = EISDIR;
  if (!d.refused.empty() || d.error != 0) return d;
  d.dir = std::move(at.folder);
  d.name = std::move(at.name);
  d.own = at.own;
  const struct stat& st = at.found;
  if (at.kernel) {
    d.kernel = true;
    d.in_place = true;
  } else if (at.missing) {
    d.missing = true;
  } else if (S_ISLNK(st.st_mode)) {
    d.refused = std::string(kLinkNotFollowed);
  } else {
    d.checked = true;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    d.regular = S_ISREG(st.st_mode);
    d.exists = d.regular;
    d.in_place = !d.regular;
    d.mode = static_cast<mode_t>(st.st_mode & 07777);
    d.uid = st.st_uid;
    d.gid = st.st_gid;
  }
  return d;
}

// A descriptor of the open folder `dir` (an O_PATH one) that reads it, for
// the calls that need one: its attributes, its flush. -1 when it cannot be
// read.
Descriptor readable_folder(int dir) {
  return Descriptor(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Whether the process may replace or remove other users' files in a sticky
// folder (root usually may).
bool may_override_owner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// A sticky folder (such as /tmp) lets only the owner of a file, or of the
// folder, rename over it; anyone else may still write a file open to them.
bool folder_refuses_rename(const Destination& to) {
  struct stat folder;
  if (::fstat(to.dir.get(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0) return false;
  const uid_t me = ::geteuid();
  return to.uid != me && folder.st_uid != me && !may_override_owner();
}

// How much of a file's name its new file's name keeps: short enough for the
// longest name a folder takes.
constexpr std::size_t kTemporaryStem = 200;

// A name for the new file beside `path`, hidden and unlikely to be taken; a
// taken one is simply tried again.
std::string temporary_name(const std::string& path, unsigned attempt) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t mix = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
                            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            (static_cast<std::uint64_t>(attempt) << 48);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(mix));
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, kTemporaryStem);
  return folder + "." + name + suffix;
}

// The old file's owner and group on the new file, or as much of them as the
// process may set: anyone may give a file of theirs a group they belong to.
Result<void> keep_owner(int fd, const Destination& to) {
  if (::fchown(fd, to.uid, to.gid) == 0) return {};
  if (errno != EPERM) return make_error(error_text(errno));
  if (::fchown(fd, static_cast<uid_t>(-1), to.gid) == 0 || errno == EPERM) return {};
  return make_error(error_text(errno));
}

// Reads a list of attribute names or one attribute's value through `get`
// (one of the getxattr or listxattr calls, given a buffer and its size) into
// `out`; 0, or the error. A value that grows between the two calls is read
// again.
template <class Get>
int read_attribute(Get get, std::string& out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return errno;
    out.resize(static_cast<std::size_t>(size));
    if (size == 0) return 0;
    const ssize_t n = get(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// What `keep_attributes` does, the old file given by its descriptor.
bool keep_attributes_of(int fd, int old_fd) {
  std::string names;
  if (const int e = read_attribute([&](char* buffer, std::size_t size) { return ::flistxattr(old_fd, buffer, size); },
                                   names);
      e != 0)
    return e == ENOTSUP;  // a file system without attributes: nothing to keep
  bool old_has_acl = false;
  std::string value, present;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t nul = names.find('\0', at);
    const std::string name = names.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
    at = nul == std::string::npos ? names.size() : nul + 1;
    if (name.empty()) continue;
    const int e = read_attribute(
        [&](char* buffer, std::size_t size) { return ::fgetxattr(old_fd, name.c_str(), buffer, size); }, value);
    if (e == ENODATA) continue;  // gone since it was listed
    if (e != 0) return false;
    if (name == kAccessAcl) old_has_acl = true;
    // The same value already (a security label the system gave it): nothing
    // to set, and setting it may need a privilege the process lacks.
    if (read_attribute([&](char* buffer, std::size_t size) { return ::fgetxattr(fd, name.c_str(), buffer, size); },
                       present) == 0 &&
        present == value)
      continue;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  if (!old_has_acl && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
  return true;
}


// Gives the new file every extended attribute of the old one: the user's
// own (user.*), the POSIX ACL (an attribute too, so its named users keep
// their access) and any other the process can read and set. False when one
// cannot be read or set: the caller then writes the old file in place, which
// keeps them all. An ACL the new file took from its folder's default, which
// the old one lacks, is taken away, so no access differs from the old file's.
// Attributes the process cannot even list (trusted.* for anyone but root)
// are beyond its reach either way. The old file is read through a
// descriptor of its own, opened without following a link (for reading, or
// for writing where it may only be written) and compared with the file
// checked.
bool keep_attributes(int fd, const Destination& old) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Descriptor old_fd(::openat(old.dir.get(), old.name.c_str(), O_RDONLY | kFlags));
  if (old_fd.get() < 0 && errno == EACCES) old_fd = Descriptor(::openat(old.dir.get(), old.name.c_str(), O_WRONLY | kFlags));
  struct stat st;
  if (old_fd.get() < 0 || ::fstat(old_fd.get(), &st) != 0 || !same_file(st, old)) return false;
  return keep_attributes_of(fd, old_fd.get());
}

// The permission bits a plain create of a new file gets in the folder
// `dir`: 0666 less the process's umask. None where the folder's default
// ACL decides them instead, or where the umask cannot be read without changing it (the
// kernel shows it under /proc; setting it to read it would race other
// threads' creates).
std::optional<mode_t> plain_create_mode(int dir) {
  char probe;
  constexpr const char* kDefaultAcl = "system.posix_acl_default";
  // A folder that cannot be read for its ACL: the system's choice is kept.
  const Descriptor folder = readable_folder(dir);
  if (folder.get() < 0 || ::fgetxattr(folder.get(), kDefaultAcl, &probe, 0) >= 0) return std::nullopt;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view status(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kLine = "\nUmask:\t";
  const std::size_t at = status.find(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = status.data() + at + kLine.size();
  unsigned mask = 0;
  const auto [end, ec] = std::from_chars(first, status.data() + status.size(), mask, 8);
  if (ec != std::errc() || end == first) return std::nullopt;
  return static_cast<mode_t>(0666 & ~mask);
}

// Flushes a folder's entries (a rename into it) to disk. Some file systems
// cannot, and the rename is done either way.
void sync_folder(int dir) {
  if (const Descriptor folder = readable_folder(dir); folder.get() >= 0) ::fsync(folder.get());
}

// Takes the new file `fd`, just created as `name` in `dir`, for this write:
// locks it, so that a later clearing of leftovers passes it by
// (remove_write_leftovers), and makes sure that the name is still its own
// (a clearing may have taken it between the create and the lock). False when
// it is not: another name is tried.
bool claim_new_file(int fd, int dir, const std::string& name) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // A file system without locks cannot tell a clearing that the file is in
  // use; no clearing removes a file it cannot lock either.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP) return false;
  struct stat mine, named;
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
}

}  // namespace

// One file of a staged set: a new file beside its destination, or a
// destination written in place at the commit.
struct StagedOutputs::File {
  Destination to;         // what a rename replaces, or what is written in place
  std::string_view text;
  std::string temporary;  // empty when written in place; in the folder of `to`
  bool regular = false;   // written in place: a regular file rather than a stream
  bool done = false;
  int held = -1;          // the new file kept open, and locked, until the commit
  int descriptor = -1;    // one of the process's own, written as a stream where it stands
};

StagedOutputs::StagedOutputs(OnStop on_stop) : on_stop_(on_stop) {}

StagedOutputs::~StagedOutputs() { discard(); }

void StagedOutputs::discard() {
  for (const File& f : files_) {
    if (!f.done && !f.temporary.empty()) ::unlinkat(f.to.dir.get(), f.temporary.c_str(), 0);
    if (f.held >= 0) ::close(f.held);
  }
  files_.clear();
}

namespace {

// Writes a destination where it is: a stream (a pipe, a device,
// /dev/stdout), which a stop cuts when `cuttable`, or a regular file, which
// keeps its old text until the new one fits and is then finished whatever
// comes. An existing file is opened without creating, which a sticky folder
// allows for another user's file, and never truncated on opening. The file
// opened is the one checked: the last link is never followed (its links were
// followed when it was checked), and a file that is not the one found then
// (moved there meanwhile) is refused before a byte is written. Under /proc
// and /sys the system leads the name to its file.
Result<void> write_in_place(const Destination& to, std::string_view text, bool cuttable) {
  const int fd =
      open_to_write_at(to.dir.get(), to.name, to.exists ? 0 : O_CREAT, !to.kernel, cuttable, !to.regular);
  if (fd < 0 && errno == EINTR) return stopped(stop_signal_received());
  if (fd < 0 && errno == ELOOP && !to.given_folder) return make_error(std::string(kReplacedMeanwhile));
  if (fd < 0 && errno == ENXIO && to.regular) return make_error(std::string(kReplacedMeanwhile));
  if (fd < 0) return make_error(error_text(errno));
  struct stat st;
  Result<void> written;
  if (::fstat(fd, &st) != 0)
    written = make_error(error_text(errno));
  else if (to.checked && !same_file(st, to))
    written = make_error(std::string(kReplacedMeanwhile));
  else if (S_ISREG(st.st_mode))
    written = overwrite_regular(fd, st.st_size, text);
  else
    written = write_file_text(fd, text, cuttable);
  // A full disk may show only when the file is closed.
  if (::close(fd) != 0 && written) return make_error(error_text(errno));
  return written;
}

// Whether `name` is the hidden name the whole-file writer gives a new `file`
// beside it (temporary_name): "." file "." 16 lowercase hex digits ".tmp".
bool is_leftover_name(std::string_view name, std::string_view file) {
  constexpr std::size_t kDigits = 16;
  constexpr std::string_view kEnd = ".tmp";
  file = file.substr(0, kTemporaryStem);
  if (name.size() != 1 + file.size() + 1 + kDigits + kEnd.size()) return false;
  if (name[0] != '.' || name.substr(1, file.size()) != file || name[1 + file.size()] != '.' || !name.ends_with(kEnd))
    return false;
  for (const char c : name.substr(2 + file.size(), kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Clears the leftovers of earlier writes of the destination, in its own
// folder.
void remove_leftovers_beside(const Destination& to) {
  const std::string_view name = to.name;
  remove_write_leftovers(to.dir.get(), std::span<const std::string_view>(&name, 1));
}

}  // namespace

void for_each_entry(int folder, const std::function<void(const char* name)>& each) {
  // Read through a descriptor of its own, which the listing then owns.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") each(entry->d_name);
  }
  ::closedir(listing);
}

void remove_write_leftovers(int folder, std::span<const std::string_view> files) {
  for_each_entry(folder, [&](const char* name) {
    if (std::none_of(files.begin(), files.end(), [&](std::string_view file) { return is_leftover_name(name, file); }))
      return;
    // Only a file no write holds: a write keeps its new file locked while it
    // lives (claim_new_file), and a killed one's lock went with it.
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::fcntl(fd, F_OFD_SETLK, &lock) == 0)
      ::unlinkat(folder, name, 0);
    ::close(fd);
  });
}

Result<void> StagedOutputs::stage(std::span<const OutputFile> files) {
  const bool cuttable = on_stop_ == OnStop::abandon;
  for (const OutputFile& file : files) {
    Result<void> r = [&]() -> Result<void> {
      if (const int s = stop_arrived(on_stop_); s != 0) return stopped(s);
      File f{destination_at(file.folder, file.path, file.held), file.text, {}};
      if (!f.to.refused.empty()) return make_error(f.to.refused);
      if (f.to.error != 0) return make_error(error_text(f.to.error));
      // What the write would replace, or the name it would take, as found
      // now: never one of the run's other files.
      if (!file.roles.empty()) {
        const FileRole self{std::string(file.role), f.to.name, true, f.to.dir.get()};
        if (Result<void> r = refuse_clash(std::span(&self, 1), file.roles); !r) {
          if (file.clash != nullptr) *file.clash = r.error();
          return r;
        }
      }
      // Never replaced, renamed over nor truncated: the file behind the
      // descriptor is the caller's, open where it is.
      if (f.to.own) {
        f.descriptor = *f.to.own;
        if (!probing_) files_.push_back(std::move(f));
        return {};
      }
      const Destination& at = f.to;
      if (f.to.exists) {
        // A file this process may not write is refused, even where its
        // folder would take a new one.
        if (::faccessat(at.dir.get(), at.name.c_str(), W_OK, AT_EACCESS) != 0) return make_error(error_text(errno));
        if (folder_refuses_rename(f.to)) f.to.in_place = true;
      }
      if (f.to.in_place) {
        struct stat st;
        const bool present =
            ::fstatat(at.dir.get(), at.name.c_str(), &st, at.kernel ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
        // A folder takes no text: refused before anything is written.
        if (present && S_ISDIR(st.st_mode)) return make_error(error_text(EISDIR));
        f.regular = f.to.exists || (present && S_ISREG(st.st_mode));
        if (!probing_) files_.push_back(std::move(f));
        return {};
      }
      // What killed runs left beside an ordinary path goes first. Under a
      // folder given open, whoever holds the folder clears it.
      if (!at.given_folder && !probing_) remove_leftovers_beside(at);
      // Readable by the owner alone while the text is written: the old
      // file's bits (or a new file's) come only once it is whole. Where the
      // folder's default ACL decides a new file's access, the system's
      // choice is kept: the new file ends with it either way.
      const std::optional<mode_t> mode = f.to.exists ? std::optional(f.to.mode) : plain_create_mode(at.dir.get());
      int fd = -1;
      for (unsigned attempt = 0; fd < 0; ++attempt) {
        f.temporary = temporary_name(at.name, attempt);
        fd = ::openat(at.dir.get(), f.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      mode ? 0600 : 0666);
        if (fd >= 0) {
          if (claim_new_file(fd, at.dir.get(), f.temporary)) break;
          ::close(fd);
          fd = -1;
          if (attempt < 100) continue;
          return make_error(error_text(EEXIST));
        }
        if (errno == EEXIST && attempt < 100) continue;
        // A folder that takes no new entry while its file may still be
        // written: the file is written in place, which the folder allows.
        if ((errno == EACCES || errno == EPERM) && f.to.exists) {
          f.temporary.clear();
          f.to.in_place = true;
          f.regular = true;
          if (!probing_) files_.push_back(std::move(f));
          return {};
        }
        return make_error(error_text(errno));
      }
      if (probing_) {
        ::unlinkat(at.dir.get(), f.temporary.c_str(), 0);
        ::close(fd);
        return {};
      }
      Result<void> written = write_file_text(fd, file.text, cuttable);
      bool attributes_kept = true;
      // The owner first, then the attributes, then the bits: a change of
      // owner by an unprivileged process, like a write, clears set-user-ID,
      // and the bits set last agree with the ACL (its mask is the old
      // file's group bits).
      if (written && f.to.exists) {
        written = keep_owner(fd, f.to);
        if (written) attributes_kept = keep_attributes(fd, at);
      }
      if (written && attributes_kept && mode && ::fchmod(fd, *mode) != 0) written = make_error(error_text(errno));
      // Flushed before the rename, so that a crash never leaves the new name
      // on a file whose blocks never reached the disk.
      if (written && attributes_kept && ::fsync(fd) != 0 && errno != EINVAL) written = make_error(error_text(errno));
      // Beside an ordinary path the new file stays open, and so locked, until
      // the commit: another run's clearing passes it by.
      if (written && attributes_kept && !at.given_folder) f.held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (::close(fd) != 0 && written) written = make_error(error_text(errno));
      if (!written || !attributes_kept) {
        ::unlinkat(at.dir.get(), f.temporary.c_str(), 0);
        if (f.held >= 0) ::close(f.held);
        f.held = -1;
        if (!written) return written;
        // Attributes a new file cannot be given: the old file is written in
        // place, keeping them.
        f.temporary.clear();
        f.to.in_place = true;
        f.regular = true;
      }
      files_.push_back(std::move(f));
      return {};
    }();
    if (!r) {
      discard();
      return r;
    }
  }
  return {};
}

Result<void> StagedOutputs::commit() {
  Result<void> outcome;
  // Pipes and devices first: a stop may still cut them, as it cuts standard
  // output, before any file has changed.
  for (File& f : files_) {
    if (!f.temporary.empty() || f.regular || f.done) continue;
    const bool cuttable = on_stop_ == OnStop::abandon;
    outcome = f.descriptor >= 0 ? write_file_text(f.descriptor, f.text, cuttable)
                                : write_in_place(f.to, f.text, cuttable);
    if (!outcome) break;
    f.done = true;
  }
  bool replacing = false;
  for (const File& f : files_) replacing = replacing || !f.done;
  if (outcome && replacing) {
    // The last look for a stop. Counted as begun before it, so that a stop
    // landing at any moment either abandons the set here or finds it begun.
    begin_replacing();
    if (const int s = stop_arrived(on_stop_); s != 0) {
      withdraw_replacing();
      outcome = stopped(s);
    }
  }
  // From here the set is finished whatever comes. What is written in place
  // cannot be taken back: it goes first, so that a failure there leaves every
  // renamed file as it was.
  for (File& f : files_) {
    if (!outcome) break;
    if (!f.temporary.empty() || f.done) continue;
    outcome = write_in_place(f.to, f.text, false);
    if (outcome) f.done = true;
  }
  // The folders renamed into, each flushed once.
  std::vector<std::pair<struct stat, int>> folders;
  for (File& f : files_) {
    if (!outcome) break;
    if (f.temporary.empty() || f.done) continue;
    const int dir = f.to.dir.get();
    if (::renameat(dir, f.temporary.c_str(), dir, f.to.name.c_str()) == 0) {
      f.done = true;
      struct stat folder;
      if (::fstat(dir, &folder) == 0 &&
          std::none_of(folders.begin(), folders.end(), [&](const auto& seen) { return same_file(seen.first, folder); }))
        folders.emplace_back(folder, dir);
      continue;
    }
    const int error = errno;
    // A rename the folder refuses after all, over a file that may be
    // written: written in place.
    if ((error == EACCES || error == EPERM || error == EBUSY) && f.to.exists) {
      outcome = write_in_place(f.to, f.text, false);
      if (outcome) {
        ::unlinkat(dir, f.temporary.c_str(), 0);
        f.done = true;
      }
      continue;
    }
    outcome = make_error(error_text(error));
  }
  for (const auto& [identity, dir] : folders) sync_folder(dir);
  discard();
  return outcome;
}

Result<void> write_outputs(std::span<const OutputFile> files, OnStop on_stop) {
  StagedOutputs staged(on_stop);
  if (Result<void> r = staged.stage(files); !r) return r;
  return staged.commit();
}

Result<void> check_outputs(std::span<const OutputFile> files) {
  StagedOutputs staged(OnStop::finish);
  staged.probing_ = true;
  return staged.stage(files);
}

Result<void> write_output(const std::string& path, std::string_view text, OnStop on_stop) {
  const OutputFile file{path, text};
  return write_outputs(std::span<const OutputFile>(&file, 1), on_stop);
}

Result<OpenedOutput> open_output(const std::string& path, bool cuttable) {
  OpenedOutput out;
  // A file moved to the name between the look and the open is looked at
  // anew, a few times: a name that keeps changing is given up.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Destination to = destination_at(AT_FDCWD, path);
    if (!to.refused.empty()) return make_error(to.refused);
    if (to.error != 0) return make_error(error_text(to.error));
    if (to.own) {
      out.fd = ::fcntl(*to.own, F_DUPFD_CLOEXEC, 3);
      if (out.fd < 0) return make_error(error_text(errno));
      out.own = to.own;
      return out;
    }
    // Under /proc and /sys the system leads the name to its file, and tells
    // what is wrong there.
    const bool fresh = to.missing;
    const int fd = open_to_write_at(to.dir.get(), to.name, fresh ? O_CREAT | O_EXCL : 0, !to.kernel, cuttable);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR) return make_error(stopped_by_text(stop_signal_received()));
      // Made, removed or made a link meanwhile.
      if ((fresh && error == EEXIST) || (to.checked && (error == ENOENT || error == ELOOP))) continue;
      return make_error(error_text(error));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return make_error(error_text(error));
    }
    if (to.checked && !same_file(st, to)) {
      ::close(fd);
      continue;
    }
    out.fd = fd;
    if (fresh) out.made = MadeFile{std::move(to.dir), std::move(to.name)};
    return out;
  }
  return make_error(std::string(kReplacedMeanwhile));
}

void remove_if_still(const MadeFile& made, int fd) {
  struct stat mine, named;
  if (::fstat(fd, &mine) == 0 && ::fstatat(made.folder.get(), made.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(mine, named))
    ::unlinkat(made.folder.get(), made.name.c_str(), 0);
}

namespace {

// What one role of a run names, for `refuse_shared_files`: a regular file,
// or a folder, by its device and inode; a file or folder not made yet by
// the identity of the last folder there on its way and the names from it;
// nothing for a pipe, a terminal, a device or a name that cannot be looked
// at (reading or writing it says what is wrong).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // of a file not made yet
  bool folder = false;
  std::optional<int> own;  // reached through one of the process's own descriptors
};

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

std::optional<FileIdentity> identity_of(const FileRole& role) {
  ResolvedPath at =
      resolve_path(role.folder, role.path, role.folder == AT_FDCWD ? Links::as_the_system_would : Links::none);
  if (!at.refused.empty() || at.error != 0) return std::nullopt;
  struct stat st;
  if (at.own) {
    if (::fstat(*at.own, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, {}, false, at.own};
  }
  if (at.missing) {
    // Where the write would make it.
    if (!(role.output || role.store) || ::fstat(at.folder.get(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, std::move(at.name), false, {}};
  }
  st = at.found;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, {}, S_ISDIR(st.st_mode), {}};
}

// Whether the roles `a` and `b` destroy each other's file.
bool clash(const FileRole& a, const FileIdentity& x, const FileRole& b, const FileIdentity& y) {
  if (!(a.output || b.output) || !same_identity(x, y)) return false;
  // A folder takes no text: it is a role only as the store's own.
  if (x.folder && !(a.store || b.store)) return false;
  // One descriptor named twice is written in turn, where it stands.
  return !(x.own && x.own == y.own);
}

}  // namespace

Result<void> refuse_shared_files(std::span<const FileRole> roles) {
  std::vector<std::optional<FileIdentity>> identities;
  identities.reserve(roles.size());
  for (const FileRole& role : roles) identities.push_back(identity_of(role));
  // The store's own files are many (three a site) and never one another:
  // each is compared with the other roles alone.
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < roles.size(); ++i)
    if (!roles[i].store && identities[i]) others.push_back(i);
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (!identities[i]) continue;
    for (const std::size_t j : others) {
      if (j == i || (!roles[i].store && j < i)) continue;
      const auto [first, second] = std::minmax(i, j);
      if (clash(roles[first], *identities[first], roles[second], *identities[second]))
        return make_error(roles[first].name + " and " + roles[second].name + " name the same file");
    }
  }
  return {};

}

Result<void> refuse_clash(std::span<const FileRole> ones, std::span<const FileRole> roles) {
  std::vector<std::optional<FileIdentity>> theirs;
  theirs.reserve(roles.size());
  for (const FileRole& role : roles) theirs.push_back(identity_of(role));
  std::vector<std::optional<FileIdentity>> mine;
  mine.reserve(ones.size());
  for (const FileRole& one : ones) mine.push_back(identity_of(one));
  for (std::size_t i = 0; i < ones.size(); ++i) {
    if (!mine[i]) continue;
    for (std::size_t j = 0; j < roles.size(); ++j)
      if (theirs[j] && clash(roles[j], *theirs[j], ones[i], *mine[i]))
        return make_error(roles[j].name + " and " + ones[i].name + " name the same file");
    for (std::size_t j = 0; j < i; ++j)
      if (mine[j] && clash(ones[j], *mine[j], ones[i], *mine[i]))
        return make_error(ones[j].name + " and " + ones[i].name + " name the same file");
  }
  return {};
}

int make_folders(int dir, std::string_view names, std::vector<MadeFolder>& made) {
  Descriptor parent(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (parent.get() < 0) return errno;
  for (std::size_t at = 0; at <= names.size();) {
    const std::size_t slash = std::min(names.find('/', at), names.size());
    const std::string name(names.substr(at, slash - at));
    at = slash + 1;
    if (name.empty()) continue;
    // Never a folder for a path to lead through: the walk refuses those.
    if (name == "." || name == "..") return ENOENT;
    const bool making = ::mkdirat(parent.get(), name.c_str(), 0777) == 0;
    if (!making && errno != EEXIST) return errno;
    Descriptor next(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errno;
    struct stat st;
    if (making && ::fstat(next.get(), &st) == 0)
      made.push_back({Descriptor(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0)), name, st.st_dev, st.st_ino});
    parent = std::move(next);
  }
  return 0;
}

void remove_made_folders(std::vector<MadeFolder>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const int parent = it->parent.get();
    struct stat st;
    if (::fstatat(parent, it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != it->dev || st.st_ino != it->ino)
      break;
    if (::unlinkat(parent, it->name.c_str(), AT_REMOVEDIR) != 0) break;
  }
  made.clear();
}

Result<HeldOutput> hold_output(const std::string& path, bool make) {
  HeldOutput out;
  out.path = path;
  const auto failed = [&](const std::string& where, const std::string& why) -> Result<HeldOutput> {
    remove_made_folders(out.made);
    return make_error(where + ": " + why);
  };
  // The last name, and the folder before it as spelled ("." for none).
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return failed(path, error_text(path.empty() ? ENOENT : EISDIR));
  const std::size_t slash = path.rfind('/', end);
  std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) parent = "/";
  // The folder, made where the path asks for it and opened as it was looked
  // at; looked at anew when a folder made for it, or one on the way, is
  // taken meanwhile by a link or a file, a few times.
  // A folder that is made names itself in a failure; one only looked up is
  // the output's way, and the output is named.
  const std::string& way = make ? parent : path;
  for (int attempt = 0; out.folder.get() < 0; ++attempt) {
    const bool again = attempt < 8;
    const ResolvedPath at = resolve_path(AT_FDCWD, parent + "/", Links::as_the_system_would);
    // The link refused is named: the folder itself, when it is the link.
    if (!at.refused.empty())
      return failed(way, at.refused == kStickyLinkRefused ? parent + ": " + at.refused : at.refused);
    if (at.error != 0) return failed(way, error_text(at.error));
    if (at.missing) {
      if (!make) return failed(path, error_text(ENOENT));
      const int e = make_folders(at.folder.get(), at.name, out.made);
      if ((e == 0 || e == ELOOP || e == ENOTDIR) && again) continue;
      return failed(parent, error_text(e == 0 ? ENOENT : e));
    }
    out.folder = Descriptor(
        ::openat(at.folder.get(), at.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (at.kernel ? 0 : O_NOFOLLOW)));
    if (out.folder.get() >= 0) break;
    const int error = errno;
    if ((error == ELOOP || error == ENOENT || error == ENOTDIR) && again) continue;
    return failed(way, error_text(error));
  }
  // The last name from the folder held, its links followed as the system
  // would; a trailing "/" kept, so that it must be a folder.
  ResolvedPath at = resolve_path(out.folder.get(), path.substr(slash == std::string::npos ? 0 : slash + 1),
                                 Links::as_the_system_would);
  if (!at.refused.empty()) return failed(path, at.refused);
  if (at.error != 0) return failed(path, error_text(at.error));
  // "name/" is a folder's name: no file is made there.
  if (at.names_folder && (at.missing || S_ISDIR(at.found.st_mode))) return failed(path, error_text(EISDIR));
  // A link to a name in a missing folder: no folder is made through a link.
  if (at.folders_missing) return failed(path, error_text(ENOENT));
  out.folder = std::move(at.folder);
  out.name = std::move(at.name);
  return out;
}

Result<void> check_held_output(const HeldOutput& out) {
  OutputFile file{out.name, {}, out.folder.get()};
  file.held = true;
  if (Result<void> r = check_outputs(std::span(&file, 1)); !r) return make_error(out.path + ": " + r.error());
  return {};
}

Result<void> write_held_output(const HeldOutput& out, std::string_view text, std::span<const FileRole> roles,
                               OnStop on_stop) {
  std::string clash;
  OutputFile file{out.name, text, out.folder.get()};
  file.held = true;
  file.roles = roles;
  file.role = out.path;
  file.clash = &clash;
  if (Result<void> r = write_outputs(std::span(&file, 1), on_stop); !r)
    return make_error(clash.empty() ? out.path + ": " + r.error() : clash);
  return {};
}

namespace {

// Gathers escaped pieces into a buffer on the stack and writes it whenever
// it fills, so a large text costs no copy on the heap. The buffer stays
// small: the thread that writes may have a small stack (a Python thread made
// with threading.stack_size). After a failed write the rest is dropped.
class TerminalWriter {
 public:
  explicit TerminalWriter(int fd) : fd_(fd) {}
  void operator()(std::string_view piece) {
    if (piece.size() > sizeof buffer_ - used_) flush();
    if (piece.size() > sizeof buffer_) {
      if (error_ == 0) error_ = send(fd_, piece);
      return;
    }
    std::memcpy(buffer_ + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  int finish() {
    flush();
    return error_;
  }

 private:
  void flush() {
    if (error_ == 0 && used_ > 0) error_ = send(fd_, std::string_view(buffer_, used_));
    used_ = 0;
  }
  int fd_;
  int error_ = 0;
  std::size_t used_ = 0;
  char buffer_[4096];
};

// The one writer of the standard streams, whatever the tool shows and
// whoever calls: 0, or the error that ended the write. A reader that has
// gone wants no more: that ends the writing, not the command, whose result
// stands. Allocates nothing.
int put_standard(int fd, std::string_view text, bool terminal) {
  int error = 0;
  if (terminal) {
    TerminalWriter writer(fd);
    put_terminal_text(text, writer);
    error = writer.finish();
  } else {
    error = send(fd, text);
  }
  return error == EPIPE ? 0 : error;
}

Result<void> write_standard(int fd, std::string_view text, bool terminal) {
  if (const int error = put_standard(fd, text, terminal); error != 0) return make_error(send_error_text(error));
  return {};
}

}  // namespace

Result<void> write_stdout(std::string_view text) {
  return write_standard(STDOUT_FILENO, text, stdout_is_terminal());
}
Result<void> write_stderr(std::string_view text) {
  return write_standard(STDERR_FILENO, text, stderr_is_terminal());
}

// Spans are escaped as they are rendered, the tool's own sequences kept: the
// text is then written as it is.
Result<void> write_stdout(const StyledText& text) {
  const bool terminal = stdout_is_terminal();
  return write_standard(STDOUT_FILENO, text.render(terminal), false);
}
Result<void> write_stderr(const StyledText& text) {
  const bool terminal = stderr_is_terminal();
  return write_standard(STDERR_FILENO, text.render(terminal), false);
}

void write_stream(std::FILE* stream, std::string_view text) {
  flockfile(stream);
  // Whatever the stream still holds goes first, so that lines keep their
  // order.
  std::fflush(stream);
  const int fd = ::fileno(stream);
  (void)put_standard(fd, text, ::isatty(fd) == 1);
  funlockfile(stream);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Without O_CLOEXEC: it is a standard stream from now on, inherited as
    // one. The other way round from the stream's use, see io.h.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened < 0) return;
    // An open takes the lowest free number: `fd`, unless another thread (of
    // a program hosting the tool) took it meanwhile, whose it stays. Nothing
    // is ever put over a descriptor in use.
    if (opened > STDERR_FILENO) ::close(opened);
  }
}

std::string with_newline(std::string_view text) {
  std::string out(text);
  out += '\n';
  return out;
}

}  // namespace korvex::cli
