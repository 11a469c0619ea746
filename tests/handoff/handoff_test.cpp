// The hand-off against the perimetry stand-in: real socket windows and a
// real program start.
#include "handoff/handoff.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/perimeter.h"

namespace patlink {
namespace {

using testing::DriveC;
using testing::PerimeterStandIn;
using testing::WindowsFolder;
using Lines = std::vector<std::string>;

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// What a run is told during its hand-off, in order.
class RecordingWatch : public HandOffWatch {
 public:
  void BeforeStart() override { events.push_back("start"); }
  void BeforeOffer() override { events.push_back("offer"); }
  void AfterOffer(bool accepted) override { events.push_back(accepted ? "accepted" : "refused"); }
  void Note(const std::string& text) override { events.push_back("note: " + text); }
  Lines events;
};

TEST(HandOffTest, ARunningApplicationGetsExactlyOneMessageAndNoStart) {
  for (const int refuse : {0, 5}) {
    PerimeterStandIn perimeter;
    perimeter.StartRunning({.refuse_first = refuse});
    const HandOffResult result = SendPatientToPerimeter(77);
    // The answer is reported truthfully, and not acted on.
    EXPECT_EQ(result.outcome, refuse ? HandOffOutcome::kDeliveredRefused
                                     : HandOffOutcome::kDeliveredAccepted);
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 77 reply " + std::to_string(refuse ? 0 : 1)}));
    EXPECT_EQ(perimeter.Starts(), 1);  // ours
  }
}

TEST(HandOffTest, AStartedApplicationThatAcceptsAtOnce) {
  PerimeterStandIn perimeter;
  perimeter.Install({.delay_ms = 300});
  const HandOffResult result = SendPatientToPerimeter(2147483647);
  EXPECT_EQ(result.outcome, HandOffOutcome::kAccepted);
  EXPECT_GT(result.start_result, 32);
  const Lines log = perimeter.Log();
  ASSERT_FALSE(log.empty());
  // Started with "144" as its one parameter, in its own folder.
  EXPECT_NE(log[0].find(" args=144 cwd=" + PerimeterStandIn::Folder()), std::string::npos) << log[0];
  EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 2147483647 reply 1"}));
}

TEST(HandOffTest, TheKeyIsOfferedAgainUntilAccepted) {
  PerimeterStandIn perimeter;
  perimeter.Install({.refuse_first = 3});
  const HandOffResult result = SendPatientToPerimeter(-5);
  EXPECT_EQ(result.outcome, HandOffOutcome::kAccepted);
  EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 -5 reply 0", "1025 1 -5 reply 0",
                                         "1025 1 -5 reply 0", "1025 1 -5 reply 1"}));
  EXPECT_EQ(perimeter.Starts(), 1);
}

// A window that keeps refusing is offered the key a few times a second, not
// as fast as it answers.
TEST(HandOffTest, OffersToARefusingWindowArePaced) {
  PerimeterStandIn perimeter;
  perimeter.Install({.refuse_first = 1000});
  const HandOffResult result = SendPatientToPerimeter(8, {.wait_limit = seconds(1)});
  EXPECT_EQ(result.outcome, HandOffOutcome::kNotAccepted);
  EXPECT_GE(result.attempts, 2);
  EXPECT_LE(result.attempts, 10);  // two seconds at most
  EXPECT_EQ(perimeter.Messages().size(), static_cast<std::size_t>(result.attempts));
}

TEST(HandOffTest, AMissingProgramEndsAtOnce) {
  PerimeterStandIn perimeter;
  const HandOffResult result = SendPatientToPerimeter(1);
  EXPECT_EQ(result.outcome, HandOffOutcome::kStartRefused);
  EXPECT_EQ(result.start_result, 2);
  EXPECT_EQ(result.attempts, 0);
  // The trace names the file tried and what the result means.
  EXPECT_EQ(Describe(result), "perimetry application could not be started: " + PerimeterStandIn::Folder() +
                                  "/perimeter.exe: file not found (result 2)");
}

