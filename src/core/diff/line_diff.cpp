#include "diff/line_diff.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <unordered_map>

#include "parser/parser.h"
#include "util/unicode.h"

namespace korvex {
namespace {

// The first "#" starts a comment.
std::string_view content_of(std::string_view line) {
  const std::size_t hash = line.find('#');
  return unicode::trim(hash == std::string_view::npos ? line : line.substr(0, hash));
}

using LineId = std::uint32_t;

// The lines of both sides as small numbers, equal lines alike, so that the
// pass compares numbers rather than texts.
void intern(std::span<const std::string_view> a, std::span<const std::string_view> b, std::vector<LineId>& ra,
            std::vector<LineId>& rb) {
  std::unordered_map<std::string_view, LineId> ids;
  ids.reserve(a.size() + b.size());
  // Stored back to front: the pass runs from the ends of the texts.
  const auto number = [&](std::span<const std::string_view> lines, std::vector<LineId>& out) {
    out.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto [it, fresh] = ids.try_emplace(lines[i], static_cast<LineId>(ids.size()));
      out[lines.size() - 1 - i] = it->second;
    }
  };
  number(a, ra);
  number(b, rb);
}

// The frontiers of the reverse pass. Coordinates count lines from the ends:
// point (x, y) stands for the suffixes of the last x old and the last y new
// lines, diagonal k = x − y, and E(x, y) is their insert/delete distance.
// Along a diagonal E never falls as x grows, and its parity is that of k, so
// for each distance d only the diagonals of d's parity are kept: for each,
// the largest x with E ≤ d (−1 when none). For the other parity the frontier
// of d equals that of d − 1.
class Frontiers {
 public:
  Frontiers(std::int64_t n, std::int64_t m) : n_(n), m_(m) {}

  // Diagonals of round d: from −min(d, m) to min(d, n), those of d's parity.
  std::int64_t low(std::int64_t d) const {
    const std::int64_t lo = -std::min(d, m_);
    return ((lo - d) & 1) != 0 ? lo + 1 : lo;
  }
  std::int64_t high(std::int64_t d) const {
    const std::int64_t hi = std::min(d, n_);
    return ((hi - d) & 1) != 0 ? hi - 1 : hi;
  }
  std::size_t width(std::int64_t d) const {
    const std::int64_t lo = low(d), hi = high(d);
    return lo > hi ? 0 : static_cast<std::size_t>((hi - lo) / 2 + 1);
  }

  // The frontier of diagonal k (of d's parity) at distance d, −1 when none.
  std::int64_t at(std::int64_t d, std::int64_t k) const {
    if (d < 0 || d >= static_cast<std::int64_t>(rounds_.size())) return -1;
    const std::int64_t lo = low(d);
    if (k < lo || k > high(d)) return -1;
    return rounds_[static_cast<std::size_t>(d)][static_cast<std::size_t>((k - lo) / 2)];
  }

  std::vector<std::int32_t>& add_round(std::size_t width) { return rounds_.emplace_back(width, -1); }

