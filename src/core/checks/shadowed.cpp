#include "checks/shadowed.h"

#include <algorithm>
#include <cstddef>
#include <map>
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

// The earliest of the rules of one type that share one canonical pattern.
// Rules written alike or differently but with one canonical pattern are
// equivalent: removing all of them would change what crawlers do, so only
// an earlier one covers a later one, and the earliest stays alive.
struct Pick {
  std::int32_t first = kNone;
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

  const std::vector<Entry>& entries() const { return entries_; }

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

  // The best eligible rule of one bucket. In the subject's own bucket every
  // rule is equivalent to the subject, and only an earlier one covers it.
  std::int32_t pick(const Pick& p, bool own, const Entry& subject) const {
    if (p.first == kNone || !own) return p.first;
    if (entries_[p.first].rule->line < subject.rule->line) return p.first;
    return kNone;  // p.first is the subject itself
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
    if (p.first == kNone) p.first = i;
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

// The wildcard rules of one type, by canonical length.
struct GlobsByLength {
  std::vector<std::int32_t> entries;

  void sort(const std::vector<Entry>& all) {
    std::sort(entries.begin(), entries.end(),
              [&](std::int32_t a, std::int32_t b) { return all[a].canonical.size() < all[b].canonical.size(); });
  }
};

// Whether a rule that covers every path of `subject` the same way (`winner`,
// outranked by the subject) would take over everywhere once the subject is
// gone. A wildcard rule of the other type ranked between the two may match
// some of the subject's paths without matching them all (so it is no
// candidate): there the subject decides today, and without it that rule
// would decide the other way.
bool others_take_over(const std::vector<Entry>& all, const GlobsByLength& other_type, const Entry& subject,
                      const Entry& winner) {
  const std::string_view literal = subject.canonical;
  const auto from = std::lower_bound(
      other_type.entries.begin(), other_type.entries.end(), winner.canonical.size(),
      [&](std::int32_t e, std::size_t length) { return all[e].canonical.size() < length; });
  for (auto it = from; it != other_type.entries.end(); ++it) {
    const Entry& r = all[*it];
    if (r.canonical.size() > literal.size()) break;
    if (!entry_outranks(r, winner) || !entry_outranks(subject, r)) continue;
    if (detail::pattern_matches_below(r.canonical, literal)) return false;
  }
  return true;
}

}  // namespace

namespace detail {

bool pattern_matches_below(std::string_view canonical_pattern, std::string_view prefix) {
  std::string_view p = canonical_pattern;
  const bool anchored = !p.empty() && p.back() == '$';
  if (anchored) p.remove_suffix(1);
  const std::size_t star = p.find('*');
  if (star == std::string_view::npos) {
    // A literal matches the paths beginning with it, or only itself.
    return p.starts_with(prefix) || (!anchored && prefix.starts_with(p));
  }
  // Past its first "*" a pattern can let the "*" take the rest of the prefix
  // and find all it still needs in the path's continuation: only the text
  // before that "*" has to agree with the prefix.
  const std::string_view head = p.substr(0, star);
  return head.starts_with(prefix) || prefix.starts_with(head);
}

}  // namespace detail

std::vector<std::optional<DeadRule>> find_dead_rules(std::span<const Rule* const> rules) {
  std::vector<std::optional<DeadRule>> out(rules.size());
  std::vector<Entry> entries;
  std::vector<std::int32_t> entry_of(rules.size(), kNone);
  entries.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule* rule = rules[i];
    // A rule that matches no path (an empty one, one without its leading
    // "/", an absolute URL) decides nothing, so it neither covers another
    // rule nor is covered by one: its own finding says it never matches and
    // how to mend it, which deleting it would not.
    if (matches_no_path(rule->path)) continue;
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
  if (entries.size() < 2) return out;
  GlobsByLength globs[2];
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (entries[e].wildcard) globs[type_index(entries[e].rule->type)].entries.push_back(static_cast<std::int32_t>(e));
  }
  for (GlobsByLength& g : globs) g.sort(entries);
  ShadowIndex index(std::move(entries));
  const std::vector<Entry>& all = index.entries();

  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::int32_t h = entry_of[i];
    if (h == kNone) continue;
    const Entry& subject = all[h];
    // A rule with "*" matches paths that no single literal stands for, so it
    // is never judged itself; it only covers others.
    if (subject.wildcard) continue;
    const std::int32_t w = index.winner(h);
    if (w == kNone) continue;
    const Entry& winner = all[w];
    const Rule& hr = *subject.rule;
    const Rule& wr = *winner.rule;

    DeadRule dead{&wr, "seo.redundant", Level::info};
    if (wr.type == hr.type) {
      if (wr.path == hr.path) dead.id = "seo.duplicate";
      // A subject ending in "$" has one path, and every rule matching it is
      // a candidate; an open one may have paths below it where a wildcard
      // rule that is no candidate outranks the winner.
      if (!subject.anchored && entry_outranks(subject, winner) &&
          !others_take_over(all, globs[1 - type_index(hr.type)], subject, winner)) {
        continue;
      }
    } else {
      // The winner has the other type: unless it outranks the subject, the
      // subject beats it on its own paths and is alive.
      if (!entry_outranks(winner, subject)) continue;
      dead.id = "seo.overridden";
      dead.level = Level::warning;
    }
    out[i] = dead;
  }
  return out;
}

