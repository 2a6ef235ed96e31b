#include "cli/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/allocation_count.h"
#include "cli/http_client.h"
#include "cli/signals.h"
#include "util/fork_hooks.h"
#include "util/thread_caches.h"

namespace korvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting request looks for a stop signal.
constexpr auto kSpell = std::chrono::milliseconds(50);
// The resolver thread's stack: c-ares needs a few KiB of it.
constexpr std::size_t kResolverStack = 256u << 10;

// ------------------------------------------------------------ allocations

// Allocations of c-ares that failed on the resolver thread, over the life of
// the process: the thread works for this tally (allocation_count.h), and a
// query compares it at its start and its end.
std::atomic<std::uint64_t> g_failed_allocations{0};

// ------------------------------------------------------------ sockets

// The channel's sockets, as c-ares reports them opened and closed, so that
// a forked child can close its copies without a lock: each slot holds a
// descriptor plus one, or 0. c-ares keeps a socket or two per name server.
constexpr std::size_t kSocketSlots = 64;
std::atomic<int> g_sockets[kSocketSlots];

// Called by c-ares on the resolver thread: a socket is watched (opened, or
// its interest changed), or no longer (about to be closed).
void on_socket_state(void*, ares_socket_t socket, int readable, int writable) {
  const int mark = static_cast<int>(socket) + 1;
  if (readable == 0 && writable == 0) {
    for (auto& slot : g_sockets) {
      int held = mark;
      if (slot.compare_exchange_strong(held, 0)) return;
    }
    return;
  }
  for (auto& slot : g_sockets)
    if (slot.load() == mark) return;
  for (auto& slot : g_sockets) {
    int empty = 0;
    if (slot.compare_exchange_strong(empty, mark)) return;
  }
}

// ------------------------------------------------------------ retries

// What the resolver takes from the system's files itself, rather than
// leaving their reading to c-ares: c-ares reads them as a channel is made
// and, when a read fails (for want of memory too), goes on with its
// defaults without a word, so a channel made during a shortage would ask
// the wrong sources for the rest of the run. Read here, a failed read is
// known, and the channel is not made.
struct SystemSettings {
  // The C library's `options timeout:n attempts:n` from resolv.conf (later
  // ones win; its own bounds of 30 s and 5 tries), which c-ares does not
  // read; its defaults where the file says nothing.
  int timeout_millis = 5000;
  int tries = 2;
  // resolv.conf's name servers, as c-ares takes a list of them ("a,b");
  // empty when it names none (c-ares's default then, as the C library's).
  std::string servers;
  // The `hosts:` order of nsswitch.conf as c-ares spells it ("fb": files,
  // then the name servers); empty when the file gives none.
  std::string lookups;
};

// Reads a small file of the system whole. 0, or the error that stopped the
// read; a file that is not there reads as empty.
int read_system_file(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  char chunk[1024];
  int failed = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = errno;
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return failed;
}

// Calls `each` with every line of `text` that begins with `keyword`
// followed by a space or tab, given the words after the keyword.
template <typename Each>
void for_each_setting(std::string_view text, std::string_view keyword, Each each) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.starts_with(keyword) || line.size() == keyword.size() ||
        (line[keyword.size()] != ' ' && line[keyword.size()] != '\t'))
      continue;
    line.remove_prefix(keyword.size());
    std::vector<std::string_view> words;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.find_first_of(" \t\r"), line.size());
      words.push_back(line.substr(0, stop));
      line.remove_prefix(stop);
    }
    each(words);
  }
}