 private:
  std::int64_t n_, m_;
  std::vector<std::vector<std::int32_t>> rounds_;
};

// Runs the reverse pass until it reaches the start of both texts, keeping
// every round. Returns the distance D of the two texts, or −1 when the
// frontiers would outgrow the budget first.
std::int64_t reverse_pass(const std::vector<LineId>& ra, const std::vector<LineId>& rb, Frontiers& f,
                          std::size_t budget) {
  const auto n = static_cast<std::int64_t>(ra.size());
  const auto m = static_cast<std::int64_t>(rb.size());
  std::size_t kept = 0;
  for (std::int64_t d = 0;; ++d) {
    const std::size_t width = f.width(d);
    if (width > budget - kept) return -1;
    kept += width;
    std::vector<std::int32_t>& round = f.add_round(width);
    const std::int64_t lo = f.low(d);
    for (std::size_t slot = 0; slot < width; ++slot) {
      const std::int64_t k = lo + 2 * static_cast<std::int64_t>(slot);
      // The furthest point of diagonal k one edit away from a point within
      // d − 1: one more old line after a point of diagonal k − 1, or one more
      // new line after a point of diagonal k + 1, as far as the texts reach.
      // (Every point within d − 2 is such a point as well, and with k inside
      // the round's range the result lies inside both texts.)
      std::int64_t x = d == 0 && k == 0 ? 0 : -1;
      if (const std::int64_t v = f.at(d - 1, k - 1); v >= 0) x = std::min(v + 1, n);
      if (const std::int64_t v = f.at(d - 1, k + 1); v >= 0) x = std::max(x, std::min(v, m + k));
      if (x < 0) continue;
      // Equal lines keep the distance.
      std::int64_t y = x - k;
      while (x < n && y < m && ra[static_cast<std::size_t>(x)] == rb[static_cast<std::size_t>(y)]) ++x, ++y;
      round[slot] = static_cast<std::int32_t>(x);
    }
    if (f.at(d, n - m) == n) return d;
  }
}

// The walk from the start of both texts. At a point E(x, y) = e, where the
// lines differ, removing the old line leads to E(x − 1, y) and adding the new
// one to E(x, y − 1): one of them is e − 1, the other e + 1, and the walk
// removes whenever removing keeps the distance at e − 1, which is exactly
// when the table walk's count after removing is not the smaller one.
void walk(std::span<const std::string_view> a, std::span<const std::string_view> b, const std::vector<LineId>& ra,
          const std::vector<LineId>& rb, const Frontiers& f, std::int64_t distance, std::vector<LineOp>& out) {
  auto x = static_cast<std::int64_t>(ra.size());
  auto y = static_cast<std::int64_t>(rb.size());
  const auto n = x, m = y;
  std::int64_t e = distance;
  while (x > 0 && y > 0) {
    if (ra[static_cast<std::size_t>(x - 1)] == rb[static_cast<std::size_t>(y - 1)]) {
      out.push_back({LineOpKind::equal, a[static_cast<std::size_t>(n - x)]});
      --x, --y;
      continue;
    }
    assert(e > 0);
    if (f.at(e - 1, x - y - 1) >= x - 1) {
      out.push_back({LineOpKind::removed, a[static_cast<std::size_t>(n - x)]});
      --x;
    } else {
      out.push_back({LineOpKind::added, b[static_cast<std::size_t>(m - y)]});
      --y;
    }
    --e;
  }
  for (; x > 0; --x) out.push_back({LineOpKind::removed, a[static_cast<std::size_t>(n - x)]});
  for (; y > 0; --y) out.push_back({LineOpKind::added, b[static_cast<std::size_t>(m - y)]});
}

// Beyond the budget: the common last lines kept, every line between removed,
// then added.
void plain_script(std::span<const std::string_view> a, std::span<const std::string_view> b,
                  std::vector<LineOp>& out) {
  std::size_t tail = 0;
  while (tail < a.size() && tail < b.size() && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  for (std::size_t i = 0; i + tail < a.size(); ++i) out.push_back({LineOpKind::removed, a[i]});
  for (std::size_t j = 0; j + tail < b.size(); ++j) out.push_back({LineOpKind::added, b[j]});
  for (std::size_t i = a.size() - tail; i < a.size(); ++i) out.push_back({LineOpKind::equal, a[i]});
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  // The lines the parser reads, less the empty piece after a final line end.
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> content_lines(std::string_view text) {
  const std::vector<std::string_view> views = detail::content_line_views(text);
  return {views.begin(), views.end()};
}

namespace detail {

std::vector<std::string_view> content_line_views(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : text_lines(text)) {
    const std::string_view content = content_of(line);
    if (!content.empty()) out.push_back(content);
  }
  return out;
}

std::vector<LineOp> line_edit_script(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                     std::size_t frontier_budget, bool* exact) {
  std::vector<LineOp> out;
  if (exact != nullptr) *exact = true;
  // The walk takes the equal first lines before anything else.
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  out.reserve(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < head; ++i) out.push_back({LineOpKind::equal, a[i]});
  a = a.subspan(head);
  b = b.subspan(head);
  if (a.empty() || b.empty()) {
    for (std::string_view line : a) out.push_back({LineOpKind::removed, line});
    for (std::string_view line : b) out.push_back({LineOpKind::added, line});
    return out;
  }

  // Line positions are kept in 32 bits.
  constexpr std::size_t kMaxLines = std::numeric_limits<std::int32_t>::max() / 2;
  if (a.size() <= kMaxLines && b.size() <= kMaxLines) {
    std::vector<LineId> ra, rb;
    intern(a, b, ra, rb);
    Frontiers frontiers(static_cast<std::int64_t>(a.size()), static_cast<std::int64_t>(b.size()));
    const std::int64_t distance = reverse_pass(ra, rb, frontiers, frontier_budget);
    if (distance >= 0) {
      walk(a, b, ra, rb, frontiers, distance, out);
      return out;
    }
  }
  if (exact != nullptr) *exact = false;
  plain_script(a, b, out);
  return out;
}

}  // namespace detail

std::vector<LineOp> line_edit_script(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  return detail::line_edit_script(a, b, detail::kFrontierBudget, nullptr);
}

std::string unified_line_diff(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> a = text_lines(old_text);
  const std::vector<std::string_view> b = text_lines(new_text);
  const std::vector<LineOp> steps = line_edit_script(a, b);

  // Three steps of context on each side of every change.
  constexpr std::size_t kContext = 3;
  std::vector<bool> shown(steps.size(), false);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (steps[k].kind == LineOpKind::equal) continue;
    const std::size_t first = k >= kContext ? k - kContext : 0;
    const std::size_t last = std::min(k + kContext, steps.size() - 1);
    for (std::size_t s = first; s <= last; ++s) shown[s] = true;
  }

  std::string out;
  bool written = false;
  std::size_t previous = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (!shown[k]) continue;
    if (written && k > previous + 1) out += "...\n";
    const LineOp& step = steps[k];
    out += step.kind == LineOpKind::equal ? ' ' : step.kind == LineOpKind::removed ? '-' : '+';
    out += step.line;
    out += '\n';
    written = true;
    previous = k;
  }
  return out;
}

}  // namespace korvex
