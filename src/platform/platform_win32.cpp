// The Win32 implementation of the platform layer.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <objbase.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "cmdline/command_line.h"
#include "platform/platform.h"

namespace patlink::platform {

namespace {

// Closes a Win32 handle when it goes out of scope.
class Handle {
 public:
  // Takes ownership of the handle; both INVALID_HANDLE_VALUE and null count as "no handle", so a
  // failed CreateFile or CreateToolhelp32Snapshot result can be wrapped before it is checked.
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Asks the system for the text of a Win32 error code, falling back to "System error N" when none
// is found, and strips the trailing line break the system text ends with. For example, error 2
// gives "The system cannot find the file specified." without its "\r\n".
std::string SystemMessage(DWORD error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, and the LocalFree below
  // releases it.
  std::string message = length ? std::string(text, length) : "System error " + std::to_string(error);
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
  return message;
}

// Builds the message that FileOpenError carries, naming the path in quotes and then the system's
// reason.
std::string CannotOpen(const std::string& path, DWORD error) {
  return "Cannot open file \"" + path + "\". " + SystemMessage(error);
}

// Converts a null-terminated UTF-16 string to UTF-8. The first call only measures, and the count
// includes the terminator, so "ab" gives 3.
std::string WideToUtf8(const wchar_t* text) {
  // Unpaired surrogates become U+FFFD, which code page 1250 then refuses.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // A size of 0 (conversion failed) or 1 (only the terminator) both yield an empty string.
  if (size <= 1) return {};
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  // Drops the terminator that the second call wrote into the last byte.
  utf8.pop_back();
  return utf8;
}

}  // namespace

// Ignores argc and argv and reparses the process's UTF-16 command line, so the parameters arrive
// as UTF-8 whatever the ANSI code page is.
std::vector<std::string> ProgramParameters(int, char**) {
  std::vector<std::string> parameters = SplitCommandLine(WideToUtf8(::GetCommandLineW()));
  if (!parameters.empty()) parameters.erase(parameters.begin());  // the program itself
  return parameters;
}

// Paths need no translation here, so the text is returned as given.
std::string LocalPath(std::string_view windows_path) { return std::string(windows_path); }

// True only for an existing path that is not a directory; a path whose attributes cannot be read
// counts as no file.
bool IsFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Opens with FILE_SHARE_READ only, so no one can open the file for writing while it is being read,
// and reads 4 KiB blocks until ReadFile reports 0 bytes at end of file. Both a failed open and a
// failed read throw FileOpenError.
std::string ReadFileDenyingWriters(const std::string& path) {
  Handle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw FileOpenError(CannotOpen(path, ::GetLastError()));
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (true) {
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr))
      throw FileOpenError(CannotOpen(path, ::GetLastError()));
    if (read == 0) break;
    text.append(buffer, read);
  }
  return text;
}

// Shows a task-modal stop box with no owner window and waits until the user closes it.
void ShowUnhandledFailure(std::string_view failure, std::string_view message) {
  const std::string text = std::string(failure) + ": " + std::string(message);
  ::MessageBoxA(nullptr, text.c_str(), "Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

void ShowInformation(std::string_view title, std::string_view text) {
  const std::string caption(title), body(text);
  ::MessageBoxA(nullptr, body.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
}

// On failure this returns a parenthesised reason instead of throwing, so callers can always print
// the result.
std::string ComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // The size must match the array's length in characters; on success GetComputerNameW overwrites
  // it with the length of the name.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return "(unknown: " + SystemMessage(::GetLastError()) + ")";
  return WideToUtf8(name);
}

std::string UserName() {
  wchar_t name[257] = {};  // UNLEN + 1
  DWORD size = 257;
  if (!::GetUserNameW(name, &size)) return "(unknown: " + SystemMessage(::GetLastError()) + ")";
  return WideToUtf8(name);
}

// Returns the local wall-clock time and the local offset from UTC in minutes. If the conversion to
// local time fails, local is a copy of UTC and the offset comes out as 0.
LocalTime CurrentLocalTime() {
  SYSTEMTIME utc{}, local{};
  ::GetSystemTime(&utc);
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  // The offset is the difference of the two readings of the one moment.
  FILETIME utc_file{}, local_file{};
  ::SystemTimeToFileTime(&utc, &utc_file);
  ::SystemTimeToFileTime(&local, &local_file);
  // A FILETIME counts 100 ns ticks split across two 32-bit halves; joining them gives one 64-bit
  // count.
  const auto ticks = [](const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  };
  // 60 s times 10,000,000 ticks a second. For example, UTC 10:00 and local 12:00 differ by
  // 72,000,000,000 ticks, which gives an offset of 120 minutes.
  constexpr std::int64_t kTicksPerMinute = 60LL * 10'000'000;
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
          static_cast<int>((ticks(local_file) - ticks(utc_file)) / kTicksPerMinute)};
}

// Sends one line, prefixed with the program's name, to the debugger output stream.
void Trace(std::string_view program, std::string_view text) {
  const std::string line = std::string(program) + ": " + std::string(text) + "\n";
  ::OutputDebugStringA(line.c_str());
}

// Ends the process without running destructors or exit handlers.
void EndProcessNow(int exit_code) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
  while (true) ::Sleep(INFINITE);  // the call above does not return for the current process
}

