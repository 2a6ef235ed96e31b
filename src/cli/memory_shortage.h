#pragma once
// When memory last ran short in this process, as far as the tool saw it (an
// allocation that failed, a worker that could not make its caches, a probe
// that found no room). A failure of a request during a shortage may be the
// shortage's doing in any form, so it is not taken for the site's.

#include <chrono>

namespace korvex::cli {

// Notes that memory is short now. Allocates nothing and never throws.
void note_memory_shortage() noexcept;

// Whether a shortage was noted at `since` or after, or within a second
// before it.
bool memory_ran_short_since(std::chrono::steady_clock::time_point since) noexcept;

}  // namespace korvex::cli
