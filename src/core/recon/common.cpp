#include "recon/common.h"

#include <algorithm>
#include <optional>

#include "util/unicode.h"

namespace korvex::recon {

std::string literal_pattern(std::string_view pattern) {
  if (pattern.ends_with('$')) pattern.remove_suffix(1);
  std::string out;
  out.reserve(pattern.size());
  for (char ch : pattern) {
    if (ch != '*') out += ch;
  }
  return out;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::string literal = literal_pattern(unicode::to_lower(path));
  if (const std::size_t q = literal.find('?'); q != std::string::npos) literal.resize(q);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= literal.size()) {
    std::size_t slash = literal.find('/', start);
    if (slash == std::string::npos) slash = literal.size();
    if (slash > start) segments.push_back(literal.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

std::vector<LowercasedRule> lowercased_rules(std::span<const Group> groups) {
  std::vector<LowercasedRule> out;
  for (const Group& group : groups) {
    for (const Rule& rule : group.rules) {
      if (rule.path.empty()) continue;
      out.push_back(LowercasedRule{unicode::to_lower(rule.path), &rule, &group});
    }
  }
  return out;
}

std::vector<CommentLine> collect_comments(const ParsedRobots& document) {
  std::vector<CommentLine> out;
  for (const RobotsLine& line : document.lines) {
    if (auto comment = comment_text(line)) out.push_back(CommentLine{comment->first, std::move(comment->second)});
  }
  return out;
}

std::vector<std::string_view> slash_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool is_version_segment(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == 'v' &&
         std::all_of(segment.begin() + 1, segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// ---- Reading the literal needs of a pattern ---------------------------------
//
// The reader walks one branch of a pattern atom by atom. A literal character
// extends the current run of literals; anything else (a class, a dot, an
// assertion, a group) ends it. A quantifier that admits zero repetitions
// takes its character back out of the run; "+" keeps it but ends the run. A
// capturing or non-capturing group yields the set of its alternatives' best
// pieces, of which a match holds one. Every other construct it does not know
// makes it give up, which only means fewer needs.

constexpr std::size_t kUnsure = static_cast<std::size_t>(-1);

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t utf8_length(char lead) {
  const auto c = static_cast<unsigned char>(lead);
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

// Index just past the class that opens at p[i] == '['.
std::size_t skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      // A POSIX class such as [:alpha:]; anything less plain is not read.
      const std::size_t close = p.find(":]", j + 2);
      if (close == std::string_view::npos) return kUnsure;
      for (std::size_t k = j + 2; k < close; ++k) {
        if (p[k] < 'a' || p[k] > 'z') return kUnsure;
      }
      j = close + 2;
    } else if (p[j] == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return kUnsure;
}

// Index just past the group that opens at p[i] == '('.
std::size_t skip_group(std::string_view p, std::size_t i) {
  std::size_t depth = 0;
  std::size_t j = i;
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '[') {
      j = skip_class(p, j);
      if (j == kUnsure) return kUnsure;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return j + 1;
    ++j;
  }
  return kUnsure;
}

// The top-level branches of a pattern, split at "|"; none when unsure.
std::optional<std::vector<std::string_view>> branches(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t j = 0;
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '[') {
      j = skip_class(p, j);
      if (j == kUnsure) return std::nullopt;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') {
      if (depth == 0) return std::nullopt;
      --depth;
    }
    if (c == '|' && depth == 0) {
      out.push_back(p.substr(start, j - start));
      start = j + 1;
    }
    ++j;
  }
  if (j != p.size() || depth != 0) return std::nullopt;
  out.push_back(p.substr(start));
  return out;
}

struct Quantifier {
  bool present = false;
  bool may_be_zero = false;
  std::size_t end = 0;
};

// The quantifier at p[i], if any, with its lazy or possessive mark; none when
// what follows is a brace that is not a plain {n}, {n,} or {n,m}.
std::optional<Quantifier> read_quantifier(std::string_view p, std::size_t i) {
  if (i >= p.size()) return Quantifier{false, false, i};
  Quantifier q{true, true, i + 1};
  const char c = p[i];
  if (c == '+') {
    q.may_be_zero = false;
  } else if (c == '{') {
    std::size_t j = i + 1;
    const std::size_t digits = j;
    while (j < p.size() && is_digit(p[j])) ++j;
    if (j == digits) return std::nullopt;
    if (j < p.size() && p[j] == ',') {
      ++j;
      while (j < p.size() && is_digit(p[j])) ++j;
    }
    if (j >= p.size() || p[j] != '}') return std::nullopt;
    q.end = j + 1;  // counted: taken as possibly zero, which only weakens the needs
  } else if (c != '?' && c != '*') {
    return Quantifier{false, false, i};
  }
  if (q.end < p.size() && (p[q.end] == '?' || p[q.end] == '+')) ++q.end;
  return q;
}

bool read_branch(std::string_view p, bool at_start, LiteralNeeds& out);

// One piece per alternative of a group's body, of which a match holds one;
// empty when some alternative needs nothing.
std::vector<std::string> alternative_pieces(std::string_view body) {
  const auto alternatives = branches(body);
  if (!alternatives) return {};
  std::vector<std::string> out;
  for (const std::string_view alternative : *alternatives) {
    LiteralNeeds needs;
    if (!read_branch(alternative, true, needs)) return {};
    const std::string* best = &needs.prefix;
    for (const std::string& piece : needs.pieces) {
      if (piece.size() > best->size()) best = &piece;
    }
    if (best->empty()) return {};
    out.push_back(*best);
  }
  return out;
}

// Reads one branch (no top-level "|") into `out`; false when unsure. With
// `at_start`, a leading "^" makes the first run a prefix.
bool read_branch(std::string_view p, bool at_start, LiteralNeeds& out) {
  std::string run;
  bool run_is_prefix = false;
  const auto end_run = [&] {
    if (!run.empty()) {
      if (run_is_prefix) {
        out.prefix = run;
      } else {
        out.pieces.push_back(run);
      }
    }
    run.clear();
    run_is_prefix = false;
  };

  std::size_t i = 0;
  if (at_start && p.starts_with('^')) {
    i = 1;
    run_is_prefix = true;
  }
  while (i < p.size()) {
    const char c = p[i];
    bool literal = false;
    std::size_t literal_start = run.size();
    std::vector<std::string> choice;
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const char e = p[i + 1];
      if (static_cast<unsigned char>(e) >= 0x80) return false;
      if (!is_ascii_alnum(e)) {
        run += e;
        literal = true;
      } else if (std::string_view("dDwWsShHvVbBAzZ").find(e) != std::string_view::npos) {
        end_run();
      } else {
        return false;
      }
      i += 2;
    } else if (c == '.' || c == '^' || c == '$') {
      end_run();
      ++i;
    } else if (c == '[') {
      end_run();
      i = skip_class(p, i);
      if (i == kUnsure) return false;
    } else if (c == '(') {
      end_run();
      const std::size_t close = skip_group(p, i);
      if (close == kUnsure) return false;
      if (i + 1 < p.size() && p[i + 1] != '?') {
        choice = alternative_pieces(p.substr(i + 1, close - 1 - (i + 1)));
      } else if (p.substr(i, 3) == "(?:") {
        choice = alternative_pieces(p.substr(i + 3, close - 1 - (i + 3)));
      }  // look-arounds ask nothing here
      i = close;
    } else if (std::string_view("|)?*+{}]").find(c) != std::string_view::npos) {
      return false;
    } else {
      const std::size_t len = utf8_length(c);
      if (i + len > p.size()) return false;
      run.append(p.substr(i, len));
      literal = true;
      i += len;
    }

    const auto quantifier = read_quantifier(p, i);
    if (!quantifier) return false;
    if (quantifier->present) {
      i = quantifier->end;
      if (literal) {
        if (quantifier->may_be_zero) run.resize(literal_start);
        end_run();
      }
      if (quantifier->may_be_zero) choice.clear();
    }
    if (!choice.empty()) out.any_of.push_back(std::move(choice));
  }
  end_run();
  return true;
}

}  // namespace

