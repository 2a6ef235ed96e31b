#include "cli/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/allocation_count.h"
#include "cli/local_failure.h"
#include "cli/os_error.h"
#include "cli/signals.h"
#include "cli/sockets.h"
#include "util/fork_hooks.h"
#include "util/process_init.h"
#include "util/thread_caches.h"

namespace korvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting request looks for a stop signal.
constexpr auto kSpell = std::chrono::milliseconds(50);
// How often the system's files are looked at for a change, at most.
constexpr auto kFilesLook = std::chrono::seconds(1);
// The resolver thread's stack: c-ares needs a few KiB of it.
constexpr std::size_t kResolverStack = 256u << 10;

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kNsswitchConf = "/etc/nsswitch.conf";
constexpr const char* kHostsFile = "/etc/hosts";

// ------------------------------------------------------------ shortages

// Allocations of c-ares that failed on the resolver thread, over the life of
// the process: the thread works for this tally (allocation_count.h), and a
// query compares it at its start and its end.
std::atomic<std::uint64_t> g_failed_allocations{0};
// Sockets the system refused the resolver for want of descriptors (EMFILE,
// ENFILE), counted the same way, and the error of the last one.
std::atomic<std::uint64_t> g_refused_sockets{0};
std::atomic<int> g_refused_socket_error{0};

// ------------------------------------------------------------ sockets

// Every socket c-ares holds, as opened and closed through the functions
// below, so that a forked child can close its copies, however many there
// are. The lock is held across a fork (see the hooks at the end); the list
// is made as the library initialises (make_resolver) and never destroyed.
std::mutex g_sockets_mu;
constinit MadeAtInit<std::vector<int>> g_sockets{"the name resolver's sockets"};

ares_socket_t resolver_socket(int domain, int type, int protocol, void*) {
  std::lock_guard lock(g_sockets_mu);
  try {
    g_sockets->reserve(g_sockets->size() + 1);
  } catch (const std::bad_alloc&) {
    count_failed_allocation();
    errno = ENOMEM;
    return ARES_SOCKET_BAD;
  }
  const int fd = open_socket(domain, type, protocol);
  if (fd < 0) {
    const int error = errno;
    switch (shortage_of(error)) {
      case SocketShortage::memory:
        count_failed_allocation();
        break;
      case SocketShortage::descriptors:
        g_refused_socket_error.store(error);
        g_refused_sockets.fetch_add(1);
        break;
      case SocketShortage::none:
        break;
    }
    errno = error;
    return ARES_SOCKET_BAD;
  }
  g_sockets->push_back(fd);
  return fd;
}

int resolver_close(ares_socket_t fd, void*) {
  {
    std::lock_guard lock(g_sockets_mu);
    const auto it = std::find(g_sockets->begin(), g_sockets->end(), fd);
    if (it != g_sockets->end()) {
      *it = g_sockets->back();
      g_sockets->pop_back();
    }
  }
  return ::close(fd);
}

int resolver_setsockopt(ares_socket_t fd, ares_socket_opt_t option, const void* value, ares_socklen_t size, void*) {
  switch (option) {
    case ARES_SOCKET_OPT_SENDBUF_SIZE:
      return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, value, size);
    case ARES_SOCKET_OPT_RECVBUF_SIZE:
      return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, value, size);
    case ARES_SOCKET_OPT_BIND_DEVICE:
      return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, value, size);
    case ARES_SOCKET_OPT_TCP_FASTOPEN:
      break;
  }
  // Not offered: c-ares takes it as a choice, not a failure.
  errno = ENOSYS;
  return -1;
}

int resolver_connect(ares_socket_t fd, const sockaddr* address, ares_socklen_t size, unsigned int, void*) {
  return ::connect(fd, address, size);
}

ares_ssize_t resolver_recvfrom(ares_socket_t fd, void* buffer, std::size_t length, int flags, sockaddr* address,
                               ares_socklen_t* size, void*) {
  return ::recvfrom(fd, buffer, length, flags, address, size);
}

