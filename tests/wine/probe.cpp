// A Windows helper for the tests under Wine:
//   probe run COMMAND-LINE          runs a program with exactly this command line
//   probe hold PATH MS              keeps PATH open for writing for MS milliseconds
//   probe dismiss-error MS          waits for the "Application Error" box, prints
//                                   its title and text, and presses its button
//   probe dismiss-box TITLE MS      the same for the box with this title
//   probe handoff KEY [LIMIT_S BOUND_MS]  hands KEY to the perimetry application
//   probe slow-start KEY            the same with a start call that starts the
//                                   application, then does not return for 10 s
//                                   (its bound: 1 s)
//   probe handoff-rules STANDIN SEED N
//                                   N generated hand-off cases against the
//                                   stand-in program STANDIN; prints each
//                                   rule broken, and "kept" when none was
//   probe running                   whether perimeter.exe runs in this session
//   probe kill PID                  ends the process PID
//   probe lock ID                   takes the registration lock of the
//                                   identifier and prints its name and DACL
//   probe transaction LIBRARY DATABASE USER PASSWORD
//                                   attaches through the client library LIBRARY,
//                                   starts a transaction with isc_start_transaction
//                                   and commits it; prints "committed" or the failure
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <ibase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <thread>
#include <utility>

#include "e2e/time_scale.h"
#include "handoff/handoff.h"
#include "handoff/handoff_rules.h"
#include "platform/platform.h"
#include "registration/registration.h"

namespace {

int Run(const wchar_t* command_line) {
  std::wstring line = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::fprintf(stderr, "cannot start: %lu\n", ::GetLastError());
    return 125;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

int Hold(const wchar_t* path, DWORD ms) {
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  ::Sleep(ms);
  ::CloseHandle(file);
  return 0;
}

BOOL CALLBACK CollectText(HWND child, LPARAM text) {
  char class_name[64] = {}, buffer[1024] = {};
  ::GetClassNameA(child, class_name, sizeof class_name);
  if (::lstrcmpiA(class_name, "Static") == 0 && ::GetWindowTextA(child, buffer, sizeof buffer) > 0)
    *reinterpret_cast<std::string*>(text) += buffer;
  return TRUE;
}

int DismissBox(const wchar_t* wanted, DWORD ms) {
  const DWORD deadline = ::GetTickCount() + ms;
  HWND box = nullptr;
  while (!(box = ::FindWindowW(nullptr, wanted))) {
    if (static_cast<LONG>(::GetTickCount() - deadline) > 0) {
      std::printf("no message box\n");
      return 1;
    }
    ::Sleep(50);
  }
  // The box lays out its text after it appears, later still under an
  // emulated Wine: wait for the text, within the same bound.
  std::string text;
  do {
    ::Sleep(200);
    text.clear();
    ::EnumChildWindows(box, CollectText, reinterpret_cast<LPARAM>(&text));
  } while (text.empty() && static_cast<LONG>(::GetTickCount() - deadline) <= 0);
  char title[256] = {};
  ::GetWindowTextA(box, title, sizeof title);
  std::printf("title: %s\ntext: %s\n", title, text.c_str());
  std::fflush(stdout);
  ::PostMessageA(box, WM_COMMAND, IDOK, 0);
  return 0;
}

int HandOff(int argc, wchar_t** argv) {
  patlink::HandOffTimings timings;
  if (argc > 3) timings.wait_limit = std::chrono::seconds(_wtoi(argv[3]));
  if (argc > 4) timings.delivery_bound = std::chrono::milliseconds(_wtoi(argv[4]));
  const auto result = patlink::SendPatientToPerimeter(_wtoi(argv[2]), timings);
  std::printf("%s | start %lld attempts %d\n", patlink::Describe(result).c_str(),
              static_cast<long long>(result.start_result), result.attempts);
  return 0;
}

std::intptr_t StartThenHang(const char* verb, const char* file, const char* parameters,
                            std::string_view folder) {
  const std::intptr_t started = patlink::platform::StartProgram(verb, file, parameters, folder);
  ::Sleep(10000);
  return started;
}

// Prints what the hand-off says as it goes, then its outcome.
class PrintingWatch : public patlink::HandOffWatch {
 public:
  void Note(const std::string& text) override { std::printf("note: %s\n", text.c_str()); }
};

int SlowStart(wchar_t** argv) {
  PrintingWatch watch;
  const auto result = patlink::SendPatientToPerimeter(
      _wtoi(argv[2]),
      {.start_bound = patlink::testing::Scaled(std::chrono::milliseconds(1000)), .start = &StartThenHang},
      watch);
  std::printf("%s | start %lld attempts %d\n", patlink::Describe(result).c_str(),
              static_cast<long long>(result.start_result), result.attempts);
  std::fflush(stdout);
  return 0;
}

// The Windows stand-in in C:\AUTOMATED_PERIMETER, driven as the rules' cases need.
class WindowsStandIn : public patlink::testing::StandInDriver {
 public:
  explicit WindowsStandIn(std::string program) : program_(std::move(program)) {}
  void Install(const standin::Orders& orders) override {
    ::CreateDirectoryA(patlink::kProgramFolder, nullptr);
    std::ofstream(Path("perimeter-standin.cfg")) << standin::OrdersText(orders);
    // A program file that runs cannot be written over: it is the same file.
    ::CopyFileA(program_.c_str(), Path("perimeter.exe").c_str(), TRUE);
    if (!orders.relaunch.empty()) ::CopyFileA(program_.c_str(), Path(orders.relaunch).c_str(), TRUE);
  }
  void StartRunning(const standin::Orders& orders, bool wait_for_window) override {
    Install(orders);
    std::string line(1, '"');
    line.append(Path("perimeter.exe")).push_back('"');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          patlink::kProgramFolder, &startup, &process))
      return;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    for (int i = 0; i < 2000; ++i) {
      if (wait_for_window ? ::FindWindowA(patlink::kMainWindowClass, nullptr) != nullptr : !Log().empty()) return;
      ::Sleep(10);
    }
  }
  std::vector<std::string> Log() override {
    std::vector<std::string> lines;
    std::ifstream file(Path("perimeter-standin.log"));
    for (std::string line; std::getline(file, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  void Stop() override {
    for (const std::string& line : Log()) {
      const auto at = line.find(" pid=");
      if (at == std::string::npos || !(line.starts_with("start") || line.starts_with("relaunched"))) continue;
      if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                         static_cast<DWORD>(std::atol(line.c_str() + at + 5)))) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5000);
        ::CloseHandle(process);
      }
    }
    for (const char* file : {"perimeter-standin.log", "perimeter-standin.cfg", "perimeter.exe",
                             "perimeter-main.exe"})
      ::DeleteFileA(Path(file).c_str());
  }

 private:
  static std::string Path(const std::string& file) {
    return std::string(patlink::kProgramFolder) + "\\" + file;
  }
  std::string program_;
};

