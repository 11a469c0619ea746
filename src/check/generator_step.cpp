/*
 * Judges the patient-number generator by reading its current value without advancing it. That
 * value is compared with the 32-bit limit and with the highest number already stored. The step
 * reports OK or one problem, with the SET GENERATOR statement that repairs it. The tests run in
 * order, and the first that fails ends the step.
 */
#include <cstdint>
#include <limits>

#include "check/steps.h"

namespace patlink::check {

namespace {

// The programs hand a patient's number on as a 32-bit integer.
constexpr std::int64_t kLargestNumber = std::numeric_limits<std::int32_t>::max();

}  // namespace

void CheckGenerator(Reader& reader, const TableState& table, Report& report, DatabaseClock& clock) {
  const StoreDefinition& store = reader.store();
  const std::string generator(store.generator_name);
  const std::string step = "generator " + generator;
  std::optional<std::int64_t> value;
  try {
    // Increment 0: reads the current value and never draws a number.
    value = reader.dm().PatientsIBDataSet.GeneratorValue();
  } catch (const DatabaseError& error) {
    report.Step(Status::kProblem, step, std::string("not usable:\n") + error.what(),
                {"The programs number new patients from it: this is not the perimetry "
                 "application's database, or the generator was lost; restore the database "
                 "from its backup."});
    return;
  }
  if (!value) {
    report.Step(Status::kProblem, step, "gave no value");
    return;
  }
  const std::string field(store.generator_field);
  const std::string highest_sql = "SELECT MAX(" + field + ") FROM " + reader.Table();
  // The highest number is read only when the table has the field; otherwise it stays empty, and
  // every comparison with it below is skipped.
  const std::optional<std::int64_t> highest =
      table.Has(field) ? clock.Slow("reading the highest " + field, [&] { return reader.Number(highest_sql); })
                       : std::nullopt;
  // The limit minus the increment is compared rather than the value plus the increment, so the
  // test itself stays in range. With increment 1, a value of 2147483647 fails, since the next
  // number, 2147483648, does not fit.
  if (*value > kLargestNumber - store.generator_increment) {
    std::vector<std::string> notes;
    // A reset is advised only when the highest stored number still leaves room for the next one;
    // otherwise the stored data itself has reached the limit.
    if (highest && *highest <= kLargestNumber - store.generator_increment)
      notes.push_back("The highest " + field + " in use is " + std::to_string(*highest) +
                      ": unless numbers above it were handed out before, run on the server: SET GENERATOR " +
                      generator + " TO " + std::to_string(*highest) + ";");
    else
      notes.push_back(
          "The patient numbers in use reach that limit: ask the perimetry application's supplier.");
    report.Step(Status::kProblem, step,
                "at " + std::to_string(*value) + ": the next patient number does not fit the 32 bits "
                    "the programs hand on, so every registration fails",
                notes);
    return;
  }
  // A generator at -5 with increment 1 would hand out -4. The statement resets it to the highest
  // positive number in use, or to 0 when there is none.
  if (*value + store.generator_increment < 1) {
    const std::int64_t from = highest && *highest > 0 ? *highest : 0;
    report.Step(Status::kProblem, step,
                "at " + std::to_string(*value) + ": the next patient number, " +
                    std::to_string(*value + store.generator_increment) +
                    ", is below 1, which the programs never store, so every registration fails",
                {"Run on the server: SET GENERATOR " + generator + " TO " + std::to_string(from) + ";"});
    return;
  }
  // This is reached only when neither limit test failed. A generator at 90 while 120 is stored
  // would draw numbers already taken.
  if (highest && *value < *highest) {
    report.Step(Status::kProblem, step,
                "at " + std::to_string(*value) + ", below the highest " + field + " in use, " +
                    std::to_string(*highest) + ": registrations would draw numbers already in use; each such number is "
                    "refused and the next drawn, and after three a registration fails",
                {"Run on the server: SET GENERATOR " + generator + " TO " + std::to_string(*highest) + ";"});
    return;
  }
  report.Step(Status::kOk, step, "present, at " + std::to_string(*value) + " (read without drawing a number)");
}

}  // namespace patlink::check