// Reads resolv.conf and nsswitch.conf. 0, or the error of a read that
// failed; std::bad_alloc when memory ran out here.
int read_system_settings(SystemSettings& settings) {
  std::string resolv;
  if (const int failed = read_system_file("/etc/resolv.conf", resolv); failed != 0) return failed;
  auto value = [](std::string_view word, std::string_view key, int& into, int most) {
    if (!word.starts_with(key)) return;
    int n = 0;
    const std::string_view digits = word.substr(key.size());
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range) n = most;
    else if (ec != std::errc() || end == digits.data()) return;
    into = std::clamp(n, 1, most);
  };
  int timeout = 5;
  int attempts = 2;
  for_each_setting(resolv, "options", [&](const std::vector<std::string_view>& words) {
    for (const std::string_view word : words) {
      value(word, "timeout:", timeout, 30);
      value(word, "attempts:", attempts, 5);
    }
  });
  settings.timeout_millis = timeout * 1000;
  settings.tries = attempts;
  for_each_setting(resolv, "nameserver", [&](const std::vector<std::string_view>& words) {
    if (words.empty()) return;
    if (!settings.servers.empty()) settings.servers += ',';
    settings.servers += words.front();
  });
  std::string nsswitch;
  if (const int failed = read_system_file("/etc/nsswitch.conf", nsswitch); failed != 0) return failed;
  // The first `hosts:` line, its sources as c-ares names them; the others
  // (mdns, myhostname, actions in brackets) are not c-ares's to ask.
  bool seen = false;
  for_each_setting(nsswitch, "hosts:", [&](const std::vector<std::string_view>& words) {
    if (seen) return;
    seen = true;
    for (const std::string_view word : words) {
      const char source = word == "files" ? 'f' : (word == "dns" || word == "resolve") ? 'b' : '\0';
      if (source != '\0' && settings.lookups.find(source) == std::string::npos) settings.lookups += source;
    }
  });
  return 0;
}

// The status of a channel that could not be made for a failed read:
// a shortage, or this side's (whose_failure).
int status_of_failed_read(int error) {
  if (error == ENOMEM) {
    count_failed_allocation();
    return ARES_ENOMEM;
  }
  return ARES_EFILE;
}

// ------------------------------------------------------------ the resolver

// The families asked for, each by a query of its own, so that each one's
// outcome is seen: asked together, a failure of one (a timeout, a shortage)
// is hidden behind the other's "no data".
constexpr int kFamilies[] = {AF_INET, AF_INET6};
constexpr std::size_t kFamilyCount = std::size(kFamilies);

struct Query;

// One family's part of a lookup.
struct FamilyPart {
  Query* query = nullptr;
  int status = ARES_SUCCESS;
  ares_addrinfo* result = nullptr;
};

// One lookup, shared by the request that waits for it and the resolver.
struct Query {
  explicit Query(std::string h) : host(std::move(h)) {
    for (FamilyPart& part : parts) part.query = this;
  }
  const std::string host;
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
  bool given_up = false;  // the request no longer waits: the answer is dropped
  int status = ARES_SUCCESS;
  bool short_of_memory = false;
  // The resolver thread's until `done`, then the request's (or freed when
  // it gave up).
  FamilyPart parts[kFamilyCount];
  std::size_t unanswered = 0;
  std::uint64_t failures_before = 0;
  // Held while the resolver has the query: its own reference.
  std::shared_ptr<Query> self;
};

// What a lookup ended in, from its families' outcomes: found when either
// found an address; else a shortage, then the name's own answer only when
// both gave it (NXDOMAIN before "no data"), else the other failure.
int combined_status(const Query& query) {
  bool found = false;
  int worst = ARES_ENODATA;
  for (const FamilyPart& part : query.parts) {
    if (part.status == ARES_SUCCESS && part.result != nullptr && part.result->nodes != nullptr) found = true;
  }
  if (found) return ARES_SUCCESS;
  for (const FamilyPart& part : query.parts) {
    const int s = part.status == ARES_SUCCESS ? ARES_ENODATA : part.status;
    if (s == ARES_ENOMEM) return ARES_ENOMEM;
    if (s == ARES_ENODATA) continue;
    if (s == ARES_ENOTFOUND) {
      if (worst == ARES_ENODATA) worst = s;
      continue;
    }
    if (worst == ARES_ENODATA || worst == ARES_ENOTFOUND) worst = s;
  }
  return worst;
}

// The process's resolver. Never destroyed: a query may end while the
// process exits.
struct Resolver {
  std::mutex mu;  // guards the three below; held briefly, nothing waits under it
  std::vector<std::shared_ptr<Query>> pending;
  bool running = false;  // a thread serves the channel
  int wake = -1;         // an eventfd that the thread polls beside its sockets
  // The resolver thread's alone.
  ares_channel channel = nullptr;
  // /etc/hosts alone, asked for both families at once first when the
  // `hosts:` order puts files before the name servers: a name listed there
  // is answered by the file, as the C library answers it, never asked of a
  // name server for the family the file lacks.
  ares_channel hosts = nullptr;
  std::size_t in_flight = 0;
};

