#include "cli/http_client.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

#include "cli/memory_shortage.h"
#include "cli/signals.h"
#include "util/unicode.h"
#include "util/version.h"

namespace korvex::cli {
namespace {

// What every handle of the process shares: libcurl's global set-up (done
// exactly once, before the first handle), a share object that lets the
// handles of all threads resume each other's TLS sessions, and the trust
// store: the system's CA bundle, parsed once and handed to every TLS
// connection read-only. Left to itself libcurl parses the bundle again for
// every handle, which costs a crawl worker a fifth of a second of CPU
// before its first fetch. Made on first use and never destroyed, so no
// exit-time destructor can race a worker thread or the interpreter's
// shutdown.
struct ProcessTls {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Null when libcurl does not run on the OpenSSL this module links, or the
  // bundle could not be read: each handle then loads the bundle itself, and
  // reports the failure to read it as its error.
  X509_STORE* trust = nullptr;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ProcessTls*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) { static_cast<ProcessTls*>(user)->locks[data].unlock(); }

// The system's CA bundle, the one libcurl would read, with the verification
// flags libcurl sets on a store of its own (libcurl sets them on this one
// too, when a handle first uses it: they are already set, so that never
// changes a bit other threads read).
bool memory_is_short();

// The TLS library loads a certificate whose public key it could not decode
// for want of memory without a word, and every chain through that authority
// then fails to verify ("decode error") long after the memory came back. A
// store holding such a certificate, whose key decodes afresh, was loaded
// short of memory. A key that decodes neither way is of a type the library
// does not know, and stays as it is.
bool loaded_short_of_memory(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate == nullptr || X509_get0_pubkey(certificate) != nullptr) continue;
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0) return true;
    const unsigned char* at = der;
    EVP_PKEY* fresh = d2i_PUBKEY(nullptr, &at, length);
    OPENSSL_free(der);
    if (fresh != nullptr || memory_is_short()) {
      EVP_PKEY_free(fresh);
      return true;
    }
  }
  return false;
}

X509_STORE* load_trust_store() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr) return nullptr;
  const std::string_view backend(info->ssl_version);
  const std::string_view ours = OpenSSL_version(OPENSSL_VERSION_STRING);
  // The store is handed over as an OpenSSL object: only when libcurl's TLS
  // is this very OpenSSL.
  if (!backend.starts_with("OpenSSL/") || backend.substr(8) != ours) return nullptr;
  const char* bundle = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) != CURLE_OK) bundle = nullptr;
  std::string path = bundle != nullptr ? bundle : "";
  curl_easy_cleanup(probe);
#else
  std::string path;
#endif
  if (path.empty()) return nullptr;
  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw std::bad_alloc();
  if (X509_STORE_load_file(store, path.c_str()) != 1 ||
      X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    X509_STORE_free(store);
    // For want of memory the set-up is tried again on the next request;
    // a bundle that cannot be read is read by each handle, which then
    // reports it.
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error())
      if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) throw std::bad_alloc();
    return nullptr;
  }
  if (loaded_short_of_memory(store)) {
    X509_STORE_free(store);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  ERR_clear_error();
  return store;
}

