// Arguments bound to record fields: which field types hold which argument
// kinds (any other pairing fails to compile as a row), how the parser's
// matches read into a record, and how a list of choices binds to its field's
// enumeration (by the value each row names).

#include "cli/arg_binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvex::cli {
namespace {

KORVEX_CHOICE_ENUM(Colour, std::uint8_t, red, green, blue)

struct Sample {
  std::string name;
  std::optional<std::string> note;
  bool loud = false;
  Colour colour = Colour::red;
  std::uint64_t wait = 0;
  std::optional<std::size_t> limit;
};

constexpr Choice<Colour> kColours[] = {{Colour::red, "red"}, {Colour::green, "green", "The colour of grass"},
                                       {Colour::blue, "blue"}};

using binding::holds;
using K = ValueKind;

static_assert(holds<std::string>(K::text) && holds<std::string>(K::path) && holds<std::optional<std::string>>(K::path));
static_assert(!holds<std::string>(K::count) && !holds<std::string>(K::flag) && !holds<std::string>(K::choice));
static_assert(holds<bool>(K::flag) && !holds<std::optional<bool>>(K::flag) && !holds<bool>(K::text));
// An enumeration is bound only through its list of choices.
static_assert(!holds<Colour>(K::choice) && !holds<Colour>(K::text) && !holds<Colour>(K::count));
static_assert(holds<std::uint64_t>(K::seconds) && holds<std::size_t>(K::count) &&
              holds<std::optional<std::size_t>>(K::count));
// A choice enumeration knows how many values it has, also when a name ends
// in digits or the list in a comma; that is how a list is known to leave no
// value out.
KORVEX_CHOICE_ENUM(Tier, std::uint8_t, t1, t20, )
enum class Plain : std::uint8_t { one, two };
static_assert(enumerator_count(Colour{}) == 3 && enumerator_count(Tier{}) == 2);
static_assert(binding::count_enumerators("") == 0 && binding::count_enumerators(" a ,b\n, c") == 3);
static_assert(binding::CountedEnum<Colour> && !binding::CountedEnum<Plain>);
static_assert(binding::names_every_value_in_order<kColours>());
constexpr Choice<Colour> kColoursShort[] = {{Colour::red, "red"}, {Colour::green, "green"}};
static_assert(!binding::names_every_value_in_order<kColoursShort>());

// A field too narrow for every value the parser lets through does not hold it.
static_assert(!holds<std::uint32_t>(K::seconds) && !holds<std::uint16_t>(K::count) && !holds<int>(K::count));
static_assert(!holds<double>(K::seconds) && !holds<std::uint64_t>(K::text) && !holds<std::uint64_t>(K::flag));

}  // namespace

template <>
struct Schema<Sample> {
  static constexpr std::string_view name = "sample";
  static constexpr std::string_view about = "A sample command";
  static constexpr std::array options{
      option<&Sample::name>({.id = "name", .positional = true, .kind = K::text, .required = true}),
      option<&Sample::note>({.id = "note", .kind = K::path}),
      option<&Sample::loud>({.id = "loud", .kind = K::flag}),
      option<&Sample::colour, kColours>(
          {.id = "colour", .kind = K::choice, .default_value = choice_text(kColours, Colour::green)}),
      option<&Sample::wait>({.id = "wait", .kind = K::seconds, .default_value = decimal_text<5>()}),
      option<&Sample::limit>({.id = "limit", .kind = K::count}),
  };
};

namespace {

TEST(ArgBinding, CommandSpecIsTheRowsSpecsInOrder) {
  constexpr CommandSpec spec = command_spec<Sample>();
  EXPECT_EQ(spec.name, "sample");
  EXPECT_EQ(spec.about, "A sample command");
  ASSERT_EQ(spec.args.size(), 6u);
  const char* ids[] = {"name", "note", "loud", "colour", "wait", "limit"};
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spec.args[i].id, ids[i]);
  }
  // The parser sees the list's texts and helps in its order, and the
  // defaults given as values as their texts.
  ASSERT_EQ(spec.args[3].choices.size(), 3u);
  EXPECT_EQ(spec.args[3].choices[0].value, "red");
  EXPECT_EQ(spec.args[3].choices[1].value, "green");
  EXPECT_EQ(spec.args[3].choices[1].help, "The colour of grass");
  EXPECT_EQ(spec.args[3].choices[2].value, "blue");
  EXPECT_EQ(spec.args[3].default_value, "green");
  EXPECT_EQ(spec.args[4].default_value, "5");
}

TEST(ArgBinding, NumbersAsDefaultTexts) {
  EXPECT_EQ(decimal_text<0>(), "0");
  EXPECT_EQ(decimal_text<10>(), "10");
  EXPECT_EQ(decimal_text<18446744073709551615u>(), "18446744073709551615");
}

Matches matches(std::map<std::string, std::optional<std::string>, std::less<>> values) {
  Matches m;
  m.subcommand = "sample";
  m.values = std::move(values);
  return m;
}

TEST(ArgBinding, MatchesReadIntoTheirFields) {
  const Result<Sample> full = read_record<Sample>(matches({{"name", "n"},
                                                           {"note", "a path"},
                                                           {"loud", "true"},
                                                           {"colour", "blue"},
                                                           {"wait", "+18446744073709551615"},
                                                           {"limit", "7"}}));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->note, "a path");
  EXPECT_TRUE(full->loud);
  EXPECT_EQ(full->colour, Colour::blue);
  EXPECT_EQ(full->wait, 18446744073709551615u);
  EXPECT_EQ(full->limit, 7u);

  // Absent optional arguments are none, whether the entry is missing or empty.
  const Result<Sample> bare = read_record<Sample>(
      matches({{"name", ""}, {"note", std::nullopt}, {"loud", "false"}, {"colour", "red"}, {"wait", "0"}}));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->name, "");
  EXPECT_EQ(bare->note, std::nullopt);
  EXPECT_FALSE(bare->loud);
  EXPECT_EQ(bare->limit, std::nullopt);
}

TEST(ArgBinding, MissingAndUnreadableValues) {
  // The first field that needs a value names the missing argument.
  const Result<Sample> missing = read_record<Sample>(matches({{"name", "n"}, {"colour", "red"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the following required argument was not provided: loud");

  // Values the parser would have refused are broken invariants.
  const std::pair<const char*, const char*> broken[] = {
      {"wait", "ten"}, {"wait", "18446744073709551616"}, {"wait", "-1"}, {"limit", ""}, {"colour", "Red"}};
  for (const auto& [id, value] : broken) {
    SCOPED_TRACE(std::string(id) + "=" + value);
    auto m = matches({{"name", "n"}, {"loud", "false"}, {"colour", "red"}, {"wait", "0"}});
    m.values[id] = value;
    EXPECT_THROW((void)read_record<Sample>(m), std::logic_error);
  }
}

}  // namespace
}  // namespace korvex::cli
