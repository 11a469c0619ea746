#include "handoff/handoff_rules.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/platform.h"

namespace patlink::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a run may take beyond the sum of its stages' bounds: a busy
// machine's scheduling, measured at about 150 ms (at a time scale of one).
constexpr milliseconds kMargin{500};

const char* Name(HandOffCase::Application application) {
  switch (application) {
    case HandOffCase::Application::kClosed: return "closed";
    case HandOffCase::Application::kRunning: return "running";
    case HandOffCase::Application::kStarting: return "starting";
    case HandOffCase::Application::kClosing: return "closing";
  }
  return "?";
}

bool Started(const HandOffResult& result) {
  return result.start_result > 32 || !result.start_returned;
}

bool OneMessage(HandOffOutcome outcome) {
  return outcome == HandOffOutcome::kDeliveredAccepted || outcome == HandOffOutcome::kDeliveredRefused ||
         outcome == HandOffOutcome::kNotDelivered;
}

struct RunRecord {
  std::int64_t ticket = 0;
  std::int32_t key = 0;
  HandOffResult result{HandOffOutcome::kNotDelivered};
  milliseconds took{0};
};

}  // namespace

HandOffTimings CaseTimings(int scale) {
  return {.wait_limit = milliseconds(2000) * scale,
          .pause = milliseconds(50) * scale,
          .offer_pause = milliseconds(150) * scale,
          .process_pause = milliseconds(250) * scale,
          .delivery_bound = milliseconds(1500) * scale,
          .start_bound = milliseconds(1500) * scale,
          .start_lock_bound = milliseconds(2000) * scale};
}

int MeasureTimeScale(StandInDriver& standin) {
  constexpr milliseconds kStart{300};
  constexpr int kMost = 8;
  milliseconds slowest{0};
  // Twice: the slower start counts.
  for (int i = 0; i < 2; ++i) {
    standin::Orders orders;
    orders.lifetime_s = 30;
    const Clock::time_point began = Clock::now();
    standin.StartRunning(orders, true);
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - began));
    standin.Stop();
  }
  return std::clamp(static_cast<int>(slowest / kStart) + 1, 1, kMost);
}

std::string HandOffCase::Describe() const {
  std::ostringstream text;
  text << Name(application) << ", window " << window_after_ms << " ms after a start, refusing "
       << refuse_ms << " ms, busy " << busy_ms << " ms from " << busy_after_ms << " ms";
  if (application == Application::kClosing) text << ", ending " << ends_after_ms << " ms in";
  if (launcher) text << ", a launcher";
  text << "; clicks:";
  for (const Click& click : clicks) {
    text << " patient " << click.patient << " at " << click.at_ms << " ms";
    if (click.database_ms) text << " (database " << click.database_ms << " ms)";
    text << ";";
  }
  if (scale > 1) text << " (times scaled by " << scale << ")";
  return text.str();
}

HandOffCase GenerateCase(std::mt19937_64& random, int scale) {
  const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  // A time: the same draw whatever the scale, so that a seed gives the same case.
  const auto ms_below = [&](int n) { return below(n) * scale; };
  HandOffCase c;
  c.scale = scale;
  c.application = static_cast<HandOffCase::Application>(below(4));
  // The real ranges at about a seventh: a window 0 to 15 s after the start,
  // refusals for 0 to 3 s, busy for 0 to 12 s, closing 0 to 21 s into the
  // run, clicks 0 to 5 s apart.
  c.window_after_ms = ms_below(2100);
  c.refuse_ms = below(2) ? ms_below(450) : 0;
  if (below(2)) {
    c.busy_after_ms = ms_below(1000);
    c.busy_ms = ms_below(1700);
  }
  c.ends_after_ms = ms_below(3000);
  c.launcher = below(3) == 0;
  const int patients = 1 + below(3);
  const int runs = 2 + below(9);
  int at = 0;
  for (int i = 0; i < runs; ++i) {
    // Now and then a run whose database work takes a while: an earlier
    // click then reaches the hand-off after a later one.
    c.clicks.push_back({at, below(patients), below(4) == 0 ? ms_below(1500) : 0});
    at += below(3) ? ms_below(700) : 0;
  }
  return c;
}

