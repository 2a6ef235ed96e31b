#pragma once
// Binds the parser's arguments to the fields of a command's record. Each
// argument is one row, `option<&Record::field>(ArgSpec{...})`, in the
// command's Schema; the field's type says how the matched text is read, and
// a row whose kind the field cannot hold does not compile. So adding an
// argument is one row and one field, and the table and the records cannot
// disagree about types.

#include <array>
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
#include "util/result.h"

namespace korvex::cli {

// Name, help line and rows, in the order help shows them, of one command's
// record; specialised beside the command table.
template <typename R>
struct Schema;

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
// optional field is none when the argument is absent and has no default.
template <typename T>
constexpr bool holds(ValueKind kind) {
  using V = typename Unwrapped<T>::type;
  if constexpr (std::is_same_v<V, std::string>) {
    return kind == ValueKind::text || kind == ValueKind::path;
  } else if constexpr (std::is_same_v<V, bool>) {
    // A flag is always true or false.
    return kind == ValueKind::flag && !Unwrapped<T>::optional;
  } else if constexpr (std::is_enum_v<V>) {
    // The position of the value in the argument's list.
    return kind == ValueKind::choice;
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

template <typename E>
  requires std::is_enum_v<E>
void read_value(const ArgSpec& spec, std::string_view text, E& out) {
  for (std::size_t i = 0; i < spec.choices.size(); ++i) {
    if (spec.choices[i].value == text) {
      out = static_cast<E>(i);
      return;
    }
  }
  throw std::logic_error("argument '" + std::string(spec.id) + "' holds a value outside its list");
}

template <typename T>
void read_value(const ArgSpec& spec, std::string_view text, std::optional<T>& out) {
  T value{};
  read_value(spec, text, value);
  out = std::move(value);
}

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
