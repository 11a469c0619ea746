// A bound on the whole run: a stalled database server or window must not
// keep a run, with its attachment and transaction, alive for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace patlink {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  // Stops watching; never ends the process.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // When the deadline passes first, calls expiry on the watchdog's own
  // thread and then ends the process with exit code 0. Replaces an earlier
  // deadline.
  void Arm(Clock::time_point deadline, std::function<void()> expiry);
  // No deadline any more: a box waiting for the user is no stall.
  void Disarm() { Arm(Clock::time_point::max(), nullptr); }

 private:
  void Watch();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::function<void()> expiry_;
  std::thread thread_;
};

}  // namespace patlink
