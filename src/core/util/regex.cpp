#include "util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <pthread.h>

#include <charconv>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "util/ascii.h"
#include "util/empty_text.h"
#include "util/fork_hooks.h"
#include "util/process_init.h"
#include "util/thread_caches.h"
#include "util/unicode.h"

namespace korvex {

namespace {

// Limits for one call of the matcher. The match limit bounds backtracking
// per start position, the depth limit the nesting of backtracking points,
// the heap limit (KiB) the memory that holds them. Hitting any of them ends
// the call with an error, which counts as no match.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kHeapLimitKib = 64 * 1024;
// Machine stack for JIT-compiled patterns, per thread.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

struct JitStack {
  pcre2_jit_stack* stack = nullptr;
  JitStack() noexcept = default;
  ~JitStack() {
    if (stack != nullptr) pcre2_jit_stack_free(stack);
  }
};

const ThreadCache<JitStack> kJitStack;

// Called by the matcher, from C: it throws nothing, and a thread without its
// caches gets the small built-in stack.
pcre2_jit_stack* jit_stack_for_this_thread(void*) {
  JitStack* holder = kJitStack.find();
  if (holder == nullptr) return nullptr;
  if (holder->stack == nullptr) holder->stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  return holder->stack;  // null falls back to the matcher's small built-in stack
}

// The regex library's JIT keeps one lock of its own for its code memory,
// taken as a pattern is compiled and as its code is freed, and offers no
// fork hook: a child forked while a thread of the process held it (a
// program that forks while a crawl runs in one of its threads) would wait
// for it for good at its first compile. The threads inside those two calls
// are therefore counted, under a lock, and a fork waits on the condition
// until none is, lets none in, and holds the lock until it is done. The
// lock and the condition are constant-initialised: a pattern compiled while
// another file of the library is initialised finds them ready.
constinit pthread_mutex_t g_jit_mu = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t g_jit_changed = PTHREAD_COND_INITIALIZER;
int g_inside_jit = 0;    // threads inside a compile or a release of code
bool g_forking = false;  // a fork waits for them to leave, or is under way

class InsideJit {
 public:
  InsideJit() noexcept {
    pthread_mutex_lock(&g_jit_mu);
    while (g_forking) pthread_cond_wait(&g_jit_changed, &g_jit_mu);
    ++g_inside_jit;
    pthread_mutex_unlock(&g_jit_mu);
  }
  ~InsideJit() {
    pthread_mutex_lock(&g_jit_mu);
    if (--g_inside_jit == 0 && g_forking) pthread_cond_broadcast(&g_jit_changed);
    pthread_mutex_unlock(&g_jit_mu);
  }
  InsideJit(const InsideJit&) = delete;
  InsideJit& operator=(const InsideJit&) = delete;
};

void close_jit_for_fork() {
  pthread_mutex_lock(&g_jit_mu);
  g_forking = true;
  while (g_inside_jit != 0) pthread_cond_wait(&g_jit_changed, &g_jit_mu);
}

void open_jit_after_fork() {
  g_forking = false;
  pthread_cond_broadcast(&g_jit_changed);
  pthread_mutex_unlock(&g_jit_mu);
}

// The threads that waited to come in are not in the child: its condition
// starts without them.
void forget_jit_waiters() { pthread_cond_init(&g_jit_changed, nullptr); }

[[maybe_unused]] const bool kJitForkHooks = register_fork_hooks(
    ForkRank::regex_compiler,
    {.hold = close_jit_for_fork, .release = open_jit_after_fork, .forget = forget_jit_waiters});

// One match context and one compile context for the process: read-only once
// built, so every thread shares them. Made as the library initialises and
// never destroyed, so no exit-time destructor races a worker.
constinit pcre2_match_context* g_match_context = nullptr;
constinit pcre2_compile_context* g_compile_context = nullptr;

void make_regex_contexts() {
  if (g_match_context == nullptr) {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    pcre2_set_heap_limit(c, static_cast<std::uint32_t>(kHeapLimitKib));
    pcre2_jit_stack_assign(c, jit_stack_for_this_thread, nullptr);
    g_match_context = c;
  }
  if (g_compile_context == nullptr) {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    if (c == nullptr) throw std::bad_alloc();
    // Lines end at LF alone, whatever the library was built with.
    pcre2_set_newline(c, PCRE2_NEWLINE_LF);
    g_compile_context = c;
  }
}

[[maybe_unused]] const bool kRegexInit = register_process_init(InitRank::regex_contexts, make_regex_contexts);

pcre2_match_context* match_context() {
  if (g_match_context == nullptr) [[unlikely]]
    detail::used_before_init("the regex match context");
  return g_match_context;
}

pcre2_compile_context* compile_context() {
  if (g_compile_context == nullptr) [[unlikely]]
    detail::used_before_init("the regex compile context");
  return g_compile_context;
}

// Match data of this thread, grown to the largest group count seen. It is
// dropped after a failed call so the backtracking memory of a runaway match
// is not kept.
struct MatchDataCache {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  void reset() {
    if (data != nullptr) pcre2_match_data_free(data);
    data = nullptr;
    pairs = 0;
  }
  ~MatchDataCache() { reset(); }
};

const ThreadCache<MatchDataCache> kMatchDataCache;

MatchDataCache& match_data_cache() { return kMatchDataCache.get(); }

pcre2_match_data* match_data_for(std::uint32_t pairs) {
  MatchDataCache& cache = match_data_cache();
  if (cache.data == nullptr || cache.pairs < pairs) {
    cache.reset();
    cache.data = pcre2_match_data_create(pairs, nullptr);
    if (cache.data == nullptr) throw std::bad_alloc();
    cache.pairs = pairs;
  }
  return cache.data;
}

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

bool is_group_name_char(char c) { return ascii::is_alnum(c) || c == '_'; }

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::string pattern;
  std::uint32_t capture_count = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (code == nullptr) return;
    const InsideJit inside;
    pcre2_code_free(code);
  }

