#include "handoff/handoff.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"

namespace patlink {

namespace {

constexpr unsigned kPatientMessage = 1025;  // WM_USER + 1
constexpr std::uintptr_t kPatientMessageParameter = 1;
constexpr std::intptr_t kAccepted = 1;
constexpr char kProgramParameter[] = "144";

constexpr char kStartLock[] = "patlink-perimeter-start";

using Clock = std::chrono::steady_clock;

std::optional<std::intptr_t> Offer(const platform::Window& window, std::int32_t PatientKey,
                                   std::chrono::milliseconds bound, HandOffResult& result) {
  const auto reply = platform::SendMessageWithin(window, kPatientMessage, kPatientMessageParameter,
                                                 PatientKey, bound);
  if (reply) {
    ++result.attempts;
    result.reply = *reply;
  } else {
    ++result.undelivered;
  }
  return reply;
}

// Offers the key, paced, until the window accepts it or the end passes: a
// window that has just appeared may still refuse. Tells whether a window
// was ever there.
bool OfferUntilAccepted(std::int32_t PatientKey, Clock::time_point end,
                        const HandOffTimings& timings, HandOffResult& result) {
  bool saw_window = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return saw_window;
    if (auto window = platform::FindWindowByClass(kMainWindowClass)) {
      saw_window = true;
      if (Offer(*window, PatientKey, std::min(timings.delivery_bound, left), result) == kAccepted) {
        result.accepted = true;
        return true;
      }
      std::this_thread::sleep_for(std::min(timings.offer_pause, left));
    } else {
      std::this_thread::sleep_for(std::min(timings.pause, left));
    }
  }
}

// The wait after a start: until more than the limit's whole seconds passed.
Clock::time_point OfferEnd(const HandOffTimings& timings) {
  // A monotonic clock: the time of day would end the wait at midnight.
  return Clock::now() + timings.wait_limit + std::chrono::seconds(1);
}

}  // namespace

HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings) {
  HandOffResult result{HandOffOutcome::kNotDelivered};
  bool after_start_elsewhere = false;
  std::optional<platform::Window> window;
  {
    // Starting the application and offering it the key until it accepts is
    // one step per session: twenty clicks start it once, and each of the
    // others waits for that step before it offers its own key.
    std::optional<platform::SystemLock> lock;
    try {
      lock.emplace(kStartLock, timings.start_lock_bound, platform::LockScope::kSession);
      after_start_elsewhere = lock->waited();
    } catch (const std::runtime_error&) {
      after_start_elsewhere = true;  // another run kept starting it for too long
    }
    window = platform::FindWindowByClass(kMainWindowClass);
    if (!window && !lock) {
      result.outcome = HandOffOutcome::kStartedElsewhere;
      return result;
    }
    if (!window) {
      result.start_result =
          platform::StartProgram("open", kProgramFile, kProgramParameter, kProgramFolder);
      if (result.start_result <= 32) {
        result.outcome = HandOffOutcome::kStartRefused;
        return result;
      }
      const bool saw_window = OfferUntilAccepted(PatientKey, OfferEnd(timings), timings, result);
      result.outcome = result.accepted ? HandOffOutcome::kAccepted
                       : saw_window    ? HandOffOutcome::kNotAccepted
                                       : HandOffOutcome::kStartedNoWindow;
      return result;
    }
  }

  if (!after_start_elsewhere) {
    // Running already: one message; its answer is reported, not acted on.
    const auto reply = Offer(*window, PatientKey, timings.delivery_bound, result);
    result.accepted = reply == kAccepted;
    result.outcome = !reply              ? HandOffOutcome::kNotDelivered
                     : *reply == kAccepted ? HandOffOutcome::kDeliveredAccepted
                                           : HandOffOutcome::kDeliveredRefused;
    return result;
  }
  // Another run has just started the application: offered as that run does.
  OfferUntilAccepted(PatientKey, OfferEnd(timings), timings, result);
  result.outcome = result.accepted ? HandOffOutcome::kAcceptedAfterStartElsewhere
                                   : HandOffOutcome::kNotAcceptedAfterStartElsewhere;
  return result;
}

std::string Describe(const HandOffResult& result) {
  const std::string counts = std::to_string(result.attempts) + " message(s) answered, " +
                             std::to_string(result.undelivered) + " unanswered";
  switch (result.outcome) {
    case HandOffOutcome::kDeliveredAccepted:
      return "delivered to the running perimetry application and accepted";
    case HandOffOutcome::kDeliveredRefused:
      return "delivered to the running perimetry application, which answered " +
             std::to_string(result.reply) + ", not 1";
    case HandOffOutcome::kNotDelivered:
      return "not delivered: the perimetry application's window gave no answer in time"
             " (gone, hung or answering incompletely)";
    case HandOffOutcome::kStartRefused:
      return "perimetry application could not be started (result " +
             std::to_string(result.start_result) + ")";
    case HandOffOutcome::kAccepted:
      return "perimetry application started and accepted (" + counts + ")";
    case HandOffOutcome::kNotAccepted:
      return "perimetry application started but did not accept in time (" + counts + ")";
    case HandOffOutcome::kStartedNoWindow:
      return "perimetry application started but made no window in time; nothing delivered";
    case HandOffOutcome::kAcceptedAfterStartElsewhere:
      return "another run started the perimetry application, which accepted (" + counts + ")";
    case HandOffOutcome::kNotAcceptedAfterStartElsewhere:
      return "another run started the perimetry application, which did not accept in time (" +
             counts + ")";
    case HandOffOutcome::kStartedElsewhere:
      return "not delivered: another run was starting the perimetry application and no window "
             "appeared in time";
  }
  return {};
}

}  // namespace patlink
