/*
 * Formats the check's report. Step prints a line with a status label and aligns the message's
 * further lines and the notes under the step name. It also counts problems and warnings. All
 * output goes through Print, which writes only inside the watchdog's InTime. Join, Bits and
 * FormatLocalTime format values for the steps' texts.
 */
#include "check/report.h"

#include <iomanip>
#include <sstream>

namespace patlink::check {

namespace {

// Label column width: "PROBLEM" (7) plus two blanks, so that continuation lines start under the
// step name.
constexpr int kIndent = 9;

}  // namespace

std::string Report::StepLine(Status status, std::string_view step, std::string_view text) {
  // Indexed by the enum's value, so the order must stay kOk, kWarning, kProblem.
  static constexpr const char* kLabels[] = {"OK", "WARNING", "PROBLEM"};
  std::ostringstream line;
  line << std::left << std::setw(kIndent) << kLabels[static_cast<int>(status)] << step << ": " << text;
  return line.str();
}

void Report::Step(Status status, std::string_view step, std::string_view text,
                  const std::vector<std::string>& notes) {
  std::vector<std::string> lines;
  std::istringstream split{std::string(text)};
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  // An empty text still gives one line, so the step's line always prints.
  if (lines.empty()) lines.emplace_back();
  std::string printed = StepLine(status, step, lines[0]) + '\n';
  for (std::size_t i = 1; i < lines.size(); ++i) printed += std::string(kIndent, ' ') + lines[i] + '\n';
  for (const std::string& note : notes) printed += std::string(kIndent, ' ') + note + '\n';
  // The comparison adds 1 or 0 to the atomic counters.
  problems_ += status == Status::kProblem;
  warnings_ += status == Status::kWarning;
  Print(printed);
}

void Report::Note(std::string_view text) { Print(std::string(kIndent, ' ') + std::string(text) + '\n'); }

void Report::Line(std::string_view text) { Print(std::string(text) + '\n'); }

void Report::Print(const std::string& text) {
  // The flush pushes each piece out while InTime still holds the call.
  watchdog_.InTime([&] { out_ << text << std::flush; });
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  // The separator goes only between items: {"A", "B"} with ", " gives "A, B".
  for (const std::string& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
  return text;
}

std::string Bits(int bits) { return std::to_string(bits) + "-bit"; }

std::string FormatLocalTime(const platform::LocalTime& time) {
  // The offset is printed as an absolute value with its own sign: -90 minutes prints "-01:30".
  const int offset = time.utc_offset_minutes < 0 ? -time.utc_offset_minutes : time.utc_offset_minutes;
  std::ostringstream text;
  text << std::setfill('0') << std::setw(4) << time.year << '-' << std::setw(2) << time.month << '-'
       << std::setw(2) << time.day << ' ' << std::setw(2) << time.hour << ':' << std::setw(2) << time.minute
       << ':' << std::setw(2) << time.second << ' ' << (time.utc_offset_minutes < 0 ? '-' : '+')
       << std::setw(2) << offset / 60 << ':' << std::setw(2) << offset % 60;
  return text.str();
}

}  // namespace patlink::check
