// The hand-off's rules, checked over generated cases: an application
// closed, running, starting or closing; slow to show its window, refusing
// after it appears, busy for a while, a launcher that hands over to
// another process; several runs for one to three patients clicked moments
// apart. Each case's runs are threads of this process, each with its own
// ticket, against the perimetry stand-in; the same cases run on POSIX and,
// built for Windows, under Wine.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "handoff/handoff.h"
#include "standin.h"

namespace patlink::testing {

// How a test drives the stand-in on its platform.
class StandInDriver {
 public:
  virtual ~StandInDriver() = default;
  // A fresh folder with the program in place and the orders written.
  virtual void Install(const standin::Orders& orders) = 0;
  // Starts it as perimeter.exe, as an application already there, and
  // waits for its window or only for its first log line.
  virtual void StartRunning(const standin::Orders& orders, bool wait_for_window) = 0;
  virtual std::vector<std::string> Log() = 0;
  // Ends every stand-in process the log names.
  virtual void Stop() = 0;
};

struct HandOffCase {
  enum class Application { kClosed, kRunning, kStarting, kClosing };
  Application application = Application::kClosed;
  int window_after_ms = 0;  // after a start
  int refuse_ms = 0;        // after the window appears
  int busy_after_ms = 0, busy_ms = 0;
  int ends_after_ms = 0;    // kClosing: the process, without a window, ends then
  bool launcher = false;    // a start hands over to another program file
  struct Click {
    int at_ms = 0;
    int patient = 0;
    int database_ms = 0;  // from the run's start (its ticket) to its hand-off
  };
  std::vector<Click> clicks;  // in the order clicked
  int scale = 1;              // every time of the case, and its timings, this many times over
  std::string Describe() const;
};

// The timings the cases run with: the real ones' shape, about a seventh,
// SCALE times over.
HandOffTimings CaseTimings(int scale = 1);

// How many times over the cases' times must be on this machine now: one
// where a program starts and shows its window within 300 ms, more where it
// takes longer (a loaded machine, an emulated one), measured by starting
// the stand-in, so that the same cases keep their proportions there.
int MeasureTimeScale(StandInDriver& standin);

HandOffCase GenerateCase(std::mt19937_64& random, int scale = 1);

// Runs the case and says each rule it broke; nothing when it kept them all.
std::vector<std::string> RunAndCheck(const HandOffCase& c, StandInDriver& standin);

}  // namespace patlink::testing
