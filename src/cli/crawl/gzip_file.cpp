#include "cli/crawl/gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "cli/io.h"
#include "cli/os_error.h"
#include "cli/run_lock.h"
#include "cli/signals.h"

namespace korvex::cli {

namespace {
constexpr std::size_t kBlock = 64 * 1024;
constexpr int kLevel = 6;
}  // namespace

struct GzipFile::State {
  std::string path;
  int fd = -1;
  // The census behind one of the process's own descriptors, locked through
  // an open file of the run's own: the lock is never on the stream the
  // process was given (shared with whoever opened it), and letting go of
  // it never closes that stream.
  int lock = -1;
  std::optional<MadeFile> made;  // the file `open` made, in its folder by its name
  bool begun = false;
  bool stream = false;  // one of the process's own descriptors, written where it stands
  z_stream z{};
  gz_header header{};
  bool z_open = false;
  bool failed = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(kBlock);
  std::size_t used = 0;  // bytes of `out` not yet written

  ~State() {
    if (z_open) deflateEnd(&z);
    // Removed while still held, so no other run finds it half gone; and
    // only the file it made, not one moved to its name meanwhile.
    if (made && !begun && fd >= 0) remove_if_still(*made, fd);
    if (fd >= 0) close_held(fd);
    if (lock >= 0) close_held(lock);
  }

  Result<void> write_out(const unsigned char* data, std::size_t size) {
    Result<void> written = write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    if (!written) failed = true;
    return written;
  }

  // Runs deflate over the pending input. Compressed bytes gather in `out`
  // and go to the file a full block at a time; Z_SYNC_FLUSH and Z_FINISH
  // write the rest.
  Result<void> pump(int flush) {
    for (;;) {
      z.next_out = out.data() + used;
      z.avail_out = static_cast<uInt>(out.size() - used);
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        failed = true;
        return make_error(std::string("gzip stream error: ") + (z.msg ? z.msg : "deflate failed"));
      }
      used = out.size() - z.avail_out;
      // A flush is complete once deflate leaves room in the output.
      const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : (flush == Z_SYNC_FLUSH && z.avail_out != 0);
      if (used == out.size() || (done && used > 0)) {
        auto w = write_out(out.data(), used);
        if (!w) return w;
        used = 0;
      }
      if (done) return {};
      if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out != 0) return {};
    }
  }
};

GzipFile::GzipFile(std::unique_ptr<State> state) : s_(std::move(state)) {}
GzipFile::~GzipFile() = default;

Result<std::unique_ptr<GzipFile>> GzipFile::open(const std::string& path) {
  auto s = std::make_unique<State>();
  s->path = path;
  // Never truncated on opening: the old census stays whole until the run
  // has started. Whether the file is new decides whether a run that never
  // began removes it. A link is followed only where the system would follow
  // it, and the file opened is the file checked.
  Result<OpenedOutput> opened = open_output(path, true);
  if (!opened) return make_error(path + ": " + opened.error());
  s->fd = opened->fd;
  s->made = std::move(opened->made);
  // A pipe or a device (/dev/null, standard output to a terminal) is every
  // run's own stream; a file the process was given open (`-o /dev/stdout
  // >> census.gz`) is written where it stands, never emptied.
  s->stream = opened->own.has_value();
  struct stat st;
  if (::fstat(s->fd, &st) != 0) return make_error(path + ": " + os_error_text(errno));
  // Only a file holds a census that a second run could spoil: held for the
  // run behind any name, a descriptor included.
  if (S_ISREG(st.st_mode)) {
    int held = s->fd;
    if (s->stream) {
      // A new open file of the same file, through its name under /proc.
      const std::string own = "/proc/self/fd/" + std::to_string(s->fd);
      s->lock = ::open(own.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (s->lock < 0) s->lock = ::open(own.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (s->lock < 0) return make_error(path + ": " + os_error_text(errno));
      held = s->lock;
    }
    if (auto hold = hold_for_run(held, path); !hold) {
      s->made.reset();  // whoever holds it uses it
      return make_error(hold.error());
    }
  }
  // windowBits 15 + 16: a gzip wrapper around the DEFLATE data.
  if (deflateInit2(&s->z, kLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return make_error(path + ": cannot start the gzip stream");
  s->z_open = true;
  s->header.os = 255;  // no time, no flags, no name; the extra-flags byte is 0 at this level
  if (deflateSetHeader(&s->z, &s->header) != Z_OK) return make_error(path + ": cannot set the gzip header");
  return std::unique_ptr<GzipFile>(new GzipFile(std::move(s)));
}

Result<void> GzipFile::begin() {
  struct stat st;
  if (::fstat(s_->fd, &st) != 0) return make_error(s_->path + ": " + os_error_text(errno));
  if (S_ISREG(st.st_mode) && !s_->stream && ::ftruncate(s_->fd, 0) != 0) return make_error(s_->path + ": " + os_error_text(errno));
  s_->begun = true;
  return {};
}

Result<void> GzipFile::write(std::string_view bytes) {
  if (s_->failed) return make_error("gzip stream already failed");
  while (!bytes.empty()) {
    // avail_in is 32 bits wide; feed very large texts in slices.
    const std::size_t take = std::min<std::size_t>(bytes.size(), 1u << 30);
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s_->z.avail_in = static_cast<uInt>(take);
    auto r = s_->pump(Z_NO_FLUSH);
    if (!r) return r;
    bytes.remove_prefix(take);
  }
  return {};
}

Result<void> GzipFile::flush() {
  if (s_->failed) return make_error("gzip stream already failed");
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  return s_->pump(Z_SYNC_FLUSH);
}

Result<void> GzipFile::finish() {
  if (s_->failed) return make_error("gzip stream already failed");
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  auto r = s_->pump(Z_FINISH);
  if (!r) return r;
  deflateEnd(&s_->z);
  s_->z_open = false;
  const int fd = s_->fd;
  s_->fd = -1;
  const int closed = close_held(fd) == 0 ? 0 : errno;
  if (s_->lock >= 0) close_held(std::exchange(s_->lock, -1));
  if (closed != 0) {
    s_->failed = true;
    return make_error(os_error_text(closed));
  }
  return {};
}

}  // namespace korvex::cli
