#include "cli/memory_shortage.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace korvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock ticks of the last shortage noted; none at first.
std::atomic<Clock::rep> last_shortage{std::numeric_limits<Clock::rep>::min()};

}  // namespace

void note_memory_shortage() noexcept {
  last_shortage.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool memory_ran_short_since(Clock::time_point since) noexcept {
  return last_shortage.load(std::memory_order_relaxed) >= since.time_since_epoch().count();
}

}  // namespace korvex::cli
