#include "handoff/handoff.h"

#include <algorithm>
#include <functional>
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
constexpr char kDeliveryLock[] = "patlink-perimeter-delivery";
constexpr char kSessionRecord[] = "patlink-perimeter-handoff";

// The session record's numbers: the latest run to reach the hand-off (its
// ticket and patient); until when runs offer to an application that is
// still starting; until when a start is under way, which a launcher may
// have handed to a program of another name. Machine clock, microseconds.
enum Slot { kClaimTicket, kClaimKey, kStartingUntil, kStartedUntil };
// The record's lock is held for a few reads and writes.
constexpr std::chrono::milliseconds kRecordBound{2000};
// Longer than any run lasts: an older claim, or one from before the
// machine's clock began (a reboot), is nobody's.
constexpr std::int64_t kClaimLifeUs = 5LL * 60 * 1000000;
// The offers end this long before the hand-off's bound, which ends the run.
constexpr std::chrono::milliseconds kEndMargin{1000};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds Left(Clock::time_point end) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(end - Clock::now()));
}

std::int64_t Microseconds(Clock::duration span) {
  return std::chrono::duration_cast<std::chrono::microseconds>(span).count();
}

bool Running() { return platform::ProgramRunning(kProgramFile, kProgramFolder); }

std::optional<platform::Window> Window() { return platform::FindWindowByClass(kMainWindowClass); }

