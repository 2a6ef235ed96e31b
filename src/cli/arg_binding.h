#pragma once
// Binds the parser's arguments to the fields of a command's record. Each
// argument is one row, `option<&Record::field>(ArgSpec{...})`, in the
// command's Schema; the field's type says how the matched text is read, and
// a row whose kind the field cannot hold does not compile. A field of an
// enumeration is bound with its list of values,
// `option<&Record::field, kList>(ArgSpec{...})`, whose rows each name the
// value they stand for; a list that leaves a value out, or names the values
// out of their declaration order, does not compile (the enumeration is
// declared with KORVEX_CHOICE_ENUM, cli/choice_enum.h, which counts them). So adding an argument is
// one row and one field, and the table and the records cannot disagree about
// types or values.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cli/arg_parser.h"
#include "cli/choice_enum.h"
#include "util/result.h"

namespace korvex::cli {

// Name, help line and rows, in the order help shows them, of one command's
// record; specialised beside the command table.
template <typename R>
struct Schema;

// One value of a list an option chooses from: the value of the field's
// enumeration it stands for, its text on the command line and its help.
template <typename E>
  requires std::is_enum_v<E>
struct Choice {
  E value;
  std::string_view text;
  std::string_view help = {};
};

namespace binding {

template <typename T>
struct Unwrapped {
  using type = T;
  static constexpr bool optional = false;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

// Whether a field of type T holds the values of an argument of `kind`. An
// optional field is none when the argument is absent and has no default. A
// field of an enumeration holds none here: only a row with its list of
// choices binds it.
template <typename T>
constexpr bool holds(ValueKind kind) {
  using V = typename Unwrapped<T>::type;
  if constexpr (std::is_same_v<V, std::string>) {
    return kind == ValueKind::text || kind == ValueKind::path;
  } else if constexpr (std::is_same_v<V, bool>) {
    // A flag is always true or false.
    return kind == ValueKind::flag && !Unwrapped<T>::optional;
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    constexpr auto max = std::numeric_limits<V>::max();
    return (kind == ValueKind::seconds && max >= std::numeric_limits<std::uint64_t>::max()) ||
           (kind == ValueKind::count && max >= std::numeric_limits<std::size_t>::max());
  } else {
    return false;
  }
}

// Not constexpr: reached while a row is built, it makes the row fail to
// compile, with this name in the message.
inline void argument_kind_does_not_fit_its_field() {}
inline void value_is_not_in_the_list() {}

// The readers of one matched value. The parser has checked every value it
// matched against its argument's kind, so a value that does not read is a
// broken invariant.
inline void read_value(const ArgSpec&, std::string_view text, std::string& out) { out = std::string(text); }

inline void read_value(const ArgSpec&, std::string_view text, bool& out) { out = text == "true"; }

template <typename T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
void read_value(const ArgSpec& spec, std::string_view text, T& out) {
  const std::optional<std::uint64_t> value = read_unsigned(text);
  if (!value || (spec.kind == ValueKind::count && *value > std::numeric_limits<std::size_t>::max()) ||
      *value > std::numeric_limits<T>::max()) {
    throw std::logic_error("argument '" + std::string(spec.id) + "' holds no number");
  }
  out = static_cast<T>(*value);
}

template <typename T>
void read_value(const ArgSpec& spec, std::string_view text, std::optional<T>& out) {
  T value{};
  read_value(spec, text, value);
  out = std::move(value);
}

// The value of `Choices` whose text was matched.
template <const auto& Choices, typename E>
  requires std::is_enum_v<E>
void read_choice(const ArgSpec& spec, std::string_view text, E& out) {
  for (const auto& choice : Choices) {
    if (choice.text == text) {
      out = choice.value;
      return;
    }
  }
  throw std::logic_error("argument '" + std::string(spec.id) + "' holds a value outside its list");
}

template <const auto& Choices, typename E>
void read_choice(const ArgSpec& spec, std::string_view text, std::optional<E>& out) {
  E value{};
  read_choice<Choices>(spec, text, value);
  out = value;
}

// The enumeration of a list of choices.
template <const auto& Choices>
using ChoiceEnum = decltype(Choices[0].value);

// Whether E was declared with KORVEX_CHOICE_ENUM, so that the number of
// its values is known.
template <typename E>
concept CountedEnum = std::is_enum_v<E> && requires {
  { enumerator_count(E{}) } -> std::same_as<std::size_t>;
};

// Whether `Choices` names every value of its enumeration once, in
// declaration order (numbered from 0): the parser offers the values, and its
// error lists them, in the list's order.
template <const auto& Choices>
consteval bool names_every_value_in_order() {
  using E = ChoiceEnum<Choices>;
  if constexpr (!CountedEnum<E>) {
    return false;
  } else {
    if (std::size(Choices) != enumerator_count(E{})) return false;
    for (std::size_t i = 0; i < std::size(Choices); ++i) {
      if (Choices[i].value != static_cast<E>(i)) return false;
    }
    return true;
  }
}

// The parser's view of a list of choices.
template <const auto& Choices>
inline constexpr auto kChoiceSpecs = [] {
  std::array<ChoiceSpec, std::size(Choices)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = ChoiceSpec{Choices[i].text, Choices[i].help};
  return out;
}();

// The decimal digits of N, for a default given as a number.
template <std::uint64_t N>
inline constexpr auto kDecimal = [] {
  std::array<char, 20> digits{};
  std::size_t size = 0;
  for (std::uint64_t n = N; size == 0 || n != 0; n /= 10) digits[size++] = static_cast<char>('0' + n % 10);
  std::array<char, 20> out{};
  for (std::size_t i = 0; i < size; ++i) out[i] = digits[size - 1 - i];
  return std::pair{out, size};
}();

template <auto M>
struct MemberOf;
template <typename R, typename T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

}  // namespace binding

// One row: an argument and the field of R that receives its value.
template <typename R>
struct Option {
  ArgSpec spec;
  bool required;  // the field has no "none": the matches must hold a value
  void (*read)(const ArgSpec& spec, std::string_view text, R& out);
};

template <auto M>
consteval Option<typename binding::MemberOf<M>::Record> option(ArgSpec spec) {
  using R = typename binding::MemberOf<M>::Record;
  using T = typename binding::MemberOf<M>::Type;
  if (!binding::holds<T>(spec.kind)) binding::argument_kind_does_not_fit_its_field();
  return {spec, !binding::Unwrapped<T>::optional,
          [](const ArgSpec& s, std::string_view text, R& out) { binding::read_value(s, text, out.*M); }};
}

// A row for a field of an enumeration, whose values the option takes from
// `Choices` (an array of Choice of that enumeration). The spec's kind is
// choice and its list is left to this row.
template <auto M, const auto& Choices>
consteval Option<typename binding::MemberOf<M>::Record> option(ArgSpec spec) {
  using R = typename binding::MemberOf<M>::Record;
  using T = typename binding::MemberOf<M>::Type;
  static_assert(std::is_same_v<typename binding::Unwrapped<T>::type, binding::ChoiceEnum<Choices>>,
                "a list of choices must be of its field's enumeration");
  static_assert(binding::CountedEnum<binding::ChoiceEnum<Choices>>,
                "the enumeration of a list of choices must be declared with KORVEX_CHOICE_ENUM, which counts its "
                "values");
  static_assert(!binding::CountedEnum<binding::ChoiceEnum<Choices>> || binding::names_every_value_in_order<Choices>(),
                "a list of choices must name every value of its enumeration, once each, in declaration order");
  if (spec.kind != ValueKind::choice || !spec.choices.empty()) binding::argument_kind_does_not_fit_its_field();
  spec.choices = binding::kChoiceSpecs<Choices>;
  return {spec, !binding::Unwrapped<T>::optional,
          [](const ArgSpec& s, std::string_view text, R& out) { binding::read_choice<Choices>(s, text, out.*M); }};
}

// The text of `value` in `choices`, for a default given as a value.
template <typename E, std::size_t N>
consteval std::string_view choice_text(const Choice<E> (&choices)[N], E value) {
  for (const Choice<E>& choice : choices) {
    if (choice.value == value) return choice.text;
  }
  binding::value_is_not_in_the_list();
  return {};
}

// The decimal text of N, for a default given as a number.
template <std::uint64_t N>
consteval std::string_view decimal_text() {
  return {binding::kDecimal<N>.first.data(), binding::kDecimal<N>.second};
}

// The parser's view of R's rows, gathered at compile time into the array that
// a CommandSpec spans.
template <typename R>
constexpr auto arg_specs() {
  constexpr auto& rows = Schema<R>::options;
  std::array<ArgSpec, rows.size()> out{};
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].spec;
  return out;
}
template <typename R>
inline constexpr auto kArgSpecs = arg_specs<R>();

template <typename R>
constexpr CommandSpec command_spec() {
  return {Schema<R>::name, Schema<R>::about, kArgSpecs<R>};
}

// Reads every row of R from the matches, in row order. The first row whose
// field needs a value and finds none gives "the following required argument
// was not provided: {id}"; a value that does not read throws (see above).
template <typename R>
Result<R> read_record(const Matches& matches) {
  R record;
  std::string failure;
  for (const Option<R>& row : Schema<R>::options) {
    const auto it = matches.values.find(row.spec.id);
    if (it == matches.values.end() || !it->second) {
      if (row.required && failure.empty()) {
        failure = "the following required argument was not provided: " + std::string(row.spec.id);
      }
      continue;
    }
    row.read(row.spec, *it->second, record);
  }
  if (!failure.empty()) return make_error(std::move(failure));
  return record;
}

}  // namespace korvex::cli