// Puts the shared trust store into a connection's new TLS context.
CURLcode use_process_trust(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The process's TLS set-up, or null until the first request makes it.
std::atomic<ProcessTls*> g_process_tls{nullptr};
// Held while the set-up is made, and across a fork.
std::mutex g_process_tls_making;

// A child forked while the parent's requests were under way (a program that
// forks while a crawl runs in one of its threads) would find their locks of
// the share, and of the TLS library's store, held by threads it does not
// have: it makes a set-up of its own on its first request and never touches
// the parent's.
extern "C" void take_process_tls_lock() { g_process_tls_making.lock(); }
extern "C" void give_process_tls_lock() { g_process_tls_making.unlock(); }
extern "C" void forget_parents_process_tls() {
  g_process_tls.store(nullptr, std::memory_order_relaxed);
  g_process_tls_making.unlock();
}

// Made on the first request, or earlier by prepare_http; a set-up that
// fails throws and is tried again by the next request. Never destroyed, so
// no exit-time destructor can race a worker thread.
ProcessTls& process_tls() {
  if (ProcessTls* made = g_process_tls.load(std::memory_order_acquire)) return *made;
  const std::lock_guard lock(g_process_tls_making);
  if (ProcessTls* made = g_process_tls.load(std::memory_order_relaxed)) return *made;
  static const bool forks_afresh =
      pthread_atfork(take_process_tls_lock, give_process_tls_lock, forget_parents_process_tls) == 0;
  (void)forks_afresh;
  // OpenSSL left to itself frees its state from an exit handler, while
  // worker threads may still be inside a handshake (a program that exits
  // with a crawl in a thread): it is told to leave that to the end of the
  // process. When something in the process set OpenSSL up before us, its
  // handler stays; the stop at exit then ends the transfers before it runs.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) throw LocalFailure("libcurl could not be initialised");
  // The TLS library makes its process-wide state once and for all: when
  // that failed (for want of memory), each later use of it would crash on
  // the state that is missing, so no request is made at all.
  if (OSSL_LIB_CTX_get0_global_default() == nullptr)
    throw LocalFailure("the TLS library could not be initialised");
  // Its random generator is made here too, while memory is to be had,
  // rather than in the first handshake of some worker.
  if (RAND_status() != 1) throw LocalFailure("the TLS library has no random numbers");
  auto made = std::make_unique<ProcessTls>();
  made->share = curl_share_init();
  if (made->share == nullptr) throw std::bad_alloc();
  curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(made->share, CURLSHOPT_USERDATA, made.get());
  curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  try {
    made->trust = load_trust_store();
  } catch (...) {
    curl_share_cleanup(made->share);
    throw;
  }
  g_process_tls.store(made.release(), std::memory_order_release);
  return *g_process_tls.load(std::memory_order_relaxed);
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The state of one transfer, seen by the header, body and socket callbacks.
struct Transfer {
  const HttpRequest& request;
  HttpResponse& response;
  bool header_done = false;      // the header of a non-interim answer is complete
  bool stopped_redirect = false;  // aborted on purpose after a redirect header
  bool stopped_cap = false;       // aborted on purpose at the body limit
  int stopped_by = 0;             // aborted for this stop signal
  bool out_of_memory = false;     // a callback could not allocate; thrown once libcurl has returned
  std::uint64_t handed_over = 0;  // bytes of header lines and body libcurl passed to the callbacks
  std::uint64_t taken_in = 0;     // bytes libcurl read from its connection, as the connection closed
};

bool is_redirect(const HttpResponse& r) {
  return r.status >= 300 && r.status <= 399 && r.header("Location").has_value();
}

std::size_t take_header_line(Transfer& t, char* data, std::size_t n) {
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins: an interim one, or the next after a redirect.
    HttpResponse& r = t.response;
    r.status = 0;
    r.reason.clear();
    r.headers.clear();
    r.body.clear();
    t.header_done = false;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::uint16_t code = 0;
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
      r.status = code;
      if (i < rest.size() && rest[i] == ' ') r.reason = unicode::decode_utf8_lossy(trim_ows(rest.substr(i + 1)));
    }
    return n;
  }
  if (t.header_done) return n;  // trailer fields after a chunked body
  if (line == "\r\n" || line == "\n") {
    if (t.response.status >= 100 && t.response.status < 200) return n;  // interim answer; the real one follows
    t.header_done = true;
    if (t.request.skip_redirect_body && is_redirect(t.response)) {
      t.stopped_redirect = true;
      return 0;  // stops the transfer before any of the body is read
    }
    return n;
  }
  auto& fields = t.response.headers;
  if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
    fields.back().value += ' ';
    fields.back().value += unicode::decode_utf8_lossy(trim_ows(line));
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  fields.push_back({std::string(trim_ows(line.substr(0, colon))), unicode::decode_utf8_lossy(trim_ows(line.substr(colon + 1)))});
  return n;
}

