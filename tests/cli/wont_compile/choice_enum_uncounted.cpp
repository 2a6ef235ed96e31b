// Must not compile: a list of choices whose enumeration was declared
// without KORVEX_CHOICE_ENUM, so that nothing counts its values, or, with
// NUMBERED_BY_HAND defined, one declared with it whose values are numbered
// by hand. The tests that compile this file pass only when the compiler
// names the reason.

#include <array>
#include <cstdint>
#include <string_view>

#include "cli/arg_binding.h"

namespace korvex::cli {

#ifdef NUMBERED_BY_HAND
KORVEX_CHOICE_ENUM(Shade, std::uint8_t, light, dark = 2)
constexpr Choice<Shade> kShades[] = {{Shade::light, "light"}, {Shade::dark, "dark"}};
#else
enum class Shade : std::uint8_t { light, dark };
constexpr Choice<Shade> kShades[] = {{Shade::light, "light"}, {Shade::dark, "dark"}};
#endif

struct Record {
  Shade shade = Shade::light;
};

template <>
struct Schema<Record> {
  static constexpr std::string_view name = "record";
  static constexpr std::string_view about = "";
  static constexpr std::array options{option<&Record::shade, kShades>({.id = "shade", .kind = ValueKind::choice})};
};

}  // namespace korvex::cli
