#include "standin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace standin {

namespace {
bool stamp_log = false;
}  // namespace

Orders ReadOrders() {
  Orders orders;
  std::ifstream file("perimeter-standin.cfg");
  std::string line;
  while (std::getline(file, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    // Text that is not a number reads as 0 through atoi; unknown keys are skipped, and a repeated
    // key keeps its last value.
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "delay_ms") orders.delay_ms = value;
    if (key == "refuse_first") orders.refuse_first = value;
    if (key == "no_window") orders.no_window = value != 0;
    if (key == "hang") orders.hang = value != 0;
    if (key == "trickle") orders.trickle = value != 0;
    if (key == "flood") orders.flood = value != 0;
    if (key == "lifetime_s") orders.lifetime_s = value;
    if (key == "windows") orders.windows = line.substr(equals + 1);
    if (key == "stamp") orders.stamp = value != 0;
    if (key == "end_after_ms") orders.end_after_ms = value;
    if (key == "refuse_ms") orders.refuse_ms = value;
    if (key == "busy_after_ms") orders.busy_after_ms = value;
    if (key == "busy_ms") orders.busy_ms = value;
    if (key == "relaunch") orders.relaunch = line.substr(equals + 1);
  }
  stamp_log = orders.stamp;
  // The process a launcher started does as ordered, but launches nothing.
  if (std::getenv(kRelaunchedVariable)) orders.relaunch.clear();
  return orders;
}

long long NowMs() {
  using namespace std::chrono;
  // Steady-clock milliseconds, so stamps measure intervals, not wall time.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string StartWord() { return std::getenv(kRelaunchedVariable) ? "relaunched" : "start"; }

void Log(const std::string& line) {
  if (std::FILE* log = std::fopen("perimeter-standin.log", "a")) {
    if (stamp_log) std::fprintf(log, "%lld ", NowMs());
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
}

long NextReply(const Orders& orders, long long window_ms) {
  static int received = 0;
  // Calls inside the refusal window return 0 and are not counted: with window_ms 5000 and
  // refuse_ms 300, any call before 5300 refuses.
  if (NowMs() < window_ms + orders.refuse_ms) return 0;
  // The static counter spans all calls: with refuse_first 2, counted calls give 0, 0, then 1.
  return ++received > orders.refuse_first ? 1 : 0;
}

}  // namespace standin
