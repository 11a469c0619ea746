// How long the check waits for the database server: its database steps
// within one bound, as a run's, and each slow statement within a shorter one
// of its own. When a bound passes, the check says so in one line and ends at
// once: a thread inside the client library cannot be called back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "check/report.h"
#include "run/watchdog.h"

namespace patlink::check {

struct CheckBounds {
  // From the connection to the detach, as a run's database steps.
  std::chrono::milliseconds database{30000};
  // One statement that reads the whole table (row count, highest ID,
  // duplicates, an unindexed lookup): a large table over a slow link.
  std::chrono::milliseconds statement{10000};

  // The bounds above, or shorter ones for the tests from
  // PATLINK_CHECK_BOUNDS_MS="DATABASE,STATEMENT" (milliseconds); never longer.
  static CheckBounds FromEnvironment();
};

// "30 s", or "2500 ms" for a bound of no whole seconds.
std::string BoundText(std::chrono::milliseconds bound);

// The database steps' clock on the watchdog: armed from construction to
// destruction, its end names the step that was waiting.
class DatabaseClock {
 public:
  DatabaseClock(Watchdog& watchdog, Report& report, const CheckBounds& bounds, std::string_view step);
  ~DatabaseClock();
  DatabaseClock(const DatabaseClock&) = delete;
  DatabaseClock& operator=(const DatabaseClock&) = delete;

  // The step now waiting for the server.
  void Step(std::string_view step);

  // Runs a statement that reads the whole table, "what" it does as the
  // report says it ("counting its rows"), within its own bound as well.
  template <typename Statement>
  auto Slow(std::string_view what, Statement&& statement) {
    const SlowStatement bound(*this, what);
    return statement();
  }

 private:
  // Arms the statement's bound when it ends before the database bound, and
  // the database bound again afterwards.
  class SlowStatement {
   public:
    SlowStatement(DatabaseClock& clock, std::string_view what);
    ~SlowStatement();
    SlowStatement(const SlowStatement&) = delete;
    SlowStatement& operator=(const SlowStatement&) = delete;

   private:
    DatabaseClock& clock_;
    bool armed_ = false;
  };

  void ArmDatabaseBound();
  // Ends the check when the database bound passes.
  Watchdog::Expiry NoAnswer();

  Watchdog& watchdog_;
  Report& report_;
  const CheckBounds bounds_;
  const Watchdog::Clock::time_point deadline_;
  std::string step_;
};

}  // namespace patlink::check
