#pragma once
// Web addresses parsed and serialised the way browsers do (the WHATWG URL
// rules): lower-case scheme and host, international host names in their
// ASCII (punycode) form, IPv4 shorthands and IPv6 hosts in canonical form,
// the scheme's default port dropped, dot segments resolved and percent-
// encoding added where browsers add it. Addresses come from untrusted
// robots.txt text, so parsing never crashes: anything a browser would refuse
// is a failure with a short description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvex {

class Url {
 public:
  // Parses an absolute address.
  static Result<Url> parse(std::string_view input);
  // Parses `input` as a reference relative to `base` (an absolute address in
  // `input` ignores the base).
  static Result<Url> parse(std::string_view input, const Url& base);
  // The same as parse(reference, *this).
  Result<Url> join(std::string_view reference) const;

  // The serialised address (the "href").
  const std::string& href() const { return href_; }
  // Lower-case scheme without the ":".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp or file: the schemes with browser-specific rules.
  bool is_special() const { return special_; }
  // Percent-encoded user information; empty when there is none.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The host as serialised (no port, no user information): a domain in lower
  // case and ASCII form, an IPv4 address in dotted decimal, an IPv6 address in
  // brackets, or the opaque host of another scheme. Absent when the address
  // has no host (for example "mailto:x"); empty for "file:///x".
  std::optional<std::string_view> host() const;
  // The port when the address names one other than its scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: for http and https it always begins with "/"; for an
  // address such as "mailto:x" it is the opaque text after the scheme.
  const std::string& path() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Text after the first "?" up to any "#": absent when there is no "?",
  // empty for a bare "?".
  std::optional<std::string_view> query() const;
  // Text after the "#": absent when there is no "#".
  std::optional<std::string_view> fragment() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialise();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::string path_;
  std::string query_;
  std::string fragment_;
  std::optional<std::uint16_t> port_;
  bool special_ = false;
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

}  // namespace korvex