TEST(HandOffTest, AWindowNeverCreatedEndsTheWaitAfterTheLimitWithNoMessage) {
  PerimeterStandIn perimeter;
  perimeter.Install({.no_window = true});
  const auto started = Clock::now();
  const HandOffResult result = SendPatientToPerimeter(9, {.wait_limit = seconds(2)});
  const auto waited = Clock::now() - started;
  EXPECT_EQ(result.outcome, HandOffOutcome::kStartedNoWindow);
  EXPECT_EQ(result.attempts, 0);
  EXPECT_TRUE(perimeter.Messages().empty());
  // "More than 2 whole seconds": the wait lasts at least 3.
  EXPECT_GE(waited, seconds(3));
}

// Windows that never give a complete answer: each delivery ends at its
// bound, whatever arrives, and nothing counts as delivered. (A bound per
// read would never end the trickle or the flood.)
TEST(HandOffTest, AWindowThatGivesNoCompleteAnswerIsNotDelivered) {
  struct Case {
    const char* what;
    testing::StandInOrders orders;
  } cases[] = {
      {"hung", {.hang = true}},
      {"trickling bytes", {.trickle = true}},
      {"flooding bytes", {.flood = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PerimeterStandIn perimeter;
    perimeter.StartRunning(c.orders);
    const HandOffResult result = SendPatientToPerimeter(4, {.delivery_bound = milliseconds(500)});
    EXPECT_EQ(result.outcome, HandOffOutcome::kNotDelivered);
    EXPECT_EQ(result.undelivered, 1);
    EXPECT_EQ(perimeter.Messages().size(), 1u);
  }
}

// A window left behind by an application that ended without removing it:
// nobody answers, so the application is closing, and is started again.
TEST(HandOffTest, AWindowThatIsGoneIsTakenForAClosingApplication) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  perimeter.Stop();
  // The window's name is left behind, with nobody answering it.
  const std::string window = WindowsFolder() + "/TPerimeterMainForm";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, window.c_str(), sizeof address.sun_path - 1);
  ::unlink(window.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  RecordingWatch watch;
  const HandOffResult result = SendPatientToPerimeter(4, {}, watch);
  EXPECT_EQ(result.outcome, HandOffOutcome::kAccepted) << Describe(result);
  EXPECT_TRUE(result.restarted);
  EXPECT_EQ(result.undelivered, 1);
  EXPECT_EQ(watch.events[2], "note: the perimetry application's window went away without an answer");
  EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 4 reply 1"}));
}

// A started application that accepts messages but never answers: the wait
// still ends about 21 s after the start, each delivery cut to the time left.
// Measured against the same wait for an application that never makes its
// window, here and now: a delivery left to its whole bound would add most
// of its 10 s.
TEST(HandOffTest, AStartedButHungApplicationEndsTheWaitOnTime) {
  constexpr HandOffTimings kTimings{.wait_limit = seconds(1), .delivery_bound = milliseconds(10000)};
  Clock::duration no_window{};
  {
    PerimeterStandIn perimeter;
    perimeter.Install({.no_window = true});
    const auto started = Clock::now();
    EXPECT_EQ(SendPatientToPerimeter(4, kTimings).outcome, HandOffOutcome::kStartedNoWindow);
    no_window = Clock::now() - started;
  }
  PerimeterStandIn perimeter;
  perimeter.Install({.hang = true});
  const auto started = Clock::now();
  const HandOffResult result = SendPatientToPerimeter(4, kTimings);
  EXPECT_EQ(result.outcome, HandOffOutcome::kNotAccepted);
  EXPECT_GE(result.undelivered, 1);
  EXPECT_LT(Clock::now() - started, no_window + kTimings.delivery_bound / 2);
}

// Runs that find no window start the application once; the others find it
// starting and offer their keys as the starting run does: a window that has
// just appeared may still refuse. For one patient, every run's key is
// accepted; for several, the application ends on the key of the run
// clicked last, and every other run was accepted before it or stood down.
TEST(HandOffTest, ManyRunsAtOnceStartTheApplicationOnceAndTheLastClickWins) {
  for (const bool one_patient : {true, false}) {
    for (const int refuse : {0, 3}) {
      SCOPED_TRACE(std::string(one_patient ? "one patient" : "a patient each") +
                   ", refusing the first " + std::to_string(refuse));
      PerimeterStandIn perimeter;
      perimeter.Install({.delay_ms = 700, .refuse_first = refuse});
      constexpr int kRuns = 8;
      const auto key = [&](int i) { return one_patient ? 100 : 100 + i; };
      // Clicked in the order of i, a microsecond apart.
      const std::int64_t first = TakeRunTicket().clock_us - 1000;
      std::vector<HandOffResult> results(kRuns, HandOffResult{HandOffOutcome::kNotDelivered});
      std::vector<std::thread> runs;
      for (int i = 0; i < kRuns; ++i)
        runs.emplace_back([&, i] {
          RunTicket ticket = TakeRunTicket();
          ticket.clock_us = first + i;
          results[i] = SendPatientToPerimeter(key(i), {}, ticket);
        });
      for (auto& run : runs) run.join();
      EXPECT_EQ(perimeter.Starts(), 1);
      int started = 0;
      for (int i = 0; i < kRuns; ++i) {
        started += results[i].start_result > 32;
        const bool stood_down = results[i].outcome == HandOffOutcome::kStoodDown;
        EXPECT_TRUE(results[i].accepted || (stood_down && !one_patient)) << i << ": " << Describe(results[i]);
      }
      EXPECT_TRUE(results[kRuns - 1].accepted) << Describe(results[kRuns - 1]);
      EXPECT_EQ(started, 1);
      const Lines messages = perimeter.Messages();
      std::vector<std::string> accepted;
      for (const std::string& m : messages)
        if (m.ends_with(" reply 1")) accepted.push_back(m);
      ASSERT_FALSE(accepted.empty());
      EXPECT_EQ(accepted.back(), "1025 1 " + std::to_string(key(kRuns - 1)) + " reply 1");
      if (one_patient) {
        EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kRuns));
        EXPECT_EQ(messages.size(), static_cast<std::size_t>(kRuns + refuse));
      }
    }
  }
}