  // One matcher call from `start`: this thread's match data holding the
  // match, or nullptr for no match and for any error.
  pcre2_match_data* run(std::string_view subject, std::size_t start, std::uint32_t options) const {
    if (start > subject.size()) return nullptr;
    static const char kEmpty[] = "";
    const char* data = subject.data() != nullptr ? subject.data() : kEmpty;
    pcre2_match_data* md = match_data_for(capture_count + 1);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), start, options, md,
                               match_context());
    if (rc < 0) {
      // No match, a limit hit, or a subject that is not valid UTF-8. A
      // failed allocation is none of these: answering "no match" would
      // quietly change a finding, so it fails like any other allocation.
      if (rc != PCRE2_ERROR_NOMATCH) match_data_cache().reset();
      if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
      return nullptr;
    }
    return md;
  }

  std::optional<RegexMatch> exec(std::string_view subject, std::size_t start, std::uint32_t options) const {
    pcre2_match_data* md = run(subject, start, options);
    if (md == nullptr) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (ov[0] > ov[1]) return std::nullopt;  // only \K tricks can do this
    RegexMatch m;
    m.groups.resize(capture_count + 1);
    for (std::uint32_t i = 0; i <= capture_count; ++i) {
      if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] == PCRE2_UNSET) continue;
      m.groups[i] = RegexGroup{ov[2 * i], ov[2 * i + 1]};
    }
    return m;
  }

  std::optional<std::size_t> group_number(const std::string& name) const {
    if (name.find('\0') != std::string::npos) return std::nullopt;  // no group name holds one
    const int n = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
};

