/*
 * Parses address text into Url objects by the browsers' URL state machine and writes the canonical
 * href back out. Url::parse and Url::join build a UrlParser: its constructor trims and cleans the
 * text, and run() walks it one byte at a time through the State values. As run() goes, it fills
 * the Url's fields, gathers path segments in segments_, then joins them into path_ and calls
 * serialise(). Hosts go through parse_host, which picks IPv6, opaque, IPv4 or IDNA handling, and
 * every part is percent-encoded through append_encoded with that part's encode set. Parses without
 * a base, of texts up to 2048 bytes, are kept in a per-thread ring of eight, so repeating a text
 * returns the earlier result.
 */
#include "url/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "url/labels.h"
#include "url/percent_encode.h"
#include "util/ascii.h"
#include "util/thread_caches.h"
#include "util/unicode.h"

// The parser follows the browsers' URL parsing state machine step by step.
// libcurl's URL API is not used for it: curl reads addresses the RFC 3986 way
// (it keeps upper-case hosts, rejects "\" and "http:host", leaves "%2e%2e"
// segments alone, writes spaces in queries as "+", and does IDNA through the
// process locale), so the serialisation of robots.txt addresses would differ
// from what crawlers and browsers actually request.

namespace korvex {
namespace {

// Returned by at() before the start or past the end of the input; being negative, it never equals
// a byte, which at() yields as 0 to 255.
constexpr int kEof = -1;

// Upper-case digits for the two hex characters written after each %.
constexpr char kHex[] = "0123456789ABCDEF";

// Lowers only A to Z; every other byte, including the bytes of UTF-8 sequences, passes unchanged.
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
// Callers pass only hex digits; a to f and A to F both give 10 to 15.
int hex_value(int c) {
  if (ascii::is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Input is valid UTF-8, so encoding byte by byte equals encoding each code
// point's UTF-8 bytes.
void append_encoded(std::string& out, int c, EncodeSet set) {
  // Works on one byte, so a multibyte code point arrives as several calls, each byte judged and
  // encoded on its own.
  const auto b = static_cast<unsigned char>(c);
  if (in_encode_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  } else {
    out += static_cast<char>(b);
  }
}

// Decodes each % followed by two hex digits into that byte, so "a%41b" gives "aAb"; a % without
// two hex digits after it, as in "%4" or "%zz", is copied as it stands. The decoded bytes may be
// any value, NUL and invalid UTF-8 included; parse_host deals with them afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii::is_hex_digit(text[i + 1]) &&
        ascii::is_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Selects the special rules used throughout run(): a backslash acts as a slash, the authority
// slashes may be missing or repeated, and the host may not be empty except for file.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// file and the non-special schemes have no default port, so a port written for them always stays
// in the address.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Bytes that never belong in a host; % is added only for domains (is_forbidden_domain_code_point),
// which is why the opaque-host check lets it pass.
bool is_forbidden_host_code_point(unsigned char b) {
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to the ASCII result of IDNA, so it judges the final name; it adds the other C0 controls,
// % and DEL.
bool is_forbidden_domain_code_point(unsigned char b) {
  return is_forbidden_host_code_point(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// Accepts both C: and C|; the path state rewrites a leading C| to C:.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii::is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii::is_alpha(s[0]) && s[1] == ':';
}
// True when the text opens with a drive letter that is either the whole text or followed by /, \,
// ? or #: "C:/x" gives true, "C:x" false.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return unicode::equals_ignore_ascii_case(a, b);
}
// Dot segments are recognised in percent-encoded form too, in either case, so "%2E" counts as "."
// and ".%2e" as "..".
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// ---- Hosts ----

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal. Values that do not
// fit are kept as "too large" so that the caller rejects them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part, as between the dots of "1..2", is not a number.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // 0x or 0X means hexadecimal and any other leading 0 octal: "0x10" is 16, "010" is 8, and a lone
  // "0" is decimal 0 because both prefixes need two characters.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" or "0" prefix with nothing after it counts as zero.
  if (s.empty()) return 0;
  // Capping at 2^40 keeps value * radix plus a digit far below 2^64, so it never overflows, while
  // staying above 2^32, so parse_ipv4 still refuses it.
  constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : s) {
    int digit;
    if (radix == 16 && ascii::is_hex_digit(ch)) {
      digit = hex_value(ch);
    } else if (radix == 10 && ascii::is_digit(ch)) {
      digit = ch - '0';
    } else if (radix == 8 && ch >= '0' && ch <= '7') {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kTooLarge) value = kTooLarge;
  }
  return value;
}

// Decides whether a host is read as IPv4: true when the last label (the one before a trailing dot,
// if there is one) is all decimal digits or a number parse_ipv4_number accepts. "example.com"
// gives false; "a.0x10." gives true, because "0x10" parses as 16.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char ch : last) all_digits = all_digits && ascii::is_digit(ch);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return make_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return make_error("invalid IPv4 address");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return make_error("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) +
         "." + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Reads the text between the brackets into eight 16-bit pieces, then writes it back in canonical
// form. compress holds the piece index where "::" stood, and the pieces written after it move to
// the end once reading stops.
Result<std::string> parse_ipv6(std::string_view in) {
  const Error bad{"invalid IPv6 address"};
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  // A leading colon is accepted only as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits form one piece; a fifth is left for the checks below, which refuse
    // it.
    while (length < 4 && ascii::is_hex_digit(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return bad;
      // Steps back over the digits just read as hex, so they are read again as the first decimal
      // number of the IPv4 part.
      p -= length;
      // The four IPv4 bytes need two free pieces, so they must start at piece 6 or earlier.
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (!ascii::is_digit(at(p))) return bad;
        while (ascii::is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return bad;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused.
      if (at(p) == kEof) return bad;
    } else if (at(p) != kEof) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end, back to front. For "1::2", 1 lands in piece 0,
  // the "::" sets compress to 2, and 2 lands in piece 2; one swap moves it to piece 7, giving
  // 1:0:0:0:0:0:0:2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" the text must supply exactly eight pieces.
    return bad;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> zero_run;
  // Because best starts at 1, a single zero piece is never replaced by "::".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      zero_run = i;
    }
    i = j;
  }
  // In 1:0:0:2:0:0:0:3 the zero runs start at index 1 (length 2) and index 4 (length 3); the
  // longer one is compressed, giving "[1:0:0:2::3]". Pieces are written in lower-case hex without
  // leading zeros.
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (zero_run == i) {
      // At index 0 no colon comes before the run, so both are written; later, the previous piece
      // already supplied one.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char buf[8];
    int n = 0;
    unsigned v = address[i];
    do {
      buf[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// International names go through IDNA (UTS #46, non-transitional). libidn2
// also refuses every code point that IDNA2008 disallows, a longer list than
// the browsers' UTS #46 table (old Hangul letters, for one), so only for that
// refusal is the name tried again in transitional mode. Joiners out of
// context and names that break the bidirectional rules stay refused, as
// browsers refuse them: transitional mode would silently drop the joiner and
// skip the bidirectional test, and the address would name another host. The
// UTF-8 entry point is used so the result never depends on the process locale.
Result<std::string> domain_to_ascii(const std::string& domain) {
  // Only names that contain a non-ASCII byte or a label starting "xn--" (in any case) go to
  // libidn2; every other name is just lower-cased.
  bool ascii = true;
  for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  bool punycode_label = false;
  if (ascii) {
    for (std::string_view label : split_dots(domain)) {
      punycode_label = punycode_label || unicode::starts_with_ignore_ascii_case(label, "xn--");
    }
  }
  if (ascii && !punycode_label) return unicode::ascii_lower(domain);
  // idn2_to_ascii_8z reads a NUL-terminated string, so a NUL decoded from "%00" would cut the name
  // short; such a name is refused first.
  if (domain.find('\0') != std::string::npos) return make_error("invalid domain character");

  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc == IDN2_DISALLOWED) {
    idn2_free(out);
    out = nullptr;
    rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
  }
  // out is freed on the failure path as well as after a success.
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return make_error("invalid international domain name");
  }
  // Lower-cased like the ASCII-only path, so both paths give the same letters for the same name.
  std::string result = unicode::ascii_lower(out);
  idn2_free(out);
  return result;
}

// Hosts of non-special schemes are not decoded and get no IDNA. Forbidden bytes other than % fail,
// other bytes go through append_encoded with the C0-control set, and existing %XX sequences are
// kept as written.
Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char ch : input) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != '%' && is_forbidden_host_code_point(b)) return make_error("invalid domain character");
    append_encoded(out, b, EncodeSet::c0_control);
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return make_error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string domain = percent_decode(input);
  // Bytes that are not valid UTF-8, such as a decoded "%FF", are passed through
  // unicode::decode_utf8_lossy instead of failing here; IDNA then judges the result.
  if (!unicode::is_valid_utf8(domain)) domain = unicode::decode_utf8_lossy(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return make_error("empty host");
  for (char ch : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return make_error("invalid domain character");
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Splits a serialised path back into segments for resolving against it: "/a/b" gives a and b, "/"
// one empty segment, "" none. The paths given here are those of bases without an opaque path,
// which begin with "/".
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  std::size_t start = 1;  // a non-opaque path always begins with "/"
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// One state per step of the browsers' parsing algorithm; run() moves between them as it reads.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

// run() moves url_ out, so each parser serves exactly one run.
class UrlParser {
 public:
  // base may be null for an absolute parse; the parser keeps only the pointer, so the base must
  // outlive it.
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go, then every tab and line
    // break wherever it stands, as browsers do with pasted addresses.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    in_.reserve(input.size());
    for (char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') in_ += ch;
    }
    // Repairing invalid UTF-8 here is what lets append_encoded encode byte by byte.
    if (!unicode::is_valid_utf8(in_)) in_ = unicode::decode_utf8_lossy(in_);
  }

  Result<Url> run();

 private:
  // Reading before the start or past the end of the text gives kEof, so lookaheads such as at(p +
  // 1) need no bounds checks.
  int at(long i) const {
    return i >= 0 && i < static_cast<long>(in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  // special_ is set from the name before the name is moved.
  void set_scheme(std::string scheme) {
    url_.special_ = is_special_scheme(scheme);
    url_.scheme_ = std::move(scheme);
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.has_host_ = base_->has_host_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void start_query() {
    url_.has_query_ = true;
    url_.query_.clear();
  }
  void start_fragment() {
    url_.has_fragment_ = true;
    url_.fragment_.clear();
  }
  void shorten_path() {
    if (url_.scheme_ == "file" && segments_.size() == 1 &&
        is_normalized_windows_drive_letter(segments_[0])) {
      return;
    }
    if (!segments_.empty()) segments_.pop_back();
  }
  // A reference with no path of its own yet takes the base's path and query;
  // `c` decides what follows: "?" a new query, "#" a fragment, the end
  // nothing. Anything else starts a path relative to the base's and drops the
  // base's query: then this returns true, and the caller trims the carried
  // path as its scheme requires and reads `c` again in the path state.
  bool take_base_path_and_query(int c, State& state) {
    segments_ = split_path(base_->path_);
    url_.has_query_ = base_->has_query_;
    url_.query_ = base_->query_;
    if (c == '?') {
      start_query();
      state = State::query;
    } else if (c == '#') {
      start_fragment();
      state = State::fragment;
    } else if (c != kEof) {
      url_.has_query_ = false;
      url_.query_.clear();
      state = State::path;
      return true;
    }
    return false;
  }

  // The cleaned input; every index in run() refers to it.
  std::string in_;
  const Url* base_;
  Url url_;
  // Path segments gathered while parsing. They are joined into url_.path_ only at the end of run()
  // and are not used for opaque paths.
  std::vector<std::string> segments_;
  // Text gathered for the part being read: scheme, user information, host, port or path segment.
  // States clear it once they have used it, except file_host, which hands a drive letter on to the
  // path state.
  std::string buffer_;
};

// Each pass reads one byte, and p == n stands for the end of input. A state that wants the next
// state to see the same byte sets that state and does --p, since the loop's ++p brings p back to
// it; ++p inside a state skips a byte. The loop stops after a pass with p >= n, so a state that
// steps back on kEof hands the end of input to the next state on the following pass.
Result<Url> UrlParser::run() {
  State state = State::scheme_start;
  // These flags belong to the authority and host states and persist across passes.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const long n = static_cast<long>(in_.size());

  for (long p = 0;; ++p) {
    const int c = at(p);
    // Read before the switch, so in a pass that calls set_scheme it still holds the old value;
    // that is why the relative state reads url_.special_ directly.
    const bool special = url_.special_;
    switch (state) {
      case State::scheme_start:
        if (ascii::is_alpha(c)) {
          buffer_ += ascii_lower(c);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // A text that does not start with a letter, such as "/x" or "?q", can only be relative.
          --p;
        }
        break;

      case State::scheme:
        if (ascii::is_alpha(c) || ascii::is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(c);
        } else if (c == ':') {
          set_scheme(std::move(buffer_));
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (url_.special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (url_.special_) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer_.clear();
          state = State::no_scheme;
          // p becomes 0 after the loop's ++p, so the whole text, for example "ab/c", is read again
          // from its first byte.
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base_ == nullptr) return make_error("relative URL without a base");
        // A base with an opaque path, such as "mailto:x", accepts only a fragment: "#f" gives
        // "mailto:x#f", and anything else fails.
        if (base_->opaque_path_ && c != '#') {
          return make_error("relative URL with a base that cannot take one");
        }
        if (base_->opaque_path_) {
          set_scheme(base_->scheme_);
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.has_query_ = base_->has_query_;
          url_.query_ = base_->query_;
          start_fragment();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base_->scheme_);
        if (c == '/' || (url_.special_ && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          if (take_base_path_and_query(c, state)) {
            shorten_path();
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A later "@" means the earlier one belonged to the user information, where it is kept
          // as "%40". Only the first ":" separates username from password; any later ":" goes into
          // the password.
          if (at_sign_seen) buffer_.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer_) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, ch,
                           EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer_.empty()) return make_error("empty host");
          // Steps back to the first byte of the host, just after the last "@" or at the start of
          // the authority, so the host state reads it afresh; the user information has already
          // been taken from the buffer.
          p -= static_cast<long>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::host:
        // Colons inside "[...]" belong to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer_.empty()) return make_error("empty host");
          // Non-special schemes get an opaque host.
          auto host = parse_host(buffer_, !special);
          KORVEX_TRY(host);
          url_.has_host_ = true;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer_.empty()) return make_error("empty host");
          auto host = parse_host(buffer_, !special);
          KORVEX_TRY(host);
          url_.has_host_ = true;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::port:
        if (ascii::is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer_.empty()) {
            unsigned long port = 0;
            for (char ch : buffer_) {
              port = port * 10 + static_cast<unsigned long>(ch - '0');
              if (port > 65535) return make_error("invalid port number");
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return make_error("invalid port number");
        }
        break;

      case State::file:
        set_scheme("file");
        url_.has_host_ = true;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.has_host_ = base_->has_host_;
          url_.host_ = base_->host_;
          if (take_base_path_and_query(c, state)) {
            // A reference that starts with a drive letter, such as "C:/x", replaces the base path
            // entirely; any other reference drops the base's last segment.
            if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p))) {
              shorten_path();
            } else {
              segments_.clear();
            }
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.has_host_ = base_->has_host_;
            url_.host_ = base_->host_;
            const auto base_segments = split_path(base_->path_);
            if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p)) &&
                !base_segments.empty() && is_normalized_windows_drive_letter(base_segments[0])) {
              segments_.push_back(base_segments[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter stays in the buffer and becomes
            // the first path segment.
            state = State::path;
          } else if (buffer_.empty()) {
            url_.has_host_ = true;
            url_.host_.clear();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer_, false);
            KORVEX_TRY(host);
            url_.has_host_ = true;
            url_.host_ = *host == "localhost" ? std::string() : std::move(*host);
            buffer_.clear();
            state = State::path_start;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
          state = State::query;
        } else if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." removes the previous segment. At the end of the path, rather than at a slash, "."
          // and ".." leave an empty segment, so the path ends in "/". With "/a/b/..", the segments
          // a and b become a and "", and the path "/a/".
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) segments_.emplace_back();
          } else if (is_single_dot_segment(buffer_)) {
            if (!slash) segments_.emplace_back();
          } else {
            // A drive letter written "C|" as the first segment of a file path is normalised to
            // "C:".
            if (url_.scheme_ == "file" && segments_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            segments_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer_, c, EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          start_query();
          state = State::query;
        } else if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that it
          // survives a round trip; others stay as they are.
          const int next = at(p + 1);
          url_.path_ += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url_.path_, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          // Special and non-special schemes encode their queries with different sets.
          append_encoded(url_.query_, c, special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(url_.fragment_, c, EncodeSet::fragment);
        break;
    }
    if (p >= n) break;
  }

  // Opaque paths were written straight into path_. Other paths are built from the segments, each
  // preceded by "/": no segments give an empty path, and one empty segment gives "/".
  if (!url_.opaque_path_) {
    url_.path_.clear();
    for (const std::string& segment : segments_) {
      url_.path_ += '/';
      url_.path_ += segment;
    }
  }
  // href_ is computed once, here; href() and operator== read it as it stands.
  url_.serialise();
  return std::move(url_);
}

namespace {

// One analysis parses the same address in several steps (the parser, the
// sitemap checks, the host and cloud findings): the last few answers for
// short addresses are kept per thread. Parsing is a function of the text
// alone, so a kept answer is the one a new parse would give.
constexpr std::size_t kKeptParses = 8;
// Longer texts are parsed every time and never stored, which bounds the text a thread keeps.
constexpr std::size_t kLongestKept = 2048;

// A ring of the last kKeptParses results for parses without a base; next is the slot the next new
// entry overwrites, so the oldest entry goes first.
struct KeptParses {
  struct Kept {
    std::string input;
    Result<Url> result;
  };
  std::array<std::optional<Kept>, kKeptParses> entries;
  std::size_t next = 0;
};

const ThreadCache<KeptParses> kKeptParsesOfThread;

KeptParses& kept_parses() { return kKeptParsesOfThread.get(); }

}  // namespace

Result<Url> Url::parse(std::string_view input) {
  // Failures are kept as well as successes, so an invalid text seen in the last eight parses
  // returns the same error without being parsed again.
  if (input.size() > kLongestKept) return UrlParser(input, nullptr).run();
  KeptParses& kept = kept_parses();
  for (const std::optional<KeptParses::Kept>& entry : kept.entries) {
    if (entry && entry->input == input) return entry->result;
  }
  Result<Url> result = UrlParser(input, nullptr).run();
  // The ring stores its own copy of the input and of the result, and the caller gets its own copy
  // too.
  kept.entries[kept.next] = KeptParses::Kept{std::string(input), result};
  kept.next = (kept.next + 1) % kKeptParses;
  return result;
}

// Parses with a base are never kept, since their answer depends on the base as well as on the
// text.
Result<Url> Url::parse(std::string_view input, const Url& base) {
  return UrlParser(input, &base).run();
}

Result<Url> Url::join(std::string_view reference) const { return parse(reference, *this); }

// The views point into this Url's own strings, so they stay valid only while the Url lives and is
// not assigned to.
std::optional<std::string_view> Url::host() const {
  if (!has_host_) return std::nullopt;
  return std::string_view(host_);
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(fragment_);
}

void Url::serialise() {
  href_ = scheme_;
  href_ += ':';
  if (has_host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without a host, a path beginning with "//" would read back as a host.
    href_ += "/.";
  }
  href_ += path_;
  if (has_query_) {
    href_ += '?';
    href_ += query_;
  }
  if (has_fragment_) {
    href_ += '#';
    href_ += fragment_;
  }
}

}  // namespace korvex
