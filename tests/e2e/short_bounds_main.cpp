// patlink with stage bounds short enough for a test to pass them on purpose.
#include "run/run.h"

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  patlink::Program program = patlink::kPatlink;
  program.bounds = {.database = milliseconds(4000), .handoff = milliseconds(4000),
                    .release = milliseconds(4000)};
  return patlink::Main(program, argc, argv);
}
