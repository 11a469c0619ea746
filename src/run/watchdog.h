// Bounds on the stages of a run: a stalled database server or window must
// not keep a run, with its attachment and transaction, alive for ever.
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
  // Says why the process ends and gives its exit code. Runs on the
  // watchdog's thread while the run's thread may be stuck inside the client
  // library, so it touches nothing of the run but what the run changes only
  // through InTime, which holds the run's thread back from then on.
  using Expiry = std::function<int()>;

  Watchdog();
  // Stops watching; never ends the process.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms one stage's deadline. When it passes before End, the expiry runs
  // and the process ends at once (no library unload code runs after a
  // thread was stopped inside it); the server rolls back what was open.
  void Begin(Clock::duration bound, Expiry expiry);
  // What the armed stage's expiry says from now on.
  void SetExpiry(Expiry expiry);
  // Ends the stage. Which came first, the deadline or this, is decided
  // once, here or on the watchdog's thread; when the deadline won this never
  // returns: the process is ending.
  void End();
  // Runs what (a trace of the run's) unless a deadline has won, so that
  // nothing the run says follows the expiry's account of its end.
  void InTime(const std::function<void()>& what);

  // One stage for the life of a scope.
  class Stage {
   public:
    Stage(Watchdog& watchdog, Clock::duration bound, Expiry expiry) : watchdog_(watchdog) {
      watchdog_.Begin(bound, std::move(expiry));
    }
    ~Stage() { watchdog_.End(); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

   private:
    Watchdog& watchdog_;
  };

 private:
  void Watch();
  // With the lock held: when the deadline has won, waits for the end.
  void StopIfExpired(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool armed_ = false;
  bool expired_ = false;
  Clock::time_point deadline_;
  Expiry expiry_;
  std::thread thread_;
};

}  // namespace patlink