// The start on a thread of its own, waited for at most the bound; no value
// when it did not return by then. Left running then: nothing can stop a
// call inside the shell, and the end of the process ends it.
std::optional<std::intptr_t> StartWithin(StartCall call, milliseconds bound) {
  auto start = std::make_shared<std::packaged_task<std::intptr_t()>>([call] {
    return call("open", kProgramFile, kProgramParameter, kProgramFolder);
  });
  std::future<std::intptr_t> started = start->get_future();
  std::thread([start] { (*start)(); }).detach();
  if (started.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return started.get();
}

enum class Offered { kAccepted, kRefused, kUnanswered, kStoodDown };

// One run's hand-off.
class HandOff {
 public:
  HandOff(std::int32_t key, const RunTicket& ticket, const HandOffTimings& timings,
          HandOffWatch& watch)
      : key_(key), ticket_(ticket.clock_us), record_(ticket.record), timings_(timings),
        watch_(watch), end_(Clock::now() + HandOffBound(timings) - kEndMargin) {
    if (!record_)
      watch_.Note("the hand-off cannot tell this run's order among the session's other runs: " +
                  ticket.record_failure);
  }

  HandOffResult Run() {
    if (!Claim()) return StoodDown();
    if (auto window = Window(); window && !ApplicationStarting()) {
      // Running already: one message; its answer is reported, not acted on.
      const Offered offered = Offer(*window, timings_.delivery_bound);
      if (offered == Offered::kStoodDown) return StoodDown();
      if (offered != Offered::kUnanswered) {
        result_.outcome = offered == Offered::kAccepted ? HandOffOutcome::kDeliveredAccepted
                                                        : HandOffOutcome::kDeliveredRefused;
        return result_;
      }
      // Hung, or gone: a window gone unanswered is an application closing,
      // which the offers below start again.
      if (Window() || Clock::now() >= end_) return result_;
      watch_.Note("the perimetry application's window went away without an answer");
      window_gone_ = true;
    } else if (window) {
      result_.joined_starting = true;
    }
    return OfferUntilAccepted();
  }

 private:
  // Offers the key, paced, for the span of offers, starting the application
  // when nothing of it is there; a window that has just appeared may still
  // refuse.
  HandOffResult OfferUntilAccepted() {
    Clock::time_point offers_end = std::min(end_, Clock::now() + OfferSpan(timings_));
    Clock::time_point next_look{};
    bool saw_window = false, saw_running = window_gone_;
    while (true) {
      const milliseconds left = Left(offers_end);
      if (left <= milliseconds(0)) break;
      if (auto window = Window()) {
        // The window is there: others may look for themselves.
        ReleaseStart();
        saw_window = true;
        MarkStarting();
        const Offered offered = Offer(*window, std::min(timings_.delivery_bound, left));
        if (offered == Offered::kStoodDown) return StoodDown();
        if (offered == Offered::kAccepted) break;
        std::this_thread::sleep_for(std::min(timings_.offer_pause, Left(offers_end)));
        continue;
      }
      if (Clock::now() >= next_look) {
        next_look = Clock::now() + timings_.process_pause;
        if (Running()) {
          saw_running = saw_running || !start_lock_;
          MarkStarting();
        } else if (start_lock_) {
          MarkStarting();  // this run started it: a launcher's successor goes by another name
        } else {
          // Nothing of it here, and this run not starting it: it is closed,
          // or has closed while this run waited.
          const bool closing = saw_running || saw_window;
          if (!TryStart(closing, offers_end)) {
            Unmark();
            return result_;
          }
          if (closing) saw_running = saw_window = false;
        }
      }
      std::this_thread::sleep_for(std::min(timings_.pause, Left(offers_end)));
    }
    ReleaseStart();
    Unmark();
    const bool started = result_.start_result > 32 || !result_.start_returned;
    using O = HandOffOutcome;
    result_.outcome = started ? (result_.accepted ? O::kAccepted
                                 : saw_window     ? O::kNotAccepted
                                                  : O::kStartedNoWindow)
                      : result_.accepted ? O::kAcceptedWhileStarting
                      : saw_window       ? O::kNotAcceptedWhileStarting
                      : saw_running      ? O::kNoWindowWhileStarting
                                         : O::kStartedElsewhere;
    return result_;
  }

  // Takes the start lock unless another run holds it (it is starting the
  // application: looked for again later), looks again under it, and starts
  // the application, keeping the lock. False when the start was refused.
  // A start late in the run has its offers cut at the hand-off's end.
  bool TryStart(bool closing, Clock::time_point& offers_end) {
    try {
      start_lock_.emplace(kStartLock, milliseconds(0), platform::LockScope::kSession);
    } catch (const std::runtime_error&) {
      return true;
    }
    // Looked at again under the lock; and a start of another run's still
    // under way (that run ended early: its launcher's successor, under
    // another name, may yet show the window) is not made twice.
    if (Window() || Running() || StartUnderWay()) {
      ReleaseStart();
      return true;
    }
    if (closing) {
      watch_.Note("the perimetry application ended before it took the number; starting it again");
      result_.restarted = true;
    }
    watch_.BeforeStart();
    const milliseconds start_bound = std::min(timings_.start_bound, Left(end_));
    const auto started = StartWithin(timings_.start, start_bound);
    if (started) {
      result_.start_result = *started;
      result_.start_returned = true;
      if (result_.start_result <= 32) {
        ReleaseStart();
        result_.outcome = HandOffOutcome::kStartRefused;
        return false;
      }
    } else {
      // It may yet bring the application up, so it is offered the key as
      // after a start; the lock stays held meanwhile.
      result_.start_returned = false;
      watch_.Note("the start of the perimetry application did not return within " +
                  DescribeSpan(start_bound));
    }
    offers_end = std::min(end_, Clock::now() + OfferSpan(timings_));
    MarkStarting();
    MarkStarted(offers_end);
    return true;
  }

  // One message, its delivery after any other run's and only while no
  // later run for another patient has reached the hand-off. The bound
  // holds for the wait and the delivery together.
  Offered Offer(const platform::Window& window, milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    std::optional<platform::SystemLock> delivery;
    try {
      delivery.emplace(kDeliveryLock, bound, platform::LockScope::kSession);
    } catch (const std::runtime_error&) {
      ++result_.undelivered;  // other deliveries held the window past the bound
      return Offered::kUnanswered;
    }
    if (LaterClaim()) return Offered::kStoodDown;
    watch_.BeforeOffer();
    const auto reply = platform::SendMessageWithin(window, kPatientMessage, kPatientMessageParameter,
                                                   key_, Left(deadline));
    if (reply) {
      ++result_.attempts;
      result_.reply = *reply;
    } else {
      ++result_.undelivered;
    }
    const bool accepted = reply == kAccepted;
    result_.accepted = result_.accepted || accepted;
    watch_.AfterOffer(accepted);
    if (accepted) MarkSettled();
    return accepted ? Offered::kAccepted : reply ? Offered::kRefused : Offered::kUnanswered;
  }

  HandOffResult StoodDown() {
    ReleaseStart();
    Unmark();
    result_.outcome = HandOffOutcome::kStoodDown;
    return result_;
  }

  // Changes the session record; without one, or past its lock's bound, the
  // run goes on as if alone.
  void Update(const std::function<void(platform::SessionRecord::Slots&)>& change) {
    if (!record_) return;
    try {
      record_->Update(
          [&](platform::SessionRecord::Slots& slots) {
            const std::int64_t now = platform::MachineClockMicroseconds();
            if (slots[kClaimTicket] > now || slots[kClaimTicket] < now - kClaimLifeUs)
              slots[kClaimTicket] = slots[kClaimKey] = 0;
            // Marks further ahead than any run sets them are from before
            // the machine's clock began.
            if (slots[kStartingUntil] > now + 2 * Microseconds(StartingHorizon()))
              slots[kStartingUntil] = 0;
            if (slots[kStartedUntil] > now + Microseconds(HandOffBound(timings_)))
              slots[kStartedUntil] = 0;
            change(slots);
          },
          kRecordBound);
    } catch (const std::runtime_error& failure) {
      watch_.Note(std::string("the hand-off's session record was not read: ") + failure.what());
    }
  }

  bool Later(const platform::SessionRecord::Slots& slots) const {
    return slots[kClaimTicket] > ticket_ && slots[kClaimKey] != key_;
  }

  // Says this run reached the hand-off; false when a later run for another
  // patient did so first.
  bool Claim() {
    bool later = false;
    Update([&](platform::SessionRecord::Slots& slots) {
      later = Later(slots);
      if (slots[kClaimTicket] <= ticket_) {
        slots[kClaimTicket] = ticket_;
        slots[kClaimKey] = key_;
      }
    });
    return !later;
  }

  bool LaterClaim() {
    bool later = false;
    Update([&](platform::SessionRecord::Slots& slots) { later = Later(slots); });
    return later;
  }

  bool ApplicationStarting() {
    bool starting = false;
    Update([&](platform::SessionRecord::Slots& slots) {
      starting = slots[kStartingUntil] > platform::MachineClockMicroseconds();
    });
    return starting;
  }

  // Says, until this run's next look or offer is surely over, that the
  // application is starting and runs are offering to it: a run arriving
  // meanwhile offers as they do rather than send its one message.
  milliseconds StartingHorizon() const {
    return timings_.delivery_bound + timings_.offer_pause + timings_.process_pause + timings_.pause;
  }

  void MarkStarting() {
    const std::int64_t until = platform::MachineClockMicroseconds() + Microseconds(StartingHorizon());
    Update([&](platform::SessionRecord::Slots& slots) {
      slots[kStartingUntil] = std::max(slots[kStartingUntil], until);
    });
    mark_ = until;
  }

  // This run's offers end: its mark goes, unless another run's later one stands.
  void Unmark() {
    if (!mark_) return;
    Update([&](platform::SessionRecord::Slots& slots) {
      if (slots[kStartingUntil] == mark_) slots[kStartingUntil] = 0;
    });
    mark_ = 0;
  }

  // Until this run's offers end, its start is under way, even should the
  // run end before: no other run starts the application meanwhile.
  void MarkStarted(Clock::time_point until) {
    started_mark_ = platform::MachineClockMicroseconds() + Microseconds(until - Clock::now());
    Update([&](platform::SessionRecord::Slots& slots) {
      slots[kStartedUntil] = std::max(slots[kStartedUntil], started_mark_);
    });
  }

  bool StartUnderWay() {
    bool under_way = false;
    Update([&](platform::SessionRecord::Slots& slots) {
      under_way = slots[kStartedUntil] > platform::MachineClockMicroseconds();
    });
    return under_way;
  }

  // The window is there, or this run's offers end: the start lock goes, and
  // with it this run's word that its start is under way.
  void ReleaseStart() {
    start_lock_.reset();
    if (!started_mark_) return;
    Update([&](platform::SessionRecord::Slots& slots) {
      if (slots[kStartedUntil] == started_mark_) slots[kStartedUntil] = 0;
    });
    started_mark_ = 0;
  }

  // The application took a number: it is no longer starting.
  void MarkSettled() {
    Update([](platform::SessionRecord::Slots& slots) { slots[kStartingUntil] = 0; });
    mark_ = 0;
  }

  const std::int32_t key_;
  const std::int64_t ticket_;
  const std::shared_ptr<platform::SessionRecord> record_;
  const HandOffTimings& timings_;
  HandOffWatch& watch_;
  const Clock::time_point end_;
  std::optional<platform::SystemLock> start_lock_;
  bool window_gone_ = false;
  std::int64_t mark_ = 0;          // this run's last "starting" mark
  std::int64_t started_mark_ = 0;  // this run's "start under way" mark
  HandOffResult result_{HandOffOutcome::kNotDelivered};
};

}  // namespace

