// Test-only, loaded with LD_PRELOAD: the programs' syslog lines go to the
// file named by PATLINK_TRACE_FILE, one per line, so that a test reads what
// a run traced without a syslog daemon.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void AppendTo(const char* path, const char* prefix, const char* format, va_list arguments) {
  if (FILE* file = std::fopen(path, "a")) {
    std::fputs(prefix, file);
    std::vfprintf(file, format, arguments);
    std::fputc('\n', file);
    std::fclose(file);
  }
}

// PATLINK_TRACE_COPY names a log of another program (the perimetry
// stand-in's) that gets each line too, as "trace LINE", so that a test sees
// the order of both. With PATLINK_TRACE_TAG the copy reads "MS trace TAG
// LINE", MS the monotonic clock in ms as the stand-in stamps its lines, so
// that the runs sharing a log are told apart and placed in time.
void Append(const char* format, va_list arguments) {
  if (const char* path = std::getenv("PATLINK_TRACE_FILE")) {
    va_list copy;
    va_copy(copy, arguments);
    AppendTo(path, "", format, copy);
    va_end(copy);
  }
  const char* path = std::getenv("PATLINK_TRACE_COPY");
  if (!path) return;
  std::string prefix = "trace ";
  if (const char* tag = std::getenv("PATLINK_TRACE_TAG")) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    prefix = std::to_string(now.tv_sec * 1000LL + now.tv_nsec / 1000000) + " trace " + tag + " ";
  }
  AppendTo(path, prefix.c_str(), format, arguments);
}

}  // namespace

extern "C" {

void syslog(int, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Append(format, arguments);
  va_end(arguments);
}

// What a fortified build calls instead.
void __syslog_chk(int, int, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Append(format, arguments);
  va_end(arguments);
}
}
