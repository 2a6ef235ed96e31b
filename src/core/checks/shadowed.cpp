#include "checks/shadowed.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "matcher/path_match.h"

namespace korvex {
namespace {

constexpr std::int32_t kNone = -1;
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

// One rule of the set with its canonical pattern.
struct Entry {
  const Rule* rule = nullptr;
  // "*" and a closing "$" included: the rule's own path when that is
  // already canonical, as most are, else `rewritten`.
  std::string_view canonical;
  std::string rewritten;
  bool anchored = false;  // ends with "$"
  bool wildcard = false;  // holds a "*"
};

// Rules of the set rank as the matcher ranks the rules that decide a path.
bool entry_outranks(const Entry& x, const Entry& y) {
  return rule_outranks(*x.rule, x.canonical.size(), *y.rule, y.canonical.size());
}

int type_index(RuleType type) { return type == RuleType::allow ? 0 : 1; }

// The rules of one type that share one canonical literal: the earliest, and
// the earliest written differently from it. That pair is enough to find the
// best candidate even when the subject itself and its later exact copies must
// be left out.
struct Pick {
  std::int32_t first = kNone;
  std::int32_t first_other = kNone;
};

struct Slot {
  Pick prefix[2];  // rules without "*" or "$": they match every path that begins with the literal
  Pick exact[2];   // rules without "*" ending in "$": they match only the literal itself
  // Rules with "*" whose text before the first "*" is the literal and whose
  // other pieces are all empty ("/a*", "/a**$"): they match every path that
  // begins with the literal, or every path ending a certain way for the
  // anchored ones. Best first in each list.
  std::vector<std::int32_t> open_globs;
  std::vector<std::int32_t> open_globs_anchored;
  // Other rules with "*" whose text before the first "*" is the literal, by
  // the piece they are filed under: (piece id, index into `GlobLists`),
  // sorted by piece id.
  std::vector<std::pair<std::int32_t, std::int32_t>> piece_globs;
};

// Rules with "*" that share the text before their first "*" and the piece
// they are filed under, best first, the anchored ones apart: a subject not
// ending in "$" never takes those, so it never has to step over them.
struct GlobList {
  std::vector<std::int32_t> open;
  std::vector<std::int32_t> anchored;
};

struct Node {
  std::uint32_t first_child = kNoNode;
  std::uint32_t next_sibling = kNoNode;
  std::int32_t slot = kNone;
  char label = 0;
};

// Both tries below keep each node's children as a list of siblings
// (`first_child`, `next_sibling`, `label`), node 0 being the root.

// The child of `node` labelled `label`, or kNoNode.
template <class TrieNode>
std::uint32_t trie_child(const std::vector<TrieNode>& nodes, std::uint32_t node, char label) {
  for (std::uint32_t c = nodes[node].first_child; c != kNoNode; c = nodes[c].next_sibling) {
    if (nodes[c].label == label) return c;
  }
  return kNoNode;
}

// The node `text` leads to from the root, adding the nodes it lacks.
template <class TrieNode>
std::uint32_t trie_insert(std::vector<TrieNode>& nodes, std::string_view text) {
  std::uint32_t node = 0;
  for (char c : text) {
    std::uint32_t next = trie_child(nodes, node, c);
    if (next == kNoNode) {
      next = static_cast<std::uint32_t>(nodes.size());
      TrieNode fresh;
      fresh.label = c;
      fresh.next_sibling = nodes[node].first_child;
      nodes.push_back(fresh);
      nodes[node].first_child = next;
    }
    node = next;
  }
  return node;
}

// Finds which of a set of texts occur in a subject (Aho-Corasick), in time
// linear in the subject plus the texts found. A wildcard rule can only match
// a path that contains its longest piece, so the rules hang on that piece and
// only those whose piece occurs in the subject are tested.
class PieceFinder {
 public:
  PieceFinder() { nodes_.emplace_back(); }

  // The id of `piece`, adding it when new.
  std::int32_t add(std::string_view piece) {
    const std::uint32_t node = trie_insert(nodes_, piece);
    if (nodes_[node].piece == kNone) nodes_[node].piece = pieces_++;
    return nodes_[node].piece;
  }

  std::int32_t size() const { return pieces_; }

  // Links every node to its longest proper suffix in the trie, breadth first.
  void finish() {
    std::vector<std::uint32_t> queue;
    for (std::uint32_t c = nodes_[0].first_child; c != kNoNode; c = nodes_[c].next_sibling) {
      nodes_[c].fail = 0;
      queue.push_back(c);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t u = queue[head];
      for (std::uint32_t v = nodes_[u].first_child; v != kNoNode; v = nodes_[v].next_sibling) {
        std::uint32_t f = nodes_[u].fail;
        std::uint32_t to = trie_child(nodes_, f, nodes_[v].label);
        while (to == kNoNode && f != 0) {
          f = nodes_[f].fail;
          to = trie_child(nodes_, f, nodes_[v].label);
        }
        nodes_[v].fail = (to == kNoNode) ? 0 : to;
        const std::uint32_t fv = nodes_[v].fail;
        nodes_[v].output = nodes_[fv].piece != kNone ? fv : nodes_[fv].output;
        queue.push_back(v);
      }
    }
    seen_.assign(static_cast<std::size_t>(pieces_), 0);
  }

