#pragma once
// The percent-encode sets of the browsers' URL rules: which bytes an address
// carries as "%" and two hex digits in each of its parts. The URL parser
// writes addresses with them, and the matcher puts rule patterns and request
// paths into the same form, so a path compares alike whether it was typed,
// written in a rule or parsed from an address.

namespace korvex {

// The sets, from the smallest to the largest. `special_query` is the query
// set of http, https and the other special schemes.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

constexpr bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;  // every set holds controls and non-ASCII
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
      return in_encode_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_encode_set(b, EncodeSet::query) || b == '?' || b == '^' || b == '`' || b == '{' ||
             b == '}';
    case EncodeSet::userinfo:
      return in_encode_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

}  // namespace korvex
