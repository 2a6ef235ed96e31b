#include "cli/http_client.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

#include "cli/allocation_count.h"
#include "cli/resolver.h"
#include "cli/os_error.h"
#include "cli/signals.h"
#include "cli/sockets.h"
#include "util/fork_hooks.h"
#include "util/thread_caches.h"
#include "util/unicode.h"
#include "util/version.h"

namespace korvex::cli {
namespace {

// What every handle of the process shares: libcurl's global set-up (done
// exactly once, before the first handle), a share object that lets the
// handles of all threads resume each other's TLS sessions, and, made on
// the first HTTPS request (prepare_tls), the trust store: the system's CA
// bundle, parsed once and handed to every TLS connection read-only. Left to
// itself libcurl parses the bundle again for every handle, which costs a
// crawl worker a fifth of a second of CPU before its first fetch. Made on
// first use and never destroyed, so no exit-time destructor can race a
// worker thread or the interpreter's shutdown.
struct ProcessTls {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Null when libcurl does not run on the OpenSSL this module links, or the
  // bundle could not be read: each handle then loads the bundle itself, and
  // reports the failure to read it as its error.
  X509_STORE* trust = nullptr;
  // Where each connection's TLS context keeps the transfer it serves.
  int transfer_index = -1;
  // What HTTPS needs is made (prepare_tls): the members above.
  std::atomic<bool> tls_ready{false};
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ProcessTls*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) { static_cast<ProcessTls*>(user)->locks[data].unlock(); }

// Whether an entry of the TLS library's error queue says that an
// allocation failed: the library's own code for it, or a system call that
// found no memory.
bool says_allocation_failed(unsigned long code) {
  if (code == 0) return false;
  if (ERR_SYSTEM_ERROR(code)) return ERR_GET_REASON(code) == ENOMEM;
  // A BIO's set-up fails only where it cannot allocate its buffers.
  if (ERR_GET_LIB(code) == ERR_LIB_BIO && ERR_GET_REASON(code) == ERR_R_INIT_FAIL) return true;
  return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

// Whether the calling thread's error queue of the TLS library says an
// allocation failed, at either end: the library raises the failed
// allocation first and the step that gave up on it last. The queue is only
// looked at: libcurl describes the failure by its first entry, and the
// library's own marks in it stay as they are.
bool tls_queue_holds_allocation_failure() {
  return says_allocation_failed(ERR_peek_error()) || says_allocation_failed(ERR_peek_last_error());
}

// Whether an entry of the TLS library's error queue was raised by the
// library itself rather than by what the peer sent or did: its algorithm
// store (an algorithm it could not fetch, a provider or decoder that
// failed, a context made without a cipher to offer), or its own codes for
// an internal error and a failed allocation. The peer's alert "internal
// error" is a reason of the SSL library's own, and not one of these.
bool raised_by_library(unsigned long code) {
  if (code == 0 || ERR_SYSTEM_ERROR(code)) return false;
  const int reason = ERR_GET_REASON(code);
  switch (ERR_GET_LIB(code)) {
    case ERR_LIB_EVP:
    case ERR_LIB_PROV:
    case ERR_LIB_OSSL_DECODER:
      return true;
    case ERR_LIB_SSL:
      // A context made without a cipher to offer, and a key of ours that
      // could not take the parameters of the group agreed on.
      if (reason == SSL_R_LIBRARY_HAS_NO_CIPHERS || reason == SSL_R_COPY_PARAMETERS_FAILED) return true;
      break;
    default:
      break;
  }
  return reason == ERR_R_INTERNAL_ERROR || reason == ERR_R_MALLOC_FAILURE;
}

// The same look at the calling thread's queue as for a failed allocation:
// its first entry (the cause) and its last (the step that gave up).
bool tls_queue_holds_library_error() {
  return raised_by_library(ERR_peek_error()) || raised_by_library(ERR_peek_last_error());
}

// Whether each of `names` can be fetched from the TLS library's default
// context, as a handshake fetches it; each is let go at once.
template <typename Method>
bool all_fetched(std::initializer_list<const char*> names, Method* (*fetch)(OSSL_LIB_CTX*, const char*, const char*),
                 void (*release)(Method*)) {
  bool all = true;
  for (const char* name : names) {
    Method* method = fetch(nullptr, name, nullptr);
    all = all && method != nullptr;
    release(method);
  }
  return all;
}

// Whether memory is to be had now: a block of some size is asked for and
// let go at once. Where the TLS library's allocations go uncounted, this is
// the shortage's direct evidence as one of its failures happens.
bool memory_at_hand() noexcept {
  constexpr std::size_t kProbe = 2u << 20;
  void* probe = std::malloc(kProbe);
  if (probe == nullptr) return false;
  std::free(probe);
  return true;
}

// Whether the TLS library can make a handshake: a cipher suite (an AEAD
// cipher with its digest, and the key derivations of TLS 1.3 or 1.2), a key
// exchange and a signature it offers, whichever they are (a library
// configured for FIPS offers neither ChaCha20 nor X25519). The library
// builds its store of an operation's algorithms on that operation's first
// fetch and keeps it for the life of the process: one built short of memory
// lacks algorithms for good. So every candidate is fetched, also after one
// was found, and each is let go at once. Checked on the first HTTPS request
// (so the stores are built while memory is to be had), and again whenever a
// handshake fails with an error of the library's own, to tell a library
// that lost what a handshake needs from a server that asked for something
// else.
bool handshake_possible(OSSL_LIB_CTX* ctx) {
  auto fetched = [ctx](auto fetch, auto release, const char* name) {
    auto* method = fetch(ctx, name, nullptr);
    release(method);
    return method != nullptr;
  };
  const bool aes128 = fetched(EVP_CIPHER_fetch, EVP_CIPHER_free, "AES-128-GCM");
  const bool aes256 = fetched(EVP_CIPHER_fetch, EVP_CIPHER_free, "AES-256-GCM");
  const bool chacha = fetched(EVP_CIPHER_fetch, EVP_CIPHER_free, "ChaCha20-Poly1305");
  const bool sha256 = fetched(EVP_MD_fetch, EVP_MD_free, "SHA256");
  const bool sha384 = fetched(EVP_MD_fetch, EVP_MD_free, "SHA384");
  const bool hmac = fetched(EVP_MAC_fetch, EVP_MAC_free, "HMAC");
  const bool hkdf = fetched(EVP_KDF_fetch, EVP_KDF_free, "HKDF");
  const bool tls13_kdf = fetched(EVP_KDF_fetch, EVP_KDF_free, "TLS13-KDF");
  const bool tls12_prf = fetched(EVP_KDF_fetch, EVP_KDF_free, "TLS1-PRF");
  const bool x25519 = fetched(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "X25519") &&
                      fetched(EVP_KEYEXCH_fetch, EVP_KEYEXCH_free, "X25519");
  const bool ec = fetched(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "EC");
  const bool ecdh = ec && fetched(EVP_KEYEXCH_fetch, EVP_KEYEXCH_free, "ECDH");
  const bool ecdsa = ec && fetched(EVP_SIGNATURE_fetch, EVP_SIGNATURE_free, "ECDSA");
  const bool rsa = fetched(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "RSA") &&
                   fetched(EVP_SIGNATURE_fetch, EVP_SIGNATURE_free, "RSA");
  const bool suite = ((aes128 || chacha) && sha256) || (aes256 && sha384);
  const bool derivation = hmac && ((hkdf && tls13_kdf) || tls12_prf);
  return suite && derivation && (x25519 || ecdh) && (ecdsa || rsa);
}

// Whether libcurl allocates through the counting functions
// (allocation_count.h): not when something in the process set libcurl up
// before korvex did.
std::atomic<bool> g_counting_libcurl{false};

// Whether the TLS library allocates through the counting functions: only
// when nothing in the process used it before (the library refuses them
// after its first allocation). Otherwise its failed allocations are known
// only by its error codes.
std::atomic<bool> g_counting_tls{false};

// libcurl set up with the counting functions. When libcurl was set
// up before (by the host program), it keeps its own functions and this only
// counts one more user: libcurl's failed allocations then go uncounted, and
// its out-of-memory code is a case without evidence (see whose_failure).
bool set_up_libcurl() {
  if (curl_global_init_mem(CURL_GLOBAL_ALL, counting_malloc, counting_free, counting_realloc, counting_strdup,
                           counting_calloc) != CURLE_OK)
    return false;
  // A text libcurl makes comes from the allocator it uses.
  begin_allocation_watch();
  char* probe = curl_easy_escape(nullptr, "a", 1);
  const bool seen = end_allocation_watch();
  if (probe == nullptr) return false;
  curl_free(probe);
  g_counting_libcurl.store(seen);
  return true;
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
  // An authority read short of memory may lack its key without a word,
  // and every chain through it would then fail for the life of the
  // process: a failed allocation counted while the store is read fails the
  // set-up instead, which the next request tries again.
  const FailedAllocations* mine = failed_allocations_if_made();
  const std::uint64_t failed_before = mine != nullptr ? mine->now() : 0;
  const auto failed_since = [&] { return mine != nullptr && mine->now() != failed_before; };
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw std::bad_alloc();
  if (X509_STORE_load_file(store, path.c_str()) != 1 ||
      X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    X509_STORE_free(store);
    // For want of memory the set-up is tried again on the next request;
    // a bundle that cannot be read is read by each handle, which then
    // reports it.
    const bool short_of_memory =
        tls_queue_holds_allocation_failure() || failed_since();
    ERR_clear_error();
    if (short_of_memory) throw std::bad_alloc();
    return nullptr;
  }
  ERR_clear_error();
  if (failed_since()) {
    X509_STORE_free(store);
    throw std::bad_alloc();
  }
  return store;
}

// The process's TLS set-up, or null until the first request makes it.
std::atomic<ProcessTls*> g_process_tls{nullptr};
// Held while the set-up is made, and across a fork.
std::mutex g_process_tls_making;
// The allocation functions above were offered to the TLS library (once per
// process: it refuses them after its first allocation). Under the lock
// above.
bool g_tls_functions_offered = false;

// The threads inside libcurl or the TLS library now: a transfer, or the
// set-up under way. A request still waiting for its name lookup is not
// (the lookup runs in a thread of the tool's own, which takes none of
// their locks).
std::atomic<int> g_inside_libraries{0};
// This process was forked while some were: the locks they held inside
// libcurl and the TLS library (its stores, its providers, its error
// strings) stay held in it for good, by threads it does not have, and
// neither library offers a way to take them back. Every request it would
// make is refused at once rather than left to hang on one of them.
std::atomic<bool> g_forked_mid_request{false};

constexpr const char* kForkedMidRequest =
    "this process was forked while korvex's requests were running, so it cannot make requests; "
    "start it with spawn or forkserver";

// Counts the calling thread as inside the libraries while it lives.
class InsideLibraries {
 public:
  InsideLibraries() noexcept { g_inside_libraries.fetch_add(1); }
  ~InsideLibraries() { g_inside_libraries.fetch_sub(1); }
  InsideLibraries(const InsideLibraries&) = delete;
  InsideLibraries& operator=(const InsideLibraries&) = delete;
};

void refuse_if_forked_mid_request() {
  if (g_forked_mid_request.load(std::memory_order_relaxed)) throw LocalFailure(kForkedMidRequest);
}

// What OpenSSL keeps for the life of the process once it failed, and so
// refuses every later HTTPS request of the process with.
enum class TlsKept { none, setup_failed, algorithm_lost };
std::atomic<TlsKept> g_tls_kept{TlsKept::none};

constexpr const char* kTlsSetupFailed =
    "the TLS library failed to set up while memory was short; HTTPS needs a new process";
constexpr const char* kTlsAlgorithmLost =
    "the TLS library has lost an algorithm a handshake needs; HTTPS needs a new process";

const char* kept_text(TlsKept kept) {
  return kept == TlsKept::setup_failed ? kTlsSetupFailed : kTlsAlgorithmLost;
}

// Made on the first request of any kind, or earlier by prepare_http: the
// counting allocators, then libcurl's global set-up (which starts the TLS
// library). A set-up that fails throws and is tried again by the next
// request. Never destroyed, so no exit-time destructor can race a worker
// thread.
ProcessTls& process_tls() {
  if (ProcessTls* made = g_process_tls.load(std::memory_order_acquire)) return *made;
  const std::lock_guard lock(g_process_tls_making);
  if (ProcessTls* made = g_process_tls.load(std::memory_order_relaxed)) return *made;
  const InsideLibraries inside;
  if (!g_tls_functions_offered) {
    g_counting_tls.store(CRYPTO_set_mem_functions(counting_tls_malloc, counting_tls_realloc, counting_tls_free) == 1);
    g_tls_functions_offered = true;
  }
  // OpenSSL left to itself frees its state from an exit handler, while
  // worker threads may still be inside a handshake (a program that exits
  // with a crawl in a thread): it is told to leave that to the end of the
  // process. When something in the process set OpenSSL up before us, its
  // handler stays; the stop at exit then ends the transfers before it runs.
  // OpenSSL keeps a failure of its own start for good, and libcurl, which
  // starts it too, cannot start without it.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1 || OSSL_LIB_CTX_get0_global_default() == nullptr) {
    ERR_clear_error();
    g_tls_kept.store(TlsKept::setup_failed);
    throw TlsUnusable(kTlsSetupFailed, kTlsSetupFailed);
  }
  if (!set_up_libcurl()) throw LocalFailure("libcurl could not be initialised");
  auto made = std::make_unique<ProcessTls>();
  made->share = curl_share_init();
  if (made->share == nullptr) throw std::bad_alloc();
  curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(made->share, CURLSHOPT_USERDATA, made.get());
  curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  g_process_tls.store(made.release(), std::memory_order_release);
  return *g_process_tls.load(std::memory_order_relaxed);
}

// Whether a fresh library context, read from the same configuration, can
// make a handshake: the second fetch that tells a library which lost an
// algorithm (the process's context cannot, a fresh one can) from a
// configuration that offers none (neither can). Null when the context
// cannot be made (for want of memory).
std::optional<bool> fresh_context_could_handshake() {
  const std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> fresh(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
  if (fresh == nullptr) return std::nullopt;
  const std::unique_ptr<char, void (*)(char*)> file(CONF_get1_default_config_file(),
                                                    [](char* f) { OPENSSL_free(f); });
  if (file != nullptr && ::access(file.get(), R_OK) == 0) (void)OSSL_LIB_CTX_load_config(fresh.get(), file.get());
  const bool could = handshake_possible(fresh.get());
  ERR_clear_error();
  return could;
}

// What HTTPS needs beyond the set-up every request shares, made on the first
// HTTPS request (or by prepare_http): the check that the TLS library can
// make a handshake, its random generator, the place of each connection's
// transfer and the trust store. Its failure refuses HTTPS alone; one for
// want of memory is tried again by the next HTTPS request.
void prepare_tls(ProcessTls& tls) {
  if (tls.tls_ready.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(g_process_tls_making);
  if (tls.tls_ready.load(std::memory_order_relaxed)) return;
  if (const TlsKept kept = g_tls_kept.load(); kept != TlsKept::none) throw TlsUnusable(kept_text(kept), kept_text(kept));
  const InsideLibraries inside;
  const FailedAllocations* mine = failed_allocations_if_made();
  const std::uint64_t failed_before = mine != nullptr ? mine->now() : 0;
  const auto failed_since = [&] { return mine != nullptr && mine->now() != failed_before; };
  // Every algorithm store a handshake uses is built now, in this thread,
  // while memory is to be had: one built short of memory stays short.
  ERR_clear_error();
  if (!handshake_possible(nullptr)) {
    const bool short_of_memory = tls_queue_holds_allocation_failure() ||
                                 failed_since() || !memory_at_hand();
    ERR_clear_error();
    if (short_of_memory) throw std::bad_alloc();
    const std::optional<bool> fresh = fresh_context_could_handshake();
    if (!fresh) throw std::bad_alloc();
    if (*fresh) {
      g_tls_kept.store(TlsKept::algorithm_lost);
      throw TlsUnusable(kTlsAlgorithmLost, kTlsAlgorithmLost);
    }
    throw LocalFailure(
        "the TLS library could not be initialised: its configuration offers no cipher, key exchange and signature "
        "a handshake can use together");
  }
  // A TLS context made and let go: the library makes what every context
  // needs once and for all on the first (the index by which a certificate
  // check finds its connection, among others), and keeps a failure of that
  // for good, after which every context fails as though an allocation had.
  // Made here, that failure is known for what it is: a shortage while it
  // is (an allocation counted failing, or memory found short), else kept.
  if (SSL_CTX* probe = SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_free(probe);
  } else {
    const bool counting = g_counting_tls.load(std::memory_order_relaxed);
    const bool short_of_memory = failed_since() ||
                                 (!counting && tls_queue_holds_allocation_failure() && !memory_at_hand());
    ERR_clear_error();
    if (short_of_memory) throw std::bad_alloc();
    g_tls_kept.store(TlsKept::setup_failed);
    throw TlsUnusable(kTlsSetupFailed, kTlsSetupFailed);
  }
  // Its random generator is made here too, rather than in the first
  // handshake of some worker.
  if (RAND_status() != 1) throw LocalFailure("the TLS library has no random numbers");
  if (tls.transfer_index < 0) {
    tls.transfer_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (tls.transfer_index < 0) throw std::bad_alloc();
  }
  tls.trust = load_trust_store();
  tls.tls_ready.store(true, std::memory_order_release);
}

bool is_https(const std::string& url) {
  return unicode::equals_ignore_ascii_case(std::string_view(url).substr(0, 6), "https:");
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
  bool tls_out_of_memory = false;  // the TLS library's code for a failed allocation, for this transfer
  bool tls_library_error = false;  // an error the TLS library raised itself, for this transfer
  int refused_socket = 0;          // the error of a socket the system refused for a shortage here
  // Of a certificate check that failed: its verdict, and the chain the
  // server sent (its own certificate first), as the server sent it.
  int verify_error = X509_V_OK;
  std::vector<std::string> failed_chain = {};
};

// A new answer begins, after an interim one or a redirect libcurl follows:
// nothing of the one before stays.
void begin_answer(Transfer& t) {
  HttpResponse& r = t.response;
  r.status = 0;
  r.reason.clear();
  r.headers.clear();
  r.body.clear();
  r.body_capped = false;
  t.header_done = false;
}

bool is_redirect(const HttpResponse& r) {
  return r.status >= 300 && r.status <= 399 && r.header("Location").has_value();
}

std::size_t take_header_line(Transfer& t, char* data, std::size_t n) {
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins: the first, the one after an interim answer, or
    // the next after a redirect libcurl follows. libcurl takes a status
    // line only as an answer's first line (anywhere else it is a malformed
    // answer), so this is the one place where an answer begins.
    begin_answer(t);
    HttpResponse& r = t.response;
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

// Watches a connection's TLS library for this transfer: as its state
// machine returns a failure or sends a fatal alert, its error queue still
// holds the cause (libcurl takes the first entry out to describe the
// failure), and its verification result is at hand: either may say that
// an allocation failed, and the queue whether the library raised an error
// of its own.
void on_tls_event(const SSL* ssl, int where, int ret) {
  const bool exiting = (where & SSL_CB_EXIT) != 0 && ret <= 0;
  const bool alerting = (where & SSL_CB_WRITE_ALERT) != 0 && (ret >> 8) == SSL3_AL_FATAL;
  if (!exiting && !alerting) return;
  const ProcessTls& tls = process_tls();
  auto* t = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tls.transfer_index));
  if (t == nullptr) return;
  if (tls_queue_holds_allocation_failure() || SSL_get_verify_result(ssl) == X509_V_ERR_OUT_OF_MEM)
    t->tls_out_of_memory = true;
  if (tls_queue_holds_library_error()) t->tls_library_error = true;
}

// The certificate check of a handshake, as the TLS library makes it; a
// chain it refuses is kept, so that where the library's allocations go
// uncounted the refusal can be checked again (see chain_fails_again).
int verify_and_keep(X509_STORE_CTX* store, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const int verdict = X509_verify_cert(store);
  if (verdict > 0 || g_counting_tls.load(std::memory_order_relaxed)) return verdict;
  t.verify_error = X509_STORE_CTX_get_error(store);
  try {
    auto keep = [&](X509* cert) {
      const int size = i2d_X509(cert, nullptr);
      if (size <= 0) return;
      std::string der(static_cast<std::size_t>(size), '\0');
      auto* at = reinterpret_cast<unsigned char*>(der.data());
      if (i2d_X509(cert, &at) == size) t.failed_chain.push_back(std::move(der));
    };
    if (X509* own = X509_STORE_CTX_get0_cert(store)) keep(own);
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store))
      for (int i = 0; i < sk_X509_num(sent); ++i) keep(sk_X509_value(sent, i));
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
  }
  return verdict;
}

// Called by libcurl with each connection's new TLS context: the shared
// trust store goes in, when there is one, and the transfer's watches.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const ProcessTls& tls = process_tls();
  if (tls.trust != nullptr) SSL_CTX_set1_cert_store(ctx, tls.trust);
  if (SSL_CTX_set_ex_data(ctx, tls.transfer_index, &t) != 1) {
    t.tls_out_of_memory = true;
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set_info_callback(ctx, on_tls_event);
  SSL_CTX_set_cert_verify_callback(ctx, verify_and_keep, &t);
  // The connection's buffers are made with the handshake and kept: let go
  // between reads, they would be made again inside a read, where a failure
  // to make them reaches no watch of ours (the library sends no alert, and
  // libcurl takes its error code out of the queue).
  SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

// Called by libcurl for every socket of the transfer: opened by korvex's
// one socket function, which tells a socket the system refused for a
// shortage on this side (libcurl reports it as a connection that failed).
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  const int fd = open_socket(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    if (shortage_of(errno) != SocketShortage::none) t.refused_socket = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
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

// "korvex/" and the version, NUL-terminated: a constant, so nothing is made
// on first use and nothing is destroyed at exit under a worker still making
// a request.
constexpr std::string_view kAgentName = "korvex/";
constexpr auto kDefaultUserAgent = [] {
  std::array<char, kAgentName.size() + kToolVersion.size() + 1> agent{};
  std::copy(kAgentName.begin(), kAgentName.end(), agent.begin());
  std::copy(kToolVersion.begin(), kToolVersion.end(), agent.begin() + kAgentName.size());
  return agent;
}();

const char* default_user_agent() { return kDefaultUserAgent.data(); }

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeaderField& f : headers) {
    if (unicode::equals_ignore_ascii_case(f.name, name)) return f.value;
  }
  return std::nullopt;
}

namespace {

// The host of a request that needs a name lookup, with the port it is
// reached on: none for an address and for an address libcurl will refuse.
// A "localhost" name is the loopback interface without a lookup; it is
// given to libcurl as one too, since libcurl's own answer for it, made
// short of memory, would read as a name that does not resolve.
struct LookupTarget {
  std::string host;
  std::string port;
  bool loopback = false;
};

std::optional<LookupTarget> name_to_look_up(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (parsed == nullptr) throw std::bad_alloc();
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    const CURLUcode got = curl_url_get(parsed.get(), which, &text, flags);
    if (got == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (got != CURLUE_OK || text == nullptr) return std::nullopt;
    const std::unique_ptr<char, decltype(&curl_free)> owned(text, curl_free);
    return std::string(text);
  };
  const CURLUcode set = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (set == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (set != CURLUE_OK) return std::nullopt;
  const std::optional<std::string> scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::optional<std::string> host = part(CURLUPART_HOST, CURLU_PUNYCODE);
  std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port || host->empty() || host->front() == '[') return std::nullopt;
  // libcurl looks a name up without its final dot.
  if (host->back() == '.') host->pop_back();
  in_addr address{};
  if (host->empty() || inet_pton(AF_INET, host->c_str(), &address) == 1) return std::nullopt;
  const std::string lower = unicode::ascii_lower(*host);
  const bool loopback = lower == "localhost" || lower.ends_with(".localhost");
  return LookupTarget{std::move(*host), std::move(*port), loopback};
}

// What a lookup that found nothing says: the name's own answer as libcurl
// words it, anything else with the resolver's reason.
std::string lookup_failure_text(const std::string& host, int status) {
  std::string text = "Could not resolve host: " + host;
  if (status != ARES_ENOTFOUND && status != ARES_ENODATA) {
    text += " (";
    text += ares_strerror(status);
    text += ')';
  }
  return text;
}

// The request's time limit in milliseconds, clamped.
std::uint64_t request_millis(const HttpRequest& request) {
  return request.timeout_seconds > kMaxTimeoutMillis / 1000 ? kMaxTimeoutMillis : request.timeout_seconds * 1000;
}

// Where a failed request failed.
enum class FailedOn {
  site,
  memory,
  here,
  // Of a kind a library is known to fail for want of memory without saying
  // so: tried once more before it is the site's.
  unproven,
  // An error the TLS library raised itself, where its allocations go
  // uncounted and nothing showed the site at fault: tried once more where
  // that is allowed, then this side's.
  suspect,
};

// Whether a chain whose certificate check failed fails it again, with the
// same verdict, checked afresh from the bytes the server sent against the
// same trust store: the chain itself is then at fault. A check that cannot
// be made (no shared store, a copy that cannot be made) proves nothing.
bool chain_fails_again(const std::vector<std::string>& chain, int verdict, X509_STORE* trust) {
  if (chain.empty() || trust == nullptr) return false;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  std::vector<Cert> certs;
  for (const std::string& der : chain) {
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    if (cert == nullptr) return false;
    certs.emplace_back(cert, X509_free);
  }
  const std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> sent(sk_X509_new_null(),
                                                                         [](STACK_OF(X509)* s) { sk_X509_free(s); });
  const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                              X509_STORE_CTX_free);
  if (sent == nullptr || check == nullptr) return false;
  for (std::size_t i = 1; i < certs.size(); ++i)
    if (sk_X509_push(sent.get(), certs[i].get()) <= 0) return false;
  if (X509_STORE_CTX_init(check.get(), trust, certs.front().get(), sent.get()) != 1 ||
      X509_STORE_CTX_set_default(check.get(), "ssl_server") != 1)
    return false;
  const bool fails = X509_verify_cert(check.get()) <= 0 && X509_STORE_CTX_get_error(check.get()) == verdict;
  ERR_clear_error();
  return fails;
}

// What one attempt of a request showed of its failure, counted where it
// happened: how far it got, what the libraries said, and what each piece of
// this side looked like as it failed.
struct Evidence {
  // The lookup of the request's name, when it found nothing, with the name
  // and the request's time limit its description gives.
  std::optional<NameLookup> lookup;
  std::string host;
  std::uint64_t millis = 0;
  CURLcode code = CURLE_OK;
  // libcurl's words for the failure: its error buffer, else its code's
  // text (empty buffer: `words_given` false).
  std::string words;
  bool words_given = false;
  // The address was http(s): libcurl's "unsupported protocol" then means an
  // answer without an HTTP status line.
  bool spoke_http = false;
  // Bytes of the request went out (over TLS, only once the handshake was
  // done), or its answer began: the server may have acted on it.
  bool reached_server = false;
  // A status line came; the header of a non-interim answer was complete
  // (a failure after it is the body's).
  bool answer_began = false;
  bool header_done = false;
  // Allocations of libcurl (and of the TLS library, where it allocates
  // through korvex) that failed on this thread during the transfer.
  std::uint64_t failed_allocations = 0;
  // An allocation of ours that failed in a callback of the transfer.
  bool callback_out_of_memory = false;
  // A socket of the transfer that the system refused for a shortage here,
  // and the system's error for it.
  SocketShortage refused_socket = SocketShortage::none;
  int refused_socket_error = 0;
  // The TLS library's code for a failed allocation, for this transfer.
  bool tls_out_of_memory = false;
  // The transfer failed on an error the TLS library raised itself, and it
  // could no longer make a handshake: it has lost what one needs (see
  // handshake_possible).
  bool tls_library_broken = false;
  // The transfer failed on an error the TLS library raised itself, in a
  // process where its allocations go uncounted; with what was looked at
  // then: whether memory was to be had, and whether the server's chain
  // fails its check again (the site is at fault).
  bool uncounted_library_error = false;
  bool memory_short_now = false;
  bool site_shown_at_fault = false;
};

// What a failed attempt is: whose failure, and the failure as the caller
// reads it (its description and kind, and whether it struck the body of
// an answer whose header was in).
struct Verdict {
  FailedOn on = FailedOn::site;
  std::string description;
  HttpFailure kind = HttpFailure::other;
  bool in_body = false;
};

// Where a failed attempt failed, from its evidence (see whose_failure).
FailedOn side_of(const Evidence& e) {
  if (e.lookup) {
    // An allocation of the resolver that failed while the query lived may
    // end it in any way: a packet dropped for want of memory ends as a
    // timeout.
    if (e.lookup->status == ARES_ENOMEM || e.lookup->short_of_memory) return FailedOn::memory;
    // The resolver could not be set up (its thread, a file of the system
    // it could not read), no configured name server could be reached, or
    // no socket could be opened to ask one: this machine's, not the name's.
    if (!e.lookup->local_failure.empty() || e.lookup->status == ARES_ENOTINITIALIZED ||
        e.lookup->status == ARES_EFILE)
      return FailedOn::here;
    // The name's own answer (it does not exist, it has no address, its
    // server failed or refused it) is the site's at once and never asked
    // again; so are its queries that no server answered within the time.
    return FailedOn::site;
  }
  if (e.refused_socket == SocketShortage::memory) return FailedOn::memory;
  if (e.refused_socket == SocketShortage::descriptors) return FailedOn::here;
  // The library's loss is named first: it stays, where a shortage passes
  // (and the library calls some of its failures a failed allocation).
  if (e.tls_library_broken) return FailedOn::here;
  if (e.callback_out_of_memory || e.failed_allocations > 0 || e.tls_out_of_memory) return FailedOn::memory;
  // The TLS library's own error is no proof against the site where its
  // shortages leave no count: memory found short as it failed is this
  // side's shortage; a chain that fails its check again is the site's;
  // anything else is this side's.
  if (e.uncounted_library_error && !e.site_shown_at_fault)
    return e.memory_short_now ? FailedOn::memory : FailedOn::suspect;
  switch (e.code) {
    case CURLE_OUT_OF_MEMORY:
      // Before the request went out there is no answer whose line could be
      // too long: an allocation failed uncounted (the TLS library's, when
      // the host set it up first).
      if (!e.reached_server) return FailedOn::memory;
      // Once it did, with no allocation of the transfer failed, this is
      // libcurl's code for a header line longer than it keeps
      // (CURL_MAX_HTTP_HEADER), the status line included; unless libcurl
      // allocates uncounted.
      return g_counting_libcurl.load(std::memory_order_relaxed) ? FailedOn::site : FailedOn::unproven;
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SSL_CACERT_BADFILE:  // the CA store could not be loaded
      return FailedOn::here;
    // Steps of the TLS library that can fail for want of memory without an
    // error code (a certificate's key it could not decode reads as a key it
    // does not know), unless its allocations are counted.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
      return g_counting_tls.load(std::memory_order_relaxed) ? FailedOn::site : FailedOn::unproven;
    default:
      return FailedOn::site;
  }
}

// Whose failure a failed attempt is, and what it is called: the one place
// that reads the evidence. It is this side's only on evidence that this
// attempt itself gave: an allocation that failed for it (libcurl's, counted
// by the allocator it was given, or ours in a callback), the TLS library's
// code for a failed allocation, an allocation of the resolver that failed
// while its query lived, the TLS library found unable to make a handshake
// once this transfer failed on an error of its own, or the CA store that
// could not be loaded. Where the TLS library's allocations go uncounted, an
// error it raised itself is this side's unless the site is shown at fault.
// Never the text: libcurl quotes what servers send. What other requests or
// threads met tells nothing of this one. A failure without evidence is the
// site's, but for the kinds that a library may give for want of memory
// without saying so, which are tried once more first where that is allowed
// (see perform). A name lookup is never tried again.
Verdict whose_failure(const Evidence& e) {
  Verdict v;
  v.on = side_of(e);
  if (e.lookup) {
    const bool timed_out = e.lookup->outcome == NameLookup::Outcome::timed_out;
    v.description = timed_out ? "Resolving timed out after " + std::to_string(e.millis) + " milliseconds"
                              : lookup_failure_text(e.host, e.lookup->status);
    v.kind = timed_out || e.lookup->status == ARES_ETIMEOUT ? HttpFailure::timeout : HttpFailure::resolve;
    return v;
  }
  v.description = e.words;
  v.kind = failure_kind(e.code);
  if (e.refused_socket == SocketShortage::descriptors)
    v.description = "no socket could be opened (" + os_error_text(e.refused_socket_error) + ")";
  // libcurl's code for a failed allocation, once the answer began, is its
  // code for a header line longer than it keeps.
  if (e.code == CURLE_OUT_OF_MEMORY && e.reached_server) {
    v.description = "response header too large: a line of more than " + std::to_string(CURL_MAX_HTTP_HEADER) +
                    " bytes";
    v.kind = HttpFailure::malformed;
  }
  if (e.code == CURLE_BAD_FUNCTION_ARGUMENT && !e.words_given && e.answer_began && !e.header_done)
    v.description = "the answer's header holds a folded line that continues no field";
  if (e.code == CURLE_UNSUPPORTED_PROTOCOL && e.spoke_http) v.kind = HttpFailure::malformed;
  // An answer counts as received once its header is in.
  v.in_body = e.header_done;
  return v;
}

// One attempt of a request, and whether its failure is to be judged (a
// stop and a request that could not be sent are not).
struct Attempt {
  HttpResponse response;
  Evidence evidence;
  bool failed = false;
};

// The request's name, looked up by its first attempt.
struct NameToLookUp {
  std::optional<LookupTarget> target;
  std::string addresses;  // once found
};

using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The addresses libcurl is told for the request's name, looked up by the
// process's resolver (resolver.h) rather than by libcurl, which would start
// a thread of its own for it. Null when there is no name to look up, or when
// the lookup ended the attempt (stopped, or found nothing: `out` says so).
Slist resolve_name(const HttpRequest& request, NameToLookUp& name, std::chrono::steady_clock::time_point deadline,
                   Attempt& out, bool& ended) {
  ended = false;
  Slist resolved(nullptr, curl_slist_free_all);
  if (!name.target) return resolved;
  if (name.addresses.empty()) {
    NameLookup found;
    if (name.target->loopback) {
      found.outcome = NameLookup::Outcome::found;
      found.addresses = "127.0.0.1,[::1]";
    } else {
      found = look_up_name(name.target->host, deadline);
    }
    if (found.outcome == NameLookup::Outcome::stopped) {
      out.response.transport_error = stopped_by_text(found.stop_signal);
      out.response.failure = HttpFailure::other;
      ended = true;
      return resolved;
    }
    if (found.outcome != NameLookup::Outcome::found) {
      out.evidence.host = name.target->host;
      out.evidence.millis = request_millis(request);
      out.evidence.lookup = std::move(found);
      out.failed = ended = true;
      return resolved;
    }
    name.addresses = std::move(found.addresses);
  }
  const std::string entry = name.target->host + ":" + name.target->port + ":" + name.addresses;
  resolved.reset(curl_slist_append(nullptr, entry.c_str()));
  if (resolved == nullptr) throw std::bad_alloc();
  return resolved;
}

// The request's header fields as libcurl takes them: "Name:" leaves a field
// out, "Name;" sends it with an empty value.
Slist header_fields(const HttpRequest& request) {
  Slist fields(nullptr, curl_slist_free_all);
  auto add_field = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(fields.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)fields.release();
    fields.reset(grown);
  };
  for (const auto& [field_name, value] : request.headers)
    add_field(value.empty() ? field_name + ";" : field_name + ": " + value);
  for (const std::string& field_name : request.removed_headers) add_field(field_name + ":");
  return fields;
}

