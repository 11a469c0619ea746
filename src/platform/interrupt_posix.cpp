// SIGINT and SIGTERM end the process by their default action, whatever
// handlers a client library installs.
#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <thread>

#include "platform/interrupt.h"

namespace patlink::platform {

namespace {

void EndBySignal(int signal_number) {
  // Only async-signal-safe calls: the default action back, the signal
  // unblocked (its handler blocks it), and the signal again.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  ::raise(signal_number);
}

}  // namespace

void EndProcessOnInterrupt() {
  sigset_t signals;
  ::sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    // One ignored by whoever started the program (a background job's
    // SIGINT) stays ignored.
    if (::sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    // For a client library that chains to the handler it found.
    action = {};
    action.sa_handler = EndBySignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    ::sigaddset(&signals, signal_number);
  }
  // Blocked in this thread and every thread started after it, the client
  // library's among them, and taken by a thread of their own: a handler a
  // client library installs in place of that one (Firebird 2.5's detaches
  // first, waiting for a server that does not answer) never runs.
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    EndBySignal(received);
  }).detach();
}

}  // namespace patlink::platform
