#pragma once
// The failure of a request for a reason on this side, shared by the HTTP
// client and the name resolver it asks.

#include <stdexcept>

namespace korvex::cli {

// A request that failed for a reason on this side, not the server's: the
// CA store could not be loaded, the TLS library could not start or draw
// random numbers or lost an algorithm a handshake needs, the name resolver
// could not be started. A failure the TLS library keeps for the life of
// the process (its own set-up failed while memory was short, or it lost
// what a handshake needs) says so and that HTTPS needs a new process, and
// refuses every later HTTPS request at once. It says
// nothing of the site, so it is thrown, as running out of memory is, rather
// than returned as the site's failure.
class LocalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvex::cli