RunTicket TakeRunTicket() {
  RunTicket ticket;
  ticket.clock_us = platform::MachineClockMicroseconds();
  try {
    ticket.record = std::make_shared<platform::SessionRecord>(kSessionRecord);
  } catch (const std::runtime_error& failure) {
    ticket.record_failure = failure.what();
  }
  return ticket;
}

HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings,
                                     const RunTicket& ticket) {
  HandOffWatch unwatched;
  return SendPatientToPerimeter(PatientKey, timings, unwatched, ticket);
}

HandOffResult SendPatientToPerimeter(std::int32_t PatientKey, const HandOffTimings& timings,
                                     HandOffWatch& watch, const RunTicket& ticket) {
  return HandOff(PatientKey, ticket, timings, watch).Run();
}

std::string DescribeSpan(std::chrono::milliseconds span) {
  const auto ms = span.count();
  return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

std::string StartFailure(std::intptr_t result) {
  // ShellExecute's results up to 32: a few Windows errors and its own SE_ERR_ codes.
  switch (result) {
    case 0: return "the system is out of memory or resources";
    case 2: return "file not found";
    case 3: return "path not found";
    case 5: return "access denied";
    case 8: return "not enough memory";
    case 11: return "not a valid program file";
    case 26: return "a sharing violation";
    case 27: return "the file's association is incomplete";
    case 28: case 29: case 30: return "the shell's DDE request failed or timed out";
    case 31: return "no program is associated with the file";
    case 32: return "a library it needs was not found";
    default: return "the start failed";
  }
}

std::string Describe(const HandOffResult& result) {
  const std::string counts = std::to_string(result.attempts) + " message(s) answered, " +
                             std::to_string(result.undelivered) + " unanswered";
  const std::string started =
      std::string(result.restarted ? "perimetry application closing (it ended before it took "
                                     "the number); "
                                   : "") +
      (result.start_returned ? result.restarted ? "started again" : "perimetry application started"
                             : "perimetry application's start did not return in time");
  const std::string starting =
      result.joined_starting
          ? "perimetry application still starting (window there, another run's offers under way)"
          : "perimetry application already starting (running, window not yet there)";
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
      return "perimetry application could not be started: " +
             platform::LocalPath(std::string(kProgramFolder) + "\\" + kProgramFile) + ": " +
             StartFailure(result.start_result) + " (result " + std::to_string(result.start_result) + ")";
    case HandOffOutcome::kAccepted:
      return started + " and accepted (" + counts + ")";
    case HandOffOutcome::kNotAccepted:
      return started + "; not accepted in time (" + counts + ")";
    case HandOffOutcome::kStartedNoWindow:
      return started + "; no window in time, nothing delivered";
    case HandOffOutcome::kAcceptedWhileStarting:
      return starting + "; accepted (" + counts + ")";
    case HandOffOutcome::kNotAcceptedWhileStarting:
      return starting + "; not accepted in time (" + counts + ")";
    case HandOffOutcome::kNoWindowWhileStarting:
      return starting + "; no window in time, nothing delivered";
    case HandOffOutcome::kStartedElsewhere:
      return "not delivered: another run was starting the perimetry application and nothing of it "
             "appeared in time";
    case HandOffOutcome::kStoodDown:
      return "a later run for another patient was handed off first; this run's patient was not sent";
  }
  return {};
}

}  // namespace patlink
