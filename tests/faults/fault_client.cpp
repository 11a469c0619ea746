// A fault-injecting client library for the tests: built as libfbclient.so.2
// and found first through LD_LIBRARY_PATH, it forwards every call to the real
// client and disturbs the calls that PATLINK_FAULTS names:
//
//   PATLINK_FAULTS=ENTRY:N:ACTION[,ENTRY:N:ACTION...]
//
// on the N-th call (counting from 1) of ENTRY (e.g. isc_dsql_execute):
//   fail      refuse the call as the server would, without forwarding it
//   stall     never return
//   pauseMS   wait MS milliseconds, then forward the call
//   drop      cut the process's connections to the server, then forward the
//             call, which then meets a lost connection
//   forward-stall  forward the call, then never return: the server did the
//             work, the caller never hears of it
//   forward-cut    forward the call, then cut the connections and report them
//             lost: the server did the work, its answer never arrived
//
// With PATLINK_REAL_CLIENT=FILE it forwards to that client library instead
// of the system's.
// With PATLINK_FAULT_LOG=FILE it appends "ENTRY N ACTION" there as it applies
// an action, before acting: whether a run reached its fault.
// With PATLINK_FAULT_COUNTS=FILE it writes how many statement handles were
// allocated and how many freed ("allocated N freed M").
// With PATLINK_CALL_COUNTS=FILE it writes how often each entry point was
// called, one "ENTRY N" line each.
// Both are rewritten after every call: the programs end without running the
// destructors of their libraries.
// With PATLINK_MESSAGE_LOG=FILE it appends "PROGRAM ENTRY LENGTH" there for each
// message an XSQLDA of the call describes, laid out as the client lays it
// out: what an old client would have to count in 16 bits.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "wine/gds32/bridge.h"

#ifndef REAL_FBCLIENT
#error "REAL_FBCLIENT must name the real client library's file"
#endif

namespace {

struct Fault {
  std::string entry;
  int call = 0;
  std::string action;
};

std::vector<Fault> ReadFaults() {
  std::vector<Fault> faults;
  const char* text = std::getenv("PATLINK_FAULTS");
  std::string rest = text ? text : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const auto first = item.find(':');
    const auto second = item.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    faults.push_back({item.substr(0, first), std::atoi(item.substr(first + 1).c_str()),
                      item.substr(second + 1)});
  }
  return faults;
}

// The calls made of each entry point, written out when asked.
struct CallCounts : std::map<std::string, int> {
  void Write() const {
    if (const char* file = std::getenv("PATLINK_CALL_COUNTS"))
      if (std::FILE* out = std::fopen(file, "w")) {
        for (const auto& [entry, count] : *this) std::fprintf(out, "%s %d\n", entry.c_str(), count);
        std::fclose(out);
      }
  }
};

// Written at once: a stalled process is ended without its destructors.
void LogApplied(const char* entry, int call, const std::string& action) {
  if (const char* file = std::getenv("PATLINK_FAULT_LOG"))
    if (std::FILE* out = std::fopen(file, "a")) {
      std::fprintf(out, "%s %d %s\n", entry, call, action.c_str());
      std::fclose(out);
    }
}

// The action due at this call of the entry point, or nothing.
std::string Due(const char* entry) {
  static const std::vector<Fault> faults = ReadFaults();
  static CallCounts calls;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const int call = ++calls[entry];
  calls.Write();
  for (const Fault& fault : faults)
    if (fault.entry == entry && fault.call == call) {
      LogApplied(entry, call, fault.action);
      return fault.action;
    }
  return {};
}

// The real client: the system's, or another release's that
// PATLINK_REAL_CLIENT names.
const char* RealClient() {
  const char* other = std::getenv("PATLINK_REAL_CLIENT");
  return other && *other ? other : REAL_FBCLIENT;
}

void* Real(const char* entry) {
  static void* const library = ::dlopen(RealClient(), RTLD_NOW | RTLD_LOCAL);
  void* function = library ? ::dlsym(library, entry) : nullptr;
  if (!function) {
    std::fprintf(stderr, "fault client: no %s in %s\n", entry, RealClient());
    std::abort();
  }
  return function;
}

// Shuts down every TCP connection of the process: the server's among them.
void DropConnections() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        (address.ss_family == AF_INET || address.ss_family == AF_INET6))
      ::shutdown(fd, SHUT_RDWR);
  }
}

[[noreturn]] void Stall() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool ActsAfterForwarding(const std::string& action) { return action.rfind("forward-", 0) == 0; }

// Applies the action before the call; true when the call is refused instead
// of forwarded.
template <typename Status>
bool Disturb(const std::string& action, Status status) {
  if (action.empty() || ActsAfterForwarding(action)) return false;
  if (action == "stall") Stall();
  if (action.rfind("pause", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(action.c_str() + 5)));
    return false;
  }
  if (action == "drop") {
    DropConnections();
    return false;
  }
  if constexpr (std::is_same_v<Status, ISC_STATUS*>) {
    if (action == "fail") {
      static const char text[] = "injected fault";
      status[0] = isc_arg_gds;
      status[1] = isc_random;
      status[2] = isc_arg_string;
      status[3] = reinterpret_cast<ISC_STATUS>(text);
      status[4] = isc_arg_end;
      return true;
    }
  }
  std::fprintf(stderr, "fault client: cannot %s here\n", action.c_str());
  std::abort();
}

