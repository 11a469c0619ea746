// The check's report: one line per step, starting with its status, and
// indented lines below it with details and what to do.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "run/watchdog.h"

namespace patlink::check {

enum class Status { kOk, kWarning, kProblem };

class Report {
 public:
  // Prints only while no bound of the watchdog has passed, so that nothing
  // follows the line of a bound's end.
  Report(std::ostream& out, Watchdog& watchdog) : out_(out), watchdog_(watchdog) {}

  // A message of several lines (the server's) continues on the note lines.
  void Step(Status status, std::string_view step, std::string_view text,
            const std::vector<std::string>& notes = {});
  void Note(std::string_view text);
  void Line(std::string_view text);
  int problems() const { return problems_; }
  int warnings() const { return warnings_; }

  // "PROBLEM  step: text", as Step prints its first line.
  static std::string StepLine(Status status, std::string_view step, std::string_view text);
  // Where a bound's end prints its one line.
  std::ostream& stream() { return out_; }

 private:
  void Print(const std::string& text);

  std::ostream& out_;
  Watchdog& watchdog_;
  // Read by a bound's end on the watchdog's thread for the exit code.
  std::atomic<int> problems_ = 0;
  std::atomic<int> warnings_ = 0;
};

std::string Join(const std::vector<std::string>& items, std::string_view separator);
std::string Bits(int bits);
// "2026-12-14 09:05:03 +01:00": the workstation's time and its offset from UTC.
std::string FormatLocalTime(const platform::LocalTime& time);

}  // namespace patlink::check
