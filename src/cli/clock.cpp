/*
 * Formats whole seconds since 1970 as a UTC timestamp. utc_timestamp_at turns the day number into
 * a year, month and day by era arithmetic and prints them with a fixed ".000" fraction;
 * utc_timestamp passes it the system clock's current second.
 */
#include "cli/clock.h"

#include <chrono>
#include <cstdio>

namespace korvex::cli {

std::string utc_timestamp_at(std::int64_t seconds) {
  // A time before 1970 is clamped to 1970-01-01T00:00:00.000Z, which keeps all later arithmetic
  // unsigned.
  const std::uint64_t secs = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  const std::uint64_t days = secs / 86400;
  const std::uint64_t s = secs % 86400;
  // Civil date of a day number, with 400-year eras.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  // The year is counted from March (mp 0 is March), so January and February come out as mp 10 and
  // 11. For 0 seconds, doy 306 gives mp 10, month 1 and day 1.
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next year: in the 0-seconds trace, yoe 369 plus era 4 times
  // 400 plus 1 gives 1970.
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04llu-%02llu-%02lluT%02llu:%02llu:%02llu.000Z",
                static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                static_cast<unsigned long long>(day), static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>(s % 3600 / 60), static_cast<unsigned long long>(s % 60));
  return buffer;
}

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_timestamp_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace korvex::cli
