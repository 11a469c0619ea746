// A stand-in for the perimetry application, for tests and demonstrations
// only: it makes a window of the perimetry application's main window class,
// records every message it receives and its own command line, and can be
// told to misbehave. It is not a perimetry application.
//
// It reads its orders from "perimeter-standin.cfg" in its current folder
// (lines key=value) and appends what happens to "perimeter-standin.log"
// there:
//   delay_ms=N      wait N ms before creating the window
//   refuse_first=N  answer 0 to the first N messages, 1 afterwards
//   no_window=1     never create the window
//   hang=1          never answer a message
//   trickle=1       answer one byte every 200 ms, never a line end (POSIX)
//   flood=1         answer an endless stream of bytes without a line end (POSIX)
//   lifetime_s=N    end after N seconds (default 60)
//   windows=PATH    make the window in this folder, not the build's (POSIX)
//   stamp=1         begin each log line with the monotonic clock in ms, as
//                   several workstations' logs are compared in time
#pragma once

#include <string>

namespace standin {

inline constexpr char kWindowClass[] = "TPerimeterMainForm";

struct Orders {
  int delay_ms = 0;
  int refuse_first = 0;
  bool no_window = false;
  bool hang = false;
  bool trickle = false;
  bool flood = false;
  int lifetime_s = 60;
  std::string windows;
  bool stamp = false;
};

// Also decides, for the rest of the process, whether Log stamps its lines.
Orders ReadOrders();
void Log(const std::string& line);

// The reply to the next message, counting the messages.
long NextReply(const Orders& orders);

}  // namespace standin
