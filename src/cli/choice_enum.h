#pragma once
// An enumeration whose values a command-line option chooses from. The list
// of choices bound to it must name every one of its values
// (cli/arg_binding.h), and C++ has no way to count the values of an
// enumeration; so such an enumeration is declared with KORVEX_CHOICE_ENUM,
// which counts the names of the very list it declares. Adding a value to the
// declaration changes the count with it.

#include <cstddef>
#include <string_view>

namespace korvex::cli::binding {

// Not constexpr: reached while a declaration is counted, it makes it fail to
// compile, with this name in the message.
inline void a_choice_enumeration_numbers_its_values_itself() {}

// The number of names in the text of an enumerator list, "a, b, c". A value
// given by hand ("b = 3") does not compile: the values of a choice
// enumeration are numbered from 0 in declaration order, which is how a list
// of choices is checked against them.
consteval std::size_t count_enumerators(std::string_view list) {
  std::size_t names = 0;
  bool in_name = false;
  for (const char c : list) {
    if (c == '=') a_choice_enumeration_numbers_its_values_itself();
    if (c == ',') {
      in_name = false;
    } else if (c != ' ' && c != '\t' && c != '\n' && !in_name) {
      ++names;
      in_name = true;
    }
  }
  return names;
}

}  // namespace korvex::cli::binding

// Declares `enum class Name : Underlying { names... }` and, beside it,
// `enumerator_count(Name)`: the number of its values, which
// argument-dependent lookup finds. At namespace scope only.
#define KORVEX_CHOICE_ENUM(Name, Underlying, ...)                       \
  enum class Name : Underlying { __VA_ARGS__ };                         \
  [[maybe_unused]] consteval std::size_t enumerator_count(Name) {       \
    return ::korvex::cli::binding::count_enumerators(#__VA_ARGS__);     \
  }