// An application whose window appears 25 s after its start, as perimetry
// applications do after their device self-test, and runs arriving at 0, 1,
// 10 and 30 s: the application is started once. Each run that found it
// running offers its key for its own 21 s, so the run at 0 s gives up
// before the window appears, and the runs at 10 and 30 s are accepted.
TEST(HandOffTest, AnApplicationSlowToShowItsWindowIsStartedOnce) {
  PerimeterStandIn perimeter;
  perimeter.Install({.delay_ms = 25000, .lifetime_s = 90});
  const std::vector<seconds> arrivals = {seconds(0), seconds(1), seconds(10), seconds(30)};
  std::vector<HandOffResult> results(arrivals.size(), HandOffResult{HandOffOutcome::kNotDelivered});
  const auto begin = Clock::now();
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < arrivals.size(); ++i)
    runs.emplace_back([&, i] {
      std::this_thread::sleep_until(begin + arrivals[i]);
      results[i] = SendPatientToPerimeter(static_cast<std::int32_t>(10 + i));
    });
  for (auto& run : runs) run.join();
  for (std::size_t i = 0; i < results.size(); ++i)
    RecordProperty("run_at_" + std::to_string(arrivals[i].count()) + "_s", Describe(results[i]));

  EXPECT_EQ(perimeter.Starts(), 1);
  EXPECT_GT(results[0].start_result, 32) << "the first run starts it";
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].start_result, 0) << i;
  EXPECT_EQ(results[0].outcome, HandOffOutcome::kStartedNoWindow) << Describe(results[0]);
  // The run at 1 s found it starting; its span ends about when the window appears.
  EXPECT_TRUE(results[1].outcome == HandOffOutcome::kNoWindowWhileStarting ||
              results[1].outcome == HandOffOutcome::kAcceptedWhileStarting)
      << Describe(results[1]);
  EXPECT_EQ(results[2].outcome, HandOffOutcome::kAcceptedWhileStarting) << Describe(results[2]);
  EXPECT_TRUE(results[3].accepted) << Describe(results[3]);
  const Lines messages = perimeter.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "1025 1 12 reply 1"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "1025 1 13 reply 1"), 1);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("1025 1 10 "); }),
            0)
      << "the window appeared after the first run's span";
}

