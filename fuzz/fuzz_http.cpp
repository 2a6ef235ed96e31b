// The HTTP client and the robots.txt fetch against a server on the loopback
// interface that answers with the input's bytes: status lines, header
// fields, folded lines, chunked bodies, interim answers and redirects as a
// hostile server would send them. The first byte chooses the caller; the
// rest holds the answers, one per connection in the order the connections
// arrive, separated by a line "~~~~" (a connection beyond the last answer is
// closed unanswered). The server writes its answer, ends its side and
// reads until the client is gone, so no request waits for a time limit.
//
// A redirect may name any host. So that nothing leaves the machine, the
// process first moves into a network namespace of its own, which has the
// loopback interface only; where that cannot be done, the target does not
// run: it says so and passes every input, save under CI (the CI variable
// set), where a run that tested nothing must not pass, and it fails.
//
// Checked: what comes back is UTF-8 wherever it is text, a body never
// passes its limit, redirects are counted and chained, no call makes more
// connections than its redirect limit allows, and a client kept for a
// second fetch of the same answers fetches exactly what it did the first
// time.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/fetch.h"
#include "cli/http_client.h"
#include "cli/resolver.h"
#include "fuzz_support.h"

using namespace korvex;
using namespace korvex::cli;
using korvex::fuzz::check;

namespace {

constexpr std::string_view kSeparator = "\n~~~~\n";
// How long the server waits for more of a request, or for the client to go.
constexpr int kServerWaitMillis = 300;

bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (ok && (request.ifr_flags & IFF_UP) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(s);
  return ok;
}

// A network namespace with nothing but the loopback interface, for this
// thread and every thread it starts from now on.
bool isolate_network() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  return loopback_up();
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kServerWaitMillis) > 0;
}

class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fuzz::fail("the loopback server cannot listen");
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::uint16_t port() const { return port_; }

  void answer_with(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    connections_ = 0;
  }

  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    // The request up to its blank line; a TLS greeting has none and is
    // answered at once.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
           !(request.size() > 0 && request[0] == '\x16') && wait_readable(client)) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      if (connections_ < answers_.size()) answer = answers_[connections_];
      ++connections_;
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    while (wait_readable(client) && ::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::size_t connections_ = 0;
};

// Made once the process is in its own namespace; never destroyed, as its
// thread runs until the process ends.
Server* server = nullptr;

std::vector<std::string> split_answers(std::string_view text) {
  std::vector<std::string> answers;
  for (;;) {
    const std::size_t cut = text.find(kSeparator);
    answers.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return answers;
    text.remove_prefix(cut + kSeparator.size());
  }
}

void check_answer(const HttpResponse& r, std::size_t body_limit) {
  check(r.transport_error.has_value() == (r.failure != HttpFailure::none), "a failure has its kind");
  if (r.transport_error) {
    check(fuzz::valid_utf8(*r.transport_error), "a transport error is UTF-8", *r.transport_error);
    check(r.status == 0 && r.headers.empty() && r.body.empty(), "a failed request carries no answer");
    return;
  }
  check(r.body.size() <= body_limit, "a body stays within its limit");
  check(!r.body_capped || r.body.size() == body_limit, "a capped body fills its limit");
  check(r.status <= 999, "a status has three digits");
  check(fuzz::valid_utf8(r.reason), "a reason phrase is UTF-8", r.reason);
  for (const HttpHeaderField& field : r.headers) check(fuzz::valid_utf8(field.value), "a field value is UTF-8", field.value);
  if (r.body_error) check(fuzz::valid_utf8(*r.body_error), "a body error is UTF-8", *r.body_error);
}

