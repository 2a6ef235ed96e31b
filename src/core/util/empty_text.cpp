/*
 * Makes one empty string on the heap as the library initialises and never deletes it, so
 * empty_text can hand out a reference.
 */
#include "util/empty_text.h"

#include "util/process_init.h"

namespace korvex {
namespace {

constinit MadeAtInit<const std::string> g_empty_text{"the empty text"};

void make_empty_text() {
  // A second run keeps the first string.
  if (!g_empty_text.is_made()) g_empty_text.set(new std::string());
}

[[maybe_unused]] const bool kEmptyTextInit = register_process_init(InitRank::empty_text, make_empty_text);

}  // namespace

const std::string& empty_text() noexcept { return *g_empty_text; }

}  // namespace korvex