ares_ssize_t resolver_sendto(ares_socket_t fd, const void* buffer, std::size_t length, int flags,
                             const sockaddr* address, ares_socklen_t size, void*) {
  if (address != nullptr) return ::sendto(fd, buffer, length, flags, address, size);
  return ::send(fd, buffer, length, flags);
}

int resolver_getsockname(ares_socket_t fd, sockaddr* address, ares_socklen_t* size, void*) {
  return ::getsockname(fd, address, size);
}

int resolver_bind(ares_socket_t fd, unsigned int, const sockaddr* address, socklen_t size, void*) {
  return ::bind(fd, address, size);
}

// A link-local name server's scope (`nameserver fe80::53%eth0`).
unsigned int resolver_nametoindex(const char* name, void*) { return ::if_nametoindex(name); }

const char* resolver_indextoname(unsigned int index, char* buffer, std::size_t size, void*) {
  if (size < IF_NAMESIZE) return nullptr;
  return ::if_indextoname(index, buffer);
}

const ares_socket_functions_ex kSocketFunctions = {
    1,
    ARES_SOCKFUNC_FLAG_NONBLOCKING,
    resolver_socket,
    resolver_close,
    resolver_setsockopt,
    resolver_connect,
    resolver_recvfrom,
    resolver_sendto,
    resolver_getsockname,
    resolver_bind,
    resolver_nametoindex,
    resolver_indextoname,
};

// ------------------------------------------------------------ the system's files

// What tells one version of a file from another without reading it: the
// file the path leads to (through a symbolic link, or a mount over it), its
// size and its modification time.
struct FileIdentity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  int error = 0;  // stat's, other than a file that is not there

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const char* path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path, &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) id.error = errno;
    return id;
  }
  id.present = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.seconds = st.st_mtim.tv_sec;
  id.nanoseconds = st.st_mtim.tv_nsec;
  return id;
}

struct FileIdentities {
  FileIdentity resolv, nsswitch, hosts;
  bool operator==(const FileIdentities&) const = default;
};

FileIdentities identities_now() { return {identity_of(kResolvConf), identity_of(kNsswitchConf), identity_of(kHostsFile)}; }

// A file of the system that could not be read: its path and the error.
struct ReadFailure {
  const char* path = nullptr;
  int error = 0;
};

// Reads a file of the system whole, `most` bytes at most. 0, or the error
// that stopped the read; a file that is not there reads as empty.
int read_system_file(const char* path, std::string& text, std::size_t most) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  char chunk[16384];
  int failed = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = errno;
    if (n <= 0 || text.size() > most) break;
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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The names of /etc/hosts with their addresses, as libcurl takes them
// ("192.0.2.1,[2001:db8::1]"), in the file's order; a name on several lines
// has the addresses of all of them. Read once per version of the file: a
// name it does not hold goes to the name servers without another read.
using HostsTable = std::unordered_map<std::string, std::string>;

void parse_hosts(std::string_view text, HostsTable& table) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    line = line.substr(0, std::min(line.find('#'), line.size()));
    std::string address;
    bool first = true;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t\r\f\v");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.find_first_of(" \t\r\f\v"), line.size());
      const std::string_view word = line.substr(0, stop);
      line.remove_prefix(stop);
      if (first) {
        first = false;
        // The address in its usual form; one with a scope, or none at all,
        // makes the line no entry.
        unsigned char bytes[sizeof(in6_addr)];
        char text_form[INET6_ADDRSTRLEN];
        const std::string copy(word);
        if (::inet_pton(AF_INET, copy.c_str(), bytes) == 1) {
          address = ::inet_ntop(AF_INET, bytes, text_form, sizeof text_form);
        } else if (::inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
          address = "[" + std::string(::inet_ntop(AF_INET6, bytes, text_form, sizeof text_form)) + "]";
        } else {
          break;
        }
        continue;
      }
      std::string& listed = table[ascii_lower(word)];
      if (("," + listed + ",").find("," + address + ",") != std::string::npos) continue;
      if (!listed.empty()) listed += ',';
      listed += address;
    }
  }
}

