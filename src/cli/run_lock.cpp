#include "cli/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "cli/os_error.h"

namespace korvex::cli {

Result<void> hold_for_run(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return make_error(path + ": " + std::string(kStoreInUse));
    if (error == ENOLCK || error == EINVAL || error == EOPNOTSUPP) return {};
    return make_error(path + ": " + os_error_text(error));
  }
}

Result<HeldFolder> HeldFolder::hold(const std::string& path, bool make) {
  const auto open_folder = [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  int fd = open_folder();
  if (fd < 0 && errno == ENOENT) {
    if (!make) return HeldFolder(-1);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return make_error(path + ": " + os_error_text(ec.value()));
    fd = open_folder();
  }
  if (fd < 0) return make_error(path + ": " + os_error_text(errno));
  HeldFolder held(fd);
  if (auto h = hold_for_run(fd, path); !h) return make_error(h.error());
  return held;
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvex::cli