namespace {

// The registry key under the Application log where the event source kEventSource is registered;
// the register, unregister and lookup functions below all use it.
const std::string kEventSourceKey =
    std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kEventSource;
// ReportEvent takes at most 31839 characters a string.
constexpr std::size_t kLongestEventText = 31000;
// How long a run waits for its entry to be written.
constexpr std::chrono::milliseconds kEventLogBound{2000};

// Closes a registry key when it goes out of scope.
class RegistryKey {
 public:
  // Owns a key that was opened or created successfully; it is only constructed after such a
  // success, since the destructor closes it unconditionally.
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() { ::RegCloseKey(key_); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

}  // namespace

namespace {

// Writes one entry; the failure's reason, or nothing.
std::string ReportToEventLog(WORD type, DWORD event_id, const std::string& text) {
  // An unregistered source takes entries too; Event Viewer then shows them
  // after its "description cannot be found" preamble.
  const HANDLE source = ::RegisterEventSourceA(nullptr, kEventSource);
  // An empty return means the entry was written; any other text is the reason it was not.
  if (!source) return SystemMessage(::GetLastError());
  const char* strings[] = {text.c_str()};
  std::string failure;
  if (!::ReportEventA(source, type, 0, event_id, nullptr, 1, 0, strings, nullptr))
    failure = SystemMessage(::GetLastError());
  ::DeregisterEventSource(source);
  return failure;
}

}  // namespace

// Joins the lines into one entry, each prefixed by the program's name and separated by CRLF, so
// {"a","b"} from "p" becomes "p: a\r\np: b". It then writes the entry on a detached thread.
// Failure is only traced and never thrown.
void WriteEventLogEntry(std::string_view program, EventType type, unsigned event_id,
                        const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += (text.empty() ? "" : "\r\n") + std::string(program) + ": " + line;
  // The cut is made in bytes and keeps the text under ReportEvent's limit.
  if (text.size() > kLongestEventText) text.resize(kLongestEventText);
  // The event log service answers at once; should it hang, the run still
  // ends in time, and the process's end stops the writer.
  auto write = std::make_shared<std::packaged_task<std::string()>>(
      [text = std::move(text), event_id,
       type = type == EventType::kError ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE] {
        // Kept in a shared_ptr held by the thread, so the task stays alive after this function
        // gives up waiting and returns.
        return ReportToEventLog(type, event_id, text);
      });
  std::future<std::string> written = write->get_future();
  std::thread([write] { (*write)(); }).detach();
  // Waits at most kEventLogBound; a thread that is still blocked is left running.
  if (written.wait_for(kEventLogBound) != std::future_status::ready)
    Trace(program, "no event log entry written: the event log gave no answer within " +
                       std::to_string(kEventLogBound.count()) + " ms");
  else if (const std::string failure = written.get(); !failure.empty())
    Trace(program, "no event log entry written: " + failure);
}

namespace {

// The UTF-8 to UTF-16 counterpart of WideToUtf8, with the same handling of sizes 0 and 1 and of
// the terminator.
std::wstring Utf8ToWide(const std::string& text) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
  wide.pop_back();
  return wide;
}

// Reads the thread's last error when called, so it must follow the failing call directly or after
// an explicit SetLastError.
std::runtime_error FileFailure(const std::string& what, const std::string& path) {
  return std::runtime_error("cannot " + what + " " + path + ": " + SystemMessage(::GetLastError()));
}

}  // namespace

// Returns the path of the run history under ProgramData. It tries the known-folder lookup first,
// then the ProgramData environment variable, and finally a fixed default.
std::string RunHistoryFile() {
  // FOLDERID_ProgramData, spelt out: mingw-w64 has it only in libuuid.
  static const GUID kProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
  std::string folder;
  wchar_t* known = nullptr;
  // known is freed whether or not the lookup succeeded; CoTaskMemFree ignores null.
  if (SUCCEEDED(::SHGetKnownFolderPath(kProgramData, 0, nullptr, &known)) && known) folder = WideToUtf8(known);
  ::CoTaskMemFree(known);
  if (folder.empty()) {
    wchar_t variable[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", variable, MAX_PATH);
    // The variable's size is reported as MAX_PATH or more when it does not fit the buffer, and 0
    // when it is unset; in both cases the fixed default is used.
    folder = length && length < MAX_PATH ? WideToUtf8(variable) : "C:\\ProgramData";
  }
  return folder + "\\patlink\\runs.log";
}

// Creates only the file's immediate folder, the part before the last backslash, so its parent must
// already exist. The folder gets a DACL that is inherited by the files and subfolders made in it.
void MakeFolderOf(const std::string& file) {
  const std::string folder = file.substr(0, file.find_last_of('\\'));
  // ProgramData lets a user add a folder but keeps its files the maker's:
  // every logged-on user must append to and rotate the history, whoever
  // ran first (modify, inherited by the files).
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;0x1301bf;;;AU)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    throw FileFailure("make the folder", folder);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // The DACL applies only if this call creates the folder; an existing folder keeps its own
  // permissions.
  const BOOL made = ::CreateDirectoryW(Utf8ToWide(folder).c_str(), &attributes);
  // Saved before LocalFree, which can change the last error.
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (made) return;
  // An existing folder counts as success, but a file of that name is reported as ERROR_DIRECTORY.
  const DWORD existing = ::GetFileAttributesW(Utf8ToWide(folder).c_str());
  if (error == ERROR_ALREADY_EXISTS && existing != INVALID_FILE_ATTRIBUTES &&
      (existing & FILE_ATTRIBUTE_DIRECTORY))
    return;
  ::SetLastError(error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
  throw FileFailure("make the folder", folder);
}

// Opens the file, creating it if needed, writes the text with one WriteFile call and returns the
// file's size after the write. Every failure throws, and a short write is reported as a full disk.
std::uintmax_t AppendToFile(const std::string& path, std::string_view text) {
  // Append-only access: each write lands whole at the end, whoever else writes.
  Handle file(::CreateFileW(Utf8ToWide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  // The file is shared for reading, writing and deleting, so other runs can append to it, or
  // rename it, while it is open here.
  if (file.get() == INVALID_HANDLE_VALUE) throw FileFailure("append to", path);
  DWORD written = 0;
  if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    throw FileFailure("append to", path);
  if (written != text.size()) {
    ::SetLastError(ERROR_DISK_FULL);
    throw FileFailure("append to", path);
  }
  // GetFileSizeEx needs FILE_READ_ATTRIBUTES, which is why the open asks for it alongside
  // FILE_APPEND_DATA.
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) throw FileFailure("append to", path);
  return static_cast<std::uintmax_t>(size.QuadPart);
}

// Replaces any file already at the destination; a failure throws with both names in the message.
void RenameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    throw FileFailure("rename " + from + " to", to);
}

// Returns nullopt when the file or its folder does not exist, as distinct from "" for an empty
// file. Other open failures throw. Opening with every share mode leaves appenders and renamers
// unblocked.
std::optional<std::string> ReadSharedFile(const std::string& path) {
  Handle file(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw FileFailure("read", path);
  }
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}

// Never returns nullopt: a key that cannot be opened gives a value-initialised EventLogSource, and
// an opened key gives true with the message file when one can be read.
std::optional<EventLogSource> RegisteredEventLogSource() {
  HKEY opened = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey.c_str(), 0, KEY_QUERY_VALUE, &opened) !=
      ERROR_SUCCESS)
    return EventLogSource{};
  const RegistryKey key(opened);
  EventLogSource source{true, {}};
  char value[MAX_PATH * 4];
  DWORD type = 0;
  // One byte is held back so the terminator can be added, because registry string data need not
  // end with one.
  DWORD size = sizeof value - 1;
  if (::RegQueryValueExA(key.get(), "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    value[size] = '\0';
    char expanded[MAX_PATH * 4];
    // ExpandEnvironmentStringsA returns the size needed including the terminator, or 0 on failure;
    // in either failure case the unexpanded value is used.
    const DWORD length = ::ExpandEnvironmentStringsA(value, expanded, sizeof expanded);
    source.message_file = length && length <= sizeof expanded ? expanded : value;
  }
  return source;
}

// Creates or opens the source's key and names this executable as its message file. It throws with
// a hint on access denied, and otherwise returns a description of what was written.
std::string RegisterEventLogSource() {
  const std::string where = "HKLM\\" + kEventSourceKey;
  char path[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  // A length equal to the buffer size means the path was cut short, so that case is refused as
  // well.
  if (length == 0 || length >= sizeof path)
    throw std::runtime_error("cannot tell this program's own path: " + SystemMessage(::GetLastError()));
  // Builds the exception for a failed registry call; registry functions return the error code
  // instead of setting the last error.
  const auto failed = [&](LSTATUS status) {
    std::string reason = "cannot write " + where + ": " + SystemMessage(static_cast<DWORD>(status));
    if (status == ERROR_ACCESS_DENIED)
      reason += " Run it again from a command prompt started with \"Run as administrator\".";
    return std::runtime_error(reason);
  };
  HKEY created = nullptr;
  LSTATUS status = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) throw failed(status);
  const RegistryKey key(created);
  constexpr DWORD kTypesSupported =
      EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = ::RegSetValueExA(key.get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(path), length + 1);
  // TypesSupported is only written if EventMessageFile was; the combined flags are 1 | 2 | 4 = 7.
  if (status == ERROR_SUCCESS)
    status = ::RegSetValueExA(key.get(), "TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&kTypesSupported), sizeof kTypesSupported);
  if (status != ERROR_SUCCESS) throw failed(status);
  return "Registered the event source " + std::string(kEventSource) + ": " + where +
         "\n  EventMessageFile = " + path + "\n  TypesSupported = " + std::to_string(kTypesSupported);
}

// Deletes the source's key. A key that is already missing counts as a normal outcome and is
// reported, not thrown.
std::string UnregisterEventLogSource() {
  const std::string where = "HKLM\\" + kEventSourceKey;
  // Named in the answer, so that the administrator sees which copy it was.
  const std::optional<EventLogSource> before = RegisteredEventLogSource();
  // The key holds values only; the event log service makes no subkeys.
  const LSTATUS status = ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey.c_str());
  if (status == ERROR_FILE_NOT_FOUND)
    return "The event source " + std::string(kEventSource) + " was not registered (no key " + where +
           "); nothing removed.";
  if (status != ERROR_SUCCESS) {
    std::string reason = "cannot remove " + where + ": " + SystemMessage(static_cast<DWORD>(status));
    if (status == ERROR_ACCESS_DENIED)
      reason += " Run it again from a command prompt started with \"Run as administrator\".";
    throw std::runtime_error(reason);
  }
  std::string said = "Removed the event source " + std::string(kEventSource) + ": " + where;
  if (before && !before->message_file.empty()) said += "\n  EventMessageFile was " + before->message_file;
  return said;
}

// Returns the client DLL names in the order listed, with the third name added only in 64-bit
// builds.
std::vector<std::string> ClientLibraryNames() {
  std::vector<std::string> names = {"gds32.dll", "fbclient.dll"};
  // InterBase's 64-bit client goes by a name of its own.
  if constexpr (sizeof(void*) == 8) names.push_back("ibclient64.dll");
  return names;
}

// Loads the library by name and records a reason on failure; a null handle_ marks a library that
// did not load.
SharedLibrary::SharedLibrary(const char* name) : handle_(::LoadLibraryA(name)) {
  // Taken at once, before any other call can overwrite the last error.
  const DWORD error = handle_ ? ERROR_SUCCESS : ::GetLastError();
  // Windows says "%1 is not a valid Win32 application" of a library of the
  // other bitness.
  if (error == ERROR_BAD_EXE_FORMAT)
    error_ = "a file of that name is not " + std::to_string(sizeof(void*) * 8) + "-bit like this program (error " +
             std::to_string(error) + ")";
  else if (!handle_)
    error_ = SystemMessage(error);
}

// Returns an empty string when the name does not fit the buffer (length equals its size) and also
// when the call fails (length 0).
std::string SharedLibrary::Path() const {
  char path[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameA(static_cast<HMODULE>(handle_), path, sizeof path);
  return std::string(path, length < sizeof path ? length : 0);
}

// Only a loaded library is freed, so a failed load needs no special case.
SharedLibrary::~SharedLibrary() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

// GetProcAddress returns null for an unknown name, and that null is passed on.
void* SharedLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// Matches the class name and any window title; the window's second member is left empty.
std::optional<Window> FindWindowByClass(const char* class_name) {
  const HWND window = ::FindWindowA(class_name, nullptr);
  if (!window) return std::nullopt;
  return Window{reinterpret_cast<std::intptr_t>(window), {}};
}

// Returns the window's reply, or nullopt when the call fails or the window does not answer within
// the bound.
std::optional<std::intptr_t> SendMessageWithin(const Window& window, unsigned message,
                                               std::uintptr_t wparam, std::intptr_t lparam,
                                               std::chrono::milliseconds bound) {
  // No SMTO_ABORTIFHUNG: a window busy for a while (printing, a device's
  // calibration) looks hung after 5 s, yet answers within the bound.
  DWORD_PTR reply = 0;
  if (!::SendMessageTimeoutA(reinterpret_cast<HWND>(window.handle), message, wparam, lparam,
                             SMTO_NORMAL, static_cast<UINT>(bound.count()),
                             &reply))
    return std::nullopt;
  return static_cast<std::intptr_t>(reply);
}

// Starts the file with the verb through the shell and returns ShellExecute's result as an integer;
// per its documentation, values above 32 mean success.
std::intptr_t StartProgram(const char* verb, const char* file, const char* parameters,
                           std::string_view windows_folder) {
  const std::string folder(windows_folder);
  // The shell may hand the start to extensions that need COM on the calling
  // thread, as ShellExecute's documentation asks.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<std::intptr_t>(
      ::ShellExecuteA(nullptr, verb, file, parameters, folder.c_str(), SW_SHOWNORMAL));
  // Every successful CoInitializeEx, including S_FALSE when COM was already initialised on this
  // thread, must be balanced; a failure such as a different apartment mode must not be.
  if (SUCCEEDED(com)) ::CoUninitialize();
  return result;
}

// True if a process with the file's name runs in this process's session. Whenever the session
// cannot be determined, it answers true.
bool ProgramRunning(const char* file, std::string_view) {
  DWORD own_session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &own_session))
    return true;  // cannot tell whose it is: a second copy is the worse error
  // The system's list names each process's session without opening the
  // process, which another user's would refuse.
  WTS_PROCESS_INFOA* processes = nullptr;
  DWORD count = 0;
  // Version 1 of the list is requested; the reserved argument must be 0.
  if (::WTSEnumerateProcessesA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) {
    bool running = false, self = false;
    for (DWORD i = 0; i < count; ++i) {
      // Each process's name is compared without regard to case.
      self = self || processes[i].ProcessId == ::GetCurrentProcessId();
      running = running || (processes[i].pProcessName &&
                            ::lstrcmpiA(processes[i].pProcessName, file) == 0 &&
                            processes[i].SessionId == own_session);
    }
    ::WTSFreeMemory(processes);
    // A list without this very process is no list (Wine's is empty).
    if (self) return running;
  }
  // Without the list: the snapshot, asking each process of the name for its
  // session; one that does not say is another session's.
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // If no snapshot can be taken either, the answer is the cautious true.
  if (snapshot.get() == INVALID_HANDLE_VALUE) return true;  // cannot tell
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more;
       more = ::Process32Next(snapshot.get(), &entry)) {
    if (::lstrcmpiA(entry.szExeFile, file) != 0) continue;
    DWORD session = 0;
    if (::ProcessIdToSessionId(entry.th32ProcessID, &session) && session == own_session) return true;
  }
  return false;
}

