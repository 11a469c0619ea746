// Handing the patient's internal number to the perimetry application.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace patlink {

// Where the perimetry application is: its main window's class, and its
// program file and folder.
inline constexpr char kMainWindowClass[] = "TPerimeterMainForm";
inline constexpr char kProgramFile[] = "perimeter.exe";
inline constexpr char kProgramFolder[] = "C:\\AUTOMATED_PERIMETER";

struct HandOffTimings {
  // The wait after a start lasts until more than this many whole seconds passed.
  std::chrono::seconds wait_limit{20};
  // Pause between looks for the window, so the starting application gets the processor.
  std::chrono::milliseconds pause{50};
  // Pause between offers to a window that refused the key: a few a second.
  std::chrono::milliseconds offer_pause{300};
  // Bound on each delivery, so a hung application cannot hold the run; cut
  // to the time left of the wait after a start.
  std::chrono::milliseconds delivery_bound{10000};
  // How long a run waits while another run in this session starts the
  // application and offers it its key: longer than that run's wait.
  std::chrono::seconds start_lock_bound{23};
};

enum class HandOffOutcome {
  kDeliveredAccepted,   // to the running application, which answered 1
  kDeliveredRefused,    // to the running application, which answered otherwise (not acted on)
  kNotDelivered,        // window gone, hung or no complete answer within the bound
  kStartRefused,        // the shell refused to start the program
  kAccepted,            // started, then the window answered 1
  kNotAccepted,         // started, but no acceptance before the limit
  kStartedNoWindow,     // started, but its window never appeared
  kAcceptedAfterStartElsewhere,     // another run started it; offered, then accepted
  kNotAcceptedAfterStartElsewhere,  // another run started it; no acceptance before the limit
  kStartedElsewhere,    // another run was starting it and no window appeared in time
};

struct HandOffResult {
  HandOffOutcome outcome;
  std::intptr_t start_result = 0;
  int attempts = 0;       // messages delivered (answered)
  int undelivered = 0;    // messages that got no answer
  std::intptr_t reply = 0;  // the last answer
  bool accepted = false;    // some answer was 1
};

// Never throws on its own account. Runs in one session that find no window
// start the application once: the first starts it and offers its key until
// accepted, the others wait for that and then offer theirs the same way.
HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings = {});

std::string Describe(const HandOffResult& result);

}  // namespace patlink
