#include "util/json_reader.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "util/ascii.h"
#include "util/unicode.h"

namespace korvex::json {

namespace {

// Containers nested deeper than this are refused, so a hostile document
// cannot exhaust memory or the stack of whoever walks the tree.
constexpr std::size_t kMaxDepth = 128;

// The input as the SAX reader sees it: a copy of the text that the reader
// decodes strings into in place. Reading in place, and recursively rather
// than with the reader's own stack, leaves that stack unused: its first
// growth does arithmetic on a null pointer. The recursion is bounded by
// the depth limit below. The reader takes a NUL character for the end of the
// input, so a NUL byte inside the text is shown to it as another control
// character, which is just as invalid everywhere in JSON.
class Input {
 public:
  using Ch = char;
  explicit Input(std::string& buffer)
      : begin_(buffer.data()), cur_(buffer.data()), end_(buffer.data() + buffer.size()) {
    std::replace(buffer.begin(), buffer.end(), '\0', '\x01');
  }

  Ch Peek() const { return cur_ == end_ ? '\0' : *cur_; }
  Ch Take() { return cur_ == end_ ? '\0' : *cur_++; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }

  // A decoded string is never longer than its text, so it is written over
  // what has been read already. At the end of the input Take gives NUL
  // without moving on, and a multi-byte sequence cut off there is still
  // copied before it is refused: those bytes were never read and are
  // dropped, so the copy never passes the end of the buffer.
  Ch* PutBegin() { return dst_ = cur_; }
  void Put(Ch c) {
    if (dst_ != cur_) *dst_++ = c;
  }
  void Flush() {}
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }

 private:
  char* begin_;
  char* cur_;
  char* end_;
  char* dst_ = nullptr;
};

// Line and column of byte offsets that only move forward.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {}

  // For the text before `end_exclusive`: the line it ends on and how many
  // bytes of that line it holds, which is the 1-based column of its last
  // byte (0 when it ends with a line feed).
  std::pair<std::size_t, std::size_t> at(std::size_t end_exclusive) {
    if (end_exclusive < pos_) rewind();
    for (; pos_ < end_exclusive && pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
    }
    return {line_, end_exclusive - line_start_};
  }

