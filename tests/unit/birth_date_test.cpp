/*
 * Checks that ParseBirthDate reads eight digits as day, month and year and refuses impossible or
 * malformed texts with RegistrationRefused, and that EncodeDate and DecodeDate turn dates into day
 * counts and back. Accepted and refused texts run as two parameterised suites. The codec test pins
 * fixed points, then walks the whole range from year 1 to 9999 in steps of 97 days.
 */
#include <gtest/gtest.h>

#include "registration/registration.h"

namespace patlink {
namespace {

// One accepted text and the date it must yield; Date needs == and printable fields for EXPECT_EQ.
struct DateCase {
  const char* text;
  Date expected;
};

class ParseBirthDateValid : public testing::TestWithParam<DateCase> {};

TEST_P(ParseBirthDateValid, ReadsDayMonthYear) {
  EXPECT_EQ(ParseBirthDate(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBirthDateValid,
    testing::Values(DateCase{"05031950", {1950, 3, 5}}, DateCase{"31122024", {2024, 12, 31}},
                    DateCase{"01010001", {1, 1, 1}}, DateCase{"31129999", {9999, 12, 31}},
                    DateCase{"29022000", {2000, 2, 29}},  // divisible by 400
                    DateCase{"29021996", {1996, 2, 29}},
                    DateCase{"31011950", {1950, 1, 31}}, DateCase{"30041950", {1950, 4, 30}},
                    // Characters after the eighth are ignored.
                    DateCase{"05031950xyz", {1950, 3, 5}}, DateCase{"05031950 ", {1950, 3, 5}}));

// Each text must throw: days the calendar lacks (29 February 1900 or 1951, 30 February, 31 April),
// month 0 or 13, day 0 or 32, year 0000, texts under eight characters, and any non-digit among the
// first eight, including signs, blanks and hexadecimal-looking forms.
class ParseBirthDateInvalid : public testing::TestWithParam<const char*> {};

TEST_P(ParseBirthDateInvalid, IsRefused) {
  EXPECT_THROW(ParseBirthDate(GetParam()), RegistrationRefused);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseBirthDateInvalid,
                         testing::Values("29021900",  // divisible by 100, not by 400
                                         "29021951", "30021952", "31041950", "05131950",
                                         "05001950", "00031950", "32011950", "05030000",
                                         "", "0503", "050319", "0503195",  // short texts
                                         "0503195x", "O5031950",           // letters
                                         "+5031950", "05-31950", "0503-950",  // signs
                                         " 5031950", "05 31950", "0503 950",  // blanks
                                         "0x031950", "05$A1950", "0503x7AE", "0503$7AE"));

// Dates travel as days since 17 November 1858, both ways.
TEST(DateCodecTest, DaysSinceTheClientsOriginBothWays) {
  // Day 0 is the origin and the day before it is -1. 1970-01-01 is 40587, and the leap day of 2000
  // is one before 1 March. Year 1 and year 9999 bound the range.
  const struct {
    Date date;
    ISC_DATE days;
  } cases[] = {
      {{1858, 11, 17}, 0},      {{1858, 11, 16}, -1},     {{1970, 1, 1}, 40587},
      {{2000, 2, 29}, 51603},   {{2000, 3, 1}, 51604},    {{1, 1, 1}, -678575},
      {{9999, 12, 31}, 2973483},
  };
  for (const auto& c : cases) {
    // The year and month label a failure; the day is not printed.
    EXPECT_EQ(EncodeDate(c.date), c.days) << c.date.year << "-" << c.date.month;
    EXPECT_EQ(DecodeDate(c.days), c.date) << c.days;
  }
  // From the first to the last bounded day is 3652058 days, so steps of 97 make about 37650 round
  // trips, each checking Encode(Decode(d)) == d in every year without visiting every day.
  for (ISC_DATE days = -678575; days <= 2973483; days += 97)
    EXPECT_EQ(EncodeDate(DecodeDate(days)), days);
}

}  // namespace
}  // namespace patlink