// Made as the library loads, before any thread of ours runs (see
// forget_parents_resolver, the fork hook below).
Resolver* const g_resolver = new Resolver();

// Set up once per process, on the resolver thread.
bool g_library_ready = false;

// Hands a finished lookup to its request, or drops it when the request
// gave up.
void finish(Query& query) {
  const std::shared_ptr<Query> held = std::move(query.self);
  bool dropped = false;
  {
    std::lock_guard lock(query.mu);
    query.status = combined_status(query);
    query.short_of_memory = g_failed_allocations.load() != query.failures_before;
    query.done = true;
    dropped = query.given_up;
  }
  if (dropped) {
    for (FamilyPart& part : query.parts)
      if (part.result != nullptr) ares_freeaddrinfo(std::exchange(part.result, nullptr));
  }
  query.finished.notify_all();
}

// Fails every family of a lookup that could not be asked.
void fail(Query& query, int status) {
  for (FamilyPart& part : query.parts) part.status = status;
  finish(query);
}

void on_answer(void* arg, int status, int, ares_addrinfo* result) {
  --g_resolver->in_flight;
  FamilyPart& part = *static_cast<FamilyPart*>(arg);
  part.status = status;
  part.result = result;
  Query& query = *part.query;
  if (--query.unanswered == 0) finish(query);
}

int make_channel(Resolver& r) {
  if (!g_library_ready) {
    // A program that set c-ares up before korvex keeps its allocator; the
    // resolver's allocations then go uncounted.
    const int made = ares_library_initialized() == ARES_SUCCESS
                         ? ares_library_init(ARES_LIB_INIT_ALL)
                         : ares_library_init_mem(ARES_LIB_INIT_ALL, counting_malloc, counting_free, counting_realloc);
    if (made != ARES_SUCCESS) return made;
    g_library_ready = true;
  }
  SystemSettings settings;
  try {
    if (const int failed = read_system_settings(settings); failed != 0) return status_of_failed_read(failed);
  } catch (const std::bad_alloc&) {
    return status_of_failed_read(ENOMEM);
  }
  ares_options options{};
  options.timeout = settings.timeout_millis;
  options.tries = settings.tries;
  options.sock_state_cb = on_socket_state;
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
  if (!settings.lookups.empty()) {
    options.lookups = settings.lookups.data();
    mask |= ARES_OPT_LOOKUPS;
  }
  ares_channel channel = nullptr;
  if (const int made = ares_init_options(&channel, &options, mask); made != ARES_SUCCESS) return made;
  if (!settings.servers.empty()) {
    // A list c-ares cannot read (an address with a zone) leaves it its own
    // reading of resolv.conf.
    if (const int set = ares_set_servers_ports_csv(channel, settings.servers.c_str()); set == ARES_ENOMEM) {
      ares_destroy(channel);
      return set;
    }
  }
  ares_options saved{};
  int saved_mask = 0;
  if (const int got = ares_save_options(channel, &saved, &saved_mask); got != ARES_SUCCESS) {
    ares_destroy(channel);
    return got;
  }
  const std::string_view order = saved.lookups != nullptr ? saved.lookups : "";
  const bool files_first = order.find('f') < order.find('b');
  ares_destroy_options(&saved);
  ares_channel hosts = nullptr;
  if (files_first) {
    char files_only[] = "f";
    options.lookups = files_only;
    if (const int made = ares_init_options(&hosts, &options, mask | ARES_OPT_LOOKUPS); made != ARES_SUCCESS) {
      ares_destroy(channel);
      return made;
    }
  }
  r.channel = channel;
  r.hosts = hosts;
  return ARES_SUCCESS;
}

// Asks the name servers (and /etc/hosts, where it comes after them) for
// each family.
void ask_families(Resolver& r, Query& query) {
  // Both counted before either is asked: an answer may come within the
  // call (from /etc/hosts, or a failure).
  query.unanswered = kFamilyCount;
  r.in_flight += kFamilyCount;
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    ares_addrinfo_hints hints{};
    hints.ai_family = kFamilies[i];
    hints.ai_socktype = SOCK_STREAM;
    // Sorting connects a socket to every address found: left to libcurl,
    // which tries both families.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(r.channel, query.host.c_str(), nullptr, &hints, on_answer, &query.parts[i]);
  }
}

