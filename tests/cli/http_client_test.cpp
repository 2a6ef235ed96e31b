// What the HTTP client hands back of a status line, against a tiny server on
// 127.0.0.1 that writes a fixed answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/fetch.h"
#include "cli/access_check.h"
#include "cli/http_client.h"

namespace korvex::cli {
namespace {

// Accepts one connection per answer, in turn: reads the request head, writes
// the answer, closes. The answer kStall writes nothing and waits for the
// client to give up; an answer after kAtOnce is written before anything is
// read.
inline const std::string kStall = "\x01stall";
inline const std::string kAtOnce = "\x02";

class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : OneShotServer(std::vector<std::string>{std::move(answer)}) {}
  explicit OneShotServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (const std::string& answer : answers_) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        accepted_.fetch_add(1);
        std::string head;
        char buf[4096];
        while (!answer.starts_with(kAtOnce) && head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        if (answer == kStall) {
          while (::read(conn, buf, sizeof buf) > 0) {
          }
        } else {
          const std::string_view out = std::string_view(answer).substr(answer.starts_with(kAtOnce) ? 1 : 0);
          (void)::write(conn, out.data(), out.size());
        }
        ::close(conn);
      }
    });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::atomic<int> accepted_{0};
  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What a child forked by this process gets from `request`: 0 for an answer
// with status 200, 1 for the refusal of a process forked mid-request, 2 for
// anything else.
int child_outcome(const std::vector<std::string>& urls) {
  const pid_t child = ::fork();
  if (child == 0) {
    int outcome = 0;
    for (const std::string& url : urls) {
      try {
        HttpRequest request;
        request.url = url;
        request.timeout_seconds = 10;
        if (http_get(request).status != 200) outcome = 2;
      } catch (const LocalFailure& e) {
        const bool refused = std::string(e.what()) ==
                             "this process was forked while korvex's requests were running, so it cannot make "
                             "requests; start it with spawn or forkserver";
        outcome = std::max(outcome, refused ? 1 : 2);
      } catch (...) {
        outcome = 2;
      }
    }
    ::_exit(outcome);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(HttpClient, AChildForkedMidRequestRefusesEveryRequestAndOneForkedIdleWorks) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  OneShotServer answering(std::vector<std::string>{ok, ok});
  HttpRequest first;
  first.url = answering.origin() + "/";
  first.timeout_seconds = 10;
  ASSERT_EQ(http_get(first).status, 200);
  // No request under way: the child's works as the parent's did.
  EXPECT_EQ(child_outcome({answering.origin() + "/idle"}), 0);

  // A transfer held by a server that never answers, in another thread.
  OneShotServer stalling(kStall);
  std::thread held([&] {
    HttpRequest request;
    request.url = stalling.origin() + "/";
    request.timeout_seconds = 2;
    (void)http_get(request);
  });
  while (stalling.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Refused at once, over HTTP and HTTPS alike, without a connection made.
  EXPECT_EQ(child_outcome({answering.origin() + "/forked", "https://127.0.0.1:" + std::to_string(answering.port())}),
            1);
  held.join();
  EXPECT_EQ(answering.accepted(), 2);
}

TEST(HttpClient, ReasonPhraseAndHeaders) {
  struct Case {
    std::string answer;
    std::uint16_t status;
    std::string reason;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "OK", std::nullopt},
      {"HTTP/1.1 200 Fine Thanks\r\ncontent-type:  text/plain  \r\nContent-Type: other\r\nContent-Length: 0\r\n\r\n",
       200, "Fine Thanks", "text/plain"},
      {"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", 404, "", std::nullopt},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\n\r\n", 503, "Slow Down",
       std::nullopt},
      // The fields of an interim answer are not the answer's.
      {"HTTP/1.1 103 Early Hints\r\nContent-Type: text/html\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
       200, "", std::nullopt},
      {"HTTP/1.0 200 Old\r\n\r\nbody until close", 200, "Old", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    OneShotServer server(c.answer);
    Result<FetchInfo> info = fetch_robots_txt(server.origin(), "UA", 5);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->status, c.status);
    EXPECT_EQ(info->status_text, c.reason);
    EXPECT_EQ(info->content_type, c.content_type);
    EXPECT_FALSE(info->redirect_limit);
  }
}

TEST(HttpClient, RequestsInARowShareNothing) {
  for (int i = 0; i < 3; ++i) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nDisallow: /" + std::to_string(i));
    Result<FetchInfo> info = get_robots_txt(server.origin(), "UA", 5);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->text, "Disallow: /" + std::to_string(i));
  }
}

