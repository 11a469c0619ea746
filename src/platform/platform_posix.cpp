// POSIX stand-ins for the Windows facilities the program uses.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "platform/platform.h"
#include "platform/workstation_posix.h"

#ifndef PATLINK_DRIVE_C
#error "PATLINK_DRIVE_C must name the folder standing in for drive C:"
#endif
#ifndef PATLINK_WINDOWS_DIR
#error "PATLINK_WINDOWS_DIR must name the folder of the sockets standing in for windows"
#endif
#ifndef PATLINK_BUILD_DIR
#error "PATLINK_BUILD_DIR must name the build folder that holds the workstation's folders"
#endif

namespace patlink::platform {

namespace {

// Closes a file descriptor when it goes out of scope.
class Descriptor {
 public:
  // Takes ownership of fd; a negative value, as a failed open returns, is held but never closed,
  // so open's result can be wrapped before it is checked.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, so each descriptor is closed once.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string CannotOpen(const std::string& path, const std::string& reason) {
  return "Cannot open file \"" + path + "\". " + reason;
}

std::string DriveC() { return WorkstationFolder(PATLINK_DRIVE_C); }
std::string WindowsFolder() { return WorkstationFolder(PATLINK_WINDOWS_DIR); }

}  // namespace

// With PATLINK_TEST_LANE set and not empty, a path under PATLINK_BUILD_DIR moves under the lane:
// build "/b", lane "/t" turn "/b/w/c" into "/t/w/c", while "/bx/c" stays because the character
// after the prefix is not a slash.
std::string WorkstationFolder(std::string_view built) {
  const char* lane = std::getenv("PATLINK_TEST_LANE");
  const std::string_view build = PATLINK_BUILD_DIR;
  if (lane == nullptr || *lane == '\0' || built.substr(0, build.size()) != build ||
      (built.size() > build.size() && built[build.size()] != '/')) {
    return std::string(built);
  }
  return lane + std::string(built.substr(build.size()));
}

std::vector<std::string> ProgramParameters(int argc, char** argv) {
  // argv[0] is the program's own name and is dropped; with argc 0 the range is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string LocalPath(std::string_view windows_path) {
  // "C:\A\B" becomes PATLINK_DRIVE_C "/A/B"; letter case is kept.
  std::string path = DriveC();
  // substr(2) drops the drive letter and colon; the backslash after them becomes the slash joining
  // the rest to DriveC().
  std::string_view rest = windows_path.substr(2);
  for (char c : rest) path += c == '\\' ? '/' : c;
  return path;
}

bool IsFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a file counts as a file; anything that is not a
  // folder passes.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string ReadFileDenyingWriters(const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw FileOpenError(CannotOpen(path, std::strerror(errno)));
  // POSIX has no share modes: a shared record lock is the nearest thing to
  // "others may read but not write"; a writer holding a write lock refuses it.
  struct flock lock {};
  // l_start and l_len stay zero, which covers the whole file however far it grows. F_SETLK does
  // not wait: a writer's lock makes it fail at once.
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(file.get(), F_SETLK, &lock) != 0) {
    // Both errno values are the refusal of a lock held by another process.
    if (errno == EACCES || errno == EAGAIN)
      throw FileOpenError(CannotOpen(path, "The file is locked for writing by another process."));
    throw FileOpenError(CannotOpen(path, std::strerror(errno)));
  }
  std::string text;
  char buffer[4096];
  // read gives 0 at end of file; EINTR retries so a signal does not cut the text short. The record
  // lock ends when the descriptor closes, on return or throw.
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileOpenError(CannotOpen(path, std::strerror(errno)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void ShowUnhandledFailure(std::string_view failure, std::string_view message) {
  std::cerr << "Application Error: " << failure << ": " << message << std::endl;
}

void ShowInformation(std::string_view, std::string_view text) { std::cout << text << std::endl; }

std::string ComputerName() {
  char name[256] = {};
  // One byte is held back from gethostname so that a name cut at the buffer's end still ends in
  // the zero from the initialiser.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string("(unknown: ") + std::strerror(errno) + ")";
  return name;
}

std::string UserName() {
  // The user the program runs as; the login name where that cannot be read.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user id has no passwd entry; then the login name
  // is tried, then the number itself.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
  if (const char* login = ::getlogin()) return login;
  return "(unknown: user " + std::to_string(::geteuid()) + ")";
}

LocalTime CurrentLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0; tm_gmtoff is seconds east of UTC, so 7200 becomes
  // 120 minutes.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
          static_cast<int>(local.tm_gmtoff / 60)};
}

