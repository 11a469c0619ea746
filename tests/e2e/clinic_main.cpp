// patlink for the clinic simulation (clinic_tests), built once per
// workstation. Its hand-off keeps the shape of the real one at half the
// time: 11 s of offers, a start bound of 5 s, 6 s of looking for the
// application before a start, each delivery bounded by 5 s; hence a
// hand-off bound of 22 s. The
// database bound is 6 s, so that a server paused for a few seconds can pass
// it, and the release bound 4 s.
#include "run/run.h"

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  patlink::Program program = patlink::kPatlink;
  program.handoff.wait_limit = std::chrono::seconds(10);
  program.handoff.delivery_bound = milliseconds(5000);
  program.handoff.start_bound = milliseconds(5000);
  program.handoff.start_lock_bound = milliseconds(6000);
  program.bounds = {.database = milliseconds(6000),
                    .handoff = patlink::HandOffBound(program.handoff),
                    .release = milliseconds(4000)};
  return patlink::Main(program, argc, argv);
}