  // Whether piece `id` was among those the last `find` reported.
  bool found(std::int32_t id) const { return seen_[static_cast<std::size_t>(id)] == epoch_; }

  // The ids of the pieces that occur in `text`, each once, into `found`.
  void find(std::string_view text, std::vector<std::int32_t>& found) {
    found.clear();
    if (pieces_ == 0) return;
    ++epoch_;
    std::uint32_t state = 0;
    for (char c : text) {
      std::uint32_t to = trie_child(nodes_, state, c);
      while (to == kNoNode && state != 0) {
        state = nodes_[state].fail;
        to = trie_child(nodes_, state, c);
      }
      state = (to == kNoNode) ? 0 : to;
      // Every piece that ends here: this node's, then its chain of shorter
      // suffixes. A piece seen before had its whole chain seen with it.
      for (std::uint32_t x = nodes_[state].piece != kNone ? state : nodes_[state].output; x != kNoNode;
           x = nodes_[x].output) {
        const std::int32_t id = nodes_[x].piece;
        if (seen_[id] == epoch_) break;
        seen_[id] = epoch_;
        found.push_back(id);
      }
    }
  }

 private:
  struct AcNode {
    std::uint32_t first_child = kNoNode;
    std::uint32_t next_sibling = kNoNode;
    std::uint32_t fail = 0;
    std::uint32_t output = kNoNode;  // nearest node on the suffix chain that ends a piece
    std::int32_t piece = kNone;
    char label = 0;
  };

  std::vector<AcNode> nodes_;
  std::int32_t pieces_ = 0;
  std::vector<std::uint32_t> seen_;
  std::uint32_t epoch_ = 0;
};

// A trie of the canonical literals of one rule set. A subject's candidates
// without "*" hang on the nodes along its own literal (prefixes of it, or the
// literal itself for "$" rules), and so do the "*" rules, on the node of their
// text before the first "*": a "*" rule can only match a path that begins
// with that text, so one walk down the subject's literal reaches every rule
// that may cover it. A "*" rule with more text after its first "*" can also
// only match a path that contains each of its pieces, so on its node it is
// filed under one of them, the one fewest rules share, and is tested only
// when that piece occurs in the subject. Neither condition alone keeps a
// large group near linear: thousands of "/x{n}/*.pdf" rules share the piece
// ".pdf", and thousands of "/*.x{n}" rules share the text "/".
class ShadowIndex {
 public:
  explicit ShadowIndex(std::vector<Entry> entries) : entries_(std::move(entries)) {
    nodes_.emplace_back();
    count_pieces();
    std::vector<std::int32_t> by_line(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) by_line[i] = static_cast<std::int32_t>(i);
    std::stable_sort(by_line.begin(), by_line.end(), [&](std::int32_t a, std::int32_t b) {
      return entries_[a].rule->line < entries_[b].rule->line;
    });
    for (std::int32_t i : by_line) insert(i);
    piece_counts_.clear();
    list_of_.clear();
    auto by_precedence = [&](std::int32_t a, std::int32_t b) { return outranks(a, b); };
    for (Slot& slot : slots_) {
      std::sort(slot.open_globs.begin(), slot.open_globs.end(), by_precedence);
      std::sort(slot.open_globs_anchored.begin(), slot.open_globs_anchored.end(), by_precedence);
      std::sort(slot.piece_globs.begin(), slot.piece_globs.end());
    }
    for (GlobList& list : glob_lists_) {
      std::sort(list.open.begin(), list.open.end(), by_precedence);
      std::sort(list.anchored.begin(), list.anchored.end(), by_precedence);
    }
    pieces_.finish();
  }

  const Entry& entry(std::int32_t i) const { return entries_[i]; }

