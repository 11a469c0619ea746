/*
 * Tests the two trace describers. DescribeFailure turns a DatabaseError into one line, using the
 * masked form when one is given, with newlines replaced by "; " and any SQL code and status
 * numbers appended. DescribeParameters gives only the count and each parameter's length.
 */
#include "run/trace.h"

#include <gtest/gtest.h>

#include "store/database_error.h"

namespace patlink {
namespace {

TEST(TraceTest, FailuresAreTracedFromTheirHiddenFormWithTheirCodes) {
  // With no SQL code or status given, the message is traced as it is, with nothing in parentheses.
  EXPECT_EQ(DescribeFailure(DatabaseError("Field 'EXTRA' must have a value")),
            "Field 'EXTRA' must have a value");
  EXPECT_EQ(DescribeFailure(DatabaseError("Unable to complete network request to host", -902,
                                          {335544721})),
            "Unable to complete network request to host (SQL code -902; status 335544721)");
  // Never the full message, whatever it quotes.
  EXPECT_EQ(DescribeFailure(DatabaseError(
                "violation of PRIMARY or UNIQUE KEY constraint \"U\" on table \"PATIENTS\"\n"
                "Problematic key value is (\"LAST_NAME\" = 'O'Brien')",
                -803, {335544665, 335545072},
                "violation of PRIMARY or UNIQUE KEY constraint \"***\" on table \"***\"\n"
                "Problematic key value is (***)")),
            "violation of PRIMARY or UNIQUE KEY constraint \"***\" on table \"***\"; "
            "Problematic key value is (***) (SQL code -803; status 335544665, 335545072)");
}

TEST(TraceTest, ParametersAreCountedAndMeasuredNeverShown) {
  // No parameters still yields the count and an empty "(lengths)".
  EXPECT_EQ(DescribeParameters({}), "parameters: 0 (lengths)");
  // Lengths are in parameter order, and an empty parameter shows as 0.
  EXPECT_EQ(DescribeParameters({"Novak", "", "05031950", "X1", "extra"}),
            "parameters: 5 (lengths 5, 0, 8, 2, 5)");
}

}  // namespace
}  // namespace patlink
