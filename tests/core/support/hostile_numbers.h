#pragma once
// JSON numbers that have broken decimal-to-binary conversions: mantissas
// longer than any double holds, exponents far outside its range, subnormals
// and the values right at its edges. Every JSON input is read against them.

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvex::testing {

struct HostileNumber {
  std::string text;
  // The double it reads as; nullopt when it lies beyond the largest double.
  std::optional<double> value;
};

inline const std::vector<HostileNumber>& hostile_numbers() {
  static const auto* const numbers = new std::vector<HostileNumber>{
      {"1.0000000000000000000000001e-336", 0.0},
      {"128.74836467836484838364836483643636483648e-336", 0.0},
      {"0e300", 0.0},
      {"-0e-300", -0.0},
      {std::string(80, '1') + "e300", std::nullopt},
      {std::string(80, '1') + "e-300", 1.111111111111111e-221},
      {std::string("0.").append(400, '0') + "1", 0.0},
      {std::string("0.").append(300, '0') + "1e300", 0.1},
      {std::string("1").append(300, '0') + "e-300", 1.0},
      {std::string("1").append(400, '0'), std::nullopt},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"2.5e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4e-324", 0.0},
      {"-1e-400", -0.0},
      {"2.2250738585072011e-308", 2.225073858507201e-308},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", std::nullopt},
      {"1e-99999999999999999999", 0.0},
      {"1e99999999999999999999", std::nullopt},
      {"-1e400", std::nullopt},
      {"-9223372036854775809", -9223372036854775808.0},
  };
  return *numbers;
}

}  // namespace korvex::testing