  // The first candidate of subject `h` in precedence order, or kNone.
  std::int32_t winner(std::int32_t h) {
    const Entry& subject = entries_[h];
    const std::string_view literal = literal_of(subject);
    std::int32_t best = kNone;
    walked_.clear();

    std::uint32_t node = 0;
    std::size_t depth = 0;
    for (;;) {
      walked_.push_back(node);
      if (const Slot* slot = slot_of(node)) {
        // A rule ending in "$" covers one path, not everything below the
        // subject, so only a subject ending in "$" takes one as candidate.
        const bool own_node = !subject.anchored && depth == literal.size();
        for (RuleType type : {RuleType::allow, RuleType::disallow}) {
          const bool own = own_node && type == subject.rule->type;
          consider(pick(slot->prefix[type_index(type)], own, subject), best);
        }
      }
      if (depth == literal.size()) break;
      node = trie_child(nodes_, node, literal[depth]);
      if (node == kNoNode) break;
      ++depth;
    }
    if (subject.anchored && depth == literal.size()) {
      if (const Slot* slot = slot_of(walked_.back())) {
        for (RuleType type : {RuleType::allow, RuleType::disallow}) {
          const bool own = type == subject.rule->type;
          consider(pick(slot->exact[type_index(type)], own, subject), best);
        }
      }
    }
    bool searched = false;
    for (std::uint32_t n : walked_) {
      const Slot* slot = slot_of(n);
      if (slot == nullptr) continue;
      // Found on the walk, so these match; the best of each list comes first.
      if (!slot->open_globs.empty()) consider(slot->open_globs.front(), best);
      if (subject.anchored && !slot->open_globs_anchored.empty()) consider(slot->open_globs_anchored.front(), best);
      if (slot->piece_globs.empty()) continue;
      if (!searched) {
        pieces_.find(literal, found_);
        searched = true;
      }
      // Whichever is shorter is walked: the pieces filed here, or the pieces
      // found in the subject.
      if (slot->piece_globs.size() <= found_.size()) {
        for (const auto& [piece, list] : slot->piece_globs) {
          if (pieces_.found(piece)) try_globs(glob_lists_[list], subject, literal, best);
        }
      } else {
        for (std::int32_t piece : found_) {
          const auto at = std::lower_bound(slot->piece_globs.begin(), slot->piece_globs.end(),
                                           std::pair<std::int32_t, std::int32_t>(piece, kNone));
          if (at != slot->piece_globs.end() && at->first == piece) try_globs(glob_lists_[at->second], subject, literal, best);
        }
      }
    }
    return best;
  }

  static std::string_view literal_of(const Entry& e) {
    std::string_view s = e.canonical;
    if (e.anchored) s.remove_suffix(1);
    return s;
  }

 private:
  // Any candidate outranks none.
  bool outranks(std::int32_t a, std::int32_t b) const {
    if (b == kNone) return true;
    if (a == kNone) return false;
    return entry_outranks(entries_[a], entries_[b]);
  }

  void consider(std::int32_t candidate, std::int32_t& best) const {
    if (candidate != kNone && outranks(candidate, best)) best = candidate;
  }

  // The best rule of `globs` that matches the subject, when it beats `best`.
  void try_globs(const GlobList& globs, const Entry& subject, std::string_view literal, std::int32_t& best) const {
    try_sorted(globs.open, literal, best);
    if (subject.anchored) try_sorted(globs.anchored, literal, best);
  }

  void try_sorted(const std::vector<std::int32_t>& sorted, std::string_view literal, std::int32_t& best) const {
    for (std::int32_t g : sorted) {
      // Sorted best first: once one cannot beat the current winner, none can.
      if (!outranks(g, best)) return;
      if (detail::canonical_pattern_matches(entries_[g].canonical, literal)) {
        best = g;
        return;
      }
    }
  }

  // The best eligible rule of one bucket. In the subject's own bucket the
  // subject is no candidate, nor is a later rule written exactly like it
  // (that one is the duplicate, not this); an earlier rule always is.
  std::int32_t pick(const Pick& p, bool own, const Entry& subject) const {
    if (p.first == kNone || !own) return p.first;
    if (entries_[p.first].rule->line < subject.rule->line) return p.first;
    return p.first_other;  // p.first is the subject itself
  }

  const Slot* slot_of(std::uint32_t node) const {
    const std::int32_t s = nodes_[node].slot;
    return s == kNone ? nullptr : &slots_[s];
  }

  Slot& slot_at(std::uint32_t node) {
    if (nodes_[node].slot == kNone) {
      nodes_[node].slot = static_cast<std::int32_t>(slots_.size());
      slots_.emplace_back();
    }
    return slots_[nodes_[node].slot];
  }

  // Calls `f` with every non-empty "*"-separated piece of `text`.
  template <class F>
  static void for_each_piece(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t end = text.find('*', pos);
      if (end == std::string_view::npos) end = text.size();
      if (end > pos) f(text.substr(pos, end - pos));
      pos = end + 1;
    }
  }

  // How many "*" rules hold each piece after their first "*" (a rule
  // holding one piece twice counts once per holding).
  void count_pieces() {
    for (const Entry& e : entries_) {
      if (!e.wildcard) continue;
      const std::string_view key = literal_of(e);
      for_each_piece(key.substr(key.find('*') + 1), [&](std::string_view piece) { ++piece_counts_[piece]; });
    }
  }

