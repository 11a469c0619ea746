// Handing the patient's internal number to the perimetry application.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace patlink {

// Where the perimetry application is: its main window's class, and its
// program file and folder.
inline constexpr char kMainWindowClass[] = "TPerimeterMainForm";
inline constexpr char kProgramFile[] = "perimeter.exe";
inline constexpr char kProgramFolder[] = "C:\\AUTOMATED_PERIMETER";

// The call that starts the application: the platform's, or a test build's.
using StartCall = std::intptr_t (*)(const char* verb, const char* file, const char* parameters,
                                    std::string_view windows_folder);

struct HandOffTimings {
  // The offers after a start last until more than this many whole seconds passed.
  std::chrono::milliseconds wait_limit{std::chrono::seconds(20)};
  // Pause between looks for the window, so the starting application gets the processor.
  std::chrono::milliseconds pause{50};
  // Pause between offers to a window that refused the key: a few a second.
  std::chrono::milliseconds offer_pause{300};
  // Pause between looks at the processes while no window is there: often
  // enough to see a closing application end, seldom enough to cost nothing.
  std::chrono::milliseconds process_pause{500};
  // Bound on each delivery, so a hung application cannot hold the run; cut
  // to the time left of the offers. It includes the wait for another run's
  // delivery to the same window.
  std::chrono::milliseconds delivery_bound{10000};
  // Bound on the start call, which runs on a thread of its own: a shell
  // that hangs must not hold the run.
  std::chrono::milliseconds start_bound{10000};
  // How long a run may look for the application, or wait while another run
  // starts it, before a start of its own; a start after that has its offers
  // cut, so that the hand-off ends within its bound.
  std::chrono::milliseconds start_lock_bound{12000};
  StartCall start = &platform::StartProgram;
};

// The longest the offers after a start, or to an application still
// starting, can last.
constexpr std::chrono::milliseconds OfferSpan(const HandOffTimings& timings) {
  return timings.wait_limit + std::chrono::seconds(1);
}

// The longest a whole hand-off can last: the look for the application (or
// the wait for another run's start), the start, then the offers.
constexpr std::chrono::milliseconds HandOffBound(const HandOffTimings& timings) {
  return timings.start_lock_bound + timings.start_bound + OfferSpan(timings);
}

// A run's place among the runs of its session: when it began, on the
// machine's clock (of two runs for different patients, the later one is the
// clinician's last click), and the session's record of the hand-offs, held
// open from then on. Windows keeps the record only while some run has it
// open: held from the run's start, it keeps a later run's claim for an
// earlier run whose database work took longer.
struct RunTicket {
  std::int64_t clock_us = 0;
  std::shared_ptr<platform::SessionRecord> record;  // none: it could not be opened
  std::string record_failure;                       // then, why
};
RunTicket TakeRunTicket();

enum class HandOffOutcome {
  kDeliveredAccepted,   // to the running application, which answered 1
  kDeliveredRefused,    // to the running application, which answered otherwise (not acted on)
  kNotDelivered,        // window gone, hung or no complete answer within the bound
  kStartRefused,        // the shell refused to start the program
  kAccepted,            // started, then the window answered 1
  kNotAccepted,         // started, but no acceptance before the limit
  kStartedNoWindow,     // started, but its window never appeared
  kAcceptedWhileStarting,     // running without its window (starting); offered, then accepted
  kNotAcceptedWhileStarting,  // running without its window; no acceptance before the limit
  kNoWindowWhileStarting,     // running without its window, which never appeared
  kStartedElsewhere,    // another run was starting it and nothing of it appeared in time
  kStoodDown,           // a later run for another patient reached the application first
};

struct HandOffResult {
  HandOffOutcome outcome;
  std::intptr_t start_result = 0;
  bool start_returned = true;  // false: the start call outlasted its bound
  int attempts = 0;       // messages delivered (answered)
  int undelivered = 0;    // messages that got no answer
  std::intptr_t reply = 0;  // the last answer
  bool accepted = false;    // some answer was 1
  // The application was running, or its window there, and it ended before
  // it took the number (closing); this run started it again.
  bool restarted = false;
  // The window was there, but the application still starting: another
  // run's offers were under way, so this one offered as they do.
  bool joined_starting = false;
};

// How the run keeps a hand-off within its bound and hears of it as it goes.
// This one does neither, for callers without a bound.
class HandOffWatch {
 public:
  virtual ~HandOffWatch() = default;
  // Before the start and before each offer. Returns only while the hand-off
  // may go on: once the run's bound has won, the process is ending.
  virtual void BeforeStart() {}
  virtual void BeforeOffer() {}
  // After each offer, whether its answer was 1.
  virtual void AfterOffer(bool /*accepted*/) {}
  // A line for the run's trace, when it happens rather than at the end.
  virtual void Note(const std::string& /*text*/) {}
};

// Never throws on its own account. Of the session's runs for different
// patients, the number the application takes last is that of the run
// with the latest ticket; an earlier run stands down rather than send its
// number after a later run's. A settled application's window gets one
// message. An application still starting (running without its window, or
// refusing while runs offer) is offered the key until it accepts, and never
// started again; one that is closing is started again once it has ended.
// Otherwise the run takes the session's start lock, looks again, starts
// it, and keeps the lock until the window is there, so that a launcher
// handing over to another process is not started twice.
HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings = {},
                                     const RunTicket& ticket = TakeRunTicket());
HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings,
                                     HandOffWatch& watch, const RunTicket& ticket = TakeRunTicket());

std::string Describe(const HandOffResult& result);

// What a start's result of 32 or less means: "file not found" for 2.
std::string StartFailure(std::intptr_t result);

// "10 s", or "1500 ms" when not whole seconds.
std::string DescribeSpan(std::chrono::milliseconds span);

}  // namespace patlink