std::optional<std::string_view> RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return std::nullopt;
  const RegexGroup& g = *groups[i];
  if (g.start > g.end || g.end > subject.size()) return std::nullopt;
  return subject.substr(g.start, g.end - g.start);
}

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  // UTF and Unicode properties for \w, \d, \s, \b and case folding; "$" means
  // the end of the subject only (not before a final newline); \C is refused
  // because it could split a character and leave offsets inside one.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.anchored) flags |= PCRE2_ANCHORED;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  static const char kEmpty[] = "";
  const char* data = pattern.data() != nullptr ? pattern.data() : kEmpty;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(data), pattern.size(), flags, &error_code,
                                   &error_offset, compile_context());
  if (code == nullptr) {
    // Out of memory says nothing about the pattern.
    if (error_code == PCRE2_ERROR_HEAP_FAILED) throw std::bad_alloc();
    return make_error(error_text(error_code) + " at offset " + std::to_string(error_offset));
  }
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->pattern = std::string(pattern);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);
  if (options.jit) {
    // Without the JIT (unsupported platform, out of memory) the interpreter
    // gives the same results, only slower.
    const InsideJit inside;
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  Regex re;
  re.impl_ = std::move(impl);
  return re;
}

Regex Regex::must(std::string_view pattern, RegexOptions options) {
  Result<Regex> re = compile(pattern, options);
  if (!re) throw std::logic_error("invalid built-in pattern `" + std::string(pattern) + "`: " + re.error());
  return std::move(re).value();
}

const std::string& Regex::pattern() const { return impl_ ? impl_->pattern : empty_text(); }

std::size_t Regex::group_count() const { return impl_ ? impl_->capture_count : 0; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  if (!impl_) return std::nullopt;
  return impl_->group_number(std::string(name));
}

bool Regex::is_match(std::string_view subject) const { return impl_ && impl_->run(subject, 0, 0) != nullptr; }

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  if (!impl_) return std::nullopt;
  return impl_->exec(subject, start, 0);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  if (!impl_) return out;
  // Checked once here, so the calls below can skip the check; a subject that
  // is not UTF-8 has no matches.
  if (!unicode::is_valid_utf8(subject)) return out;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= subject.size()) {
    std::optional<RegexMatch> m = impl_->exec(subject, pos, PCRE2_NO_UTF_CHECK);
    if (!m) break;
    const std::size_t start = m->start();
    const std::size_t end = m->end();
    if (start < pos) break;  // cannot happen; guards the loop's progress
    if (start == end) {
      // Step over one whole character so the next search makes progress;
      // an empty match right where the previous match ended is not reported.
      pos = end < subject.size() ? end + utf8_length_at(subject, end) : subject.size() + 1;
      if (last_end == end) continue;
    } else {
      pos = end;
    }
    last_end = end;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view tmpl) const {
  const std::vector<RegexMatch> matches = find_all(subject);
  if (matches.empty()) return std::string(subject);
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for (const RegexMatch& m : matches) {
    out.append(subject.substr(last, m.start() - last));
    expand(m, subject, tmpl, out);
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

void Regex::expand(const RegexMatch& m, std::string_view subject, std::string_view tmpl, std::string& out) const {
  const auto insert = [&](std::string_view name) {
    // A group number: digits, optionally after "+", that fit in 32 bits.
    std::optional<std::size_t> index = ascii::parse_unsigned<std::uint32_t>(name);
    if (!index) index = group_index(name);
    if (!index) return;  // no such group: nothing
    if (auto text = m.group(subject, *index)) out.append(*text);
  };
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t dollar = tmpl.find('$', i);
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(i, dollar - i));
    i = dollar;
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      const std::size_t close = tmpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back('$');  // no reference: the dollar stands for itself
        i += 1;
        continue;
      }
      insert(tmpl.substr(i + 2, close - (i + 2)));
      i = close + 1;
      continue;
    }
    // "$name": the longest run of letters, digits and underscores.
    std::size_t end = i + 1;
    while (end < tmpl.size() && is_group_name_char(tmpl[end])) ++end;
    if (end == i + 1) {
      out.push_back('$');
      i += 1;
      continue;
    }
    insert(tmpl.substr(i + 1, end - (i + 1)));
    i = end;
  }
  if (i < tmpl.size()) out.append(tmpl.substr(i));
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|': case '[': case ']':
      case '{': case '}': case '^': case '$': case '#': case '&': case '-': case '~':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace korvex
