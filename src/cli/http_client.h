#pragma once
// The HTTP client of the command line, over libcurl.
//
// Every request is HTTP/1.1 (libcurl would otherwise negotiate HTTP/2 over
// TLS, whose answers carry no reason phrase), speaks http and https only,
// never follows a redirect (a 3xx answer comes back as it is: callers
// follow redirects hop by hop, each hop a request), never goes through a
// proxy (proxy variables in the environment are not read),
// and verifies TLS against the operating system's CA store. One time limit
// covers connecting, sending, the answer and its body; a limit of zero
// seconds fails at once. The body is capped while it is read.
//
// Every request is sent on a libcurl handle made for it alone and cleaned up
// after it: a handle that has read one server's answer carries state into
// the next request (libcurl 7.88 corrupts its heap when a reused handle
// meets a folded header line after an earlier answer), so nothing of one
// answer can reach another. Nothing is kept between requests but the
// set-up shared by all handles, made once per process: libcurl's, on the
// first request of any kind; and what HTTPS needs (the check that the TLS
// library can make a handshake, its random numbers, the CA store), on the
// first HTTPS request, so that plain HTTP never needs the TLS library's
// algorithms nor the CA store, and their failure refuses HTTPS alone. The
// CA store is read then, and a later change to it is seen by the next
// process. TLS sessions are resumed across handles and threads.
// The host's name is looked up by the process's resolver (see resolver.h)
// and libcurl is told the addresses; an address needs no lookup.
// A request that sets no User-Agent field sends "korvex/" and the version.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/local_failure.h"
#include "util/result.h"

namespace korvex::cli {

struct HttpRequest {
  std::string url;
  // Header fields sent in this order, after the Host field.
  std::vector<std::pair<std::string, std::string>> headers;
  // Fields the client would add on its own that are left out (such as Accept).
  std::vector<std::string> removed_headers;
  std::uint64_t timeout_seconds = 0;
  // Body bytes read at most. When the answer has more, reading stops there
  // (the rest is never read) and `body_capped` is set.
  std::size_t body_limit = 0;
  // Return as soon as the header of a redirect answer (3xx with a Location)
  // is in, without reading its body.
  bool skip_redirect_body = false;
};

struct HttpHeaderField {
  std::string name;
  std::string value;
};

// Why no answer came. Two failures of one kind are the same outcome, even
// when their descriptions differ (a timeout names the milliseconds spent).
enum class HttpFailure {
  none,
  request,    // the request itself cannot be sent (a header with a line break)
  address,    // the address or a redirect target is malformed or not http(s)
  resolve,    // the host name does not resolve
  connect,    // no connection (refused, unreachable)
  tls,        // the TLS handshake or the certificate check failed
  timeout,    // the time limit ran out
  redirects,  // more redirects than the caller follows
  connection, // the connection broke or closed without an answer
  malformed,  // the server's answer is not well-formed HTTP
  other,
};

// What came back: either no answer at all (`transport_error` set, with its
// kind in `failure`), or an answer whose status line and header fields
// arrived, with as much of the body as was read (`body_error` set when
// reading the body failed).
struct HttpResponse {
  std::optional<std::string> transport_error;
  HttpFailure failure = HttpFailure::none;
  std::uint16_t status = 0;
  std::string reason;  // the reason phrase of the status line, possibly empty
  std::vector<HttpHeaderField> headers;
  std::string body;
  bool body_capped = false;
  std::optional<std::string> body_error;

  // The first header field of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// A failure the TLS library keeps for the life of the process. `kept()` is
// its text without the address of the request it refused: a command that
// makes many requests says it once, and what it cost each of them shortly
// (kTlsKeptShort).
class TlsUnusable : public LocalFailure {
 public:
  TlsUnusable(const std::string& what, const char* kept) : LocalFailure(what), kept_(kept) {}
  const char* kept() const noexcept { return kept_; }

 private:
  const char* kept_;
};

inline constexpr const char* kTlsKeptShort = "HTTPS needs a new process";

// Sends one GET. Never throws for network problems: they come back in the
// response. Running out of memory for this request, in libcurl or the TLS
// library included, throws std::bad_alloc, and any other failure on this
// side LocalFailure; whose failure it is, is decided from what this
// request itself shows (whose_failure in the .cpp), never from its text. A
// failure of a kind that a library may give for want of memory without
// saying so (a step of the TLS library) is tried once more, within the time
// limit left, before it is taken for the site's: only for a GET of which
// nothing reached the server (no connection, or a TLS handshake that did
// not finish). Where the host program set the TLS library up first (so its
// allocations go uncounted), an error the library raised itself is never
// the site's unless the site is shown at fault (the chain it sent fails
// its check again): it is a shortage when memory is found short as it
// happens, and otherwise this side's. A request whose bytes went out, or
// whose answer began, and every POST, are sent once. A name lookup is never
// tried again: a name that does not exist says so at once.
HttpResponse http_get(const HttpRequest& request);
// Sends one POST of `body`, under the same rules as a GET.
HttpResponse http_post(const HttpRequest& request, std::string_view body);

// Makes the set-up every request shares (libcurl), and what HTTPS needs
// (the TLS library able to make a handshake, its random numbers, the CA
// store), now rather than on the first request of each.
// Commands that fetch from worker threads call it first, while memory is
// still to be had: the TLS library cannot make its process-wide state a
// second time once that failed. Throws as a request does.
void prepare_http();

// A child forked while any thread of the process was inside libcurl or the
// TLS library (a transfer, or the set-up being made) refuses every request,
// HTTP or HTTPS, at once with a LocalFailure that says so: locks those
// threads held stay held in it for good. A child forked while none was
// works as its parent did, with a set-up of its own.

// The longest time limit handed to libcurl, in milliseconds; larger limits
// are clamped to it, never wrapped.
inline constexpr std::uint64_t kMaxTimeoutMillis = 2147483647;

}  // namespace korvex::cli
