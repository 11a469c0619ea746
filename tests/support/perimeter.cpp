#include "support/perimeter.h"

#include "platform/workstation_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace patlink::testing {

namespace fs = std::filesystem;

namespace {

// Log, Messages, Starts and Stop all read this file inside the program folder.
const std::string kLog = "perimeter-standin.log";

// Copied beside and renamed into place: a program file that runs cannot be
// written over.
void CopyProgram(const std::string& to) {
  // rename replaces the directory entry in one step, so a running perimeter.exe keeps its old file
  // while the fresh copy takes the name.
  fs::copy_file(PERIMETER_STANDIN, to + ".new", fs::copy_options::overwrite_existing);
  fs::rename(to + ".new", to);
}

}  // namespace

std::string DriveC() { return platform::WorkstationFolder(PATLINK_DRIVE_C); }
std::string WindowsFolder() { return platform::WorkstationFolder(PATLINK_WINDOWS_DIR); }

std::string LaneFolder(const std::string& name) {
  // The build-relative path goes through WorkstationFolder so that a lane's own folder is used
  // when there is one.
  const std::string folder = platform::WorkstationFolder(std::string(PATLINK_BINARY_DIR) + "/" + name);
  fs::create_directories(folder);
  return folder;
}

PerimeterStandIn::PerimeterStandIn() : PerimeterStandIn(DriveC(), WindowsFolder()) {}

PerimeterStandIn::PerimeterStandIn(std::string drive_c, std::string windows)
    : drive_c_(std::move(drive_c)), windows_(std::move(windows)) {
  // The folder is emptied, so Log and Stop see only lines written during this test.
  fs::remove_all(ProgramFolder());
  fs::create_directories(ProgramFolder());
  fs::create_directories(windows_);
  RemoveWindow();
}

PerimeterStandIn::~PerimeterStandIn() { Stop(); }

// Static, built from the build's DriveC(), whereas ProgramFolder uses this instance's drive_c_;
// the two differ after the two-argument constructor.
std::string PerimeterStandIn::Folder() { return DriveC() + "/AUTOMATED_PERIMETER"; }

std::string PerimeterStandIn::ProgramFolder() const { return drive_c_ + "/AUTOMATED_PERIMETER"; }

// The window is a file named after the window class in the windows folder; removing it keeps a
// later test from seeing an earlier window.
void PerimeterStandIn::RemoveWindow() const { fs::remove(windows_ + "/" + standin::kWindowClass); }

void PerimeterStandIn::WriteOrders(const StandInOrders& orders) {
  StandInOrders here = orders;
  here.windows = windows_;
  // The temporary stream is flushed and closed at the end of the statement, so the orders are
  // complete before the program is copied or started.
  std::ofstream(ProgramFolder() + "/perimeter-standin.cfg") << standin::OrdersText(here);
}

void PerimeterStandIn::Install(const StandInOrders& orders) {
  WriteOrders(orders);
  CopyProgram(ProgramFolder() + "/perimeter.exe");
  // The program a launcher hands over to, under a name of its own.
  if (!orders.relaunch.empty()) CopyProgram(ProgramFolder() + "/" + orders.relaunch);
}