// What the resolver takes from the system's files, read by itself rather
// than left to c-ares: c-ares reads them as a channel is made and, when a
// read fails (for want of memory too), goes on with its defaults without a
// word, and takes a hosts file it could not read for one without the name.
// Read here, a failed read is known, and no channel is made from it.
struct Settings {
  // The C library's `options timeout:n attempts:n` from resolv.conf (later
  // ones win; its own bounds of 30 s and 5 tries), which c-ares takes
  // differently; its defaults where the file says nothing.
  int timeout_millis = 5000;
  int tries = 2;
  // resolv.conf's name servers, as c-ares takes a list of them ("a,b");
  // empty when it names none (c-ares's default then, as the C library's).
  std::string servers;
  // The `hosts:` order of nsswitch.conf: 'f' for the hosts file, 'b' for
  // the name servers; files then name servers when it gives neither.
  std::string order;
  // The hosts file, when the order asks it.
  std::shared_ptr<const HostsTable> hosts;
};

// Reads the three files. False when a read failed, told in `failure`;
// std::bad_alloc when memory ran out here.
bool read_settings(Settings& settings, ReadFailure& failure) {
  std::string resolv;
  if (const int error = read_system_file(kResolvConf, resolv, 1u << 20); error != 0) {
    failure = {kResolvConf, error};
    return false;
  }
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
    const std::string_view server = words.front();
    // An IPv6 address goes in brackets, its scope with it, as the list
    // wants it.
    if (server.find(':') != std::string_view::npos && server.front() != '[') {
      settings.servers += '[';
      settings.servers += server;
      settings.servers += ']';
    } else {
      settings.servers += server;
    }
  });
  std::string nsswitch;
  if (const int error = read_system_file(kNsswitchConf, nsswitch, 1u << 20); error != 0) {
    failure = {kNsswitchConf, error};
    return false;
  }
  // The first `hosts:` line, its sources as c-ares names them; the others
  // (mdns, myhostname, actions in brackets) are not c-ares's to ask.
  bool seen = false;
  for_each_setting(nsswitch, "hosts:", [&](const std::vector<std::string_view>& words) {
    if (seen) return;
    seen = true;
    for (const std::string_view word : words) {
      const char source = word == "files" ? 'f' : (word == "dns" || word == "resolve") ? 'b' : '\0';
      if (source != '\0' && settings.order.find(source) == std::string::npos) settings.order += source;
    }
  });
  if (settings.order.empty()) settings.order = "fb";
  if (settings.order.find('f') != std::string::npos) {
    std::string hosts_text;
    if (const int error = read_system_file(kHostsFile, hosts_text, std::size_t{1} << 30); error != 0) {
      failure = {kHostsFile, error};
      return false;
    }
    auto table = std::make_shared<HostsTable>();
    parse_hosts(hosts_text, *table);
    settings.hosts = std::move(table);
  }
  return true;
}

// ------------------------------------------------------------ channels

// The families asked for, each by a query of its own, so that each one's
// outcome is seen: asked together, a failure of one (a timeout, a shortage)
// is hidden behind the other's "no data".
constexpr int kFamilies[] = {AF_INET, AF_INET6};
constexpr std::size_t kFamilyCount = std::size(kFamilies);

// One channel with what it was made from: one version of the system's
// files. A change of them makes a new one; the lookups in flight finish on
// the old one, which is destroyed once they have.
struct Channel {
  ares_channel_t* channel = nullptr;
  FileIdentities files;
  std::string order;
  std::shared_ptr<const HostsTable> hosts;
  // Family queries asked on it and not answered yet.
  std::size_t in_flight = 0;
  // Its sockets and what c-ares waits for on each (ARES_FD_EVENT_*).
  std::vector<ares_fd_events_t> sockets;
};

