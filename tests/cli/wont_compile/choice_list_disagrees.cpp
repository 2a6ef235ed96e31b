// Must not compile: a list of choices that disagrees with its field's
// enumeration, by naming its values out of declaration order or, with
// LEAVE_LAST_OUT defined, by leaving the last value out. The tests that
// compile this file pass only when the compiler names the reason.

#include <array>
#include <cstdint>
#include <string_view>

#include "cli/arg_binding.h"

namespace korvex::cli {

KORVEX_CHOICE_ENUM(Shade, std::uint8_t, light, dark, pale)

struct Record {
  Shade shade = Shade::light;
};

#ifdef LEAVE_LAST_OUT
constexpr Choice<Shade> kShades[] = {{Shade::light, "light"}, {Shade::dark, "dark"}};
#else
constexpr Choice<Shade> kShades[] = {{Shade::light, "light"}, {Shade::pale, "pale"}, {Shade::dark, "dark"}};
#endif

template <>
struct Schema<Record> {
  static constexpr std::string_view name = "record";
  static constexpr std::string_view about = "";
  static constexpr std::array options{option<&Record::shade, kShades>({.id = "shade", .kind = ValueKind::choice})};
};

}  // namespace korvex::cli
