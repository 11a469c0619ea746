// Test-only programs' bounds, stretched where the tests run slowly.
#pragma once

#include <chrono>
#include <cstdlib>

namespace patlink::testing {

// PATLINK_TEST_TIME_SCALE=N (1 to 8): the tests measured that this machine
// starts programs N times slower than their times assume (an emulated
// Windows under load), so the test programs' bounds are N times over.
inline int TestTimeScale() {
  const char* given = std::getenv("PATLINK_TEST_TIME_SCALE");
  const int scale = given ? std::atoi(given) : 1;
  return scale >= 1 && scale <= 8 ? scale : 1;
}

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds time) { return time * TestTimeScale(); }

}  // namespace patlink::testing
