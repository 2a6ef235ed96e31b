#include "cli/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <cerrno>

#include "cli/http_client.h"
#include "cli/signals.h"
#include "util/fork_hooks.h"

namespace korvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks for a stop signal.
constexpr auto kSpell = std::chrono::milliseconds(100);
// A lookup thread's stack: the C library's resolver needs far less than the
// default eight MiB, and each stalled lookup holds its stack until it ends.
constexpr std::size_t kLookupStack = 1u << 20;

// The lookups alive in the process, and how many may be. Never destroyed: a
// lookup thread may end while the process exits.
struct Room {
  std::mutex mu;
  std::condition_variable freed;
  std::size_t alive = 0;
  std::size_t workers = 0;  // of the commands running now
  std::size_t limit() const { return workers + kStalledLookupRoom; }
};

// Made as the library loads, before any thread of ours runs: made on first
// use instead, a fork during that first use would leave the child (and the
// fork handler, which makes the child's room anew) waiting on the guard of
// the first call for good.
Room* const g_room = new Room();

Room& room() { return *g_room; }

// In the child: the lookups alive and the room made for them are the
// parent's threads' and commands'; its lock may be held by one of them. The
// child starts with a room of its own, and the old one is left as it was.
void forget_parents_lookups() { new (&room()) Room(); }

[[maybe_unused]] const bool kLookupForkHooks =
    register_fork_hooks(ForkRank::resolver, {.forget = forget_parents_lookups});

void free_room() {
  Room& r = room();
  {
    std::lock_guard lock(r.mu);
    --r.alive;
  }
  r.freed.notify_all();
}

// One lookup, shared by its thread and the request until both are done
// with it.
struct Lookup {
  explicit Lookup(std::string h) : host(std::move(h)) {}
  std::mutex mu;
  std::condition_variable finished;
  const std::string host;
  bool done = false;
  bool given_up = false;  // the request no longer waits: the thread frees the result
  int code = 0;
  int system_error = 0;
  addrinfo* result = nullptr;
};

extern "C" void* run_lookup(void* arg) {
  std::shared_ptr<Lookup>* handed = static_cast<std::shared_ptr<Lookup>*>(arg);
  std::shared_ptr<Lookup> lookup = std::move(*handed);
  delete handed;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // This thread does nothing else: what errno holds after the lookup was
  // set by it (the C library's allocations that failed set ENOMEM).
  errno = 0;
  const int code = ::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found);
  const int system_error = errno;
  {
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
    lookup->code = code;
    lookup->system_error = system_error;
    if (lookup->given_up) {
      if (found != nullptr) ::freeaddrinfo(found);
    } else {
      lookup->result = found;
    }
  }
  lookup->finished.notify_all();
  lookup.reset();
  free_room();
  return nullptr;
}

// The addresses found, as libcurl takes them for a name it is told.
std::string address_list(const addrinfo* found) {
  std::string list;
  char text[INET6_ADDRSTRLEN];
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const void* bytes = nullptr;
    if (a->ai_family == AF_INET)
      bytes = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
      bytes = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (bytes == nullptr || ::inet_ntop(a->ai_family, bytes, text, sizeof text) == nullptr) continue;
    if (!list.empty()) list += ',';
    if (a->ai_family == AF_INET6) {
      list += '[';
      list += text;
      list += ']';
    } else {
      list += text;
    }
  }
  return list;
}

}  // namespace

LookupSlot::~LookupSlot() {
  if (held_) free_room();
}

LookupRoom::LookupRoom(std::size_t workers) : workers_(workers) {
  Room& r = room();
  {
    std::lock_guard lock(r.mu);
    r.workers += workers_;
  }
  r.freed.notify_all();
}

LookupRoom::~LookupRoom() {
  Room& r = room();
  std::lock_guard lock(r.mu);
  r.workers -= workers_;
}

std::size_t lookups_alive() {
  Room& r = room();
  std::lock_guard lock(r.mu);
  return r.alive;
}


LookupSlot wait_for_lookup_room(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  LookupSlot slot;
  Room& r = room();
  std::unique_lock lock(r.mu);
  while (r.alive >= r.limit()) {
    if (stop_signal_received() != 0) return slot;
    if (Clock::now() >= until)
      throw NoLookupRoom("no room for a name lookup within " + std::to_string(limit.count()) +
                         " milliseconds: " + std::to_string(r.alive) + " lookups of other requests still running");
    r.freed.wait_until(lock, std::min(until, Clock::now() + kSpell));
  }
  ++r.alive;
  slot.held_ = true;
  return slot;
}

NameLookup look_up_name(LookupSlot slot, const std::string& host, Clock::time_point deadline) {
  NameLookup out;
  // Whether the request gives up now, and why.
  auto gives_up = [&] {
    if (const int signal_number = stop_signal_received(); signal_number != 0) {
      out.outcome = NameLookup::Outcome::stopped;
      out.stop_signal = signal_number;
      return true;
    }
    if (Clock::now() >= deadline) {
      out.outcome = NameLookup::Outcome::timed_out;
      return true;
    }
    return false;
  };
  if (!slot.held_) {
    // The wait for room was ended by a stop.
    (void)gives_up();
    out.outcome = NameLookup::Outcome::stopped;
    return out;
  }

  auto lookup = std::make_shared<Lookup>(host);
  auto handed = std::make_unique<std::shared_ptr<Lookup>>(lookup);
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) throw std::bad_alloc();
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, kLookupStack);
  const std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attributes_made(&attributes,
                                                                                    ::pthread_attr_destroy);
  pthread_t thread;
  if (const int failed = ::pthread_create(&thread, &attributes, run_lookup, handed.get()); failed != 0)
    throw LocalFailure(std::string("cannot start a name lookup: ") + std::strerror(failed));
  // The thread frees the room as it ends.
  (void)handed.release();
  slot.held_ = false;

  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    if (gives_up()) {
      lookup->given_up = true;
      return out;
    }
    lookup->finished.wait_until(lock, std::min(deadline, Clock::now() + kSpell));
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> found(std::exchange(lookup->result, nullptr), ::freeaddrinfo);
  out.code = lookup->code;
  out.system_error = lookup->system_error;
  lock.unlock();
  if (out.code == 0 && found != nullptr) out.addresses = address_list(found.get());
  out.outcome = out.addresses.empty() ? NameLookup::Outcome::failed : NameLookup::Outcome::found;
  return out;
}

}  // namespace korvex::cli
