// The perimetry stand-in as the tests use it on POSIX: installed as
// "perimeter.exe" in the folder standing in for C:\AUTOMATED_PERIMETER.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "standin.h"

namespace patlink::testing {

using StandInOrders = standin::Orders;

// The build's drive C: and windows folder as this test's lane has them
// (PATLINK_TEST_LANE), as the programs it runs see them.
std::string DriveC();
std::string WindowsFolder();
// A folder of the build's for a test's own files, made if need be; the
// lane's own when the test runs in one.
std::string LaneFolder(const std::string& name);

class PerimeterStandIn {
 public:
  // Clears what an earlier test left: program, orders, log and window.
  PerimeterStandIn();
  // The same on a workstation of its own: its drive C: and windows folder.
  PerimeterStandIn(std::string drive_c, std::string windows);
  // Stops every stand-in process this test saw start.
  ~PerimeterStandIn();
  PerimeterStandIn(const PerimeterStandIn&) = delete;
  PerimeterStandIn& operator=(const PerimeterStandIn&) = delete;

  // The folder standing in for C:\AUTOMATED_PERIMETER: the build's, and this one's.
  static std::string Folder();
  std::string ProgramFolder() const;
  // Puts the program in place, so that the hand-off can start it.
  void Install(const StandInOrders& orders = {});
  // Starts it directly as perimeter.exe, as an application already running,
  // and waits for its window (or only for its first log line).
  void StartRunning(const StandInOrders& orders = {}, bool wait_for_window = true);
  // Without the stamps that the order stamp=1 puts first.
  std::vector<std::string> Log() const;
  // The "message ..." lines of the log.
  std::vector<std::string> Messages() const;
  int Starts() const;
  void Stop();

 private:
  void WriteOrders(const StandInOrders& orders);
  void RemoveWindow() const;

  std::string drive_c_;
  std::string windows_;
};

struct ProgramResult {
  int exit_code = -1;
  std::string standard_output;
  std::string standard_error;
  std::vector<std::string> traces;  // what the run traced, a line each
};

// The command line that starts a built program: the program itself, or, when
// PATLINK_TEST_LOADER names another dynamic loader, that loader with the
// library path PATLINK_TEST_LIBRARY_PATH, so that the program loads the
// client library of another root (a test binary run through that loader
// passes it on to the programs it starts this way).
std::vector<std::string> ProgramCommand(const std::string& path, const std::vector<std::string>& parameters);

// Runs one of the built programs with the parameters, and the environment
// variables ("NAME=value") added, and waits for it; catches its traces.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& parameters,
                         const std::vector<std::string>& environment = {});

// Whether some line the run traced holds the text.
bool Traced(const ProgramResult& result, const std::string& text);

}  // namespace patlink::testing