 private:
  void rewind() {
    pos_ = 0;
    line_ = 1;
    line_start_ = 0;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

struct OwnError {
  std::string message;
  std::size_t offset = 0;
};

// Offset of the first "\u" escape of a trailing surrogate without a leading
// one, in the string whose closing quote ends just before `end`.
std::optional<std::size_t> lone_trailing_surrogate(std::string_view text, std::size_t end) {
  // Find the opening quote: the last quote before the closing one that is
  // not escaped (preceded by an even number of backslashes).
  std::size_t open = std::string_view::npos;
  for (std::size_t q = end - 1; q-- > 0;) {
    if (text[q] != '"') continue;
    std::size_t backslashes = 0;
    while (q >= backslashes + 1 && text[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) {
      open = q;
      break;
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  const auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 4 > end) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  };
  bool after_leading = false;
  for (std::size_t i = open + 1; i + 1 < end; ++i) {
    if (text[i] != '\\') {
      after_leading = false;
      continue;
    }
    if (text[i + 1] != 'u') {
      after_leading = false;
      ++i;
      continue;
    }
    const std::optional<unsigned> v = hex4(i + 2);
    if (!v) return std::nullopt;
    if (*v >= 0xDC00 && *v <= 0xDFFF && !after_leading) return i;
    after_leading = *v >= 0xD800 && *v <= 0xDBFF;
    i += 5;
  }
  return std::nullopt;
}

// Whether a number whose conversion left the range of a double lies below
// it (so it reads as zero, as any finer decimal does) rather than above it.
// Decides by the decimal exponent of the first significant digit: a double
// reaches neither 1e309 nor 1e-325, so its sign is enough.
bool underflows(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t leading = 0;  // decimal exponent of the first significant digit
  bool found = false;
  std::int64_t integer_digits = 0;
  for (; i < number.size() && ascii::is_digit(number[i]); ++i) {
    found = found || number[i] != '0';
    if (found) ++integer_digits;
  }
  if (found) leading = integer_digits - 1;
  if (i < number.size() && number[i] == '.') {
    std::int64_t position = 0;
    for (++i; i < number.size() && ascii::is_digit(number[i]); ++i) {
      --position;
      if (!found && number[i] != '0') {
        found = true;
        leading = position;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    // Saturates far beyond any double, so a long exponent cannot overflow.
    for (; i < number.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return leading + exponent < 0;
}

template <typename T, typename A>
Value make(A&& a) {
  Value v;
  v.v.emplace<T>(std::forward<A>(a));
  return v;
}

// A number as the reader hands it over: its text, already checked against
// the JSON grammar. Integers that fit stay exact; everything else becomes
// the nearest double. Nullopt when the number lies beyond the range of a
// double.
std::optional<Value> number_value(std::string_view number) {
  const char* const first = number.data();
  const char* const last = first + number.size();
  if (number.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    if (std::from_chars(first, last, i).ec == std::errc{}) return make<std::int64_t>(i);
    std::uint64_t u = 0;
    if (number[0] != '-' && std::from_chars(first, last, u).ec == std::errc{}) return make<std::uint64_t>(u);
  }
  double d = 0;
  const std::errc ec = std::from_chars(first, last, d).ec;
  if (ec == std::errc{}) return make<double>(d);
  if (ec == std::errc::result_out_of_range && underflows(number)) {
    return make<double>(number[0] == '-' ? -0.0 : 0.0);
  }
  return std::nullopt;
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const Input& input) : text_(text), input_(input), positions_(text) {}

  bool Null() { return scalar(make<json::Null>(json::Null{})); }
  bool Bool(bool b) { return scalar(make<bool>(b)); }
  // Numbers arrive as text only (the reader is asked for that), so these
  // never run.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  // The reader has just read the number; the pointer it passes in place
  // mode is not where the number starts, so it is taken from the text.
  bool RawNumber(const char*, rapidjson::SizeType n, bool) {
    std::optional<Value> v = number_value(text_.substr(input_.Tell() - n, n));
    if (!v) {
      own_error_ = OwnError{"number out of range", input_.Tell() - n};
      return false;
    }
    return scalar(std::move(*v));
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!check_string(s, n)) return false;
    return scalar(make<std::string>(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!check_string(s, n)) return false;
    keys_.emplace_back(s, n);
    return true;
  }

  // Called with the opening or closing bracket taken.
  bool StartObject() { return open(make<Object>(Object{})); }
  bool StartArray() { return open(make<Array>(Array{})); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value take_root() { return std::move(root_); }
  const std::optional<OwnError>& own_error() const { return own_error_; }

 private:
  // Escapes can spell a trailing surrogate on its own, which is no character.
  bool check_string(const char* s, rapidjson::SizeType n) {
    if (unicode::is_valid_utf8(std::string_view(s, n))) return true;
    const std::size_t end = input_.Tell();
    const std::optional<std::size_t> at = lone_trailing_surrogate(text_, end);
    own_error_ = OwnError{"lone trailing surrogate in hex escape", at ? *at : end - 1};
    return false;
  }

  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      own_error_ = OwnError{"recursion limit exceeded", input_.Tell() - 1};
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    place(v, input_.Tell());
    return add(std::move(v));
  }

  bool scalar(Value v) {
    place(v, input_.Tell());
    return add(std::move(v));
  }

  void place(Value& v, std::size_t end_exclusive) {
    const auto [line, column] = positions_.at(end_exclusive);
    v.line = line;
    v.column = column;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (auto* a = std::get_if<Array>(&top.v)) {
      a->push_back(std::move(v));
    } else {
      std::get<Object>(top.v).push_back(Member{std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    }
    return true;
  }

  std::string_view text_;
  const Input& input_;
  Positions positions_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  std::optional<OwnError> own_error_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The last character before `offset` that is not JSON white space, or 0.
char previous_token_char(std::string_view text, std::size_t offset) {
  while (offset > 0) {
    --offset;
    if (!is_json_space(text[offset])) return text[offset];
  }
  return '\0';
}

// What went wrong inside a "\u" escape starting at `at` (the backslash).
std::string hex_escape_problem(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 2;; ++i) {
    if (i >= text.size()) return "EOF while parsing a string";
    const char c = text[i];
    if (ascii::is_hex_digit(c)) continue;
    // A leading surrogate may be followed by a second escape.
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 >= text.size()) return "EOF while parsing a string";
    return "invalid escape";
  }
}

// Whether the reader stopped at a digit right after a number that is a lone
// "0" (or "-0"): JSON numbers have no leading zeros, so "01" is one bad
// number rather than two values.
bool leading_zero_before(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset >= text.size() || !ascii::is_digit(text[offset])) return false;
  if (text[offset - 1] != '0') return false;
  if (offset == 1) return true;
  const char before = text[offset - 2];
  return !(ascii::is_digit(before) || before == '.' || before == 'e' || before == 'E' || before == '+');
}

struct Problem {
  std::string message;
  bool at_eof = false;
};

// Words the reader's error in our terms, looking at the text where it stopped.
Problem describe(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset) {
  using namespace rapidjson;
  const bool eof = offset >= text.size();
  const char here = eof ? '\0' : text[offset];
  const auto eof_or = [&](const char* at_eof, const char* otherwise) {
    return eof ? Problem{at_eof, true} : Problem{otherwise, false};
  };
  switch (code) {
    case kParseErrorDocumentEmpty:
      return eof_or("EOF while parsing a value", "expected value");
    case kParseErrorDocumentRootNotSingular:
      if (leading_zero_before(text, offset)) return {"invalid number", false};
      return {"trailing characters", false};
    case kParseErrorObjectMissName:
      if (eof) {
        return {previous_token_char(text, offset) == '{' ? "EOF while parsing an object" : "EOF while parsing a value",
                true};
      }
      return {here == '}' ? "trailing comma" : "key must be a string", false};
    case kParseErrorObjectMissColon:
      return eof_or("EOF while parsing an object", "expected `:`");
    case kParseErrorObjectMissCommaOrCurlyBracket:
      if (leading_zero_before(text, offset)) return {"invalid number", false};
      return eof_or("EOF while parsing an object", "expected `,` or `}`");
    case kParseErrorArrayMissCommaOrSquareBracket:
      if (leading_zero_before(text, offset)) return {"invalid number", false};
      return eof_or("EOF while parsing a list", "expected `,` or `]`");
    case kParseErrorValueInvalid: {
      const char before = previous_token_char(text, offset);
      if (eof) return {before == '[' ? "EOF while parsing a list" : "EOF while parsing a value", true};
      if (before == ',' && here == ']') return {"trailing comma", false};
      // Stopped at the first character of a value: nothing valid starts here.
      std::size_t start = offset;
      while (start > 0 && !is_json_space(text[start - 1]) &&
             std::string_view(",:[{").find(text[start - 1]) == std::string_view::npos) {
        --start;
      }
      if (start == offset) return {"expected value", false};
      // Stopped inside a literal or a number.
      const char first = text[start];
      if (first == 't' || first == 'f' || first == 'n') return {"expected ident", false};
      return {"invalid number", false};
    }
    case kParseErrorStringMissQuotationMark:
      return {"EOF while parsing a string", true};
    case kParseErrorStringEscapeInvalid:
      if (static_cast<unsigned char>(here) < 0x20) {
        return {"control character (\\u0000-\\u001F) found while parsing a string", false};
      }
      if (offset + 1 >= text.size()) return {"EOF while parsing a string", true};
      return {"invalid escape", false};
    case kParseErrorStringUnicodeEscapeInvalidHex: {
      std::string problem = hex_escape_problem(text, offset);
      const bool at_eof = problem.rfind("EOF", 0) == 0;
      return {std::move(problem), at_eof};
    }
    case kParseErrorStringUnicodeSurrogateInvalid:
      return {"lone leading surrogate in hex escape", false};
    case kParseErrorStringInvalidEncoding:
      return {"invalid unicode code point", false};
    case kParseErrorNumberTooBig:
      return {"number out of range", false};
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return eof_or("EOF while parsing a value", "invalid number");
    default:
      return {"invalid JSON", eof};
  }
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&v);
  if (members == nullptr) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

Result<Value> parse(std::string_view text) {
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  std::string buffer(text);
  Input input(buffer);
  TreeBuilder builder(text, input);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(input, builder);
  if (!result.IsError()) return builder.take_root();

  std::string message;
  std::size_t offset = result.Offset();
  bool at_eof = false;
  if (result.Code() == rapidjson::kParseErrorTermination && builder.own_error()) {
    message = builder.own_error()->message;
    offset = builder.own_error()->offset;
  } else {
    Problem p = describe(result.Code(), text, offset);
    message = std::move(p.message);
    at_eof = p.at_eof;
  }
  // Errors at the end of the input name the last character read; others the
  // character where reading stopped.
  Positions positions(text);
  auto [line, column] = positions.at(at_eof ? text.size() : offset);
  if (!at_eof) ++column;
  return make_error(message + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

}  // namespace korvex::json
