/*
 * Runs the programs' lookups once, for a patient no record has, and reports how long they took or
 * the server's refusal. The step runs under the DatabaseClock's Slow bound. The identifier is
 * first cut to the column's width, so the timing covers only TryLookups. Milliseconds formats the
 * time for this report and for the index step.
 */
#include <chrono>
#include <iomanip>
#include <sstream>

#include "check/steps.h"
#include "registration/registration.h"

namespace patlink::check {

std::string Milliseconds(std::chrono::duration<double, std::milli> time) {
  std::ostringstream text;
  // One decimal below 10 ms and none from there: 3.456 prints "3.5 ms", 42.7 prints "43 ms".
  text << std::fixed << std::setprecision(time.count() < 10 ? 1 : 0) << time.count() << " ms";
  return text.str();
}

std::optional<std::chrono::duration<double, std::milli>> CheckLookups(Reader& reader, Report& report,
                                                                     DatabaseClock& clock) {
  const std::string step = "the programs' lookup";
  TIBDataSet& patients = reader.dm().PatientsIBDataSet;
  // A patient no record has, whose identifier the column holds: the
  // statements and messages of a run for a new patient, the generator only
  // read.
  PatientParticulars absent;
  absent.ParamLastName = absent.ParamFirstName = "patlink-check";
  absent.ParamBirthDate = "01012000";
  absent.ParamPatientId = "~patlink-check~";
  // Stays empty unless the server throws a DatabaseError, so it alone marks a refusal.
  std::string refused;
  const auto took = clock.Slow("one lookup by " + std::string(kIdentifierColumn),
                               [&]() -> std::optional<std::chrono::duration<double, std::milli>> {
    try {
      // Cuts the identifier to the column's width, so that 15 characters fit a width-10 column as
      // its first 10.
      absent.ParamPatientId.resize(std::min<std::size_t>(absent.ParamPatientId.size(),
                                                         static_cast<std::size_t>(patients.FieldWidth(kIdentifierColumn))));
      // The clock starts after the resize, so only TryLookups is timed.
      const auto start = std::chrono::steady_clock::now();
      TryLookups(reader.dm(), absent);
      return std::chrono::steady_clock::now() - start;
    } catch (const DatabaseError& error) {
      refused = error.what();
      return std::nullopt;
    }
  });
  if (!refused.empty()) {
    report.Step(Status::kProblem, step, "refused:\n" + refused,
                {"Every run would fail the same way: the server or its client library cannot take the "
                 "lookup the programs send."});
    return std::nullopt;
  }
  report.Step(Status::kOk, step, "as a run sends it, " + Milliseconds(*took));
  return took;
}

}  // namespace patlink::check
