// Test-only, loaded with LD_PRELOAD: the programs' syslog lines go to the
// file named by PATLINK_TRACE_FILE, one per line, so that a test reads what
// a run traced without a syslog daemon.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void Append(const char* format, va_list arguments) {
  const char* path = std::getenv("PATLINK_TRACE_FILE");
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::vfprintf(file, format, arguments);
    std::fputc('\n', file);
    std::fclose(file);
  }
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