void check_fetch(const Result<FetchInfo>& fetched, const std::string& origin) {
  if (!fetched) {
    check(fuzz::valid_utf8(fetched.error()), "a fetch error is UTF-8", fetched.error());
    return;
  }
  const FetchInfo& info = *fetched;
  const std::string www = "http://www." + origin.substr(std::string_view("http://").size());
  check(info.robots_url == origin + "/robots.txt" || info.robots_url == www + "/robots.txt",
        "the fetch names the address it asked for", info.robots_url);
  check(fuzz::valid_utf8(info.text) && info.text.size() <= 3 * kRobotsBytesKept, "the text is UTF-8", info.text);
  check(info.bytes <= kRobotsBytesKept, "the bytes kept stay within the limit");
  check(!info.status_text || fuzz::valid_utf8(*info.status_text), "the status text is UTF-8");
  check(!info.content_type || fuzz::valid_utf8(*info.content_type), "the content type is UTF-8");
  check(info.redirects.size() <= kRobotsRedirects + 1, "redirects stop at the limit");
  check(info.redirect_limit == (info.redirects.size() == kRobotsRedirects + 1), "the limit is reported when reached");
  std::string at = info.robots_url;
  for (const Redirect& hop : info.redirects) {
    check(hop.from == at, "each redirect starts where the last one led", hop.from);
    check(hop.status && *hop.status >= 300 && *hop.status <= 399, "a redirect has a 3xx status");
    at = hop.to;
  }
  check(info.final_url == (info.redirect_limit ? info.redirects.back().from : at), "the final address is the last one reached",
        info.final_url);
  if (info.redirect_limit) check(info.text.empty() && info.bytes == 0, "a fetch stopped at the limit keeps no text");
}

}  // namespace

// Run by fuzz/library_init.cpp once the library is initialised.
extern "C" int korvex_fuzz_setup(int*, char***) {
  if (!isolate_network()) {
    std::fprintf(stderr, "fuzz_http: cannot run here: no network namespace of its own could be made (%s)\n",
                 std::strerror(errno));
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') {
      std::fprintf(stderr, "fuzz_http: under CI every target must run\n");
      std::exit(1);
    }
    return 0;
  }
  server = new Server;
  return 0;
}

namespace {

// One caller of the client, chosen by the input's first byte.
void fetch_in_mode(int mode, const std::string& origin, const std::vector<std::string>& answers,
                   std::uint64_t kTimeout) {
  switch (mode) {
    case 0: {
      // The fetch as a crawl makes it, retry included (where the hosts file
      // maps "www.127.0.0.1" here, the retry reaches this server too).
      check_fetch(fetch_robots_txt(origin, "korvex-fuzz/1.0", kTimeout), origin);
      check(server->connections() <= 2 * (kRobotsRedirects + 1), "a fetch connects at most once per hop");
      break;
    }
    case 1: {
      // One request with a small body limit: a redirect comes back as it is.
      HttpRequest request;
      request.url = origin + "/probe";
      request.headers = {{"User-Agent", "korvex-fuzz/1.0"}};
      request.removed_headers = {"Accept"};
      request.timeout_seconds = kTimeout;
      request.body_limit = 64;
      check_answer(http_get(request), request.body_limit);
      check(server->connections() <= 1, "a request is one request, a redirect unfollowed");
      break;
    }
    case 2: {
      // A webhook post.
      HttpRequest request;
      request.url = origin + "/hook";
      request.headers = {{"Content-Type", "application/json"}};
      request.timeout_seconds = kTimeout;
      request.body_limit = 4096;
      check_answer(http_post(request, "{\"text\":\"robots.txt changed\"}"), request.body_limit);
      check(server->connections() <= 1, "a post is one request");
      break;
    }
    default: {
      // Two fetches of the same answers in a row, as a crawl or tracking
      // worker makes across its sites: nothing of the first reaches the
      // second.
      const Result<FetchInfo> first = get_robots_txt(origin, "korvex-fuzz/1.0", kTimeout);
      check_fetch(first, origin);
      server->answer_with(answers);
      const Result<FetchInfo> second = get_robots_txt(origin, "korvex-fuzz/1.0", kTimeout);
      check_fetch(second, origin);
      check(first.ok() == second.ok() && (!first.ok() || *first == *second),
            "a second fetch of the same answers gets what the first got", first.ok() ? first->text : first.error());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (server == nullptr || size == 0) return 0;
  const int mode = data[0] % 4;
  const std::vector<std::string> answers = split_answers(fuzz::as_text(data + 1, size - 1));
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
  constexpr std::uint64_t kTimeout = 5;
  server->answer_with(answers);

  // A redirect to a name the input made up is looked up; in this network
  // namespace no name server can be reached, which the client reports as a
  // failure of this machine (thrown, as it promises), not of the site.
  try {
    fetch_in_mode(mode, origin, answers, kTimeout);
  } catch (const MachineFailure&) {
  }
  return 0;
}