// Start calls that outlast their bound, as a shell that hangs would: the
// run stops waiting for the call, says so, and offers its key; the start
// lock stays held meanwhile, so another run never starts a second copy.
std::atomic<bool> start_entered{false};

std::intptr_t StartThenHang(const char* verb, const char* file, const char* parameters,
                            std::string_view folder) {
  const std::intptr_t started = platform::StartProgram(verb, file, parameters, folder);
  std::this_thread::sleep_for(seconds(3));
  return started;
}

std::intptr_t HangThenStart(const char* verb, const char* file, const char* parameters,
                            std::string_view folder) {
  start_entered = true;
  std::this_thread::sleep_for(milliseconds(1500));
  return platform::StartProgram(verb, file, parameters, folder);
}

TEST(HandOffTest, AStartThatOutlastsItsBoundIsTracedAndItsApplicationOffered) {
  PerimeterStandIn perimeter;
  perimeter.Install({.refuse_first = 1});
  RecordingWatch watch;
  const HandOffResult result = SendPatientToPerimeter(
      31, {.start_bound = milliseconds(300), .start = &StartThenHang}, watch);
  EXPECT_EQ(result.outcome, HandOffOutcome::kAccepted) << Describe(result);
  EXPECT_FALSE(result.start_returned);
  EXPECT_NE(Describe(result).find("start did not return in time"), std::string::npos);
  EXPECT_EQ(watch.events, (Lines{"start", "note: the start of the perimetry application did not "
                                          "return within 300 ms",
                                 "offer", "refused", "offer", "accepted"}));
  EXPECT_EQ(perimeter.Starts(), 1);
}

TEST(HandOffTest, ARunArrivingWhileAStartHangsStartsNoSecondCopy) {
  PerimeterStandIn perimeter;
  perimeter.Install();
  start_entered = false;
  HandOffResult first{HandOffOutcome::kNotDelivered};
  std::thread starting([&] {
    first = SendPatientToPerimeter(41, {.start_bound = milliseconds(300), .start = &HangThenStart});
  });
  while (!start_entered) std::this_thread::sleep_for(milliseconds(10));
  // The same patient, clicked again: no conflict, both are accepted.
  const HandOffResult second =
      SendPatientToPerimeter(41, {.start_lock_bound = milliseconds(500), .start = &HangThenStart});
  starting.join();
  EXPECT_EQ(first.outcome, HandOffOutcome::kAccepted) << Describe(first);
  EXPECT_FALSE(first.start_returned);
  // The second found nothing of the application and could not take the
  // lock, so it looked for the window until it came.
  EXPECT_EQ(second.start_result, 0);
  EXPECT_EQ(second.outcome, HandOffOutcome::kAcceptedWhileStarting) << Describe(second);
  EXPECT_EQ(perimeter.Starts(), 1);
}

// Twenty runs at once at a window that handles nothing for its first 1.5 s,
// as during a long print: each delivery waits its turn, and every run's
// message is answered within its bound.
TEST(HandOffTest, TwentyRunsAtABusyWindowAreEachAnswered) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning({.busy_ms = 1500});
  constexpr int kRuns = 20;
  std::vector<HandOffResult> results(kRuns, HandOffResult{HandOffOutcome::kNotDelivered});
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&results, i] {
      results[i] = SendPatientToPerimeter(7, {.delivery_bound = milliseconds(4000)});
    });
  for (auto& run : runs) run.join();
  for (const HandOffResult& result : results)
    EXPECT_EQ(result.outcome, HandOffOutcome::kDeliveredAccepted) << Describe(result);
  EXPECT_EQ(perimeter.Messages().size(), static_cast<std::size_t>(kRuns));
}

