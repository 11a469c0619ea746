// The thin layer between the run and the operating system. One header, two
// implementations: platform_win32.cpp (Win32 API) and platform_posix.cpp,
// where drive C: and the windows are stood in for by build-time folders.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace patlink::platform {

// The program's parameters after its own name, as UTF-8 texts. On Windows
// they are split from the Unicode command line by SplitCommandLine.
std::vector<std::string> ProgramParameters(int argc, char** argv);

// Where a fixed Windows path such as "C:\V_ZADEVAVAD\Server.cfg" lies here.
std::string LocalPath(std::string_view windows_path);

// True when a file (not a folder) exists at the path.
bool IsFile(const std::string& path);

// Failure to open or read a file; the message names the path and the reason.
class FileOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file, opened so that other programs may still read it but not
// write it while it is read. Throws FileOpenError.
std::string ReadFileDenyingWriters(const std::string& path);

// The default handling of a failure that escaped the run: a task-modal
// "Application Error" box on Windows, a line on standard error elsewhere.
void ShowUnhandledFailure(std::string_view failure, std::string_view message);

// What the user asked a program for, such as its version: an information box
// on Windows, where patlink and patlink-local have no console, and a line on
// standard output elsewhere.
void ShowInformation(std::string_view title, std::string_view text);

// The computer's name and the name of the user the program runs as, so that
// an administrator can tell collected reports apart. Never throw: what
// cannot be read says so in the text.
std::string ComputerName();
std::string UserName();

// The time as the workstation's clock shows it, and that time zone's offset
// from UTC at the moment.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int utc_offset_minutes = 0;
};
LocalTime CurrentLocalTime();

// One line for clinic support in the platform's debug channel, from the
// named program: OutputDebugStringA, or syslog at debug level (whose entries
// name the program already). Never names or birth dates.
void Trace(std::string_view program, std::string_view text);

// Ends the process at once with the exit code: TerminateProcess on
// Windows, _exit on POSIX. No library's unload code runs, which matters when
// another thread was stopped inside the database client.
[[noreturn]] void EndProcessNow(int exit_code);

// The run history's file: on Windows runs.log in patlink's folder under
// ProgramData (%ProgramData%\patlink); on POSIX in a folder "history"
// beside the lock files.
std::string RunHistoryFile();

// Makes the folder that will hold the file at the path, unless it is
// there; on Windows one where every logged-on user may add and rotate the
// history, whoever made it. Throws std::runtime_error with the reason.
void MakeFolderOf(const std::string& file);

// Appends the text to the file (made if missing) in one write, and gives
// the file's size after it. Throws std::runtime_error with the reason.
std::uintmax_t AppendToFile(const std::string& path, std::string_view text);

// Renames the file, replacing whatever has the new name. Throws
// std::runtime_error with the reason.
void RenameReplacing(const std::string& from, const std::string& to);

// The whole file, read while others may write, rename or remove it;
// nothing when there is no such file. Throws std::runtime_error.
std::optional<std::string> ReadSharedFile(const std::string& path);


// The Application event log of Windows, where a run that did nothing leaves
// its trace for support to find the next day. Both programs write as one
// source. POSIX has no such log: its syslog traces persist already.
inline constexpr char kEventSource[] = "patlink";

enum class EventType { kWarning, kError };

// One entry of the source with the message ID of event_messages.mc given,
// its text the trace lines given, each as Trace writes it for the program.
// Never throws: a failure to write is traced and otherwise ignored. Writes
// nothing on POSIX.
void WriteEventLogEntry(std::string_view program, EventType type, unsigned event_id,
                        const std::vector<std::string>& lines);

// The source's registration, which lets Event Viewer show the entries'
// text without its "description cannot be found" preamble.
struct EventLogSource {
  bool registered = false;
  std::string message_file;  // the registered EventMessageFile, expanded
};

// Whether the source is registered; nothing where there is no event log.
std::optional<EventLogSource> RegisteredEventLogSource();

// Registers the source with this program's own file as its message file
// (the programs carry the same message table) and says what it wrote.
// Throws std::runtime_error with the reason: writing the key takes an
// administrator.
std::string RegisterEventLogSource();

