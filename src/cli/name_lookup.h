#pragma once
// Name lookups of the HTTP client, each in a thread of its own that the
// client does not wait for once its request gives up (a stop signal, the
// time limit): the C library's lookup cannot be cut short, and a resolver
// that never answers would otherwise hold the request. Such a lookup ends by
// itself, later; until it does it counts against a bound on the lookups
// alive in the process, and a request waits for room, within its time
// limit, before it starts another. A run never piles up stalled lookups,
// each with its thread and its memory.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvex::cli {

struct NameLookup {
  enum class Outcome { found, not_found, timed_out, stopped } outcome = Outcome::not_found;
  // found: the addresses, as libcurl takes them ("192.0.2.1,[2001:db8::1]");
  // stopped: the stop signal's number.
  std::string addresses;
  int stop_signal = 0;
};

// Looks `host` up, giving up at `deadline` or at a stop signal. Throws
// std::bad_alloc when memory runs short for the lookup, and LocalFailure
// when its thread cannot be started.
NameLookup look_up_name(const std::string& host, std::chrono::steady_clock::time_point deadline);

// While one lives, `workers` more lookups may be alive at once: a command
// that runs that many workers holds one for its run. Without any, one may.
class LookupRoom {
 public:
  explicit LookupRoom(std::size_t workers);
  ~LookupRoom();
  LookupRoom(const LookupRoom&) = delete;
  LookupRoom& operator=(const LookupRoom&) = delete;

 private:
  std::size_t workers_;
};

// The lookups alive now, given up on or not.
std::size_t lookups_alive();

// For the fork handler (after_fork.h): the child counts none of the
// parent's lookups alive and no room made by the parent's commands.
void forget_parents_lookups();

}  // namespace korvex::cli
