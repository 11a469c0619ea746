// Test-only, loaded with LD_PRELOAD: the programs' syslog lines go to the
// file named by PATLINK_TRACE_FILE, one per line, so that a test reads what
// a run traced without a syslog daemon.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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
// the order of both.
void Append(const char* format, va_list arguments) {
  if (const char* path = std::getenv("PATLINK_TRACE_FILE")) {
    va_list copy;
    va_copy(copy, arguments);
    AppendTo(path, "", format, copy);
    va_end(copy);
  }
  if (const char* path = std::getenv("PATLINK_TRACE_COPY")) AppendTo(path, "trace ", format, arguments);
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
