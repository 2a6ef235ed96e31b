// Copies of a shared list read one buffer; a change to one copy, by any
// changing call, never shows through another.

#include "model/shared_vector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/shared_text.h"

namespace korvex {
namespace {

using Strings = SharedVector<std::string>;

// Each case changes the second copy through a different changing call, including writes through
// element access, front, back, iteration and mutate(). The first copy must keep the original, and
// the two must stop sharing, so every such call has to detach before it writes.
TEST(SharedVector, CopiesShareUntilOneChanges) {
  const std::vector<std::string> original = {"a", "b", "c"};
  struct Case {
    const char* name;
    std::function<void(Strings&)> change;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"push_back", [](Strings& s) { s.push_back("d"); }, {"a", "b", "c", "d"}},
      {"emplace_back", [](Strings& s) { s.emplace_back("d"); }, {"a", "b", "c", "d"}},
      {"element", [](Strings& s) { s[1] = "x"; }, {"a", "x", "c"}},
      {"front", [](Strings& s) { s.front() = "x"; }, {"x", "b", "c"}},
      {"back", [](Strings& s) { s.back() = "x"; }, {"a", "b", "x"}},
      {"iteration", [](Strings& s) { for (std::string& v : s) v += "!"; }, {"a!", "b!", "c!"}},
      {"insert", [](Strings& s) { s.insert(s.cbegin() + 1, "x"); }, {"a", "x", "b", "c"}},
      {"erase one", [](Strings& s) { s.erase(s.cbegin()); }, {"b", "c"}},
      {"erase range", [](Strings& s) { s.erase(s.cbegin() + 1, s.cend()); }, {"a"}},
      {"clear", [](Strings& s) { s.clear(); }, {}},
      {"mutate", [](Strings& s) { s.mutate().pop_back(); }, {"a", "b"}},
      {"assign", [](Strings& s) { s = {"z"}; }, {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Strings first = original;
    Strings second = first;
    // Copying alone shares the buffer, which is what makes the later unsharing meaningful.
    ASSERT_TRUE(second.shares_with(first));
    c.change(second);
    EXPECT_EQ(first, original);
    EXPECT_EQ(second, c.expected);
    EXPECT_FALSE(second.shares_with(first));
  }
}

// Const iteration and the conversion to a const std::vector reference both read the shared buffer,
// so data() stays equal to the first copy's.
TEST(SharedVector, ReadingACopyNeverCopiesTheBuffer) {
  const Strings first = {"a", "b"};
  const Strings second = first;
  std::string joined;
  for (const std::string& v : second) joined += v;
  const std::vector<std::string>& as_vector = second;
  EXPECT_EQ(joined, "ab");
  EXPECT_EQ(as_vector.size(), 2u);
  EXPECT_EQ(second.data(), first.data());
  EXPECT_TRUE(second.shares_with(first));
}

// A default-constructed list reads as empty with begin equal to end, and push_back on it yields a
// one-element list.
TEST(SharedVector, EmptyListsReadAsEmpty) {
  const Strings none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none, std::vector<std::string>{});
  Strings grown;
  grown.push_back("a");
  EXPECT_EQ(grown, std::vector<std::string>{"a"});
}

// A copy of SharedText points at the same bytes, and a default SharedText reads as an empty view
// of size 0.
TEST(SharedText, CopiesReadOneBuffer) {
  const SharedText text(std::string("User-agent: *\n"));
  const SharedText copy = text;
  EXPECT_EQ(copy.data(), text.data());
  EXPECT_EQ(copy, "User-agent: *\n");
  EXPECT_EQ(SharedText().size(), 0u);
  EXPECT_EQ(std::string_view(SharedText()), "");
}

}  // namespace
}  // namespace korvex
