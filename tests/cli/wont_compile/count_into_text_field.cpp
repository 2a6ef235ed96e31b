// Must not compile: a row binding a count argument to a text field. The test
// that compiles this file passes only when the compiler names the reason.

#include <array>
#include <string>
#include <string_view>

#include "cli/arg_binding.h"

namespace korvex::cli {

struct Record {
  std::string name;
};

template <>
struct Schema<Record> {
  static constexpr std::string_view name = "record";
  static constexpr std::string_view about = "";
  static constexpr std::array options{option<&Record::name>({.id = "name", .kind = ValueKind::count})};
};

}  // namespace korvex::cli
