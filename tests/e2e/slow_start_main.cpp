// patlink whose start of the perimetry application starts it but then does
// not return for a minute, as a hanging shell would, with a start bound of
// 1 s and a hand-off bound of 4 s: for the tests of what those bounds end.
#include <thread>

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
  using std::chrono::milliseconds;
  patlink::Program program = patlink::kPatlink;
  program.bounds.handoff = milliseconds(4000);
  program.handoff.start_bound = milliseconds(1000);
  program.handoff.start = &StartThenHang;
  return patlink::Main(program, argc, argv);
}
