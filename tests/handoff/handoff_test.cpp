// The hand-off against the perimetry stand-in: real socket windows and a
// real program start.
#include "handoff/handoff.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/perimeter.h"

namespace patlink {
namespace {

using testing::PerimeterStandIn;
using Lines = std::vector<std::string>;

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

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

TEST(HandOffTest, AWindowThatIsGoneIsNotDelivered) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  perimeter.Stop();
  // The window's name is left behind, with nobody answering it.
  const std::string window = std::string(PATLINK_WINDOWS_DIR) + "/TPerimeterMainForm";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, window.c_str(), sizeof address.sun_path - 1);
  ::unlink(window.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  const HandOffResult result = SendPatientToPerimeter(4);
  ::unlink(window.c_str());
  EXPECT_EQ(result.outcome, HandOffOutcome::kNotDelivered);
  EXPECT_NE(Describe(result).find("not delivered"), std::string::npos);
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

// Runs that find no window start the application once; the others wait
// until it accepted the starting run's key, then offer theirs the same way:
// a window that has just appeared may still refuse, and no key is lost.
TEST(HandOffTest, ManyRunsAtOnceStartTheApplicationOnceAndEachKeyIsAccepted) {
  for (const int refuse : {0, 3}) {
    SCOPED_TRACE("refusing the first " + std::to_string(refuse));
    PerimeterStandIn perimeter;
    perimeter.Install({.delay_ms = 700, .refuse_first = refuse});
    constexpr int kRuns = 8;
    std::vector<HandOffResult> results(kRuns, HandOffResult{HandOffOutcome::kNotDelivered});
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i)
      runs.emplace_back([&results, i] { results[i] = SendPatientToPerimeter(100 + i); });
    for (auto& run : runs) run.join();
    EXPECT_EQ(perimeter.Starts(), 1);
    int started = 0;
    for (const HandOffResult& result : results) {
      started += result.start_result > 32;
      EXPECT_TRUE(result.outcome == (result.start_result > 32
                                         ? HandOffOutcome::kAccepted
                                         : HandOffOutcome::kAcceptedAfterStartElsewhere))
          << Describe(result);
    }
    EXPECT_EQ(started, 1);
    const Lines messages = perimeter.Messages();
    for (int i = 0; i < kRuns; ++i)
      EXPECT_EQ(std::count(messages.begin(), messages.end(),
                           "1025 1 " + std::to_string(100 + i) + " reply 1"),
                1)
          << i;
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(kRuns + refuse));
  }
}

}  // namespace
}  // namespace patlink
