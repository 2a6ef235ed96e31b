/*
 * Opens every socket with the non-blocking and close-on-exec flags added to the caller's type, and
 * sorts the errno of a refused socket into what it says about this machine.
 */
#include "cli/sockets.h"

#include <sys/socket.h>

#include <cerrno>

namespace korvex::cli {

int open_socket(int domain, int type, int protocol) noexcept {
  return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

SocketShortage shortage_of(int error_number) noexcept {
  switch (error_number) {
    case ENOMEM:
    case ENOBUFS:
      return SocketShortage::memory;
    case EMFILE:
    case ENFILE:
      return SocketShortage::descriptors;
    // Any other error, such as an address family the system lacks, is not charged to this side.
    default:
      return SocketShortage::none;
  }
}

}  // namespace korvex::cli