// Called by libcurl, from C: an exception must not pass through it. Running
// out of memory stops the transfer, and is thrown after it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.handed_over += n;
  try {
    return take_header_line(t, data, n);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.handed_over += n;
  std::string& body = t.response.body;
  const std::size_t room = t.request.body_limit - std::min(body.size(), t.request.body_limit);
  try {
    if (n <= room) {
      body.append(data, n);
      return n;
    }
    body.append(data, room);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  t.response.body_capped = true;
  t.stopped_cap = true;
  return 0;  // the rest of the body is never read
}

// The bytes of the connection that libcurl (or the TLS library under it)
// has read: what the peer sent, less what still waits unread.
std::uint64_t bytes_taken_in(curl_socket_t fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return 0;
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
  return info.tcpi_bytes_received - std::min<std::uint64_t>(info.tcpi_bytes_received, static_cast<unsigned>(waiting));
}

// libcurl closes each connection of the transfer through here: how much of
// it was read is taken just before.
int on_close_socket(void* user, curl_socket_t fd) {
  auto& t = *static_cast<Transfer*>(user);
  t.taken_in = std::max(t.taken_in, bytes_taken_in(fd));
  return ::close(fd) == 0 ? 0 : 1;
}

// libcurl 7.88 gives up with CURLE_OUT_OF_MEMORY, as for a failed
// allocation, when one line of an answer's header is longer than it keeps
// (CURL_MAX_HTTP_HEADER). That line is never handed over: it is told by the
// status line having come while the header is not complete, and by the
// connection having brought at least that many bytes more than the lines
// and body handed over (the TLS handshake and framing only add to them). A
// real shortage of memory comes with far fewer.
bool header_line_too_long(const Transfer& t) {
  return t.response.status != 0 && !t.header_done && t.taken_in >= t.handed_over + CURL_MAX_HTTP_HEADER;
}

// Whether memory is short now: a failure that came while it was says
// nothing of the server, whatever the TLS library made of it (a handshake
// that the server refused for a malformed hello, a certificate that could
// not be decoded or matched). The probe asks for address space and memory
// to commit, as a large allocation would, and gives it back untouched.
bool memory_is_short() {
  constexpr std::size_t kProbe = 16u << 20;
  void* probe = mmap(nullptr, kProbe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) {
    note_memory_shortage();
    return true;
  }
  munmap(probe, kProbe);
  return false;
}

// Where a failed transfer failed.
enum class FailedOn { site, memory, here };

// Whether the process runs with its address space capped (ulimit -v), where
// an allocation deep inside a library may fail at any time.
bool memory_is_capped() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// libcurl and the TLS library report most failures on this side through
// their codes; some only through their text.
FailedOn failed_on(CURLcode code, std::string_view description, std::chrono::steady_clock::time_point started) {
  if (description.find("malloc failure") != std::string_view::npos) {
    note_memory_shortage();
    return FailedOn::memory;
  }
  switch (code) {
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SSL_CACERT_BADFILE:  // the CA store could not be loaded
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CERTPROBLEM:  // a client certificate of ours
    case CURLE_SSL_CIPHER:       // our cipher list
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return FailedOn::here;
    default:
      break;
  }
  for (const std::string_view text : {
           "Insufficient randomness",               // the TLS library's random generator
           "error setting certificate",             // the CA store, whatever the code
           "couldn't create a context",             // the TLS library's context
           "getaddrinfo() thread failed to start",  // the resolver's thread
       }) {
    if (description.find(text) != std::string_view::npos) return FailedOn::here;
  }
  // Any other failure is the site's, unless memory ran short while the
  // request was under way: an allocation that failed inside libcurl or the
  // TLS library shows as almost anything (a handshake the server refused
  // for a malformed hello, a certificate that could not be decoded or
  // matched, a handshake that stalled until the time limit), and the memory
  // may be back by the time the failure is seen.
  if (memory_is_short() || memory_ran_short_since(started)) return FailedOn::memory;
  // The TLS library keeps objects whose keys it could not decode for want
  // of memory (certificates, resumed sessions), and what it makes once per
  // process as threads first need it (decoders, algorithm tables): these
  // fail ("decode error", "initialization error") long after the memory
  // came back, and an allocation that failed inside the library is not
  // always seen here. Once memory has run short in this process, or where
  // the process runs under a cap on its memory that such a failure may have
  // met, a failure of those routines is this side's.
  if (description.find("digital envelope routines") != std::string_view::npos &&
      (memory_ran_short_since(std::chrono::steady_clock::time_point{}) || memory_is_capped()))
    return FailedOn::memory;
  return FailedOn::site;
}

// Called by libcurl at least about once a second, also while a server says
// nothing: a stop signal aborts the transfer here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  t.stopped_by = stop_signal_received();
  return t.stopped_by != 0 ? 1 : 0;
}

// libcurl calls both an address of another scheme and an answer without an
// HTTP status line an unsupported protocol; the second came from an http(s)
// address.
bool spoke_to_http_server(CURL* h) {
  const char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return false;
  const std::string_view address(url);
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = address.substr(0, scheme_end);
  return unicode::equals_ignore_ascii_case(scheme, "http") || unicode::equals_ignore_ascii_case(scheme, "https");
}

// The kind of a failed transfer, from libcurl's code.
HttpFailure failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpFailure::address;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpFailure::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailure::redirects;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpFailure::connection;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    // libcurl's answer to a header line that continues a field of no answer
    // of this request.
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpFailure::malformed;
    default:
      return HttpFailure::other;
  }
}

// Never destroyed: an exit-time destructor would free it under a worker
// still making a request.
const std::string& default_user_agent() {
  static const std::string* const agent = new std::string("korvex/" + std::string(kToolVersion));
  return *agent;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeaderField& f : headers) {
    if (unicode::equals_ignore_ascii_case(f.name, name)) return f.value;
  }
  return std::nullopt;
}

