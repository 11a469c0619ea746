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
//   end_after_ms=N  end after N ms instead, taking its window with it: an
//                   application closing
//   refuse_ms=N     answer 0 to messages within N ms of the window's appearance
//   busy_after_ms=M, busy_ms=N
//                   handle no message for N ms, from M ms after the window
//                   appeared: a long print, a calibration
//   relaunch=FILE   a launcher: start FILE (a copy of the stand-in, in the
//                   same folder) with the same parameters, and end; FILE
//                   logs "relaunched pid=..." and then does as ordered
//   windows=PATH    make the window in this folder, not the build's (POSIX)
//   stamp=1         begin each log line with the monotonic clock in ms, as
//                   several workstations' logs are compared in time
#pragma once

#include <sstream>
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
  int end_after_ms = 0;
  int refuse_ms = 0;
  int busy_after_ms = 0;
  int busy_ms = 0;
  std::string relaunch;
};

// Set in the environment of the process a launcher starts.
inline constexpr char kRelaunchedVariable[] = "PERIMETER_STANDIN_RELAUNCHED";

// The monotonic clock in ms.
long long NowMs();

// Also decides, for the rest of the process, whether Log stamps its lines.
Orders ReadOrders();

// The orders file's text, as a test writes it.
inline std::string OrdersText(const Orders& o) {
  std::ostringstream text;
  text << "delay_ms=" << o.delay_ms << "\nrefuse_first=" << o.refuse_first
       << "\nno_window=" << o.no_window << "\nhang=" << o.hang << "\ntrickle=" << o.trickle
       << "\nflood=" << o.flood << "\nlifetime_s=" << o.lifetime_s << "\nstamp=" << o.stamp
       << "\nend_after_ms=" << o.end_after_ms << "\nrefuse_ms=" << o.refuse_ms
       << "\nbusy_after_ms=" << o.busy_after_ms << "\nbusy_ms=" << o.busy_ms
       << "\nrelaunch=" << o.relaunch << "\n";
  if (!o.windows.empty()) text << "windows=" << o.windows << "\n";
  return text.str();
}
void Log(const std::string& line);

// The reply to the next message, counting the messages; window_ms is when
// the window appeared.
long NextReply(const Orders& orders, long long window_ms);

// What the process says it is in its first log line: "start", or
// "relaunched" for the process a launcher started.
std::string StartWord();

}  // namespace standin
