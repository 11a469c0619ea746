#include "handoff/handoff.h"

#include <algorithm>
#include <future>
#include <memory>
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
                                   std::chrono::milliseconds bound, HandOffResult& result,
                                   HandOffWatch& watch) {
  watch.BeforeOffer();
  const auto reply = platform::SendMessageWithin(window, kPatientMessage, kPatientMessageParameter,
                                                 PatientKey, bound);
  if (reply) {
    ++result.attempts;
    result.reply = *reply;
  } else {
    ++result.undelivered;
  }
  result.accepted = result.accepted || reply == kAccepted;
  watch.AfterOffer(reply == kAccepted);
  return reply;
}

// Offers the key, paced, for the span of offers: a window that has just
// appeared may still refuse. Tells whether a window was ever there.
bool OfferUntilAccepted(std::int32_t PatientKey, const HandOffTimings& timings,
                        HandOffResult& result, HandOffWatch& watch) {
  // A monotonic clock: the time of day would end the wait at midnight.
  const Clock::time_point end = Clock::now() + OfferSpan(timings);
  bool saw_window = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return saw_window;
    if (auto window = platform::FindWindowByClass(kMainWindowClass)) {
      saw_window = true;
      if (Offer(*window, PatientKey, std::min(timings.delivery_bound, left), result, watch) ==
          kAccepted)
        return true;
      std::this_thread::sleep_for(std::min(timings.offer_pause, left));
    } else {
      std::this_thread::sleep_for(std::min(timings.pause, left));
    }
  }
}

bool Running() { return platform::ProgramRunning(kProgramFile, kProgramFolder); }

// The application is there but perhaps not ready: offered as after a start.
HandOffResult OfferWhileStarting(std::int32_t PatientKey, const HandOffTimings& timings,
                                 HandOffWatch& watch) {
  HandOffResult result{HandOffOutcome::kNotDelivered};
  const bool saw_window = OfferUntilAccepted(PatientKey, timings, result, watch);
  result.outcome = result.accepted ? HandOffOutcome::kAcceptedWhileStarting
                   : saw_window    ? HandOffOutcome::kNotAcceptedWhileStarting
                                   : HandOffOutcome::kNoWindowWhileStarting;
  return result;
}

// The start on a thread of its own, waited for at most its bound; no value
// when it did not return by then. Left running then: nothing can stop a
// call inside the shell, and the end of the process ends it.
std::optional<std::intptr_t> StartWithin(const HandOffTimings& timings) {
  auto start = std::make_shared<std::packaged_task<std::intptr_t()>>([call = timings.start] {
    return call("open", kProgramFile, kProgramParameter, kProgramFolder);
  });
  std::future<std::intptr_t> started = start->get_future();
  std::thread([start] { (*start)(); }).detach();
  if (started.wait_for(timings.start_bound) != std::future_status::ready) return std::nullopt;
  return started.get();
}

}  // namespace

HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings) {
  HandOffWatch unwatched;
  return SendPatientToPerimeter(PatientKey, timings, unwatched);
}

HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings,
                                     HandOffWatch& watch) {
  if (auto window = platform::FindWindowByClass(kMainWindowClass)) {
    // Running already: one message; its answer is reported, not acted on.
    HandOffResult result{HandOffOutcome::kNotDelivered};
    const auto reply = Offer(*window, PatientKey, timings.delivery_bound, result, watch);
    result.outcome = !reply              ? HandOffOutcome::kNotDelivered
                     : *reply == kAccepted ? HandOffOutcome::kDeliveredAccepted
                                           : HandOffOutcome::kDeliveredRefused;
    return result;
  }
  // Perimetry applications can take half a minute to show their window:
  // one that is running is never started a second time.
  if (Running()) return OfferWhileStarting(PatientKey, timings, watch);

  // Looking again and starting is one step per session, so that twenty
  // clicks start the application once; the lock is held no longer than the
  // start, after which the others find its process.
  std::optional<platform::SystemLock> lock;
  try {
    lock.emplace(kStartLock, timings.start_lock_bound, platform::LockScope::kSession);
  } catch (const std::runtime_error&) {
    // Another run kept it for too long: its start has not returned.
  }
  if (platform::FindWindowByClass(kMainWindowClass) || Running())
    return OfferWhileStarting(PatientKey, timings, watch);
  HandOffResult result{HandOffOutcome::kStartedElsewhere};
  if (!lock) return result;

  watch.BeforeStart();
  const auto started = StartWithin(timings);
  if (started) {
    result.start_result = *started;
    if (result.start_result <= 32) {
      result.outcome = HandOffOutcome::kStartRefused;
      return result;
    }
    lock.reset();
  } else {
    // It may yet bring the application up, so it is offered the key as
    // after a start; the lock stays held, so that no run starts a second
    // copy while this start is still under way.
    result.start_returned = false;
    watch.Note("the start of the perimetry application did not return within " +
               DescribeSpan(timings.start_bound));
  }
  const bool saw_window = OfferUntilAccepted(PatientKey, timings, result, watch);
  result.outcome = result.accepted ? HandOffOutcome::kAccepted
                   : saw_window    ? HandOffOutcome::kNotAccepted
                                   : HandOffOutcome::kStartedNoWindow;
  return result;
}

std::string DescribeSpan(std::chrono::milliseconds span) {
  const auto ms = span.count();
  return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

std::string Describe(const HandOffResult& result) {
  const std::string counts = std::to_string(result.attempts) + " message(s) answered, " +
                             std::to_string(result.undelivered) + " unanswered";
  const std::string started = result.start_returned
                                  ? "perimetry application started"
                                  : "perimetry application's start did not return in time";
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
      return started + " and accepted (" + counts + ")";
    case HandOffOutcome::kNotAccepted:
      return started + "; not accepted in time (" + counts + ")";
    case HandOffOutcome::kStartedNoWindow:
      return started + "; no window in time, nothing delivered";
    case HandOffOutcome::kAcceptedWhileStarting:
      return "perimetry application already starting (running, window not yet there); "
             "accepted (" + counts + ")";
    case HandOffOutcome::kNotAcceptedWhileStarting:
      return "perimetry application already starting (running, window not yet there); "
             "not accepted in time (" + counts + ")";
    case HandOffOutcome::kNoWindowWhileStarting:
      return "perimetry application already starting (running, window not yet there); "
             "no window in time, nothing delivered";
    case HandOffOutcome::kStartedElsewhere:
      return "not delivered: another run was starting the perimetry application and nothing of it "
             "appeared in time";
  }
  return {};
}

}  // namespace patlink
