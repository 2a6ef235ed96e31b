#pragma once
// An immutable text shared by every holder of a copy: the analysed text is
// kept once per analysis, though the analysis and its report both give it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/empty_text.h"

namespace korvex {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
  SharedText(std::string_view text) : SharedText(std::string(text)) {}                           // NOLINT
  SharedText(const char* text) : SharedText(std::string(text)) {}                                // NOLINT

  const std::string& str() const { return text_ ? *text_ : no_text(); }
  operator const std::string&() const { return str(); }  // NOLINT: read as the string it is
  operator std::string_view() const { return str(); }    // NOLINT
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const { return str().substr(pos, n); }
  template <typename... Args>
  std::size_t find(Args&&... args) const {
    return str().find(std::forward<Args>(args)...);
  }
  template <typename... Args>
  std::size_t rfind(Args&&... args) const {
    return str().rfind(std::forward<Args>(args)...);
  }
  bool starts_with(std::string_view prefix) const { return std::string_view(str()).starts_with(prefix); }
  bool ends_with(std::string_view suffix) const { return std::string_view(str()).ends_with(suffix); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& no_text() { return empty_text(); }

  std::shared_ptr<const std::string> text_;
};

}  // namespace korvex
