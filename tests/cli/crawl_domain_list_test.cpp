// Reading the domain list of `korvex crawl`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/crawl/domain_list.h"
#include "test_files.h"

namespace korvex::cli {
namespace {

namespace fs = std::filesystem;

TEST(DomainList, EachLineGivesOneCleanedDomainOrNone) {
  const struct {
    std::string_view line;
    std::optional<std::string_view> domain;
  } cases[] = {
      {"example.com", "example.com"},
      {"1,EXAMPLE.COM", "example.com"},
      {"\"Example.com\"", "example.com"},
      {"  example.com \t", "example.com"},
      {"7, \"Example.Com\" ", "example.com"},
      {"\u00a0ÉXAMPLE.Com\u2003", "éxample.com"},  // Unicode white space and lower-casing
      {"a.b:8443", "a.b:8443"},
      {"# comment.com", std::nullopt},
      {"rank,domain", std::nullopt},
      {"localhost", std::nullopt},
      {"https://example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"1,example.com,", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // A byte-order mark begins any line of files joined together.
      {"\xEF\xBB\xBF" "b.example", "b.example"},
      {"\xEF\xBB\xBF" "2,\"B.example\"", "b.example"},
      // Or a field of a row, inside its quotes or before them.
      {"1,2,\xEF\xBB\xBF" "e.com", "e.com"},
      {"1,\"\xEF\xBB\xBF" "e.com\"", "e.com"},
      {"1,\xEF\xBB\xBF\"\xEF\xBB\xBF" "e.com\"", "e.com"},
      // A control character makes the line no domain: cut at it, the name
      // fetched would not be the name recorded.
      {std::string_view("a.example:8443\0.evil.example", 28), std::nullopt},
      {std::string_view("a.example\0", 10), std::nullopt},
      {"a.example\x1b[2J", std::nullopt},
      {"a.ex\x7f" "ample", std::nullopt},
      {"a.ex\xC2\x85" "ample", std::nullopt},  // U+0085, a C1 control
      {"1,a.ex\tample", std::nullopt},
      {"\ta.example\t", "a.example"},  // white space around it, as before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const auto d = domain_of_line(c.line);
    ASSERT_EQ(d.has_value(), c.domain.has_value());
    if (d) {
      EXPECT_EQ(*d, *c.domain);
    }
  }
}

class DomainListFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_temp_dir("dl");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(std::string_view bytes) {
    const fs::path p = dir_ / "list.csv";
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(DomainListFile, DuplicatesCountOnceForOffsetAndLimit) {
  const std::string path = write("rank,domain\r\n1,A.example\r\n2,\"a.example\"\n3, b.example \n#x\n4,c.example\n5,d.example");
  const struct {
    std::size_t offset;
    std::optional<std::size_t> limit;
    std::vector<std::string> want;
  } cases[] = {
      {0, std::nullopt, {"a.example", "b.example", "c.example", "d.example"}},
      {1, 2, {"b.example", "c.example"}},
      {3, std::nullopt, {"d.example"}},
      {4, std::nullopt, {}},
      {9, 1, {}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto list = read_domain_list(path, c.offset, c.limit);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(std::vector<std::string>(list->begin(), list->end()), c.want);
  }
}

// An editor's or a spreadsheet's byte-order mark belongs to the file: the
// first domain is read without it, whatever the first line holds.
TEST_F(DomainListFile, AByteOrderMarkIsNoPartOfTheFirstDomain) {
  const struct {
    std::string_view bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"\xEF\xBB\xBF" "example.com\nb.example\n", {"example.com", "b.example"}},
      {"\xEF\xBB\xBF" "1,Example.COM\r\n2,b.example\r\n", {"example.com", "b.example"}},
      {"\xEF\xBB\xBF" "\"example.com\"\n", {"example.com"}},
      {"\xEF\xBB\xBF" "rank,domain\n1,example.com\n", {"example.com"}},
      {"\xEF\xBB\xBF" "example.com", {"example.com"}},
      {"\xEF\xBB\xBF", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    auto list = read_domain_list(write(c.bytes), 0, std::nullopt);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(std::vector<std::string>(list->begin(), list->end()), c.want);
  }
}

TEST_F(DomainListFile, FailuresNameThePath) {
  const std::string bad = write("a.example\n\xff\xfe.example\n");
  auto r = read_domain_list(bad, 0, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), bad + ": stream did not contain valid UTF-8");

  const std::string missing = (dir_ / "missing.txt").string();
  r = read_domain_list(missing, 0, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), missing + ": No such file or directory");

  r = read_domain_list(dir_.string(), 0, std::nullopt);  // opens, but cannot be read
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), dir_.string() + ": Is a directory");
}

}  // namespace
}  // namespace korvex::cli
