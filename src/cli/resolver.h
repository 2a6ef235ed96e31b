#pragma once
// Name lookups of the HTTP client: queries on one c-ares channel per
// process, served by one resolver thread. A name whose server never answers
// holds a query, not a thread, so the threads of a run stay its workers and
// this one whatever stalls.
//
// The channel is used by its thread alone (c-ares 1.18's channel is not
// safe across threads): a request hands its query over and waits for the
// answer, within its own time limit, looking for a stop signal as it waits.
// An answer that comes after its request gave up is dropped. The thread
// ends once no query is left, and the next lookup starts it again. A forked
// child never uses its parent's channel: its sockets are closed there and
// the child's first lookup makes a channel of its own.
//
// The resolver reads /etc/hosts, the `hosts:` order of /etc/nsswitch.conf
// and the name servers of /etc/resolv.conf, and takes the C library's
// `options timeout:` and `attempts:` from resolv.conf as its own.
//
// c-ares allocates through counting functions (when korvex sets it up
// first): an allocation of the resolver that failed while a query lived is
// that query's evidence of a shortage here, whatever the query then ended
// in (a packet dropped for want of memory ends as a timeout).

#include <chrono>
#include <string>

namespace korvex::cli {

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
};

// Looks `host` up (IPv4 and IPv6 addresses), giving up at `deadline` or at
// a stop signal. What the lookup ended in is reported, not judged: the
// client decides whose failure it was. Throws LocalFailure when the
// resolver's thread or channel cannot be made for a reason other than
// memory, std::bad_alloc when this thread runs out of memory.
NameLookup look_up_name(const std::string& host, std::chrono::steady_clock::time_point deadline);

}  // namespace korvex::cli
