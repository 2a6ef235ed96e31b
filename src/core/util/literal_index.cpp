#include "util/literal_index.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "util/thread_caches.h"

namespace korvex {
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

// ---- The index ----------------------------------------------------------------

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Marks a table entry whose target state ends some piece.
constexpr std::uint32_t kEnds = std::uint32_t{1} << 31;

// The automaton's table holds states x columns entries; past this many a
// configuration of huge literal patterns keeps no automaton, and every
// pattern is a candidate to be checked by its needs alone.
constexpr std::size_t kMaxTableEntries = std::size_t{1} << 22;

// The pieces a pattern is filed under: one required piece, or a set of
// alternatives of which the text holds one; none when it has no needs.
std::vector<std::string> filing_pieces(const LiteralNeeds& needs) {
  const std::string* longest = needs.prefix.empty() ? nullptr : &needs.prefix;
  for (const std::string& piece : needs.pieces) {
    if (longest == nullptr || piece.size() > longest->size()) longest = &piece;
  }
  if (longest != nullptr) return {*longest};
  // Of the sets of alternatives, the one whose shortest piece is longest.
  const std::vector<std::string>* best = nullptr;
  std::size_t best_shortest = 0;
  for (const std::vector<std::string>& choice : needs.any_of) {
    std::size_t shortest = std::numeric_limits<std::size_t>::max();
    for (const std::string& piece : choice) shortest = std::min(shortest, piece.size());
    if (best == nullptr || shortest > best_shortest) {
      best = &choice;
      best_shortest = shortest;
    }
  }
  if (best == nullptr) return {};
  return *best;
}

// Per-thread marks of the pieces already seen in the current text, so each
// piece adds its patterns once however often it occurs.
struct SeenPieces {
  std::vector<std::uint32_t> mark;
  std::uint32_t round = 0;

  void start(std::size_t pieces) {
    if (mark.size() < pieces) mark.resize(pieces, 0);
    if (++round == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      round = 1;
    }
  }
  bool first_sight(std::uint32_t piece) {
    if (mark[piece] == round) return false;
    mark[piece] = round;
    return true;
  }
};

const ThreadCache<SeenPieces> kSeenPieces;

SeenPieces& seen_pieces() { return kSeenPieces.get(); }

}  // namespace

LiteralIndex::LiteralIndex(std::span<const std::string> patterns)
    : LiteralIndex([&] {
        std::vector<LiteralNeeds> needs;
        needs.reserve(patterns.size());
        for (const std::string& pattern : patterns) needs.push_back(LiteralNeeds::of(pattern));
        return needs;
      }(),
                   false) {}