void PerimeterStandIn::StartRunning(const StandInOrders& orders, bool wait_for_window) {
  WriteOrders(orders);
  // As perimeter.exe, so that it is seen running.
  const std::string program = ProgramFolder() + "/perimeter.exe";
  CopyProgram(program);
  // The child runs in the program folder; a failed chdir or exec ends it with 127, which the
  // parent is not told about.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(ProgramFolder().c_str()) != 0) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // At most 1000 polls of 5 ms, about 5 s; it returns even if the log is still empty.
  if (!wait_for_window) {
    // Until it has said it runs.
    for (int i = 0; i < 1000 && Log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return;
  }
  // Looks for a log line exactly "window" every 10 ms for 10 s; on timeout the child is left
  // running for Stop to end through its logged pid.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : Log())
      if (line == "window") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the stand-in made no window");
}

// Reads the file again on each call; a missing log gives an empty vector.
std::vector<std::string> PerimeterStandIn::Log() const {
  std::vector<std::string> lines;
  std::ifstream file(ProgramFolder() + "/" + kLog);
  for (std::string line; std::getline(file, line);) {
    // A line starting with a digit loses everything up to and including its first space, so "1234
    // start pid=77" becomes "start pid=77"; with no space, npos + 1 wraps to 0 and nothing is
    // erased.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') line.erase(0, line.find(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> PerimeterStandIn::Messages() const {
  std::vector<std::string> messages;
  for (const std::string& line : Log())
    if (line.starts_with("message ")) messages.push_back(line.substr(8));
  return messages;
}

int PerimeterStandIn::Starts() const {
  int starts = 0;
  // Each line starting with "start " adds one, as the bool converts to 0 or 1.
  for (const std::string& line : Log()) starts += line.starts_with("start ");
  return starts;
}

// Lines with "start pid=" (10 characters) or "relaunched pid=" (15) give the pids. Each gets
// SIGTERM, then up to 100 checks 10 ms apart, then SIGKILL. A process for which SIGTERM fails is
// skipped.
void PerimeterStandIn::Stop() {
  // Every stand-in wrote its process id; those we started directly are our children.
  for (const std::string& line : Log()) {
    std::size_t at = 0;
    if (line.starts_with("start pid="))
      at = 10;
    else if (line.starts_with("relaunched pid="))
      at = 15;
    else
      continue;
    // std::stol reads the digits after the prefix and throws if none follow.
    const pid_t pid = static_cast<pid_t>(std::stol(line.substr(at)));
    if (::kill(pid, SIGTERM) == 0) {
      // waitpid reaps a child of ours on the way; an unreaped zombie would still answer kill(pid,
      // 0) and keep this loop going.
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
        ::waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
  RemoveWindow();
}

std::vector<std::string> ProgramCommand(const std::string& path, const std::vector<std::string>& parameters) {
  std::vector<std::string> command;
  // With a non-empty loader, /b/x with parameter a becomes {loader, --library-path, L, --argv0,
  // /b/x, /b/x, a}; an unset library path gives an empty argument.
  if (const char* loader = std::getenv("PATLINK_TEST_LOADER"); loader && *loader) {
    const char* library_path = std::getenv("PATLINK_TEST_LIBRARY_PATH");
    command = {loader, "--library-path", library_path ? library_path : "", "--argv0", path};
  }
  command.push_back(path);
  command.insert(command.end(), parameters.begin(), parameters.end());
  return command;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& parameters,
                         const std::vector<std::string>& environment) {
  const std::string path = std::string(PATLINK_BINARY_DIR) + "/" + program;
  char trace_file[] = "/tmp/patlink-traces-XXXXXX";
  // This descriptor is closed at once because the child only gets the name, through
  // PATLINK_TRACE_FILE; the output descriptor stays open to become the child's stdout.
  const int trace_fd = ::mkstemp(trace_file);
  if (trace_fd < 0) throw std::runtime_error("mkstemp");
  ::close(trace_fd);
  char output_file[] = "/tmp/patlink-output-XXXXXX";
  const int output_fd = ::mkstemp(output_file);
  if (output_fd < 0) throw std::runtime_error("mkstemp");
  std::vector<std::string> variables = {
      "LD_PRELOAD=" + std::string(PATLINK_BINARY_DIR) + "/trace-catcher.so",
      "PATLINK_TRACE_FILE=" + std::string(trace_file)};
  // With PATLINK_MESSAGE_LOG set, the program goes through the
  // fault-injecting client, which writes there the length of each message it
  // sends or asks for (unless the test gives a client of its own).
  if (std::getenv("PATLINK_MESSAGE_LOG") && !std::getenv("PATLINK_TEST_LOADER"))
    variables.push_back("LD_LIBRARY_PATH=" + std::string(PATLINK_BINARY_DIR) + "/faults");
  // The caller's variables come last and putenv applies them in order, so they override the ones
  // above.
  variables.insert(variables.end(), environment.begin(), environment.end());
  const std::vector<std::string> command = ProgramCommand(path, parameters);
  int err[2];
  if (::pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output_fd, 1);
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    // The program gets nothing of the test's own: its connections stay the test's.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // putenv keeps the pointer rather than a copy; the strings live in the child's memory until
    // execv copies the environment.
    for (const std::string& variable : variables) ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ::close(output_fd);
  ProgramResult result;
  char buffer[512];
  // EOF comes only once every holder of the write end has closed it, hence the parent's own close
  // above. Draining before waitpid keeps a child with much stderr from blocking on a full pipe.
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
    result.standard_error.append(buffer, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream traces(trace_file);
  for (std::string line; std::getline(traces, line);) result.traces.push_back(line);
  ::unlink(trace_file);
  std::ifstream output(output_file, std::ios::binary);
  result.standard_output.assign(std::istreambuf_iterator<char>(output), {});
  ::unlink(output_file);
  return result;
}

// Substring match, so the text may stand anywhere in any trace line.
bool Traced(const ProgramResult& result, const std::string& text) {
  for (const std::string& line : result.traces)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace patlink::testing
