#include "run/watchdog.h"

#include <cstdlib>

namespace patlink {

Watchdog::Watchdog() : thread_([this] { Watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void Watchdog::Arm(Clock::time_point deadline, std::function<void()> expiry) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    expiry_ = std::move(expiry);
  }
  changed_.notify_one();
}

void Watchdog::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (Clock::now() < deadline_) {
      changed_.wait_until(lock, deadline_);
      continue;
    }
    const std::function<void()> expiry = expiry_;
    lock.unlock();
    if (expiry) expiry();
    // The run's own thread is stuck in a call that nothing can interrupt:
    // the process ends here, and the server rolls back what it left open
    // when the connection goes.
    std::_Exit(0);
  }
}

}  // namespace patlink
