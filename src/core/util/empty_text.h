#pragma once
// An empty text to hand out by reference where a value holds none (a
// pattern never compiled, a shared text never set).

#include <string>

namespace korvex {

// Made as the library initialises (util/process_init.h), never destroyed.
const std::string& empty_text() noexcept;

}  // namespace korvex