// Everything a handle of one attempt is told. An option libcurl could not
// store for want of memory shows in the count of failed allocations.
void set_options(CURL* h, const HttpRequest& request, const std::string_view* post_body, const ProcessTls& tls,
                 Transfer& transfer, curl_slist* resolved, curl_slist* fields, long millis, char* error_text) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolved);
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
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer);
  if (tls.trust != nullptr) {
    // The bundle parsed once for the process; libcurl is given no file of
    // its own, so it adds nothing to the shared store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    // The system's CA bundle alone, without the certificate folder beside
    // it; each handle reads it anew.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_SHARE, tls.share);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis);
  // Redirects come back unfollowed: libcurl would look their hosts up
  // itself.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Sent unless the request names a User-Agent field of its own (the
  // robots.txt fetch and the access check do): receivers behind filters
  // refuse requests without one.
  curl_easy_setopt(h, CURLOPT_USERAGENT, default_user_agent());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
}

// What the TLS library's own error in a failed transfer says of this side.
// It may be a server's doing (an algorithm it asks for that the library
// does not have) or the library's (what a handshake needs, lost): checking
// again whether a handshake can be made tells them apart; a check that
// fails for want of memory now proves no loss, one that fails with every
// allocation granted does. Where the library's allocations go uncounted,
// memory is probed as it failed, and a chain it refused is checked again.
void look_again_at_library_error(const Transfer& transfer, const ProcessTls& tls, const FailedAllocations& mine,
                                 Evidence& e) {
  const std::uint64_t failed_before = mine.now();
  const bool whole = handshake_possible(nullptr);
  const bool short_now = mine.now() != failed_before || tls_queue_holds_allocation_failure();
  ERR_clear_error();
  if (!whole && short_now) {
    e.tls_out_of_memory = true;
  } else if (!whole) {
    g_tls_kept.store(TlsKept::algorithm_lost);
    e.tls_library_broken = true;
  }
  if (g_counting_tls.load(std::memory_order_relaxed)) return;
  e.uncounted_library_error = true;
  e.memory_short_now = !memory_at_hand();
  e.site_shown_at_fault = !e.memory_short_now && transfer.verify_error != X509_V_OK &&
                          chain_fails_again(transfer.failed_chain, transfer.verify_error, tls.trust) &&
                          memory_at_hand();
}