namespace {

HttpResponse perform(const HttpRequest& request, const std::string_view* post_body) {
  HttpResponse response;
  // After a stop signal, no request more: not the next redirect hop, not another attempt.
  if (const int signal_number = stop_signal_received(); signal_number != 0) {
    response.transport_error = stopped_by_text(signal_number);
    response.failure = HttpFailure::other;
    return response;
  }
  if (request.timeout_seconds == 0) {
    // libcurl reads a zero limit as none at all; zero seconds leave no time.
    response.transport_error = "Timeout was reached (a time limit of 0 seconds)";
    response.failure = HttpFailure::timeout;
    return response;
  }
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value)) {
      response.transport_error = "the " + name + " header field holds a line break or NUL";
      response.failure = HttpFailure::request;
      return response;
    }
  }

  const ProcessTls& tls = process_tls();
  char error_text[CURL_ERROR_SIZE] = {0};
  Transfer transfer{request, response};
  // libcurl reads "Name:" as "leave the field out" and "Name;" as a field
  // with an empty value.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> fields(nullptr, curl_slist_free_all);
  auto add_field = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(fields.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)fields.release();
    fields.reset(grown);
  };
  for (const auto& [name, value] : request.headers) add_field(value.empty() ? name + ";" : name + ": " + value);
  for (const std::string& name : request.removed_headers) add_field(name + ":");

  // A handle of this request alone (see the header), cleaned up before
  // anything it points at goes.
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (handle == nullptr) throw std::bad_alloc();
  CURL* h = handle.get();

  const std::uint64_t millis = request.timeout_seconds > kMaxTimeoutMillis / 1000
                                   ? kMaxTimeoutMillis
                                   : request.timeout_seconds * 1000;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (X509_STORE* trust = tls.trust) {
    // The bundle parsed once for the process; libcurl is given no file of
    // its own, so it adds nothing to the shared store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_process_trust);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust);
  } else {
    // The system's CA bundle alone, without the certificate folder beside
    // it; each handle reads it anew.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_SHARE, tls.share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A name lookup runs in a thread of libcurl's own, and cleaning the handle
  // up would wait for it to end: a resolver that never answers would hold
  // the request long past its time limit, and past a stop. The thread is left
  // to end by itself instead.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(millis));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.follow_redirects));
  // Sent unless the request names a User-Agent field of its own (the
  // robots.txt fetch and the access check do): receivers behind filters
  // refuse requests without one.
  curl_easy_setopt(h, CURLOPT_USERAGENT, default_user_agent().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &transfer);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(h);
  if (transfer.out_of_memory) {
    note_memory_shortage();
    throw std::bad_alloc();
  }

  const bool stopped_on_purpose = code == CURLE_WRITE_ERROR && (transfer.stopped_cap || transfer.stopped_redirect);
  if (code == CURLE_OK || stopped_on_purpose) return response;

  std::string description = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OUT_OF_MEMORY) {
    // libcurl's (or the TLS library's) own allocation failed: a failure on
    // this side, not the server's, so it fails as running out of memory
    // does; unless the server sent a header line beyond libcurl's limit.
    if (!header_line_too_long(transfer)) {
      note_memory_shortage();
      throw std::bad_alloc();
    }
    description = "response header too large: a line of more than " + std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
  } else if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stopped_by != 0) {
    description = stopped_by_text(transfer.stopped_by);
  } else {
    switch (failed_on(code, description, started)) {
      case FailedOn::memory:
        throw std::bad_alloc();
      case FailedOn::here:
        throw LocalFailure("cannot fetch " + request.url + ": " + description);
      case FailedOn::site:
        break;
    }
  }
  if (code == CURLE_BAD_FUNCTION_ARGUMENT && error_text[0] == '\0' && response.status != 0 && !transfer.header_done)
    description = "the answer's header holds a folded line that continues no field";
  // An answer counts as received once its header is in, unless the client
  // was about to follow it elsewhere.
  const bool answered = transfer.header_done && !(request.follow_redirects > 0 && is_redirect(response));
  if (answered) {
    response.body_error = std::move(description);
  } else {
    HttpResponse failed;
    failed.transport_error = std::move(description);
    failed.failure = failure_kind(code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL && spoke_to_http_server(h)) failed.failure = HttpFailure::malformed;
    if (code == CURLE_OUT_OF_MEMORY) failed.failure = HttpFailure::malformed;
    return failed;
  }
  return response;
}

}  // namespace

HttpResponse http_get(const HttpRequest& request) { return perform(request, nullptr); }

HttpResponse http_post(const HttpRequest& request, std::string_view body) { return perform(request, &body); }

void prepare_http() { (void)process_tls(); }

}  // namespace korvex::cli