int HandOffRules(wchar_t** argv) {
  char program[MAX_PATH * 4] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, program, sizeof program, nullptr, nullptr);
  const unsigned long long seed = std::wcstoull(argv[3], nullptr, 10);
  const int cases = _wtoi(argv[4]);
  std::mt19937_64 random(seed);
  int broken = 0;
  WindowsStandIn standin(program);
  standin.Stop();
  const int scale = patlink::testing::MeasureTimeScale(standin);
  std::printf("time scale %d\n", scale);
  for (int i = 0; i < cases; ++i) {
    const patlink::testing::HandOffCase c = patlink::testing::GenerateCase(random, scale);
    std::printf("case %d: %s\n", i, c.Describe().c_str());
    std::fflush(stdout);
    for (const std::string& rule : patlink::testing::RunAndCheck(c, standin)) {
      std::printf("BROKEN: %s\n", rule.c_str());
      ++broken;
    }
    std::fflush(stdout);
  }
  std::printf(broken ? "%d rule(s) broken\n" : "kept\n", broken);
  return broken ? 1 : 0;
}

int Kill(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!process) return 1;
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 5000);
  ::CloseHandle(process);
  return 0;
}

int Lock(const wchar_t* id) {
  char narrow[256] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, id, -1, narrow, sizeof narrow, nullptr, nullptr);
  const std::string name = patlink::RegistrationLockName(narrow);
  patlink::platform::SystemLock lock(name.c_str(), std::chrono::milliseconds(1000),
                                     patlink::platform::LockScope::kMachine);
  const std::string full = "Global\\" + name;
  std::printf("name %s\n", full.c_str());
  HANDLE mutex = ::OpenMutexA(READ_CONTROL, FALSE, full.c_str());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  char* sddl = nullptr;
  if (mutex &&
      ::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
      ::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr))
    std::printf("dacl %s\n", sddl);
  else
    std::printf("dacl unreadable: %lu\n", ::GetLastError());
  // Another run's lock on the same identifier (another thread: a mutex is
  // its owner thread's again) waits, then gives up.
  std::thread([&name] {
    try {
      patlink::platform::SystemLock second(name.c_str(), std::chrono::milliseconds(200),
                                           patlink::platform::LockScope::kMachine);
      std::printf("second lock taken\n");
    } catch (const std::runtime_error& refused) {
      std::printf("second lock: %s\n", refused.what());
    }
  }).join();
  if (sddl) ::LocalFree(sddl);
  if (descriptor) ::LocalFree(descriptor);
  if (mutex) ::CloseHandle(mutex);
  return 0;
}