// Called by c-ares on the resolver thread: a socket is watched (opened, or
// its interest changed), or no longer (about to be closed).
void on_socket_state(void* data, ares_socket_t socket, int readable, int writable) {
  auto& sockets = static_cast<Channel*>(data)->sockets;
  const auto it =
      std::find_if(sockets.begin(), sockets.end(), [&](const ares_fd_events_t& s) { return s.fd == socket; });
  const unsigned int events = (readable != 0 ? static_cast<unsigned int>(ARES_FD_EVENT_READ) : 0u) |
                              (writable != 0 ? static_cast<unsigned int>(ARES_FD_EVENT_WRITE) : 0u);
  if (events == 0) {
    if (it != sockets.end()) {
      *it = sockets.back();
      sockets.pop_back();
    }
    return;
  }
  if (it != sockets.end()) {
    it->events = events;
    return;
  }
  try {
    sockets.push_back(ares_fd_events_t{socket, events});
  } catch (const std::bad_alloc&) {
    // Unwatched, its queries end as timeouts, which the count shows to be
    // a shortage here.
    count_failed_allocation();
  }
}

// ------------------------------------------------------------ queries

struct Query;

// One family's part of a lookup through the name servers.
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
  // This side's failure, in words, when it has one to tell.
  std::string local_failure;
  // The resolver thread's until `done`, then the request's (or freed when
  // it gave up).
  FamilyPart parts[kFamilyCount];
  std::string file_addresses;  // found in the hosts file
  // The resolver thread's alone.
  Channel* channel = nullptr;
  std::size_t next_source = 0;
  std::size_t unanswered = 0;
  std::uint64_t failures_before = 0;
  std::uint64_t refused_sockets_before = 0;
  // Held while the resolver has the query: its own reference.
  std::shared_ptr<Query> self;
};

// What a lookup through the name servers ended in, from its families'
// outcomes: found when either found an address; else a shortage, then the
// name's own answer only when both gave it (NXDOMAIN before "no data"),
// else the other failure.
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
  bool running = false;  // the thread serves the channels
  int wake = -1;         // an eventfd that the thread polls beside the sockets
  // The resolver thread's alone.
  Channel* current = nullptr;
  std::vector<Channel*> retiring;  // older channels with lookups still in flight
  Clock::time_point looked_at{};   // when the files were last looked at
};

// Made as the library initialises, before any thread of ours runs (see
// forget_parents_resolver, the fork hook below), and never destroyed.
constinit MadeAtInit<Resolver> g_resolver{"the name resolver"};

void make_resolver() {
  if (!g_sockets.is_made()) g_sockets.set(new std::vector<int>());
  if (!g_resolver.is_made()) g_resolver.set(new Resolver());
}

[[maybe_unused]] const bool kResolverInit = register_process_init(InitRank::resolver, make_resolver);

// Set up once per process, on the resolver thread.
bool g_library_ready = false;

// This side's failure of a lookup that found no name server to ask: every
// server refused or could not be reached, or no socket could be had.
std::string unreachable_servers_text(const Query& query) {
  std::string text = "no name server could be reached: ";
  if (g_refused_sockets.load() != query.refused_sockets_before) {
    text += "no socket could be opened (" + os_error_text(g_refused_socket_error.load()) + ")";
    return text;
  }
  char* servers = ares_get_servers_csv(query.channel->channel);
  text += "every server of ";
  text += kResolvConf;
  if (servers != nullptr) {
    text += " (";
    text += servers;
    text += ")";
    ares_free_string(servers);
  }
  text += " refused or was unreachable";
  return text;
}

