#pragma once
// Name lookups of the HTTP client: queries on c-ares channels served by one
// resolver thread per process. A name whose server never answers holds a
// query, not a thread, so the threads of a run stay its workers and this
// one whatever stalls.
//
// The channels are used by their thread alone: a request hands its query
// over and waits for the answer, within its own time limit, looking for a
// stop signal as it waits. An answer that comes after its request gave up
// is dropped. The thread is started by the first lookup and lives while
// the process does, waiting idle for the next one. A forked child never
// uses its parent's channels: every socket they hold is closed there and
// the child's first lookup starts a thread and a channel of its own.
//
// The resolver reads /etc/hosts, the `hosts:` order of /etc/nsswitch.conf
// and the name servers of /etc/resolv.conf itself, and takes the C
// library's `options timeout:` and `attempts:` from resolv.conf as its own.
// It looks at the three files (the file a path leads to, its size and its
// modification time) at most once a second, as a lookup starts; after a
// change every lookup that starts is asked on a channel made from the
// files as they are now, while those in flight finish on the old one. The
// hosts file is read once per version of it: a name it does not hold goes
// to the name servers without another read.
//
// c-ares allocates through counting functions (when korvex sets it up
// first), and opens its sockets through korvex's (cli/sockets.h): an
// allocation of the resolver that failed, or a socket the system refused
// for want of descriptors, while queries were in flight is evidence of a
// shortage here for those queries, whatever they then ended in (a packet
// dropped for want of memory ends as a timeout).

#include <chrono>
#include <string>

#include "cli/local_failure.h"

namespace korvex::cli {

// A request that this machine failed in a way that fails every other
// request alike: no name server could be reached (every one refused or was
// unreachable), no socket could be opened, a file of the system could not
// be read, the resolver thread could not be started. It says nothing of
// the site, so a census says it once rather than once a site.
class MachineFailure : public LocalFailure {
 public:
  using LocalFailure::LocalFailure;
};

struct NameLookup {
  enum class Outcome { found, failed, timed_out, stopped } outcome = Outcome::failed;
  // found: the addresses, as libcurl takes them ("192.0.2.1,[2001:db8::1]").
  std::string addresses;
  // stopped: the stop signal's number.
  int stop_signal = 0;
  // failed: the query's status (ARES_*).
  int status = 0;
  // failed or timed_out: an allocation of the resolver failed while the
  // query lived.
  bool short_of_memory = false;
  // failed: set when the failure is this side's and not the name's, saying
  // why: no name server could be reached (every one refused or was
  // unreachable, or no socket could be opened), a file of the system could
  // not be read, the resolver thread could not be started.
  std::string local_failure;
};

// Looks `host` up (IPv4 and IPv6 addresses), giving up at `deadline` or at
// a stop signal. What the lookup ended in is reported, not judged: the
// client decides whose failure it was. Throws MachineFailure when the
// resolver's thread cannot be started for a reason other than memory,
// std::bad_alloc when this thread runs out of memory.
NameLookup look_up_name(const std::string& host, std::chrono::steady_clock::time_point deadline);

}  // namespace korvex::cli