LiteralNeeds LiteralNeeds::of(std::string_view pattern) {
  // Verbs, quoting and inline options change how the rest reads.
  if (pattern.find("(*") != std::string_view::npos || pattern.find("\\Q") != std::string_view::npos ||
      pattern.find("\\E") != std::string_view::npos) {
    return {};
  }
  for (std::size_t i = pattern.find("(?"); i != std::string_view::npos; i = pattern.find("(?", i + 1)) {
    const std::string_view rest = pattern.substr(i + 2);
    if (rest.starts_with(':') || rest.starts_with('=') || rest.starts_with('!') || rest.starts_with("<=") ||
        rest.starts_with("<!")) {
      continue;
    }
    return {};
  }
  const auto top = branches(pattern);
  if (!top) return {};
  LiteralNeeds needs;
  if (top->size() == 1) {
    if (!read_branch(pattern, true, needs)) return {};
    return needs;
  }
  std::vector<std::string> choice = alternative_pieces(pattern);
  if (!choice.empty()) needs.any_of.push_back(std::move(choice));
  return needs;
}

LiteralNeeds literal_needs(const std::string& pattern) {
  constexpr std::size_t kMaxRemembered = 4096;
  thread_local TextMap<LiteralNeeds> remembered;
  if (const auto it = remembered.find(pattern); it != remembered.end()) return it->second;
  if (remembered.size() >= kMaxRemembered) remembered.clear();
  return remembered.emplace(pattern, LiteralNeeds::of(pattern)).first->second;
}

}  // namespace korvex::recon
