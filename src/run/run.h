// One run of the program: parameters, database location, patient store,
// registration and hand-off, with the one guarded stage that absorbs
// database failures.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "handoff/handoff.h"
#include "store/store_definition.h"

namespace patlink {

// How long each stage of a run may take before the run ends there. They add
// up to the longest a run can last before its history line (0.5 s for its
// lock) and event log entry (2 s): 30 + 43 + 10 = 83 s.
struct RunBounds {
  // The configuration, the connection, the lookup or registration (with the
  // wait of up to 15 s for another run registering the same identifier) and
  // a roll-back.
  std::chrono::milliseconds database{30000};
  // The sum of its parts: up to 12 s for the start lock, 10 s for the start,
  // then 21 s of offers to the window.
  std::chrono::milliseconds handoff{HandOffBound({})};
  // The commit of what is still open, and the detach.
  std::chrono::milliseconds release{10000};
};

// What tells the two programs apart.
struct Program {
  std::string_view name;
  bool reads_server_configuration;  // false: the store's stored connection string
  const StoreDefinition& store;
  RunBounds bounds = {};
  HandOffTimings handoff = {};
};

extern const Program kPatlink;
extern const Program kPatlinkLocal;

// Runs once with the command-line parameters (UTF-8) and returns the exit
// code: 0 at the end of every run, 1 after a failure shown to the user.
int Run(const Program& program, const std::vector<std::string>& parameters);

// The entry point of both programs: runs, then ends the process at once
// with the run's exit code, without the client library's shutdown.
int Main(const Program& program, int argc, char** argv);

}  // namespace patlink