// The text is an argument to "%.*s", not the format, so a '%' in it prints as it stands, and the
// length bounds it, as a string_view need not end in zero.
void Trace(std::string_view, std::string_view text) {
  ::syslog(LOG_USER | LOG_DEBUG, "%.*s", static_cast<int>(text.size()), text.data());
}

void EndProcessNow(int exit_code) { ::_exit(exit_code); }

// The syslog traces are the record here; nothing more to write.
void WriteEventLogEntry(std::string_view, EventType, unsigned, const std::vector<std::string>&) {}

std::string RunHistoryFile() {
  // Beside the lock files, as each stand-in workstation has its own.
  const std::string windows = WindowsFolder();
  // With the windows folder at "/w/x/windows", the history is "/w/x/history/runs.log".
  return windows.substr(0, windows.find_last_of('/') + 1) + "history/runs.log";
}

void MakeFolderOf(const std::string& file) {
  const std::string folder = file.substr(0, file.find_last_of('/'));
  // Only the last folder is made, so its parent must exist. EEXIST is accepted only when the name
  // is a folder, otherwise the error becomes ENOTDIR; the process umask narrows 0777.
  if (::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    errno = ENOTDIR;
  }
  throw std::runtime_error("cannot make the folder " + folder + ": " + std::strerror(errno));
}

std::uintmax_t AppendToFile(const std::string& path, std::string_view text) {
  const auto failed = [&path] {
    return std::runtime_error("cannot append to " + path + ": " + std::strerror(errno));
  };
  // O_APPEND puts each write at the end of the file, even when other runs append to it too.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) throw failed();
  struct stat before {};
  // The size before the write is where a partial line is cut back to and the base of the result:
  // 100 bytes plus a 20-byte line gives 120.
  if (::fstat(file.get(), &before) != 0) throw failed();
  const ssize_t written = ::write(file.get(), text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) {
    // A short write with no errno of its own counts as ENOSPC; errno is set again after ftruncate,
    // which may change it, so failed() reports the write's error.
    const int error = written < 0 ? errno : ENOSPC;
    // A line cut short (a full disk) would run into the next one.
    if (written > 0) static_cast<void>(::ftruncate(file.get(), before.st_size));
    errno = error;
    throw failed();
  }
  return static_cast<std::uintmax_t>(before.st_size) + text.size();
}

void RenameReplacing(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step; both names must be on one file system.
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
}

std::optional<std::string> ReadSharedFile(const std::string& path) {
  // Unlike ReadFileDenyingWriters, no lock is taken, so writers are never refused; a missing file
  // gives nullopt, any other open failure throws.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// There is no event log here: the source is never found, and registering or removing it throws.
std::optional<EventLogSource> RegisteredEventLogSource() { return std::nullopt; }

std::string RegisterEventLogSource() {
  throw std::runtime_error("the event log is Windows's; here the traces go to syslog");
}

std::string UnregisterEventLogSource() {
  throw std::runtime_error("the event log is Windows's; here the traces go to syslog");
}

// Bare names, so dlopen looks for them in the loader's search folders.
std::vector<std::string> ClientLibraryNames() { return {"libfbclient.so.2", "libgds.so"}; }

// RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here with
// dlerror's reason rather than at a later call; RTLD_LOCAL keeps its symbols from resolving
// libraries loaded later.
SharedLibrary::SharedLibrary(const char* name) : handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) {
    const char* reason = ::dlerror();
    error_ = reason ? reason : "not loaded";
  }
}