// Sends one attempt, its time limit running out at `deadline`. A failure
// comes back with its evidence, to be judged by whose_failure.
Attempt attempt(const HttpRequest& request, const std::string_view* post_body, const ProcessTls& tls,
                const FailedAllocations& mine, NameToLookUp& name, std::chrono::steady_clock::time_point deadline) {
  Attempt out;
  bool ended = false;
  const Slist resolved = resolve_name(request, name, deadline, out, ended);
  if (ended) return out;
  // What the lookup left of the time limit, a millisecond at least (libcurl
  // reads zero as no limit).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const long transfer_millis = std::max<long>(1, static_cast<long>(left.count()));

  // From here to the handle's cleanup this thread is inside libcurl and the
  // TLS library: a fork meanwhile leaves the child without requests.
  const InsideLibraries inside;
  char error_text[CURL_ERROR_SIZE] = {0};
  Transfer transfer{request, out.response};
  // libcurl's allocations from here to its return are this transfer's.
  const std::uint64_t failed_before = mine.now();
  const Slist fields = header_fields(request);
  // A handle of this request alone (see the header), cleaned up before
  // anything it points at goes.
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (handle == nullptr) throw std::bad_alloc();
  CURL* h = handle.get();
  set_options(h, request, post_body, tls, transfer, resolved.get(), fields.get(), transfer_millis, error_text);

  // The TLS library's error queue is the thread's: what it holds after the
  // transfer is this transfer's.
  ERR_clear_error();
  const CURLcode code = curl_easy_perform(h);
  Evidence& e = out.evidence;
  e.code = code;
  e.failed_allocations = mine.now() - failed_before;
  e.callback_out_of_memory = transfer.out_of_memory;
  e.refused_socket = shortage_of(transfer.refused_socket);
  e.refused_socket_error = transfer.refused_socket;
  e.tls_out_of_memory = transfer.tls_out_of_memory || tls_queue_holds_allocation_failure();
  const bool tls_library_error = transfer.tls_library_error || tls_queue_holds_library_error();
  ERR_clear_error();
  // libcurl counts the request bytes it handed to the connection, over
  // every hop of a redirect it follows.
  long request_bytes = 0;
  e.reached_server = curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes) != CURLE_OK || request_bytes > 0 ||
                     out.response.status != 0;
  e.answer_began = out.response.status != 0;
  e.header_done = transfer.header_done;

  const bool stopped_on_purpose = code == CURLE_WRITE_ERROR && (transfer.stopped_cap || transfer.stopped_redirect);
  if (transfer.out_of_memory) throw std::bad_alloc();
  if (code == CURLE_OK || stopped_on_purpose) return out;
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stopped_by != 0) {
    out.response.transport_error = stopped_by_text(transfer.stopped_by);
    out.response.failure = HttpFailure::other;
    return out;
  }
  if (tls_library_error) look_again_at_library_error(transfer, tls, mine, e);
  e.words_given = error_text[0] != '\0';
  e.words = e.words_given ? std::string(error_text) : std::string(curl_easy_strerror(code));
  e.spoke_http = code == CURLE_UNSUPPORTED_PROTOCOL && spoke_to_http_server(h);
  out.failed = true;
  return out;
}

