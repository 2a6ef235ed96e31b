#pragma once
// What a pattern needs of a text before it can match, read from the pattern
// text, and an index over a list of patterns that finds in one pass over a
// text the few patterns whose needs the text meets. A family of configured
// patterns run over every rule path then costs one pass per path plus the
// regex calls of its candidates, not one call per pattern.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// What a configured pattern asks of a text before it can match at all: a
// prefix the text must start with (a pattern that begins with "^" and a
// literal), literal pieces it must contain, and sets of pieces of which it
// must contain one (a group of alternatives). Read from the pattern text,
// conservatively: whatever the reader is not sure of (inline options, verbs,
// unusual escapes, odd quantifiers) it leaves out, down to no needs at all.
// Only for patterns compiled case-sensitively, as the configured ones are.
// Checking the needs first skips most regex calls on the many rule paths a
// pattern cannot match, with the same answers.
struct LiteralNeeds {
  std::string prefix;
  std::vector<std::string> pieces;
  std::vector<std::vector<std::string>> any_of;

  static LiteralNeeds of(std::string_view pattern);

  // False only when the pattern cannot match `text`.
  bool may_match(std::string_view text) const {
    if (!text.starts_with(prefix)) return false;
    for (const std::string& piece : pieces) {
      if (text.find(piece) == std::string_view::npos) return false;
    }
    for (const std::vector<std::string>& choice : any_of) {
      bool found = false;
      for (const std::string& piece : choice) {
        if (text.find(piece) != std::string_view::npos) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  bool operator==(const LiteralNeeds&) const = default;
};

// The needs of a list of patterns, indexed by their literal pieces. Each
// pattern is filed under one of its needs: its longest required piece (the
// prefix counts as one), else each piece of one of its sets of alternatives;
// a pattern without needs is a candidate for every text. An Aho-Corasick
// automaton over the filed pieces finds those a text contains in one pass.
// Immutable once built; shared between threads.
class LiteralIndex {
 public:
  // An index over no patterns.
  LiteralIndex() = default;
  // Reads the needs of each pattern text, in list order.
  explicit LiteralIndex(std::span<const std::string> patterns);

  // An index over plain texts rather than patterns: candidates() gives
  // exactly the texts a text contains, in list order. With `ascii_caseless`,
  // ASCII letters match whatever their case.
  static LiteralIndex of_literals(std::span<const std::string_view> literals, bool ascii_caseless = false);

  std::size_t size() const { return needs_.size(); }

  // The indexes, ascending, of the patterns whose needs `text` meets,
  // written to `out` (cleared first). A pattern not listed cannot match.
  void candidates(std::string_view text, std::vector<std::uint32_t>& out) const;

 private:
  LiteralIndex(std::vector<LiteralNeeds> needs, bool ascii_caseless);

  std::vector<LiteralNeeds> needs_;
  // A found piece is the whole of its literal's needs: no check after the pass.
  bool literals_only_ = false;
  bool ascii_caseless_ = false;
  std::vector<std::uint32_t> always_;  // patterns without needs
  // Patterns filed under each piece: piece_patterns_[piece_begin_[k] ..
  // piece_begin_[k + 1]) for piece k.
  std::vector<std::uint32_t> piece_begin_;
  std::vector<std::uint32_t> piece_patterns_;
  // Byte -> column of the transition table; 0 for bytes no piece holds.
  std::vector<std::uint8_t> column_;
  std::uint32_t columns_ = 0;
  // next_[state * columns_ + column]: the complete transition function.
  std::vector<std::uint32_t> next_;
  // The pieces that end at a state: own ones in ends_[end_begin_[s] ..
  // end_begin_[s + 1]), then those of the state end_link_[s] (kNone for none).
  std::vector<std::uint32_t> end_begin_;
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint32_t> end_link_;
};

}  // namespace korvex
