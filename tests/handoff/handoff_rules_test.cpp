// The hand-off's rules over generated cases, against the POSIX stand-in.
// Seeded: the seed is printed, and PATLINK_SEED=N repeats it;
// PATLINK_HANDOFF_CASES=N runs more.
#include "handoff/handoff_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "support/perimeter.h"

namespace patlink {
namespace {

// Passes each call to one PerimeterStandIn, which it creates on first use; after Stop the next
// call starts from a new one.
class PosixStandIn : public testing::StandInDriver {
 public:
  void Install(const standin::Orders& orders) override { Fresh().Install(orders); }
  void StartRunning(const standin::Orders& orders, bool wait_for_window) override {
    Fresh().StartRunning(orders, wait_for_window);
  }
  std::vector<std::string> Log() override { return Fresh().Log(); }
  void Stop() override {
    if (standin_) standin_->Stop();
    standin_.reset();
  }

 private:
  testing::PerimeterStandIn& Fresh() {
    if (!standin_) standin_ = std::make_unique<testing::PerimeterStandIn>();
    return *standin_;
  }
  std::unique_ptr<testing::PerimeterStandIn> standin_;
};

// A PATLINK_SEED that is not a number reads as 0. Otherwise the first random draw is multiplied by
// 2^32 and the second is added, giving a 64-bit seed.
std::uint64_t Seed() {
  if (const char* given = std::getenv("PATLINK_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}() * 4294967296ull + std::random_device{}();
}

TEST(HandOffRulesTest, GeneratedCasesKeepTheRules) {
  const std::uint64_t seed = Seed();
  std::cout << "seed " << seed << " (PATLINK_SEED=" << seed << " repeats it)" << std::endl;
  std::mt19937_64 random(seed);
  const char* count = std::getenv("PATLINK_HANDOFF_CASES");
  // Without PATLINK_HANDOFF_CASES, ten cases run. A value that is not a number reads as 0, and
  // then no case runs.
  const int cases = count ? std::atoi(count) : 10;
  int scale = 1;
  {
    PosixStandIn standin;
    scale = testing::MeasureTimeScale(standin);
  }
  std::cout << "time scale " << scale << std::endl;
  for (int i = 0; i < cases; ++i) {
    const testing::HandOffCase c = testing::GenerateCase(random, scale);
    SCOPED_TRACE("PATLINK_SEED=" + std::to_string(seed) + ", case " + std::to_string(i) + ": " + c.Describe());
    std::cout << "case " << i << ": " << c.Describe() << std::endl;
    PosixStandIn standin;
    for (const std::string& broken : testing::RunAndCheck(c, standin)) ADD_FAILURE() << broken;
  }
}

}  // namespace
}  // namespace patlink
