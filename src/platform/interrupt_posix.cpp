// SIGINT and SIGTERM end the process by their default action.
#include <signal.h>

#include <initializer_list>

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
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    // One ignored by whoever started the program (a background job's
    // SIGINT) stays ignored.
    if (::sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = EndBySignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace patlink::platform
