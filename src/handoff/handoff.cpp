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

}  // namespace

HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings) {
  HandOffResult result{HandOffOutcome::kNotDelivered};
  std::optional<platform::Window> window;
  std::optional<Clock::time_point> started;
  // Finding the window, or starting the program and waiting for its window,
  // is one step per machine: twenty clicks start it once.
  try {
    platform::SystemLock lock(kStartLock, timings.start_lock_bound);
    window = platform::FindWindowByClass(kMainWindowClass);
    if (!window) {
      result.start_result =
          platform::StartProgram("open", kProgramFile, kProgramParameter, kProgramFolder);
      if (result.start_result <= 32) {
        result.outcome = HandOffOutcome::kStartRefused;
        return result;
      }
      // A monotonic clock: the time of day would end the wait at midnight.
      started = Clock::now();
      const auto end = *started + timings.wait_limit + std::chrono::seconds(1);
      while (!(window = platform::FindWindowByClass(kMainWindowClass))) {
        if (Clock::now() >= end) {
          result.outcome = HandOffOutcome::kStartedNoWindow;
          return result;
        }
        std::this_thread::sleep_for(timings.pause);
      }
    }
  } catch (const std::runtime_error&) {
    // The lock: another run kept starting the application for too long.
    window = platform::FindWindowByClass(kMainWindowClass);
    if (!window) {
      result.outcome = HandOffOutcome::kStartedElsewhere;
      return result;
    }
  }

  if (!started) {
    // Running already: one message; its answer is reported, not acted on.
    const auto reply = Offer(*window, PatientKey, timings.delivery_bound, result);
    result.outcome = !reply              ? HandOffOutcome::kNotDelivered
                     : *reply == kAccepted ? HandOffOutcome::kDeliveredAccepted
                                           : HandOffOutcome::kDeliveredRefused;
    return result;
  }

  // Started: offer until accepted, until about 21 s after the start.
  result.outcome = HandOffOutcome::kNotAccepted;
  const auto end = *started + timings.wait_limit + std::chrono::seconds(1);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return result;
    if (auto current = platform::FindWindowByClass(kMainWindowClass)) {
      if (Offer(*current, PatientKey, std::min(timings.delivery_bound, left), result) == kAccepted) {
        result.outcome = HandOffOutcome::kAccepted;
        return result;
      }
      std::this_thread::sleep_for(std::min(timings.offer_pause, left));
    } else {
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(timings.pause), left));
    }
  }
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
    case HandOffOutcome::kStartedElsewhere:
      return "not delivered: another run was starting the perimetry application and no window "
             "appeared in time";
  }
  return {};
}

}  // namespace patlink