// An application closing when the run arrives: its process is there without
// a window, then ends. The run starts it again, says so, and delivers.
TEST(HandOffTest, AClosingApplicationIsStartedAgainOnceItEnded) {
  PerimeterStandIn perimeter;
  testing::StandInOrders closing;
  closing.no_window = true;
  closing.end_after_ms = 800;
  perimeter.StartRunning(closing, false);
  perimeter.Install({.delay_ms = 200});
  RecordingWatch watch;
  const HandOffResult result = SendPatientToPerimeter(12, {}, watch);
  EXPECT_EQ(result.outcome, HandOffOutcome::kAccepted) << Describe(result);
  EXPECT_TRUE(result.restarted);
  EXPECT_NE(Describe(result).find("closing (it ended before it took the number); started again and accepted"),
            std::string::npos)
      << Describe(result);
  EXPECT_EQ(watch.events.front(),
            "note: the perimetry application ended before it took the number; starting it again");
  EXPECT_EQ(perimeter.Starts(), 2);  // the closing one, and ours
}

// Ten runs at once with the application closed, whose start is a launcher
// that hands over to a program of another name: one start, and every run's
// key accepted.
TEST(HandOffTest, ALauncherIsStartedOnce) {
  PerimeterStandIn perimeter;
  perimeter.Install({.delay_ms = 600, .relaunch = "perimeter-main.exe"});
  constexpr int kRuns = 10;
  std::vector<HandOffResult> results(kRuns, HandOffResult{HandOffOutcome::kNotDelivered});
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&results, i] { results[i] = SendPatientToPerimeter(3); });
  for (auto& run : runs) run.join();
  EXPECT_EQ(perimeter.Starts(), 1);
  for (const HandOffResult& result : results) EXPECT_TRUE(result.accepted) << Describe(result);
}

// A run that started a launcher ends (killed) before the window came; the
// launcher has handed over to a program of another name, which the next
// run cannot see running. That run starts nothing, and gets the window.
TEST(HandOffTest, ALauncherWhoseStartingRunWasKilledIsNotStartedAgain) {
  PerimeterStandIn perimeter;
  perimeter.Install({.delay_ms = 2500, .relaunch = "perimeter-main.exe"});
  const pid_t starter = ::fork();
  if (starter == 0) {
    SendPatientToPerimeter(5);
    ::_exit(0);
  }
  while (perimeter.Starts() == 0) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(300));
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  const HandOffResult result = SendPatientToPerimeter(5);
  EXPECT_EQ(result.outcome, HandOffOutcome::kAcceptedWhileStarting) << Describe(result);
  EXPECT_EQ(perimeter.Starts(), 1);
}

// Every message passes the run's watch first and is reported to it after.
TEST(HandOffTest, EveryOfferIsAnnouncedToTheWatchAndReported) {
  struct Case {
    const char* what;
    bool running;
    testing::StandInOrders orders;
    Lines events;
  } cases[] = {
      {"running, accepting", true, {}, {"offer", "accepted"}},
      {"running, hung", true, {.hang = true}, {"offer", "refused"}},
      {"started, refusing twice", false, {.refuse_first = 2},
       {"start", "offer", "refused", "offer", "refused", "offer", "accepted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PerimeterStandIn perimeter;
    if (c.running)
      perimeter.StartRunning(c.orders);
    else
      perimeter.Install(c.orders);
    RecordingWatch watch;
    const HandOffResult result =
        SendPatientToPerimeter(5, {.delivery_bound = milliseconds(500)}, watch);
    EXPECT_EQ(watch.events, c.events) << Describe(result);
  }
}

}  // namespace
}  // namespace patlink