namespace {

// What a run needs of a machine-wide lock, and all that any logged-on user
// is given: to wait for it and to release it.
constexpr DWORD kLockRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Creates or opens a named mutex that any logged-on user may wait on and release. It returns null
// on failure with the last error restored after LocalFree, so the caller's message names the
// mutex's error.
HANDLE CreateMachineLock(const std::string& name) {
  // Whoever creates the mutex, every other session's user must open it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;0x00100001;;;AU)",
                                                              SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Not owned on creation; the SystemLock constructor takes ownership by waiting on it.
  const HANDLE mutex = ::CreateMutexExA(&attributes, name.c_str(), 0, kLockRights);
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  ::SetLastError(error);
  return mutex;
}

}  // namespace

SystemLock::SystemLock(const char* name, std::chrono::milliseconds bound, LockScope scope)
    : handle_(0) {
  // Ties kLockRights to the number in CreateMachineLock's descriptor, so changing one without the
  // other fails to compile.
  static_assert(kLockRights == 0x00100001, "the descriptor above grants these rights");
  const std::string full =
      std::string(scope == LockScope::kMachine ? "Global\\" : "Local\\") + name;
  const HANDLE mutex = scope == LockScope::kMachine ? CreateMachineLock(full)
                                                    : ::CreateMutexA(nullptr, FALSE, full.c_str());
  if (!mutex)
    throw std::runtime_error("cannot create or open the lock " + full + ": " +
                             SystemMessage(::GetLastError()));
  DWORD waited = ::WaitForSingleObject(mutex, 0);
  if (waited == WAIT_TIMEOUT) {
    waited_ = true;
    waited = ::WaitForSingleObject(mutex, static_cast<DWORD>(bound.count()));
  }
  // An abandoned mutex is ours now: its previous owner ended without releasing it.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    throw std::runtime_error(std::string("another run held the lock ") + name + " too long");
  }
  handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

