// The stand-in's window on Windows: a real top-level window of the class.
#include <windows.h>

#include <string>

#include "standin.h"

namespace {

// Filled once by WinMain before the window exists and read by WindowProc for every message
// afterwards.
standin::Orders orders;
// When the window appeared, set only after its timers are started; NextReply measures refuse_ms
// from it.
long long window_ms = 0;
// Only this message is counted and answered through NextReply; every other message goes to the
// default handling.
constexpr UINT kPatientMessage = WM_USER + 1;
constexpr UINT_PTR kLifetimeTimer = 1;
constexpr UINT_PTR kBusyTimer = 2;

// A launcher: the other program file, with this one's parameters.
int Relaunch(const char* command_line) {
  ::SetEnvironmentVariableA(standin::kRelaunchedVariable, "1");
  // The program name is quoted and followed by this process's own parameters, so the new process
  // sees the same arguments.
  std::string line = "\"" + orders.relaunch + "\" " + command_line;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(orders.relaunch.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    standin::Log("cannot relaunch " + orders.relaunch);
    return 1;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // The launcher does not wait for the process it started, and ends at once.
  return 0;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPatientMessage) {
    const std::string line = std::to_string(message) + " " + std::to_string(wparam) + " " +
                             std::to_string(static_cast<long long>(lparam));
    // Sleeping here blocks the only thread, so no further message of any kind is ever handled.
    if (orders.hang) {
      standin::Log("message " + line + " hang");
      ::Sleep(INFINITE);
    }
    const long reply = standin::NextReply(orders, window_ms);
    standin::Log("message " + line + " reply " + std::to_string(reply));
    return reply;
  }
  // The window's end: WM_DESTROY then posts the quit message, which ends the loop in WinMain.
  if (message == WM_TIMER && wparam == kLifetimeTimer) {
    standin::Log("end");
    ::DestroyWindow(window);
    return 0;
  }
  // Killing the timer makes the busy span happen once; sleeping inside the procedure leaves queued
  // messages waiting.
  if (message == WM_TIMER && wparam == kBusyTimer) {
    // Busy: no message is handled until the span ends.
    ::KillTimer(window, kBusyTimer);
    standin::Log("busy");
    ::Sleep(static_cast<DWORD>(orders.busy_ms));
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int) {
  orders = standin::ReadOrders();
  char folder[MAX_PATH] = {};
  ::GetCurrentDirectoryA(sizeof folder, folder);
  standin::Log(standin::StartWord() + " pid=" + std::to_string(::GetCurrentProcessId()) +
               " args=" + command_line + " cwd=" + folder);
  if (!orders.relaunch.empty()) return Relaunch(command_line);
  // end_after_ms takes precedence; otherwise lifetime_s=60 gives 60000 ms.
  const DWORD lifetime_ms = orders.end_after_ms > 0 ? static_cast<DWORD>(orders.end_after_ms)
                                                    : static_cast<DWORD>(orders.lifetime_s) * 1000;
  if (orders.no_window) {
    ::Sleep(lifetime_ms);
    standin::Log("end");
    return 0;
  }
  // Measured before the delay, so the delay counts against the lifetime: delay 5000 with lifetime
  // 60000 leaves a 55000 ms timer, and at least 1 ms.
  const DWORD started = ::GetTickCount();
  ::Sleep(static_cast<DWORD>(orders.delay_ms));
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = standin::kWindowClass;
  ::RegisterClassA(&window_class);
  HWND window = ::CreateWindowA(standin::kWindowClass, "Perimetry stand-in", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 300, 200, nullptr, nullptr,
                                instance, nullptr);
  if (!window) {
    standin::Log("cannot create window");
    return 1;
  }
  const DWORD lived = ::GetTickCount() - started;
  ::SetTimer(window, kLifetimeTimer, lifetime_ms > lived ? lifetime_ms - lived : 1, nullptr);
  if (orders.busy_ms > 0)
    ::SetTimer(window, kBusyTimer, static_cast<UINT>(orders.busy_after_ms > 0 ? orders.busy_after_ms : 1),
               nullptr);
  window_ms = standin::NowMs();
  standin::Log("window");
  MSG message;
  // A return of 0 means quit and -1 an error; both end the loop.
  while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
  return 0;
}