  // The piece fewest rules share, the longer of equally shared ones, then the
  // first; empty when the text holds none.
  std::string_view key_piece(std::string_view text) const {
    std::string_view best;
    std::size_t best_count = 0;
    for_each_piece(text, [&](std::string_view piece) {
      const std::size_t count = piece_counts_.at(piece);
      if (best.empty() || count < best_count || (count == best_count && piece.size() > best.size())) {
        best = piece;
        best_count = count;
      }
    });
    return best;
  }

  void insert(std::int32_t i) {
    const Entry& e = entries_[i];
    const std::string_view key = literal_of(e);
    if (e.wildcard) {
      const std::size_t star = key.find('*');
      const std::string_view piece = key_piece(key.substr(star + 1));
      Slot& slot = slot_at(trie_insert(nodes_, key.substr(0, star)));
      if (piece.empty()) {
        (e.anchored ? slot.open_globs_anchored : slot.open_globs).push_back(i);
        return;
      }
      const std::int32_t id = pieces_.add(piece);
      const std::uint64_t where = (std::uint64_t{static_cast<std::uint32_t>(&slot - slots_.data())} << 32) |
                                  static_cast<std::uint32_t>(id);
      const auto [at, fresh] = list_of_.try_emplace(where, static_cast<std::int32_t>(glob_lists_.size()));
      const std::int32_t list = at->second;
      if (fresh) {
        glob_lists_.emplace_back();
        slot.piece_globs.emplace_back(id, list);
      }
      (e.anchored ? glob_lists_[list].anchored : glob_lists_[list].open).push_back(i);
      return;
    }
    Slot& slot = slot_at(trie_insert(nodes_, key));
    // Entries arrive in line order, so `first` is the earliest.
    Pick& p = (e.anchored ? slot.exact : slot.prefix)[type_index(e.rule->type)];
    if (p.first == kNone) {
      p.first = i;
    } else if (p.first_other == kNone && entries_[p.first].rule->path != e.rule->path) {
      p.first_other = i;
    }
  }

  std::vector<Entry> entries_;
  std::vector<Node> nodes_;
  std::vector<Slot> slots_;
  std::vector<GlobList> glob_lists_;
  PieceFinder pieces_;
  // While building only: how many rules hold each piece, and the list of
  // each (slot, piece) pair.
  std::unordered_map<std::string_view, std::uint32_t> piece_counts_;
  std::unordered_map<std::uint64_t, std::int32_t> list_of_;
  std::vector<std::uint32_t> walked_;
  std::vector<std::int32_t> found_;
};

}  // namespace

void check_shadowed_rules(ReportedLines& reported, std::span<const Rule* const> rules, std::string scope,
                          IssueSink& sink) {
  std::vector<Entry> entries;
  std::vector<std::int32_t> entry_of(rules.size(), kNone);
  entries.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule* rule = rules[i];
    if (rule->path.empty()) continue;
    Entry e;
    e.rule = rule;
    if (detail::canonical_view(rule->path, e.rewritten).data() == rule->path.data()) e.rewritten.clear();
    e.anchored = (e.rewritten.empty() ? std::string_view(rule->path) : e.rewritten).back() == '$';
    e.wildcard = (e.rewritten.empty() ? std::string_view(rule->path) : e.rewritten).find('*') != std::string_view::npos;
    entry_of[i] = static_cast<std::int32_t>(entries.size());
    entries.push_back(std::move(e));
  }
  // Views taken once the entries no longer move.
  for (Entry& e : entries) e.canonical = e.rewritten.empty() ? std::string_view(e.rule->path) : e.rewritten;
  if (entries.size() < 2) return;
  ShadowIndex index(std::move(entries));

  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::int32_t h = entry_of[i];
    if (h == kNone) continue;
    const Entry& subject = index.entry(h);
    // A rule with "*" matches paths that no single literal stands for, so it
    // is never judged itself; it only covers others.
    if (subject.wildcard || reported.contains(subject.rule->line)) continue;
    const std::int32_t w = index.winner(h);
    if (w == kNone) continue;
    const Entry& winner = index.entry(w);
    const Rule& hr = *subject.rule;
    const Rule& wr = *winner.rule;

    std::string_view id;
    Level level = Level::info;
    if (wr.type == hr.type) {
      id = wr.path == hr.path ? "seo.duplicate" : "seo.redundant";
    } else {
      // The winner has the other type: unless it outranks the subject, the
      // subject beats it on its own paths and is alive.
      if (!entry_outranks(winner, subject)) continue;
      id = "seo.overridden";
      level = Level::warning;
    }
    const MessageArgs args{{"rule", rule_text(hr)},
                           {"winner", rule_text(wr)},
                           {"line", std::to_string(wr.line)},
                           {"scope", scope}};
    push_issue(sink, level, hr.line, id, args);
    reported.insert(hr.line);
  }
}

}  // namespace korvex