std::vector<std::string> RunAndCheck(const HandOffCase& c, StandInDriver& standin) {
  const HandOffTimings timings = CaseTimings(c.scale);
  const milliseconds margin = kMargin * c.scale;
  standin::Orders orders;
  orders.delay_ms = c.window_after_ms;
  orders.lifetime_s = 120;
  orders.refuse_ms = c.refuse_ms;
  orders.busy_after_ms = c.busy_after_ms;
  orders.busy_ms = c.busy_ms;
  // An application there already, or already starting, is no launcher.
  standin::Orders there = orders;
  if (c.launcher) orders.relaunch = "perimeter-main.exe";
  using A = HandOffCase::Application;
  switch (c.application) {
    case A::kClosed: standin.Install(orders); break;
    case A::kRunning:
      there.delay_ms = 0;
      standin.StartRunning(there, true);
      break;
    case A::kStarting: standin.StartRunning(there, false); break;
    case A::kClosing: {
      standin::Orders closing;
      closing.no_window = true;
      closing.lifetime_s = 120;
      closing.end_after_ms = c.ends_after_ms;
      standin.StartRunning(closing, false);
      standin.Install(orders);  // what a start brings up after it ended
      break;
    }
  }

  std::vector<RunRecord> runs(c.clicks.size());
  const Clock::time_point begin = Clock::now() + milliseconds(20);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < c.clicks.size(); ++i)
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(begin + milliseconds(c.clicks[i].at_ms));
      RunRecord& run = runs[i];
      const RunTicket ticket = TakeRunTicket();
      run.ticket = ticket.clock_us;
      std::this_thread::sleep_for(milliseconds(c.clicks[i].database_ms));
      const Clock::time_point began = Clock::now();
      run.key = 1000 + c.clicks[i].patient;
      run.result = SendPatientToPerimeter(run.key, timings, ticket);
      run.took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    });
  for (std::thread& thread : threads) thread.join();
  const bool left_running = platform::FindWindowByClass(kMainWindowClass).has_value() ||
                            platform::ProgramRunning(kProgramFile, kProgramFolder);
  const std::vector<std::string> log = standin.Log();
  standin.Stop();

  std::vector<std::string> broken;
  const auto run_name = [&](std::size_t i) {
    return "run " + std::to_string(i) + " (patient " + std::to_string(c.clicks[i].patient) + ", " +
           Describe(runs[i].result) + ", " + std::to_string(runs[i].took.count()) + " ms)";
  };

  // One start per session: none for an application there; one for one
  // closed; one at most for one closing, after it ended.
  int starts = 0;
  for (const std::string& line : log)
    starts += line.starts_with("start pid=") && line.find(" args=144") != std::string::npos;
  const int most = c.application == A::kClosed || c.application == A::kClosing ? 1 : 0;
  const int least = c.application == A::kClosed ? 1 : 0;
  if (starts < least || starts > most)
    broken.push_back(std::to_string(starts) + " start(s) of the application");

  // The last click wins: when its number was accepted, it is the last the
  // application accepted. (When it was not, the checks below say why that
  // was allowed: a refusal, a window busy past the bound, no window yet.)
  std::size_t last = 0;
  for (std::size_t i = 1; i < runs.size(); ++i)
    if (runs[i].ticket > runs[last].ticket) last = i;
  const std::string last_key = std::to_string(runs[last].key);
  std::string last_accepted;
  for (const std::string& line : log)
    if (line.starts_with("message 1025 1 ") && line.ends_with(" reply 1"))
      last_accepted = line.substr(15, line.find(' ', 15) - 15);
  if (runs[last].result.accepted && last_accepted != last_key)
    broken.push_back("the application ended on " + last_accepted + ", not on the last click's " + last_key);

  // Each run delivered, stood down for a later click, or left the
  // application running; a window that answered within the bound got
  // every message; each run within the sum of its stages' bounds.
  const bool busy_past_bound = c.busy_ms + margin.count() >= timings.delivery_bound.count();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const HandOffResult& result = runs[i].result;
    const HandOffOutcome outcome = result.outcome;
    bool later_other = false;
    for (std::size_t j = 0; j < runs.size(); ++j)
      later_other = later_other || (runs[j].ticket > runs[i].ticket && runs[j].key != runs[i].key);
    if (outcome == HandOffOutcome::kStoodDown && !later_other)
      broken.push_back(run_name(i) + " stood down with no later click for another patient");
    if (outcome == HandOffOutcome::kDeliveredRefused && c.refuse_ms == 0)
      broken.push_back(run_name(i) + " refused by an application that refuses nothing");
    // A run whose offers ran out had its last delivery cut to the time
    // left: that one may go unanswered.
    const bool span_ended = outcome == HandOffOutcome::kNotAccepted ||
                            outcome == HandOffOutcome::kNotAcceptedWhileStarting;
    if (result.undelivered > (span_ended ? 1 : 0) && !busy_past_bound)
      broken.push_back(run_name(i) + " has a message unanswered, though the window answers within the bound");
    if (outcome == HandOffOutcome::kStartRefused)
      broken.push_back(run_name(i) + " could not start the application");
    const bool delivered = result.accepted || outcome == HandOffOutcome::kDeliveredRefused ||
                           outcome == HandOffOutcome::kStoodDown;
    if (!delivered && !left_running && !busy_past_bound)
      broken.push_back(run_name(i) + " delivered nothing and left no application running");
    const milliseconds bound = Started(result)           ? HandOffBound(timings)
                               : OneMessage(outcome)     ? timings.delivery_bound
                               : outcome == HandOffOutcome::kStoodDown ? HandOffBound(timings)
                                                         : timings.delivery_bound + OfferSpan(timings);
    if (runs[i].took > bound + margin)
      broken.push_back(run_name(i) + " outlasted its stages' bounds of " + std::to_string(bound.count()) + " ms");
  }
  if (!broken.empty()) {
    std::string all;
    for (std::size_t i = 0; i < runs.size(); ++i) all += "\n  " + run_name(i);
    all += "\n  log:";
    for (const std::string& line : log) all += "\n    " + line;
    broken.push_back("the runs:" + all);
  }
  return broken;
}

}  // namespace patlink::testing