// Removes the source's key, for a copy of the programs being retired, and
// says what it removed or that there was none. Throws std::runtime_error
// with the reason: like writing it, removing the key takes an administrator.
std::string UnregisterEventLogSource();

// A shared library loaded by name at run time, unloaded with the object.
class SharedLibrary {
 public:
  // Loads the library; loaded() tells whether it was found.
  explicit SharedLibrary(const char* name);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  // Why it did not load: the system's reason.
  const std::string& error() const { return error_; }
  // The full path of the file that was loaded.
  std::string Path() const;
  // The address of an exported function, or nullptr.
  void* Symbol(const char* name) const;

 private:
  void* handle_;
  std::string error_;
};

// The database client library's file names on this platform, in the order
// they are tried: clinics have whichever client came with their server.
std::vector<std::string> ClientLibraryNames();

// A top-level window found by its class name.
struct Window {
  std::intptr_t handle = 0;  // Windows
  std::string address;       // POSIX: the socket standing in for the window
};

std::optional<Window> FindWindowByClass(const char* class_name);

// Delivers a message and waits for the reply, at most for the bound. No
// value when the window did not answer in time (or is gone).
std::optional<std::intptr_t> SendMessageWithin(const Window& window, unsigned message,
                                               std::uintptr_t wparam, std::intptr_t lparam,
                                               std::chrono::milliseconds bound);

// Starts a program file found in a fixed Windows working folder, shown
// normally, with one parameter text. Follows ShellExecute's rule: a result
// above 32 means started; 2 means the file was not found. Call it on a
// thread of its own: on Windows it initialises COM there, as the shell needs.
std::intptr_t StartProgram(const char* verb, const char* file, const char* parameters,
                           std::string_view windows_folder);

// Whether a process of the program file runs for the caller: on Windows
// one whose file name is `file` (letter case ignored) in the caller's logon
// session, wherever it was started from. Sessions are read from the
// system's list, never by opening another user's process; a process whose
// session cannot be read counts as another session's, so that one user's
// application never keeps every other user's runs from starting theirs. On
// POSIX one of the user's processes whose executable is `file` in the
// folder standing in for `windows_folder`.
bool ProgramRunning(const char* file, std::string_view windows_folder);

// Who a named lock is shared with. Windows keeps the windows of each logon
// session apart, so a lock about a window is the session's; a lock about
// the database is the machine's, across Remote Desktop sessions too. POSIX
// stand-ins have one namespace for both.
enum class LockScope { kSession, kMachine };

// A named lock held while the object lives, serialising runs. Throws
// std::runtime_error when the bound passes first, and when the lock cannot
// be made or opened: either way the run cannot know who holds it.
class SystemLock {
 public:
  SystemLock(const char* name, std::chrono::milliseconds bound, LockScope scope);
  ~SystemLock();
  SystemLock(const SystemLock&) = delete;
  SystemLock& operator=(const SystemLock&) = delete;
  // Whether another holder had it when this one asked.
  bool waited() const { return waited_; }

 private:
  std::intptr_t handle_;
  bool waited_ = false;
};

// The machine's monotonic clock in microseconds: the same clock in every
// process of the machine, so that runs can compare their moments.
std::int64_t MachineClockMicroseconds();

// A few numbers shared by the runs of one logon session (on POSIX, of the
// stand-in folders), zero until a run sets them. Windows keeps them in
// memory while a run has them open; POSIX in a file beside the windows.
class SessionRecord {
 public:
  using Slots = std::array<std::int64_t, 4>;
  // Throws std::runtime_error when the record cannot be made or opened.
  explicit SessionRecord(const char* name);
  ~SessionRecord();
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;
  // Calls change with the numbers under the record's own session lock, and
  // keeps what it leaves. Throws std::runtime_error when another run holds
  // the lock past the bound.
  void Update(const std::function<void(Slots&)>& change, std::chrono::milliseconds bound);

 private:
  std::string lock_name_;
  std::intptr_t handle_;  // the file (POSIX) or the mapping (Windows)
  void* view_ = nullptr;  // Windows: the mapped numbers
};

}  // namespace patlink::platform