// A redirect, then an answer whose first header line is a continuation of
// no field. libcurl 7.88 corrupts its heap when one handle meets that after
// an earlier answer (within a few rounds); with a handle per request the
// answer is just malformed.
TEST(HttpClient, FoldedHeaderAfterARedirectIsNoCrash) {
  const std::string redirect = "HTTP/1.1 301 Moved\r\nLocation: /r1\r\nContent-Length: 0\r\n\r\n";
  const std::string folded = "HTTP/1.1 200 OK\r\n\tX-Folded: a\r\nContent-Length: 2\r\n\r\nok";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    OneShotServer server({redirect, folded});
    Result<FetchInfo> info = get_robots_txt(server.origin(), "UA", 5);
    if (info) {
      EXPECT_EQ(info->redirects.size(), 1U);
    } else {
      EXPECT_EQ(info.error(), "could not reach " + server.origin() +
                                  "/r1: the answer's header holds a folded line that continues no field");
    }
  }
  // A field folded in the ordinary way is still read as one.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain;\r\n\tcharset=utf-8\r\nContent-Length: 0\r\n\r\n");
  Result<FetchInfo> info = get_robots_txt(server.origin(), "UA", 5);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->content_type, "text/plain; charset=utf-8");
}

// The client never follows a redirect: the access check's probes follow
// them hop by hop, each hop's host looked up by the client, and a chain too
// long or a target of another scheme is no answer of its kind.
TEST(HttpClient, ProbesFollowRedirectsHopByHop) {
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::uint16_t status;
    HttpFailure kind;
  };
  const Case cases[] = {
      {"one more than followed", std::vector<std::string>(kProbeRedirects + 1, redirect), 0, HttpFailure::redirects},
      {"as many as followed",
       [&] {
         std::vector<std::string> a(kProbeRedirects, redirect);
         a.push_back("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
         return a;
       }(),
       200, HttpFailure::none},
      {"to a file", {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"}, 0,
       HttpFailure::address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.answers);
    const ProbeResponse probe = fetch_status_and_body(server.origin() + "/robots.txt", "UA", 5);
    EXPECT_EQ(probe.failure, c.kind) << probe.body;
    EXPECT_EQ(probe.status, c.status);
  }
}

TEST(HttpClient, EveryFailureHasItsKind) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // none: nothing listens
    std::string scheme = "http";
    std::string header_value = "UA";
    std::uint64_t timeout = 5;
    HttpFailure kind;
  };
  const Case cases[] = {
      {"refused", {}, "http", "UA", 5, HttpFailure::connect},
      {"stalled", {kStall}, "http", "UA", 1, HttpFailure::timeout},
      {"zero time", {}, "http", "UA", 0, HttpFailure::timeout},
      {"line break", {}, "http", "UA\r\nX: 1", 5, HttpFailure::request},
      {"closed unanswered", {""}, "http", "UA", 5, HttpFailure::connection},
      {"not http", {"SSH-2.0-OpenSSH\r\n\r\n"}, "http", "UA", 5, HttpFailure::malformed},
      {"bad status", {"HTTP/1.1 2000 OK\r\n\r\n"}, "http", "UA", 5, HttpFailure::malformed},
      // Beyond libcurl's limit on a line: the server's fault, not memory of ours.
      {"status line too long", {"HTTP/1.1 200 " + std::string(200000, 'O') + "\r\n\r\n"}, "http", "UA", 5,
       HttpFailure::malformed},
      {"tls to plain", {kAtOnce + "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}, "https", "UA", 5, HttpFailure::tls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OneShotServer> server;
    int port = 0;
    if (!c.answers.empty()) {
      server.emplace(c.answers);
      port = server->port();
    } else {
      OneShotServer closed(std::vector<std::string>{});
      port = closed.port();
    }
    HttpRequest request;
    request.url = c.scheme + "://127.0.0.1:" + std::to_string(port) + "/robots.txt";
    request.headers = {{"User-Agent", c.header_value}};
    request.timeout_seconds = c.timeout;
    request.body_limit = 1024;
    const HttpResponse answer = http_get(request);
    ASSERT_TRUE(answer.transport_error.has_value());
    EXPECT_EQ(answer.failure, c.kind) << *answer.transport_error;
    EXPECT_EQ(answer.status, 0);
  }
  // An answer is no failure.
  OneShotServer server("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  HttpRequest request;
  request.url = server.origin() + "/robots.txt";
  request.timeout_seconds = 5;
  const HttpResponse answer = http_get(request);
  EXPECT_FALSE(answer.transport_error.has_value());
  EXPECT_EQ(answer.failure, HttpFailure::none);
  EXPECT_EQ(answer.status, 503);
}

}  // namespace
}  // namespace korvex::cli
