// Dates of birth against the C++ calendar: accepted exactly when the first
// eight characters are digits forming a real DDMMYYYY date in the years 1 to
// 9999, and then read as that date.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "registration/registration.h"

namespace {

int Number(std::string_view digits) {
  int value = -1;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// Only the first eight characters count and the rest is ignored. For example, "29022023x" gives 29
// February 2023, which ok() rejects, while "29022024" is accepted.
std::optional<std::chrono::year_month_day> Calendar(std::string_view text) {
  if (text.size() < 8) return std::nullopt;
  const std::string_view head = text.substr(0, 8);
  if (!std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The string is laid out as DDMMYYYY, so the year is read from offset 4, the month from 2 and
  // the day from 0.
  const std::chrono::year_month_day date{
      std::chrono::year{Number(head.substr(4, 4))},
      std::chrono::month{static_cast<unsigned>(Number(head.substr(2, 2)))},
      std::chrono::day{static_cast<unsigned>(Number(head.substr(0, 2)))}};
  // "01010000" makes year 0, which chrono accepts but the accepted range of years excludes. Four
  // digits already cap the year at 9999.
  if (!date.ok() || date.year() < std::chrono::year{1}) return std::nullopt;
  return date;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<patlink::Date> parsed;
  // A thrown refusal leaves parsed empty, so throwing and returning nothing count alike.
  try {
    parsed = patlink::ParseBirthDate(text);
  } catch (const patlink::RegistrationRefused&) {
  }
  const std::optional<std::chrono::year_month_day> expected = Calendar(text);
  FUZZ_REQUIRE(parsed.has_value() == expected.has_value());
  if (parsed) {
    FUZZ_REQUIRE(parsed->year == static_cast<int>(expected->year()));
    // Chrono month and day convert only to unsigned, hence the double cast.
    FUZZ_REQUIRE(parsed->month == static_cast<int>(static_cast<unsigned>(expected->month())));
    FUZZ_REQUIRE(parsed->day == static_cast<int>(static_cast<unsigned>(expected->day())));
  }
  return 0;
}
