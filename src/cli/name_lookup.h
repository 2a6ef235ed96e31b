#pragma once
// Name lookups of the HTTP client, each in a thread of its own that the
// client does not wait for once its request gives up (a stop signal, the
// time limit): the C library's lookup cannot be cut short, and a resolver
// that never answers would otherwise hold the request. Such a lookup ends by
// itself, later (the C library's own retries take 10 to 30 s); until it does
// it counts against a bound on the lookups alive in the process, so a run
// never piles up stalled lookups without end.
//
// The bound is generous: a stalled lookup holds little more than its 1 MiB
// stack reservation, and room taken by the stalled lookups of a few dead
// sites must not make healthy sites wait. Each command that runs workers
// adds room for one lookup per worker on top. A request that still finds no
// room waits, and that wait is this side's: it is not charged to the site's
// time limit (the site's time starts once the lookup can start), and when
// no room comes within a time limit the request fails with NoLookupRoom,
// never as the site's failure.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cli/http_client.h"

namespace korvex::cli {

// Lookups that may be alive beyond the workers of the commands running.
inline constexpr std::size_t kStalledLookupRoom = 256;

struct NameLookup {
  enum class Outcome { found, failed, timed_out, stopped } outcome = Outcome::failed;
  // found: the addresses, as libcurl takes them ("192.0.2.1,[2001:db8::1]");
  // stopped: the stop signal's number.
  std::string addresses;
  int stop_signal = 0;
  // failed: what the C library returned (EAI_*), and errno as the lookup
  // left it in its own thread.
  int code = 0;
  int system_error = 0;
};

// No room for another lookup came within the request's time limit: the
// room was held by lookups of other requests, which says nothing of this
// site.
class NoLookupRoom : public LocalFailure {
 public:
  using LocalFailure::LocalFailure;
};

// Room for one lookup thread, taken by wait_for_lookup_room and handed to
// look_up_name, which gives it to the thread.
class LookupSlot {
 public:
  LookupSlot() = default;
  LookupSlot(LookupSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LookupSlot& operator=(LookupSlot&&) = delete;
  ~LookupSlot();

 private:
  friend LookupSlot wait_for_lookup_room(std::chrono::milliseconds);
  friend NameLookup look_up_name(LookupSlot, const std::string&, std::chrono::steady_clock::time_point);
  bool held_ = false;
};

// Waits until a lookup may start, for `limit` at most. A stop signal ends
// the wait: the slot comes back empty then (look_up_name reports the stop).
// Throws NoLookupRoom when the time runs out.
LookupSlot wait_for_lookup_room(std::chrono::milliseconds limit);

// Looks `host` up in a thread of its own holding `slot`, giving up at
// `deadline` or at a stop signal. Throws LocalFailure when the thread
// cannot be started. What the lookup returned is reported, not judged: the
// client decides whose failure it was.
NameLookup look_up_name(LookupSlot slot, const std::string& host, std::chrono::steady_clock::time_point deadline);

// While one lives, `workers` more lookups may be alive at once: a command
// that runs that many workers holds one for its run.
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

}  // namespace korvex::cli
