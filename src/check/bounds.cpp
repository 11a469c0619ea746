/*
 * Turns the environment's bounds into CheckBounds and keeps a watchdog armed over the check's
 * database steps. DatabaseClock fixes one deadline at construction and arms the watchdog with the
 * time left to it. Step swaps the expiry for one whose line names the new step. SlowStatement,
 * held over one statement by Slow, replaces the database bound with the shorter statement bound,
 * and once the statement returns it rearms the database bound with what remains. Each expiry
 * prints a prepared line to the report's stream and returns the code the check ends with.
 */
#include "check/bounds.h"

#include <cstdlib>
#include <ostream>

namespace patlink::check {

namespace {

constexpr char kBoundsVariable[] = "PATLINK_CHECK_BOUNDS_MS";

// A shorter bound from the text, else the default.
std::chrono::milliseconds Shorter(std::string_view text, std::chrono::milliseconds bound) {
  long long value = 0;
  for (char c : text) {
    // Stops at a non-digit, or once the digits so far already exceed the default, so the value
    // never overflows: "450000" against 30000 returns the default at its last digit.
    if (c < '0' || c > '9' || value > bound.count()) return bound;
    value = value * 10 + (c - '0');
  }
  // Zero, empty text and values not below the default keep the default: against 30000, "2500"
  // gives 2500 ms, while "30000" or "0" give 30 s.
  return value > 0 && value < bound.count() ? std::chrono::milliseconds(value) : bound;
}

}  // namespace

CheckBounds CheckBounds::FromEnvironment() {
  CheckBounds bounds;
  const char* text = std::getenv(kBoundsVariable);
  if (!text) return bounds;
  const std::string_view given(text);
  // "5000,2000" sets both bounds and "5000" only the database one; ",2000" keeps the database
  // default, since its empty part reads as zero.
  const auto comma = given.find(',');
  bounds.database = Shorter(given.substr(0, comma), bounds.database);
  if (comma != std::string_view::npos) bounds.statement = Shorter(given.substr(comma + 1), bounds.statement);
  return bounds;
}

std::string BoundText(std::chrono::milliseconds bound) {
  return bound.count() % 1000 == 0 ? std::to_string(bound.count() / 1000) + " s"
                                   : std::to_string(bound.count()) + " ms";
}

DatabaseClock::DatabaseClock(Watchdog& watchdog, Report& report, const CheckBounds& bounds,
                             std::string_view step)
    : watchdog_(watchdog),
      report_(report),
      bounds_(bounds),
      deadline_(Watchdog::Clock::now() + bounds.database),
      step_(step) {
  ArmDatabaseBound();
}

DatabaseClock::~DatabaseClock() { watchdog_.End(); }

void DatabaseClock::Step(std::string_view step) {
  step_ = step;
  // The expiry is rebuilt because its line is made with the step as it is at the time of the call.
  watchdog_.SetExpiry(NoAnswer());
}

// Arms with the time left to the fixed deadline, so rearming after a slow statement does not grant
// the full database bound again.
void DatabaseClock::ArmDatabaseBound() { watchdog_.Begin(deadline_ - Watchdog::Clock::now(), NoAnswer()); }

Watchdog::Expiry DatabaseClock::NoAnswer() {
  // The line is made here, on the check's thread; the watchdog's thread
  // only prints it.
  const std::string line =
      Report::StepLine(Status::kProblem, step_,
                       "the database server gave no answer within " + BoundText(bounds_.database) +
                           ": it is stopped, hung or overloaded, or the network lost its answer; "
                           "a run would end the same way, with no hand-off. The check ends here.");
  std::ostream& out = report_.stream();
  return [&out, line] {
    out << line << std::endl;
    return 1;
  };
}

DatabaseClock::SlowStatement::SlowStatement(DatabaseClock& clock, std::string_view what) : clock_(clock) {
  // When no more than the statement bound is left of the database bound, that bound passes first
  // anyway and stays armed: with 8 s left and a 10 s statement bound, nothing changes and armed_
  // stays false.
  if (clock.deadline_ - Watchdog::Clock::now() <= clock.bounds_.statement) return;
  // The statement cannot be interrupted: past its bound the check ends, with
  // the exit code the steps before it earned.
  const std::string text = std::string(what) + " took longer than " + BoundText(clock.bounds_.statement) +
                           ": the table is large, or the link to the server slow. The server cannot "
                           "be told to stop, so the check ends here; the steps after it were not checked";
  const std::string failing =
      Report::StepLine(Status::kWarning, clock.step_, text + " (exit code 1: a PROBLEM came before).");
  const std::string passing =
      Report::StepLine(Status::kWarning, clock.step_, text + " (exit code 0: no PROBLEM before).");
  const Report& report = clock.report_;
  std::ostream& out = clock.report_.stream();
  clock.watchdog_.Begin(clock.bounds_.statement, [&out, &report, failing, passing] {
    // Read when the bound passes, not when it is armed, so the exit code follows every step
    // reported up to then.
    const bool problem = report.problems() > 0;
    out << (problem ? failing : passing) << std::endl;
    return problem ? 1 : 0;
  });
  armed_ = true;
}

DatabaseClock::SlowStatement::~SlowStatement() {
  // Only a statement bound that replaced the database bound has to put that bound back.
  if (armed_) clock_.ArmDatabaseBound();
}

}  // namespace patlink::check