std::string SharedLibrary::Path() const {
  link_map* map = nullptr;
  // The link map's l_name is the path the loader opened the file by; empty when nothing is loaded
  // or the map cannot be read.
  if (!handle_ || ::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

std::optional<Window> FindWindowByClass(const char* class_name) {
  // A window is a Unix socket named after the class in the windows folder; handle stays 0 and only
  // address is used. Only sockets count, so a plain file of that name is no window.
  const std::string address = WindowsFolder() + "/" + class_name;
  struct stat info {};
  if (::stat(address.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return Window{0, address};
}

std::optional<std::intptr_t> SendMessageWithin(const Window& window, unsigned message,
                                               std::uintptr_t wparam, std::intptr_t lparam,
                                               std::chrono::milliseconds bound) {
  // The bound holds for the whole exchange, however the window trickles or
  // floods its answer: a reply is a short number and a line end.
  constexpr std::size_t kLongestReply = 32;
  // One deadline covers connecting, sending and receiving: wait polls for the time left, retries a
  // poll interrupted by a signal, and gives false once the time is gone.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto wait = [&](short events, int fd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd poll_fd{fd, events, 0};
    int ready;
    while ((ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()))) < 0 && errno == EINTR) {
    }
    return ready > 0;
  };
  // Non-blocking, so connecting to a listener whose queue is full returns EAGAIN at once instead
  // of waiting past the bound.
  Descriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the address and its closing zero.
  if (window.address.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, window.address.c_str(), window.address.size() + 1);
  // The socket's inode is taken before connecting, so that a stale socket is removed only while
  // the name still points to that same one.
  struct stat named {};
  ::lstat(window.address.c_str(), &named);
  // A window busy with other messages has a full queue: try again until the bound.
  while (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) {
      // Nobody listens: the window's process is gone without removing it.
      // Windows forgets such a window, so the folder does too (unless a new
      // window took the name meanwhile).
      struct stat now {};
      if (::lstat(window.address.c_str(), &now) == 0 && now.st_ino == named.st_ino)
        ::unlink(window.address.c_str());
      return std::nullopt;
    }
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;  // the window is gone
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One line of three decimal numbers: message 1024, wparam 0 and lparam 7 send "1024 0 7\n".
  const std::string line = std::to_string(message) + " " + std::to_string(wparam) + " " +
                           std::to_string(lparam) + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    if (!wait(POLLOUT, sock.get())) return std::nullopt;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(sock.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  while (true) {
    if (!wait(POLLIN, sock.get())) return std::nullopt;
    char buffer[kLongestReply];
    const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buffer, static_cast<std::size_t>(n));
    const auto end = reply.find('\n');
    if (end != std::string::npos) {
      reply.resize(end);
      break;
    }
    // Bytes after the line end are dropped; with no line end yet, more than kLongestReply bytes
    // means no reply.
    if (reply.size() > kLongestReply) return std::nullopt;
  }
  try {
    std::size_t used = 0;
    // The whole line must be a number: "42" gives 42, while "42x" or "" gives no value, and a
    // number beyond long long makes stoll throw, also no value.
    const long long value = std::stoll(reply, &used);
    if (used != reply.size()) return std::nullopt;
    return static_cast<std::intptr_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::intptr_t StartProgram(const char* verb, const char* file, const char* parameters,
                           std::string_view windows_folder) {
  // Results follow ShellExecute's values: 2 not found, 5 access denied, 8 out of memory, and 42
  // standing for any value above 32, which means started. Only the verb "open" runs anything.
  constexpr std::intptr_t kFileNotFound = 2, kAccessDenied = 5, kOutOfMemory = 8, kStarted = 42;
  if (std::string_view(verb) != "open") return kAccessDenied;
  const std::string folder = LocalPath(windows_folder);
  const std::string program = folder + "/" + file;
  if (!IsFile(program)) return kFileNotFound;
  // Checked before forking, so a missing or unrunnable file is reported without making a process.
  if (::access(program.c_str(), X_OK) != 0) return kAccessDenied;
  // Returns once the program runs, as ShellExecute does: the pipe's write
  // end closes at the exec, or carries the exec's error.
  int exec_done[2];
  // O_CLOEXEC makes a successful exec close the write end, so the parent's read sees end of file;
  // only a failed exec writes its errno into the pipe.
  if (::pipe2(exec_done, O_CLOEXEC) != 0) return kOutOfMemory;
  // Fork twice so that the program is nobody's child here and outlives us.
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(exec_done[0]), ::close(exec_done[1]);
    return kOutOfMemory;
  }
  // The first child starts a new session, forks and exits at once, so the grandchild is no child
  // of this process and the waitpid below reaps the first child without waiting for the program.
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int error = 0;
    // The program starts in its own folder with standard input, output and error on /dev/null and
    // descriptors 3 to 1023 closed except the pipe, so it inherits none of this process's other
    // files.
    if (::chdir(folder.c_str()) == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != exec_done[1]) ::close(fd);
      ::execl(program.c_str(), program.c_str(), parameters, static_cast<char*>(nullptr));
    }
    // Reached only when chdir or execl fails; _exit leaves this process's cleanup undone in the
    // child.
    error = errno;
    (void)!::write(exec_done[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(exec_done[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  // The parent has closed its write end, so read returns once the grandchild has either exec'd (0
  // bytes) or written its error.
  while ((n = ::read(exec_done[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);
  // ENOENT from exec means file not found; any other exec error means access denied.
  if (n > 0) return error == ENOENT ? kFileNotFound : kAccessDenied;
  return kStarted;
}

bool ProgramRunning(const char* file, std::string_view windows_folder) {
  // As the kernel names executables: by their real path.
  std::string folder = LocalPath(windows_folder);
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  }
  const std::string program = folder + "/" + file;
  const uid_t user = ::getuid();
  DIR* processes = ::opendir("/proc");
  if (!processes) return true;  // cannot tell: a second copy is the worse error
  bool running = false;
  while (const dirent* entry = ::readdir(processes)) {
    const std::string pid = entry->d_name;
    // Only the numeric names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    // The owner of /proc/<pid> is compared with the caller's real user id, so other users'
    // processes are skipped.
    if (::stat(("/proc/" + pid).c_str(), &info) != 0 || info.st_uid != user) continue;
    char target[4096];
    // readlink adds no closing zero, so the length builds the string.
    const ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) continue;  // ended, or a zombie
    std::string executable(target, static_cast<std::size_t>(length));
    // A program file replaced or removed while it runs still runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.ends_with(kDeleted)) executable.resize(executable.size() - kDeleted.size());
    if (executable == program) {
      running = true;
      break;
    }
  }
  ::closedir(processes);
  return running;
}

SystemLock::SystemLock(const char* name, std::chrono::milliseconds bound, LockScope)
    : handle_(-1) {
  // A lock file beside the windows folder: both belong to this machine's runs.
  std::string path = WindowsFolder();
  path = path.substr(0, path.find_last_of('/') + 1) + name + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open lock file " + path + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // flock is tried without waiting, every 20 ms, until the deadline; waited_ turns true at the
  // first refusal, and with a zero bound one refusal throws. The lock lasts while the descriptor
  // is open, which the destructor closes.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    waited_ = true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      throw std::runtime_error(std::string("another run held the lock ") + name + " too long");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  handle_ = fd;
}

SystemLock::~SystemLock() { ::close(static_cast<int>(handle_)); }

std::int64_t MachineClockMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and nanoseconds become microseconds: 5 s and 2,500,000 ns give 5,002,500.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

SessionRecord::SessionRecord(const char* name)
    : lock_name_(std::string(name) + "-record"), handle_(-1) {
  std::string path = WindowsFolder();
  path = path.substr(0, path.find_last_of('/') + 1) + name + ".record";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  handle_ = fd;
}

SessionRecord::~SessionRecord() { ::close(static_cast<int>(handle_)); }

void SessionRecord::Update(const std::function<void(Slots&)>& change,
                           std::chrono::milliseconds bound) {
  // The lock is held from before the read until after the write, so two runs' changes never
  // interleave; if change throws, nothing is written and the lock is released.
  const SystemLock lock(lock_name_.c_str(), bound, LockScope::kSession);
  const int fd = static_cast<int>(handle_);
  Slots slots{};
  // A new file reads short: its numbers are zero.
  if (::pread(fd, slots.data(), sizeof slots, 0) != static_cast<ssize_t>(sizeof slots)) slots = {};
  change(slots);
  // The whole 32-byte array goes back at offset 0 in this machine's byte order; a short or failed
  // write throws after change has run.
  if (::pwrite(fd, slots.data(), sizeof slots, 0) != static_cast<ssize_t>(sizeof slots))
    throw std::runtime_error(std::string("cannot write the record ") + lock_name_ + ": " +
                             std::strerror(errno));
}

}  // namespace patlink::platform
