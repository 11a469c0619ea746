/*
 * Runs one background thread that waits until a stage is armed, then until its deadline; if the
 * stage is still armed then, it marks it expired and ends the process with the expiry's exit code,
 * or 0 without one. Each call from the run's thread takes the same mutex and checks that mark
 * first.
 */
#include "run/watchdog.h"

#include "platform/platform.h"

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

void Watchdog::Begin(Clock::duration bound, Expiry expiry) {
  {
    std::unique_lock lock(mutex_);
    StopIfExpired(lock);
    deadline_ = Clock::now() + bound;
    expiry_ = std::move(expiry);
    armed_ = true;
  }
  changed_.notify_one();
}

void Watchdog::SetExpiry(Expiry expiry) {
  std::unique_lock lock(mutex_);
  StopIfExpired(lock);
  expiry_ = std::move(expiry);
}

void Watchdog::End() {
  {
    std::unique_lock lock(mutex_);
    StopIfExpired(lock);
    armed_ = false;
    expiry_ = nullptr;
  }
  changed_.notify_one();
}

void Watchdog::InTime(const std::function<void()>& what) {
  std::unique_lock lock(mutex_);
  StopIfExpired(lock);
  what();
}

void Watchdog::StopIfExpired(std::unique_lock<std::mutex>& lock) {
  // The watchdog's thread is ending the process; this thread goes no further.
  while (expired_) changed_.wait(lock);
}

void Watchdog::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    // Begin and End also wake this wait, so the loop rechecks armed_ and a deadline a new Begin
    // may have moved.
    if (Clock::now() < deadline_) {
      changed_.wait_until(lock, deadline_);
      continue;
    }
    expired_ = true;  // decided: the run's thread stops at its next step
    const Expiry expiry = std::move(expiry_);
    // A run thread calling in from here on blocks in StopIfExpired, because expired_ is already
    // set.
    lock.unlock();
    const int exit_code = expiry ? expiry() : 0;
    platform::EndProcessNow(exit_code);
  }
}

}  // namespace patlink