namespace {

void report_dead(const Rule& rule, const DeadRule& dead, const std::string& scope, IssueSink& sink) {
  const MessageArgs args{{"rule", rule_text(rule)},
                         {"winner", rule_text(*dead.winner)},
                         {"line", std::to_string(dead.winner->line)},
                         {"scope", scope}};
  push_issue(sink, dead.level, rule.line, std::string(dead.id), args);
}

}  // namespace

void check_shadowed_rules(ReportedLines& reported, std::span<const Rule* const> rules, std::string scope,
                          IssueSink& sink) {
  const std::vector<std::optional<DeadRule>> dead = find_dead_rules(rules);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!dead[i] || reported.contains(rules[i]->line)) continue;
    report_dead(*rules[i], *dead[i], scope, sink);
    reported.insert(rules[i]->line);
  }
}

void check_dead_rules(std::span<const Group> groups, const std::function<std::string(std::string_view)>& merged_scope,
                      IssueSink& sink) {
  // The dead rules of each set of groups that some crawler reads as one, by
  // the position of the rule in the set; tokens naming the same groups share
  // them.
  std::map<std::vector<std::size_t>, std::vector<std::optional<DeadRule>>> analyses;
  std::vector<const Rule*> scratch;
  auto analysis = [&](const std::vector<std::size_t>& set) -> const std::vector<std::optional<DeadRule>>& {
    auto [it, fresh] = analyses.try_emplace(set);
    if (fresh) {
      scratch.clear();
      for (std::size_t g : set) {
        for (const Rule& rule : groups[g].rules) scratch.push_back(&rule);
      }
      it->second = find_dead_rules(scratch);
    }
    return it->second;
  };

  // The groups of each token, in order of first appearance, each group once
  // per token, with where its rules start in the token's set. The empty
  // token of an unreadable User-agent value is kept too: a caller may still
  // ask for it.
  struct TokenSet {
    std::vector<std::size_t> groups;
    std::unordered_map<std::size_t, std::size_t> first_rule;
    std::size_t rules = 0;
    const std::vector<std::optional<DeadRule>>* dead = nullptr;  // made on first use
  };
  std::vector<std::string_view> tokens;
  std::unordered_map<std::string_view, TokenSet> sets;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const UserAgent& ua : groups[g].user_agents) {
      auto [it, fresh] = sets.try_emplace(ua.token);
      if (fresh) tokens.push_back(ua.token);
      TokenSet& set = it->second;
      if (!set.groups.empty() && set.groups.back() == g) continue;
      set.groups.push_back(g);
      set.first_rule.emplace(g, set.rules);
      set.rules += groups[g].rules.size();
    }
  }
  // A rule may be reported only when it is dead for every crawler its group
  // serves: for each token the group names, among the rules of all groups
  // naming that token.
  auto dead_for_all = [&](std::size_t g, std::size_t r) {
    for (const UserAgent& ua : groups[g].user_agents) {
      TokenSet& set = sets.find(ua.token)->second;
      if (set.dead == nullptr) set.dead = &analysis(set.groups);
      if (!(*set.dead)[set.first_rule.find(g)->second + r]) return false;
    }
    return true;
  };

  // Removing every rule of a group would leave its User-agent lines to join
  // the next group's, handing that group's rules to other crawlers, or, in
  // the last group, an empty group, which reads as open to everything (to a
  // crawler that obeys only the first group naming it, too); one rule stays
  // unreported then, so following the advice brings no new finding.
  std::vector<std::size_t> left(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) left[g] = groups[g].rules.size();
  ReportedLines reported;
  auto consider = [&](std::size_t g, std::size_t r, const std::optional<DeadRule>& dead, const std::string& scope) {
    const Rule& rule = groups[g].rules[r];
    if (!dead || reported.contains(rule.line)) return;
    if (left[g] == 1) return;
    if (!dead_for_all(g, r)) return;
    report_dead(rule, *dead, scope, sink);
    reported.insert(rule.line);
    --left[g];
  };

  // Each group on its own first, then the rules of every product token that
  // several groups share, since crawlers merge those groups.
  const std::string no_scope;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The cache is a node map: what it holds stays put while it grows.
    const std::vector<std::optional<DeadRule>>& alone = analysis({g});
    for (std::size_t r = 0; r < alone.size(); ++r) consider(g, r, alone[r], no_scope);
  }
  for (std::string_view token : tokens) {
    if (token.empty()) continue;
    const std::vector<std::size_t>& set = sets.find(token)->second.groups;
    if (set.size() < 2) continue;
    const std::vector<std::optional<DeadRule>>& merged = analysis(set);
    const std::string scope = merged_scope(token);
    std::size_t at = 0;
    for (std::size_t g : set) {
      for (std::size_t r = 0; r < groups[g].rules.size(); ++r) consider(g, r, merged[at++], scope);
    }
  }
}

}  // namespace korvex