// The client's variable-argument entry point, which the programs do not use,
// called as a client library's user would: the bridge must export it cdecl.
int Transaction(wchar_t** argv) {
  const std::wstring library = argv[2];
  HMODULE module = ::LoadLibraryW(library.c_str());
  if (!module) {
    std::printf("cannot load: %lu\n", ::GetLastError());
    return 1;
  }
  const auto entry = [module](const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(module, name));
  };
  const auto attach = reinterpret_cast<decltype(&isc_attach_database)>(entry("isc_attach_database"));
  const auto start = reinterpret_cast<decltype(&isc_start_transaction)>(entry("isc_start_transaction"));
  const auto commit = reinterpret_cast<decltype(&isc_commit_transaction)>(entry("isc_commit_transaction"));
  const auto detach = reinterpret_cast<decltype(&isc_detach_database)>(entry("isc_detach_database"));
  if (!attach || !start || !commit || !detach) {
    std::printf("an entry point is missing\n");
    return 1;
  }
  char database[256], user[64], password[64];
  std::snprintf(database, sizeof database, "%ls", argv[3]);
  std::snprintf(user, sizeof user, "%ls", argv[4]);
  std::snprintf(password, sizeof password, "%ls", argv[5]);
  std::string dpb(1, isc_dpb_version1);
  for (const auto& [code, text] : {std::pair{isc_dpb_user_name, user}, {isc_dpb_password, password}}) {
    dpb += static_cast<char>(code);
    dpb += static_cast<char>(std::strlen(text));
    dpb += text;
  }
  ISC_STATUS status[20] = {};
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                      isc_tpb_rec_version, isc_tpb_nowait};
  const char* failed = nullptr;
  if (attach(status, 0, database, &db, static_cast<short>(dpb.size()), dpb.data()))
    failed = "attach";
  else if (start(status, &tr, 1, &db, static_cast<short>(sizeof tpb), tpb) || !tr)
    failed = "start";
  else if (commit(status, &tr))
    failed = "commit";
  if (db) detach(status + 10, &db);
  if (failed) {
    std::printf("%s failed: %ld\n", failed, static_cast<long>(status[1]));
    return 1;
  }
  std::printf("committed\n");
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc >= 3 && std::wstring(argv[1]) == L"run") return Run(argv[2]);
  if (argc >= 4 && std::wstring(argv[1]) == L"hold") return Hold(argv[2], _wtoi(argv[3]));
  if (argc >= 3 && std::wstring(argv[1]) == L"dismiss-error") return DismissBox(L"Application Error", _wtoi(argv[2]));
  if (argc >= 4 && std::wstring(argv[1]) == L"dismiss-box") return DismissBox(argv[2], _wtoi(argv[3]));
  if (argc >= 3 && std::wstring(argv[1]) == L"handoff") return HandOff(argc, argv);
  if (argc >= 3 && std::wstring(argv[1]) == L"slow-start") return SlowStart(argv);
  if (argc >= 5 && std::wstring(argv[1]) == L"handoff-rules") return HandOffRules(argv);
  if (argc >= 2 && std::wstring(argv[1]) == L"running") {
    std::printf("%s\n", patlink::platform::ProgramRunning(patlink::kProgramFile, patlink::kProgramFolder)
                             ? "running" : "not running");
    return 0;
  }
  if (argc >= 3 && std::wstring(argv[1]) == L"kill") return Kill(static_cast<DWORD>(_wtoi(argv[2])));
  if (argc >= 3 && std::wstring(argv[1]) == L"lock") return Lock(argv[2]);
  if (argc >= 6 && std::wstring(argv[1]) == L"transaction") return Transaction(argv);
  std::fprintf(stderr,
               "usage: probe run|hold|dismiss-error|dismiss-box|handoff|handoff-rules|slow-start|running|kill|lock|\n"
               "transaction ...\n");
  return 2;
}
