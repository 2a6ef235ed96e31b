#pragma once
// The one function through which every socket of the command line is
// opened: the name resolver's (c-ares, through its socket functions) and
// the HTTP client's (libcurl, through its open-socket callback). Each
// caller keeps what a refusal tells it as evidence of its own request, for
// the system refuses a socket for reasons of this machine, not of the peer:
// c-ares reports any socket it could not open as a refused connection, and
// libcurl as a connection that failed.

namespace korvex::cli {

// What a refused socket says of this side.
enum class SocketShortage {
  none,         // not this side's (an address family the system lacks, say)
  memory,       // ENOMEM, ENOBUFS: memory ran short
  descriptors,  // EMFILE, ENFILE: no descriptor to be had
};

// Opens a socket, non-blocking and closed on exec. Returns the descriptor,
// or -1 with errno set.
int open_socket(int domain, int type, int protocol) noexcept;

// What the error of a refused socket says of this side.
SocketShortage shortage_of(int error_number) noexcept;

}  // namespace korvex::cli
