// The stand-in's window on POSIX: a stream socket named after the class.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "standin.h"

namespace {

std::string socket_path;

void Remove(int) {
  ::unlink(socket_path.c_str());
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const standin::Orders orders = standin::ReadOrders();
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? "|" : "") + argv[i];
  standin::Log(standin::StartWord() + " pid=" + std::to_string(::getpid()) + " args=" + args +
               " cwd=" + std::filesystem::current_path().string());
  if (!orders.relaunch.empty()) {
    // A launcher: another program file takes over, and this process ends.
    ::setenv(standin::kRelaunchedVariable, "1", 1);
    const std::string program = std::filesystem::current_path().string() + "/" + orders.relaunch;
    if (::fork() == 0) {
      argv[0] = const_cast<char*>(program.c_str());
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    return 0;
  }
  ::signal(SIGTERM, Remove);
  ::signal(SIGALRM, Remove);
  ::alarm(static_cast<unsigned>(orders.lifetime_s));
  if (orders.end_after_ms > 0)
    std::thread([ms = orders.end_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      standin::Log("end");
      Remove(0);
    }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(orders.delay_ms));
  if (orders.no_window) {
    ::pause();
    return 0;
  }
  const std::string windows = orders.windows.empty() ? PATLINK_WINDOWS_DIR : orders.windows;
  std::filesystem::create_directories(windows);
  // Made under a name of its own and then renamed, so that the window is
  // found only once it answers, as a real one is.
  const std::string made = windows + "/" + standin::kWindowClass + "." + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, made.c_str(), sizeof address.sun_path - 1);
  ::unlink(made.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::rename(made.c_str(), (windows + "/" + standin::kWindowClass).c_str()) != 0) {
    standin::Log("cannot create window " + made);
    return 1;
  }
  socket_path = windows + "/" + standin::kWindowClass;
  const long long window_ms = standin::NowMs();
  standin::Log("window");
  bool busy_done = orders.busy_ms <= 0;
  while (true) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    if (!busy_done && standin::NowMs() >= window_ms + orders.busy_after_ms) {
      // Busy: whatever arrives waits until the span ends.
      busy_done = true;
      standin::Log("busy");
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
          std::chrono::milliseconds(window_ms + orders.busy_after_ms + orders.busy_ms)));
    }
    std::string line;
    char c;
    while (::read(client, &c, 1) == 1 && c != '\n') line += c;
    if (orders.hang) {
      standin::Log("message " + line + " hang");
      ::pause();
    }
    if (orders.trickle || orders.flood) {
      // Answers that never end: the sender must give up on its own bound.
      standin::Log("message " + line + (orders.flood ? " flood" : " trickle"));
      const std::string bytes(orders.flood ? 4096 : 1, '1');
      while (::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0)
        if (orders.trickle) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(client);
      continue;
    }
    const long reply = standin::NextReply(orders, window_ms);
    standin::Log("message " + line + " reply " + std::to_string(reply));
    const std::string answer = std::to_string(reply) + "\n";
    // The sender may have given up waiting: no SIGPIPE for that.
    (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}