LiteralIndex::LiteralIndex(std::vector<LiteralNeeds> needs, bool ascii_caseless)
    : needs_(std::move(needs)), ascii_caseless_(ascii_caseless) {

  // Number the distinct pieces and file every pattern under its own.
  std::map<std::string, std::uint32_t, std::less<>> piece_ids;
  std::vector<std::vector<std::uint32_t>> filed;
  for (std::uint32_t p = 0; p < needs_.size(); ++p) {
    const std::vector<std::string> pieces = filing_pieces(needs_[p]);
    if (pieces.empty()) {
      always_.push_back(p);
      continue;
    }
    for (const std::string& piece : pieces) {
      const auto [it, added] = piece_ids.try_emplace(piece, static_cast<std::uint32_t>(filed.size()));
      if (added) filed.emplace_back();
      if (filed[it->second].empty() || filed[it->second].back() != p) filed[it->second].push_back(p);
    }
  }

  // Columns: one per byte that some piece holds, column 0 for all others.
  std::vector<bool> used(256, false);
  std::size_t total_bytes = 0;
  for (const auto& [piece, id] : piece_ids) {
    total_bytes += piece.size();
    for (const char c : piece) used[static_cast<unsigned char>(c)] = true;
  }
  column_.assign(256, 0);
  columns_ = 1;
  for (std::size_t b = 0; b < 256; ++b) {
    if (used[b]) column_[b] = static_cast<std::uint8_t>(columns_++);
  }
  if (ascii_caseless) {
    for (std::size_t b = 'A'; b <= 'Z'; ++b) column_[b] = column_[b + ('a' - 'A')];
  }
  if (columns_ > 256 || (total_bytes + 1) * columns_ > kMaxTableEntries || (total_bytes + 1) * columns_ >= kEnds) {
    // Too large to tabulate: every pattern is checked by its needs alone.
    always_.clear();
    for (std::uint32_t p = 0; p < needs_.size(); ++p) always_.push_back(p);
    column_.clear();
    columns_ = 0;
    return;
  }

  piece_begin_.reserve(filed.size() + 1);
  for (const std::vector<std::uint32_t>& list : filed) {
    piece_begin_.push_back(static_cast<std::uint32_t>(piece_patterns_.size()));
    piece_patterns_.insert(piece_patterns_.end(), list.begin(), list.end());
  }
  piece_begin_.push_back(static_cast<std::uint32_t>(piece_patterns_.size()));

  // The trie of the pieces; state 0 is the root.
  next_.assign(columns_, kNone);
  std::vector<std::vector<std::uint32_t>> own_ends(1);
  for (const auto& [piece, id] : piece_ids) {
    std::uint32_t state = 0;
    for (const char c : piece) {
      const std::size_t slot = std::size_t{state} * columns_ + column_[static_cast<unsigned char>(c)];
      if (next_[slot] == kNone) {
        next_[slot] = static_cast<std::uint32_t>(own_ends.size());
        own_ends.emplace_back();
        next_.resize(next_.size() + columns_, kNone);
      }
      state = next_[slot];
    }
    own_ends[state].push_back(id);
  }

  // Failure links breadth first, completing the transition function and
  // linking each state to the nearest shorter state where pieces end.
  const std::size_t states = own_ends.size();
  std::vector<std::uint32_t> fail(states, 0);
  end_link_.assign(states, kNone);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < columns_; ++c) {
    std::uint32_t& to = next_[c];
    if (to == kNone) {
      to = 0;
    } else {
      fail[to] = 0;
      queue.push_back(to);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t state = queue.front();
    queue.pop_front();
    const std::uint32_t f = fail[state];
    end_link_[state] = own_ends[f].empty() ? end_link_[f] : f;
    for (std::uint32_t c = 0; c < columns_; ++c) {
      std::uint32_t& to = next_[std::size_t{state} * columns_ + c];
      const std::uint32_t via_fail = next_[std::size_t{f} * columns_ + c];
      if (to == kNone) {
        to = via_fail;
      } else {
        fail[to] = via_fail;
        queue.push_back(to);
      }
    }
  }

  end_begin_.reserve(states + 1);
  for (const std::vector<std::uint32_t>& list : own_ends) {
    end_begin_.push_back(static_cast<std::uint32_t>(ends_.size()));
    ends_.insert(ends_.end(), list.begin(), list.end());
  }
  end_begin_.push_back(static_cast<std::uint32_t>(ends_.size()));

  // The table as the pass reads it: each entry the target's row offset, with
  // kEnds set when some piece ends at the target.
  for (std::uint32_t& to : next_) {
    const bool ends = !own_ends[to].empty() || end_link_[to] != kNone;
    to = to * columns_ | (ends ? kEnds : 0);
  }
}

LiteralIndex LiteralIndex::of_literals(std::span<const std::string_view> literals, bool ascii_caseless) {
  std::vector<LiteralNeeds> needs(literals.size());
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (literals[i].empty()) continue;
    std::string piece(literals[i]);
    if (ascii_caseless) {
      for (char& c : piece) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    needs[i].pieces.push_back(std::move(piece));
  }
  LiteralIndex index(std::move(needs), ascii_caseless);
  index.literals_only_ = true;
  return index;
}

void LiteralIndex::candidates(std::string_view text, std::vector<std::uint32_t>& out) const {
  out.clear();
  out.insert(out.end(), always_.begin(), always_.end());
  if (columns_ != 0) {
    SeenPieces& seen = seen_pieces();
    seen.start(piece_begin_.size() - 1);
    const std::uint32_t* const next = next_.data();
    const std::uint8_t* const column = column_.data();
    std::uint32_t row = 0;
    for (const char c : text) {
      const std::uint32_t to = next[row + column[static_cast<unsigned char>(c)]];
      row = to & ~kEnds;
      if ((to & kEnds) == 0) continue;
      for (std::uint32_t s = row / columns_; s != kNone; s = end_link_[s]) {
        for (std::uint32_t e = end_begin_[s]; e < end_begin_[s + 1]; ++e) {
          const std::uint32_t piece = ends_[e];
          if (!seen.first_sight(piece)) continue;
          out.insert(out.end(), piece_patterns_.begin() + piece_begin_[piece],
                     piece_patterns_.begin() + piece_begin_[piece + 1]);
        }
        if (s == 0) break;
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  if (literals_only_ && columns_ != 0) return;  // the pass found each piece itself
  std::string lowered;
  if (ascii_caseless_) {
    lowered.assign(text);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    text = lowered;
  }
  std::erase_if(out, [&](std::uint32_t p) { return !needs_[p].may_match(text); });
}

}  // namespace korvex