// A mutex belongs to the thread that acquired it, so the lock must be destroyed on the thread that
// constructed it.
SystemLock::~SystemLock() {
  const HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

// Converts the performance counter to microseconds in two parts so that counter × 1,000,000 cannot
// overflow. At 10,000,000 Hz, a count of 25,000,003 gives 2 × 1,000,000 + 5,000,003 × 1,000,000 /
// 10,000,000 = 2,500,000.
std::int64_t MachineClockMicroseconds() {
  // The performance counter is one for the whole machine.
  LARGE_INTEGER counter{}, frequency{};
  ::QueryPerformanceCounter(&counter);
  ::QueryPerformanceFrequency(&frequency);
  const std::int64_t per_second = frequency.QuadPart;
  return counter.QuadPart / per_second * 1000000 + counter.QuadPart % per_second * 1000000 / per_second;
}

// Creates, or opens if another run made it, a paging-file-backed mapping the size of Slots under
// Local\, and maps it whole. The session lock named by lock_name_ guards it in Update.
SessionRecord::SessionRecord(const char* name)
    : lock_name_(std::string(name) + "-record"), handle_(0) {
  // Session-local memory, zero when made, gone when the session's last run
  // closes it: nothing of it outlives the runs that share it.
  const std::string full = std::string("Local\\") + name;
  const HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                              sizeof(Slots), full.c_str());
  // If the mapping already exists, CreateFileMappingA returns it, so every run in the session
  // shares the same memory.
  if (!mapping)
    throw std::runtime_error("cannot create or open " + full + ": " + SystemMessage(::GetLastError()));
  view_ = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Slots));
  // The mapping handle is closed before throwing, since handle_ is not yet set and the destructor
  // would not close it.
  if (!view_) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(mapping);
    throw std::runtime_error("cannot map " + full + ": " + SystemMessage(error));
  }
  handle_ = reinterpret_cast<std::intptr_t>(mapping);
}

SessionRecord::~SessionRecord() {
  ::UnmapViewOfFile(view_);
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Copies the slots out under the session lock, lets change edit the copy and copies it back before
// the lock is released. If change throws, the shared memory is left untouched.
void SessionRecord::Update(const std::function<void(Slots&)>& change,
                           std::chrono::milliseconds bound) {
  const SystemLock lock(lock_name_.c_str(), bound, LockScope::kSession);
  Slots slots;
  std::memcpy(slots.data(), view_, sizeof slots);
  change(slots);
  std::memcpy(view_, slots.data(), sizeof slots);
}

}  // namespace patlink::platform