// The response of a failed attempt judged the site's: the failure as the
// verdict names it, on the body when the answer's header was in.
HttpResponse failed_response(HttpResponse response, Verdict verdict) {
  if (verdict.in_body) {
    response.body_error = std::move(verdict.description);
    return response;
  }
  HttpResponse failed;
  failed.transport_error = std::move(verdict.description);
  failed.failure = verdict.kind;
  return failed;
}

HttpResponse perform(const HttpRequest& request, const std::string_view* post_body) {
  refuse_if_forked_mid_request();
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

  // What OpenSSL keeps for the life of the process refuses HTTPS at once;
  // plain HTTP never needs the TLS library's algorithms nor the trust store.
  const bool https = is_https(request.url);
  if (const TlsKept kept = g_tls_kept.load(); kept != TlsKept::none && https)
    throw TlsUnusable("cannot fetch " + request.url + ": " + kept_text(kept), kept_text(kept));

  // The thread's count first: the set-up's allocations are counted on it
  // too.
  const FailedAllocations& mine = failed_allocations_here();
  ProcessTls& tls = process_tls();
  if (https) {
    try {
      prepare_tls(tls);
    } catch (const TlsUnusable& e) {
      throw TlsUnusable("cannot fetch " + request.url + ": " + e.what(), e.kept());
    } catch (const LocalFailure& e) {
      throw LocalFailure("cannot fetch " + request.url + ": " + e.what());
    }
  }
  const std::chrono::milliseconds millis(request_millis(request));
  NameToLookUp name{name_to_look_up(request.url), {}};
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline = Clock::now() + millis;
  Attempt first = attempt(request, post_body, tls, mine, name, deadline);
  if (!first.failed) return std::move(first.response);
  Verdict verdict = whose_failure(first.evidence);
  // A request is sent once: a failure without evidence is tried again only
  // for a GET of which nothing reached the server (no connection, or a
  // handshake that did not finish), never a POST, nor a request whose
  // bytes went out or whose answer began.
  const bool may_send_again = post_body == nullptr && !first.evidence.reached_server;
  // What stays without proof once it is not tried again: the site's, but
  // for an error the TLS library raised itself where it is uncounted.
  const auto unproven_end = [](FailedOn on) {
    if (on == FailedOn::unproven) return FailedOn::site;
    if (on == FailedOn::suspect) return FailedOn::here;
    return on;
  };
  if (!may_send_again) verdict.on = unproven_end(verdict.on);
  if (verdict.on == FailedOn::unproven || verdict.on == FailedOn::suspect) {
    // Once more, within what is left of the time limit; when the second
    // attempt is the site's failure, the first one is its record.
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    deadline = Clock::now() + left;
    Attempt second = attempt(request, post_body, tls, mine, name, deadline);
    if (!second.failed && !second.response.transport_error) return std::move(second.response);
    if (!second.failed) {
      // Out of time, or stopped: the first failure stands.
      verdict.on = unproven_end(verdict.on);
    } else {
      Verdict again = whose_failure(second.evidence);
      again.on = unproven_end(again.on);
      if (again.on == FailedOn::site) {
        verdict.on = FailedOn::site;
      } else {
        first = std::move(second);
        verdict = std::move(again);
      }
    }
  }
  switch (verdict.on) {
    case FailedOn::memory:
      throw std::bad_alloc();
    case FailedOn::here:
      if (first.evidence.tls_library_broken)
        throw TlsUnusable("cannot fetch " + request.url + ": " + kTlsAlgorithmLost, kTlsAlgorithmLost);
      // This machine's: the resolver says why in full (no name server could
      // be reached, it could not be started), and so does a socket the
      // system refused; the command says it once, however many requests it
      // cost.
      if (first.evidence.lookup && !first.evidence.lookup->local_failure.empty())
        throw MachineFailure(first.evidence.lookup->local_failure);
      if (first.evidence.refused_socket == SocketShortage::descriptors) throw MachineFailure(verdict.description);
      throw LocalFailure("cannot fetch " + request.url + ": " + verdict.description);
    case FailedOn::site:
    case FailedOn::unproven:
    case FailedOn::suspect:
      break;
  }
  return failed_response(std::move(first.response), std::move(verdict));
}

}  // namespace

HttpResponse http_get(const HttpRequest& request) { return perform(request, nullptr); }

HttpResponse http_post(const HttpRequest& request, std::string_view body) { return perform(request, &body); }

void prepare_http() {
  refuse_if_forked_mid_request();
  (void)failed_allocations_here();
  prepare_tls(process_tls());
}

namespace {

// The set-up's lock is held across a fork.
void hold_http_setup() { g_process_tls_making.lock(); }

void release_http_setup() { g_process_tls_making.unlock(); }

// The count as it was at the fork is the child's verdict; the parent's
// set-up is forgotten, so a child forked while no request ran makes its own
// on its first request and never touches the parent's share of sessions.
void forget_parents_requests() {
  g_forked_mid_request.store(g_forked_mid_request.load() || g_inside_libraries.load() != 0);
  g_inside_libraries.store(0);
  g_process_tls.store(nullptr, std::memory_order_relaxed);
}

[[maybe_unused]] const bool kHttpForkHooks = register_fork_hooks(
    ForkRank::http_setup, {.hold = hold_http_setup, .release = release_http_setup, .forget = forget_parents_requests});

}  // namespace

}  // namespace korvex::cli
