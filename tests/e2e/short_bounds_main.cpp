// patlink with stage bounds short enough for a test to pass them on purpose:
// 4 s each (times the test time scale).
#include "e2e/time_scale.h"
#include "run/run.h"

int main(int argc, char** argv) {
  using patlink::testing::Scaled;
  using std::chrono::milliseconds;
  patlink::Program program = patlink::kPatlink;
  program.bounds = {.database = Scaled(milliseconds(4000)), .handoff = Scaled(milliseconds(4000)),
                    .release = Scaled(milliseconds(4000))};
  return patlink::Main(program, argc, argv);
}
