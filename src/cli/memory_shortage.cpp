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
  // A second before: the allocations that failed elsewhere in the process
  // may have been noticed a little before this request's own went wrong.
  const Clock::rep from = (since - std::chrono::seconds(1)).time_since_epoch().count();
  return last_shortage.load(std::memory_order_relaxed) >= from;
}

}  // namespace korvex::cli