// Hands a finished lookup to its request, or drops it when the request
// gave up.
void finish(Query& query) {
  const std::shared_ptr<Query> held = std::move(query.self);
  int status = query.file_addresses.empty() ? combined_status(query) : ARES_SUCCESS;
  std::string local;
  // Asked on a channel, a lookup that reached no name server, or found no
  // socket to ask with, fails on this side.
  const bool no_socket = g_refused_sockets.load() != query.refused_sockets_before;
  if (query.channel != nullptr &&
      (status == ARES_ECONNREFUSED || status == ARES_ENOSERVER || (status != ARES_SUCCESS && no_socket))) {
    try {
      local = unreachable_servers_text(query);
    } catch (const std::bad_alloc&) {
      status = ARES_ENOMEM;
    }
  }
  bool dropped = false;
  {
    std::lock_guard lock(query.mu);
    query.status = status;
    if (!local.empty()) query.local_failure = std::move(local);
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

// Fails a lookup that could not be asked.
void fail(Query& query, int status, const std::string* local = nullptr) {
  for (FamilyPart& part : query.parts) part.status = status;
  if (local != nullptr) {
    try {
      std::lock_guard lock(query.mu);
      query.local_failure = *local;
    } catch (const std::bad_alloc&) {
      for (FamilyPart& part : query.parts) part.status = ARES_ENOMEM;
    }
  }
  finish(query);
}

void next_source(Query& query);

void on_answer(void* arg, int status, int, ares_addrinfo* result) {
  FamilyPart& part = *static_cast<FamilyPart*>(arg);
  Query& query = *part.query;
  --query.channel->in_flight;
  part.status = status;
  part.result = result;
  if (--query.unanswered != 0) return;
  const int combined = combined_status(query);
  // A name the name servers do not know goes on to the next source.
  if ((combined == ARES_ENOTFOUND || combined == ARES_ENODATA) && query.next_source < query.channel->order.size()) {
    next_source(query);
    return;
  }
  finish(query);
}

// Asks the name servers for each family.
void ask_families(Query& query) {
  Channel& channel = *query.channel;
  // Both counted before either is asked: an answer may come within the
  // call (a failure, or an answer c-ares kept).
  query.unanswered = kFamilyCount;
  channel.in_flight += kFamilyCount;
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    ares_addrinfo_hints hints{};
    hints.ai_family = kFamilies[i];
    hints.ai_socktype = SOCK_STREAM;
    // Sorting connects a socket to every address found: left to libcurl,
    // which tries both families.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel.channel, query.host.c_str(), nullptr, &hints, on_answer, &query.parts[i]);
  }
}

// Asks the next source of the `hosts:` order: the hosts file as read for
// the channel (a name listed there is answered by the file for both
// families, as the C library answers it), or the name servers.
void next_source(Query& query) {
  const Channel& channel = *query.channel;
  while (query.next_source < channel.order.size()) {
    const char source = channel.order[query.next_source++];
    if (source == 'b') {
      for (FamilyPart& part : query.parts) {
        if (part.result != nullptr) ares_freeaddrinfo(std::exchange(part.result, nullptr));
        part.status = ARES_SUCCESS;
      }
      ask_families(query);
      return;
    }
    if (channel.hosts == nullptr) continue;
    try {
      const auto it = channel.hosts->find(ascii_lower(query.host));
      if (it == channel.hosts->end() || it->second.empty()) continue;
      query.file_addresses = it->second;
    } catch (const std::bad_alloc&) {
      g_failed_allocations.fetch_add(1);
      fail(query, ARES_ENOMEM);
      return;
    }
    finish(query);
    return;
  }
  // No source knew the name; the name servers' answer stands ("not found"
  // when none was asked).
  bool asked = false;
  for (const FamilyPart& part : query.parts) asked = asked || part.status != ARES_SUCCESS || part.result != nullptr;
  if (!asked)
    for (FamilyPart& part : query.parts) part.status = ARES_ENOTFOUND;
  finish(query);
}

// The reason a channel could not be made, for the lookups that needed it.
struct Unmade {
  int status = ARES_SUCCESS;
  std::string local;
};

// Makes a channel from the system's files as they are now, `files` their
// identities as looked at before they were read.
Unmade make_channel(Resolver& r, const FileIdentities& files) {
  Unmade out;
  if (!g_library_ready) {
#ifdef KORVEX_PRIVATE_CARES
    // The module's own c-ares, which nothing else in the process reaches:
    // its allocations are always counted.
    const int made = ares_library_init_mem(ARES_LIB_INIT_ALL, counting_malloc, counting_free, counting_realloc);
#else
    // The system's c-ares: a program that set it up before korvex keeps its
    // allocator, and the resolver's allocations then go uncounted.
    const int made = ares_library_initialized() == ARES_SUCCESS
                         ? ares_library_init(ARES_LIB_INIT_ALL)
                         : ares_library_init_mem(ARES_LIB_INIT_ALL, counting_malloc, counting_free, counting_realloc);
#endif
    if (made != ARES_SUCCESS) {
      out.status = made;
      return out;
    }
    g_library_ready = true;
  }
  // Room for the channel it replaces, before anything is made.
  r.retiring.reserve(r.retiring.size() + 1);
  Settings settings;
  auto made = std::make_unique<Channel>();
  try {
    ReadFailure failure;
    if (!read_settings(settings, failure)) {
      if (failure.error == ENOMEM) {
        g_failed_allocations.fetch_add(1);
        out.status = ARES_ENOMEM;
        return out;
      }
      out.status = ARES_EFILE;
      out.local = std::string("cannot read ") + failure.path + ": " + os_error_text(failure.error);
      return out;
    }
  } catch (const std::bad_alloc&) {
    g_failed_allocations.fetch_add(1);
    out.status = ARES_ENOMEM;
    return out;
  }
  ares_options options{};
  options.timeout = settings.timeout_millis;
  options.tries = settings.tries;
  options.sock_state_cb = on_socket_state;
  options.sock_state_cb_data = made.get();
  // The hosts file is read here, once per version of it: c-ares asks only
  // the name servers.
  char servers_only[] = "b";
  options.lookups = servers_only;
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS;
  ares_channel_t* channel = nullptr;
  if (const int init = ares_init_options(&channel, &options, mask); init != ARES_SUCCESS) {
    out.status = init;
    return out;
  }
  if (const int set = ares_set_socket_functions_ex(channel, &kSocketFunctions, nullptr); set != ARES_SUCCESS) {
    ares_destroy(channel);
    out.status = set;
    return out;
  }
  if (!settings.servers.empty()) {
    // A list c-ares cannot read leaves it its own reading of resolv.conf.
    if (const int set = ares_set_servers_ports_csv(channel, settings.servers.c_str()); set == ARES_ENOMEM) {
      ares_destroy(channel);
      out.status = set;
      return out;
    }
  }
  made->channel = channel;
  made->files = files;
  made->order = std::move(settings.order);
  made->hosts = std::move(settings.hosts);
  if (r.current != nullptr) r.retiring.push_back(r.current);
  r.current = made.release();
  return out;
}

// The channel a lookup starting now is asked on: the current one, unless
// the system's files changed since it was made (looked at once a second at
// most), in which case a new one is made from them.
Unmade current_channel(Resolver& r) {
  const Clock::time_point now = Clock::now();
  if (r.current != nullptr && now - r.looked_at < kFilesLook) return {};
  const FileIdentities files = identities_now();
  for (const FileIdentity* id : {&files.resolv, &files.nsswitch, &files.hosts}) {
    if (id->error == 0) continue;
    if (id->error == ENOMEM) {
      g_failed_allocations.fetch_add(1);
      return {ARES_ENOMEM, {}};
    }
    const char* path = id == &files.resolv ? kResolvConf : id == &files.nsswitch ? kNsswitchConf : kHostsFile;
    return {ARES_EFILE, std::string("cannot read ") + path + ": " + os_error_text(id->error)};
  }
  if (r.current != nullptr && r.current->files == files) {
    r.looked_at = now;
    return {};
  }
  // Looked at again by the next lookup when the files could not be read.
  Unmade made = make_channel(r, files);
  if (made.status == ARES_SUCCESS) r.looked_at = now;
  return made;
}

void submit(Resolver& r, Query& query) {
  query.refused_sockets_before = g_refused_sockets.load();
  if (const Unmade unmade = current_channel(r); unmade.status != ARES_SUCCESS) {
    fail(query, unmade.status, unmade.local.empty() ? nullptr : &unmade.local);
    return;
  }
  query.channel = r.current;
  next_source(query);
}

// Destroys the older channels that have no lookup left.
void retire_channels(Resolver& r) {
  auto it = r.retiring.begin();
  while (it != r.retiring.end()) {
    Channel* old = *it;
    if (old->in_flight != 0) {
      ++it;
      continue;
    }
    ares_destroy(old->channel);
    delete old;
    it = r.retiring.erase(it);
  }
}

// Waits for the channels' sockets, their next timeout or a new query, and
// lets c-ares act on what came.
void serve_sockets(Resolver& r, std::vector<pollfd>& watched, std::vector<ares_fd_events_t>& events) {
  std::vector<std::pair<Channel*, std::size_t>> channels;
  if (r.current != nullptr) channels.emplace_back(r.current, 0);
  for (Channel* c : r.retiring) channels.emplace_back(c, 0);
  watched.clear();
  watched.push_back(pollfd{r.wake, POLLIN, 0});
  int millis = -1;
  for (auto& [c, count] : channels) {
    count = c->sockets.size();
    for (const ares_fd_events_t& s : c->sockets) {
      short wanted = 0;
      if ((s.events & ARES_FD_EVENT_READ) != 0) wanted |= POLLIN;
      if ((s.events & ARES_FD_EVENT_WRITE) != 0) wanted |= POLLOUT;
      watched.push_back(pollfd{static_cast<int>(s.fd), wanted, 0});
    }
    if (c->in_flight == 0) continue;
    timeval next{};
    if (const timeval* wait = ares_timeout(c->channel, nullptr, &next); wait != nullptr) {
      const int m = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
      millis = millis < 0 ? m : std::min(millis, m);
    }
  }
  if (::poll(watched.data(), watched.size(), millis) < 0) {
    // Interrupted, or short of memory for the poll: c-ares's timeouts are
    // still served below.
    if (errno == ENOMEM) g_failed_allocations.fetch_add(1);
    for (pollfd& p : watched) p.revents = 0;
  }
  if (watched[0].revents != 0) {
    std::uint64_t drained = 0;
    (void)!::read(r.wake, &drained, sizeof drained);
  }
  // The sockets were listed channel by channel; a channel's list may change
  // as c-ares acts on another's events, so each span was counted first.
  std::size_t at = 1;
  for (const auto& [c, count] : channels) {
    events.clear();
    for (std::size_t i = 0; i < count; ++i, ++at) {
      const short got = watched[at].revents;
      if (got == 0) continue;
      unsigned int e = 0;
      if ((got & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) e |= ARES_FD_EVENT_READ;
      if ((got & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) e |= ARES_FD_EVENT_WRITE;
      events.push_back(ares_fd_events_t{static_cast<ares_socket_t>(watched[at].fd), e});
    }
    if (events.empty() && c->in_flight == 0) continue;
    if (ares_process_fds(c->channel, events.data(), events.size(), ARES_PROCESS_FLAG_NONE) == ARES_ENOMEM)
      g_failed_allocations.fetch_add(1);
  }
}

extern "C" void* serve(void*) {
  Resolver& r = *g_resolver;
  // The thread's storage, and its libraries' (an exception thrown here,
  // when a read of the system's files runs out of memory, needs the C++
  // runtime's), made before any work while memory is there; without it,
  // the queries handed over fail as a shortage here, and the next lookup
  // starts a thread again.
  std::vector<pollfd> watched;
  std::vector<ares_fd_events_t> events;
  bool ready = make_thread_caches();
  if (ready) {
    try {
      watched.reserve(64);
      events.reserve(64);
    } catch (const std::bad_alloc&) {
      ready = false;
    }
  }
  if (!ready) {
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
  // The thread lives while the process does: an idle one waits for the
  // next query on the wake-up alone.
  std::vector<std::shared_ptr<Query>> taken;
  for (;;) {
    {
      std::lock_guard lock(r.mu);
      taken.swap(r.pending);
    }
    for (const std::shared_ptr<Query>& query : taken) {
      try {
        submit(r, *query);
      } catch (const std::bad_alloc&) {
        g_failed_allocations.fetch_add(1);
        fail(*query, ARES_ENOMEM);
      }
    }
    taken.clear();
    retire_channels(r);
    try {
      serve_sockets(r, watched, events);
    } catch (const std::bad_alloc&) {
      // The lists of sockets could not grow: tried again after a pause, the
      // queries in flight meanwhile counted short of memory.
      g_failed_allocations.fetch_add(1);
      ::poll(nullptr, 0, 10);
    }
  }
}

// Starts the resolver thread, with every signal held back in it: signals
// are the program's and its commands' to take. Returns 0 or the error.
int start_resolver() {
  pthread_attr_t attributes;
  if (const int failed = ::pthread_attr_init(&attributes); failed != 0) return failed;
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
        throw MachineFailure("cannot start the name resolver: " + os_error_text(errno));
      }
      r.wake = fd;
    }
    r.pending.push_back(query);
    query->self = query;
    if (r.running) {
      const std::uint64_t one = 1;
      (void)!::write(r.wake, &one, sizeof one);
    } else {
      // Started once: it serves every later lookup of the process.
      r.running = true;
      start = true;
    }
  }
  if (start) {
    if (const int failed = start_resolver(); failed != 0) {
      // Every query handed over meanwhile fails with this one, as this
      // side's failure, the error named; the next lookup tries to start it
      // again.
      const std::string why = "cannot start the name resolver: " + os_error_text(failed);
      std::vector<std::shared_ptr<Query>> stranded;
      {
        std::lock_guard lock(r.mu);
        r.running = false;
        stranded.swap(r.pending);
      }
      for (const std::shared_ptr<Query>& q : stranded) fail(*q, ARES_ENOTINITIALIZED, &why);
      if (failed == ENOMEM) throw std::bad_alloc();
      throw MachineFailure(why);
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
  out.local_failure = std::move(query->local_failure);
  out.addresses = std::move(query->file_addresses);
  lock.unlock();
  if (out.status == ARES_SUCCESS && out.addresses.empty())
    for (const Found& family : found) add_addresses(out.addresses, family.get());
  out.outcome = out.addresses.empty() ? NameLookup::Outcome::failed : NameLookup::Outcome::found;
  if (out.outcome == NameLookup::Outcome::failed && out.status == ARES_SUCCESS) out.status = ARES_ENODATA;
  return out;
}

namespace {

// The list of the resolver's sockets is whole across a fork.
void hold_resolver_sockets() { g_sockets_mu.lock(); }

void release_resolver_sockets() { g_sockets_mu.unlock(); }

void forget_parents_resolver() {
  // The parent's resolver thread does not exist here, and its lock may be
  // held by a thread of the parent: every socket of its channels is closed,
  // with the wake-up, and the child starts with a resolver of its own, the
  // old one left as it was (its channels and queries are the parent's
  // memory, never freed or used here).
  if (!g_resolver.is_made()) return;  // forked before the library was initialised
  for (const int fd : *g_sockets) ::close(fd);
  g_sockets->clear();
  if (g_resolver->wake >= 0) ::close(g_resolver->wake);
  new (&*g_resolver) Resolver();
}

[[maybe_unused]] const bool kResolverForkHooks = register_fork_hooks(
    ForkRank::resolver,
    {.hold = hold_resolver_sockets, .release = release_resolver_sockets, .forget = forget_parents_resolver});

}  // namespace

}  // namespace korvex::cli
