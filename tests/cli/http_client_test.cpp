// What the HTTP client hands back of a status line, against a tiny server on
// 127.0.0.1 that writes a fixed answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cli/fetch.h"
#include "cli/http_client.h"

namespace korvex::cli {
namespace {

// Accepts one connection, reads the request head, writes `answer`, closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)::write(conn, answer_.data(), answer_.size());
      ::close(conn);
    });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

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
      {"HTTP/1.0 200 Old\r\n\r\nbody until close", 200, "Old", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    OneShotServer server(c.answer);
    HttpClient client;
    Result<FetchInfo> info = fetch_robots_txt(client, server.origin(), "UA", 5);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->status, c.status);
    EXPECT_EQ(info->status_text, c.reason);
    EXPECT_EQ(info->content_type, c.content_type);
    EXPECT_FALSE(info->redirect_limit);
  }
}

TEST(HttpClient, OneClientServesManyRequests) {
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nDisallow: /" + std::to_string(i));
    Result<FetchInfo> info = get_robots_txt(client, server.origin(), "UA", 5);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->text, "Disallow: /" + std::to_string(i));
  }
}

}  // namespace
}  // namespace korvex::cli
