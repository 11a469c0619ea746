// patlink whose start of the perimetry application starts it but then does
// not return for a minute, as a hanging shell would, with a start bound of
// 1 s and a hand-off bound of 4 s (times the test time scale): for the tests
// of what those bounds end.
#include <thread>

#include "e2e/time_scale.h"
#include "run/run.h"

namespace {

std::intptr_t StartThenHang(const char* verb, const char* file, const char* parameters,
                            std::string_view folder) {
  const std::intptr_t started = patlink::platform::StartProgram(verb, file, parameters, folder);
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  using patlink::testing::Scaled;
  using std::chrono::milliseconds;
  patlink::Program program = patlink::kPatlink;
  program.bounds.handoff = Scaled(milliseconds(4000));
  program.handoff.start_bound = Scaled(milliseconds(1000));
  program.handoff.start = &StartThenHang;
  return patlink::Main(program, argc, argv);
}