// Applies the action after the forwarded call; true when the call's answer
// is replaced by a lost connection.
template <typename Status>
bool Disturbed(const std::string& action, Status status) {
  if (!ActsAfterForwarding(action)) return false;
  if (action == "forward-stall") Stall();
  if (action == "forward-cut") {
    DropConnections();
    if constexpr (std::is_same_v<Status, ISC_STATUS*>) {
      // What the client reports when the answer does not arrive.
      status[0] = isc_arg_gds;
      status[1] = isc_network_error;
      status[2] = isc_arg_string;
      status[3] = reinterpret_cast<ISC_STATUS>("localhost");
      status[4] = isc_arg_gds;
      status[5] = isc_net_read_err;
      status[6] = isc_arg_end;
      return true;
    }
    return false;
  }
  std::fprintf(stderr, "fault client: cannot %s here\n", action.c_str());
  std::abort();
}

// Statement handles allocated and freed, written out after each change.
struct HandleCounts {
  int allocated = 0;
  int freed = 0;
  void Write() const {
    if (const char* file = std::getenv("PATLINK_FAULT_COUNTS"))
      if (std::FILE* out = std::fopen(file, "w")) {
        std::fprintf(out, "allocated %d freed %d\n", allocated, freed);
        std::fclose(out);
      }
  }
} handle_counts;

void Count(const char* entry, ISC_STATUS result, unsigned short option) {
  if (result != 0) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (std::strcmp(entry, "isc_dsql_alloc_statement2") == 0) ++handle_counts.allocated;
  if (std::strcmp(entry, "isc_dsql_free_statement") == 0 && option == DSQL_drop) ++handle_counts.freed;
  handle_counts.Write();
}

template <typename... A>
unsigned short OptionOf(A... args) {
  // isc_dsql_free_statement's third argument says close or drop.
  if constexpr (sizeof...(A) == 3) {
    using Third = std::tuple_element_t<2, std::tuple<A...>>;
    if constexpr (std::is_integral_v<Third>)
      return static_cast<unsigned short>(std::get<2>(std::tuple(args...)));
  }
  return 0;
}

// The length of the message an XSQLDA describes: each value at its
// alignment, then its 2-byte NULL flag.
std::size_t MessageLength(const XSQLDA* da) {
  std::size_t length = 0;
  const auto align = [&](std::size_t to) { length = (length + to - 1) / to * to; };
  for (int i = 0; i < da->sqld; ++i) {
    const XSQLVAR& var = da->sqlvar[i];
    const std::size_t bytes = static_cast<unsigned short>(var.sqllen);
    const int type = var.sqltype & ~1;
    if (type == SQL_VARYING) align(2);
    else if (type != SQL_TEXT) align(bytes < 8 ? bytes : 8);
    length += bytes + (type == SQL_VARYING ? 2 : 0);
    align(2);
    length += 2;
  }
  return length;
}

// The messages a call sends or asks for: its parameters and its row.
template <typename Arguments>
void LogMessages(const char* entry, const Arguments& arguments) {
  static constexpr std::string_view kSending[] = {"isc_dsql_execute", "isc_dsql_fetch",
                                                  "isc_dsql_exec_immed2"};
  const char* file = std::getenv("PATLINK_MESSAGE_LOG");
  if (!file || std::find(std::begin(kSending), std::end(kSending), entry) == std::end(kSending)) return;
  const auto log = [&](auto arg) {
    if constexpr (std::is_convertible_v<decltype(arg), const XSQLDA*>) {
      if (!arg) return;
      if (std::FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s %s %zu\n", program_invocation_short_name, entry, MessageLength(arg));
        std::fclose(out);
      }
    }
  };
  std::apply([&](auto... args) { (log(args), ...); }, arguments);
}

}  // namespace

#define FAULT_ENTRY(name, ret, params, args)                                       \
  extern "C" __attribute__((visibility("default"))) ret name params {              \
    static const auto real = reinterpret_cast<decltype(&::name)>(Real(#name));    \
    const std::string action = Due(#name);                                         \
    if (Disturb(action, a)) {                                                      \
      if constexpr (std::is_same_v<decltype(a), ISC_STATUS*>) return a[1];         \
    }                                                                              \
    LogMessages(#name, std::make_tuple args);                                      \
    const ret result = real args;                                                  \
    Count(#name, static_cast<ISC_STATUS>(result), OptionOf args);                  \
    if (Disturbed(action, a)) {                                                    \
      if constexpr (std::is_same_v<decltype(a), ISC_STATUS*>) return a[1];         \
    }                                                                              \
    return result;                                                                 \
  }
BRIDGE_CALLS(FAULT_ENTRY)