void on_hosts_answer(void* arg, int status, int, ares_addrinfo* result) {
  Resolver& r = *g_resolver;
  --r.in_flight;
  Query& query = *static_cast<Query*>(arg);
  if (status == ARES_SUCCESS && result != nullptr && result->nodes != nullptr) {
    query.parts[0].status = ARES_SUCCESS;
    query.parts[0].result = result;
    query.parts[1].status = ARES_ENODATA;
    finish(query);
    return;
  }
  if (result != nullptr) ares_freeaddrinfo(result);
  if (status == ARES_ENOMEM) {
    fail(query, status);
    return;
  }
  // c-ares reads /etc/hosts for a query without saying when the read
  // itself failed (the name is then "not found"): a read that says so
  // tells a name the file lacks from a file that could not be read here.
  hostent* listed = nullptr;
  const int checked = ares_gethostbyname_file(r.hosts, query.host.c_str(), AF_INET, &listed);
  if (listed != nullptr) ares_free_hostent(listed);
  if (checked == ARES_ENOMEM || checked == ARES_EFILE) {
    fail(query, checked);
    return;
  }
  if (checked == ARES_SUCCESS) {
    // Listed after all: the query's own read of the file failed here.
    fail(query, ARES_EFILE);
    return;
  }
  ask_families(r, query);
}

void submit(Resolver& r, Query& query) {
  if (r.channel == nullptr) {
    if (const int made = make_channel(r); made != ARES_SUCCESS) {
      fail(query, made);
      return;
    }
  }
  if (r.hosts == nullptr) {
    ask_families(r, query);
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;
  ++r.in_flight;
  ares_getaddrinfo(r.hosts, query.host.c_str(), nullptr, &hints, on_hosts_answer, &query);
}

// Waits for the channel's sockets, its next timeout or a new query, and
// lets c-ares act on what came.
void serve_sockets(Resolver& r) {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(r.channel, sockets, ARES_GETSOCK_MAXNUM);
  pollfd watched[1 + ARES_GETSOCK_MAXNUM];
  nfds_t count = 0;
  watched[count++] = pollfd{r.wake, POLLIN, 0};
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events == 0) continue;
    watched[count++] = pollfd{sockets[i], events, 0};
  }
  timeval next{};
  const timeval* wait = ares_timeout(r.channel, nullptr, &next);
  const int millis = wait == nullptr ? -1 : static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
  if (::poll(watched, count, millis) < 0) {
    // Interrupted, or short of memory for the poll: c-ares's timeouts are
    // still served below.
    if (errno == ENOMEM) count_failed_allocation();
    for (nfds_t i = 0; i < count; ++i) watched[i].revents = 0;
  }
  if (watched[0].revents != 0) {
    std::uint64_t drained = 0;
    (void)!::read(r.wake, &drained, sizeof drained);
  }
  bool acted = false;
  for (nfds_t i = 1; i < count; ++i) {
    const short got = watched[i].revents;
    if (got == 0) continue;
    const bool broken = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    const ares_socket_t fd = watched[i].fd;
    ares_process_fd(r.channel, (got & POLLIN) != 0 || broken ? fd : ARES_SOCKET_BAD,
                    (got & POLLOUT) != 0 || broken ? fd : ARES_SOCKET_BAD);
    acted = true;
  }
  if (!acted) ares_process_fd(r.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

extern "C" void* serve(void*) {
  Resolver& r = *g_resolver;
  // The thread's storage, and its libraries' (an exception thrown here,
  // when a read of the system's files runs out of memory, needs the C++
  // runtime's), made before any work while memory is there; without it,
  // the queries handed over fail as a shortage here.
  if (!make_thread_caches()) {
    g_failed_allocations.fetch_add(1);
    std::vector<std::shared_ptr<Query>> stranded;
    {
      std::lock_guard lock(r.mu);
      stranded.swap(r.pending);
      r.running = false;
    }
    for (const std::shared_ptr<Query>& query : stranded) fail(*query, ARES_ENOMEM);
    return nullptr;
  }
  // Whatever c-ares fails to allocate on this thread fails the queries it
  // serves.
  if (FailedAllocations* mine = failed_allocations_if_made()) mine->work_for(&g_failed_allocations);
  std::vector<std::shared_ptr<Query>> taken;
  for (;;) {
    {
      std::lock_guard lock(r.mu);
      taken.swap(r.pending);
      if (taken.empty() && r.in_flight == 0) {
        // No query left: the thread ends, and the next lookup starts one.
        r.running = false;
        return nullptr;
      }
    }
    for (const std::shared_ptr<Query>& query : taken) submit(r, *query);
    taken.clear();
    if (r.in_flight != 0) serve_sockets(r);
  }
}

// Starts the resolver thread, with every signal held back in it: signals
// are the program's and its commands' to take. Returns 0 or the error.
int start_resolver() {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return ENOMEM;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, kResolverStack);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  const int failed = ::pthread_create(&thread, &attributes, serve, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::pthread_attr_destroy(&attributes);
  return failed;
}

// The addresses found, as libcurl takes them for a name it is told.
void add_addresses(std::string& list, const ares_addrinfo* found) {
  char text[INET6_ADDRSTRLEN];
  for (const ares_addrinfo_node* a = found != nullptr ? found->nodes : nullptr; a != nullptr; a = a->ai_next) {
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
}

}  // namespace

NameLookup look_up_name(const std::string& host, Clock::time_point deadline) {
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
  if (gives_up()) return out;

  auto query = std::make_shared<Query>(host);
  query->failures_before = g_failed_allocations.load();
  Resolver& r = *g_resolver;
  bool start = false;
  {
    std::lock_guard lock(r.mu);
    if (r.wake < 0) {
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) {
        if (errno == ENOMEM) throw std::bad_alloc();
        throw LocalFailure(std::string("cannot start the name resolver: ") + std::strerror(errno));
      }
      r.wake = fd;
    }
    r.pending.push_back(query);
    query->self = query;
    if (r.running) {
      const std::uint64_t one = 1;
      (void)!::write(r.wake, &one, sizeof one);
    } else {
      r.running = true;
      start = true;
    }
  }
  if (start) {
    if (const int failed = start_resolver(); failed != 0) {
      // Every query handed over meanwhile fails with this one.
      std::vector<std::shared_ptr<Query>> stranded;
      {
        std::lock_guard lock(r.mu);
        r.running = false;
        stranded.swap(r.pending);
      }
      for (const std::shared_ptr<Query>& q : stranded) fail(*q, ARES_ENOTINITIALIZED);
      throw LocalFailure(std::string("cannot start the name resolver: ") + std::strerror(failed));
    }
  }

  std::unique_lock lock(query->mu);
  while (!query->done) {
    if (gives_up()) {
      query->given_up = true;
      out.short_of_memory = g_failed_allocations.load() != query->failures_before;
      return out;
    }
    query->finished.wait_until(lock, std::min(deadline, Clock::now() + kSpell));
  }
  using Found = std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)>;
  Found found[kFamilyCount] = {Found(std::exchange(query->parts[0].result, nullptr), ares_freeaddrinfo),
                               Found(std::exchange(query->parts[1].result, nullptr), ares_freeaddrinfo)};
  out.status = query->status;
  out.short_of_memory = query->short_of_memory;
  lock.unlock();
  if (out.status == ARES_SUCCESS)
    for (const Found& family : found) add_addresses(out.addresses, family.get());
  out.outcome = out.addresses.empty() ? NameLookup::Outcome::failed : NameLookup::Outcome::found;
  if (out.outcome == NameLookup::Outcome::failed && out.status == ARES_SUCCESS) out.status = ARES_ENODATA;
  return out;
}

namespace {

void forget_parents_resolver() {
  // The parent's resolver thread does not exist here, and its lock may be
  // held by a thread of the parent: the sockets and the wake-up are closed,
  // and the child starts with a resolver of its own, the old one left as it
  // was (its channel and queries are the parent's memory, never freed here).
  for (auto& slot : g_sockets) {
    const int mark = slot.exchange(0);
    if (mark != 0) ::close(mark - 1);
  }
  if (g_resolver->wake >= 0) ::close(g_resolver->wake);
  new (g_resolver) Resolver();
}

// No lock of the resolver crosses a fork (the child reads only what is
// fixed or atomic), so it has nothing to hold or release.
[[maybe_unused]] const bool kResolverForkHooks =
    register_fork_hooks(ForkRank::resolver, {.forget = forget_parents_resolver});

}  // namespace

}  // namespace korvex::cli
