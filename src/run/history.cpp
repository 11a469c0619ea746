/*
 * Maps run outcomes to fixed words and event-log IDs, formats and parses the one-line history
 * entries, and appends and reads them from a log file that rotates. FormatHistoryLine writes nine
 * space-separated words, and ParseHistoryLine splits them back with Words, Value, ReadNumber and
 * ReadFlag, rejecting any line that does not match in full. AppendHistoryLine appends under a
 * machine-wide lock and renames the file to FILE.1 once the size AppendToFile returns reaches the
 * bound. LastHistoryEntries reads FILE.1 before FILE, so its result runs oldest first.
 */
#include "run/history.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"


namespace patlink {

namespace {

struct OutcomeName {
  RunOutcome outcome;
  std::string_view word;
  unsigned event_id;  // 0: no entry
};

// The words are the history's; the IDs event_messages.mc's.
constexpr std::array<OutcomeName, 8> kOutcomes{{
    {RunOutcome::kHandedOff, "handed-off", 0},
    {RunOutcome::kStoodDown, "stood-down", 0},
    {RunOutcome::kNotHandedOff, "not-handed-off", 2},
    {RunOutcome::kRefusedInput, "refused-input", 3},
    {RunOutcome::kClientMissing, "client-missing", 4},
    {RunOutcome::kDatabaseFailure, "database-failure", 5},
    {RunOutcome::kTimeout, "timeout", 6},
    {RunOutcome::kFailureShown, "failure-shown", 7},
}};

// A linear search of kOutcomes; an enum value without a row throws logic_error, so each new
// RunOutcome needs an entry in the table.
const OutcomeName& Named(RunOutcome outcome) {
  for (const OutcomeName& named : kOutcomes)
    if (named.outcome == outcome) return named;
  throw std::logic_error("an outcome without a name");
}

// An empty value is written as "-", which ReadNumber reads back as empty.
std::string Optional(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "-";
}

// Empty words from leading or doubled spaces are skipped by the end != 0 test. For "a  b": "a" is
// pushed, the lone space is skipped, then "b" is pushed.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t end = line.find(' ');
    if (end != 0) words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return words;
}

// "key=value": the value, or nothing when the word is no such pair.
std::optional<std::string_view> Value(std::string_view word, std::string_view key) {
  // With key "id", "id=501" gives "501". "id=" gives an empty value, which ReadNumber then
  // rejects, and a bare "id" fails the size test.
  if (word.size() <= key.size() || !word.starts_with(key) || word[key.size()] != '=') return std::nullopt;
  return word.substr(key.size() + 1);
}

// A number, or "-" for none; false for anything else.
bool ReadNumber(std::string_view text, std::optional<std::int64_t>& number) {
  if (text == "-") {
    number.reset();
    return true;
  }
  std::int64_t value = 0;
  // from_chars takes no leading '+' or blanks and reports overflow as an error; the end check
  // rejects trailing text such as "12x".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  number = value;
  return true;
}

bool ReadFlag(std::string_view text, bool& flag) {
  // Only the exact lowercase words FormatHistoryLine writes are accepted.
  if (text != "yes" && text != "no") return false;
  flag = text == "yes";
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    // Drops the CR of the CR LF that AppendHistoryLine writes; a final newline adds no empty line,
    // because begin then equals the size.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    begin = end + 1;
  }
  return lines;
}

}  // namespace

std::string_view OutcomeWord(RunOutcome outcome) { return Named(outcome).word; }

std::optional<RunOutcome> OutcomeFromWord(std::string_view word) {
  for (const OutcomeName& named : kOutcomes)
    if (named.word == word) return named.outcome;
  return std::nullopt;
}

bool Succeeded(RunOutcome outcome) {
  return outcome == RunOutcome::kHandedOff || outcome == RunOutcome::kStoodDown;
}

unsigned EventId(RunOutcome outcome) { return Named(outcome).event_id; }

std::string IsoLocalTime(const platform::LocalTime& time) {
  // The sign is printed on its own and the hours and minutes come from the magnitude, so -90
  // becomes "-01:30".
  const int offset = time.utc_offset_minutes < 0 ? -time.utc_offset_minutes : time.utc_offset_minutes;
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second, time.utc_offset_minutes < 0 ? '-' : '+', offset / 60,
                offset % 60);
  return text;
}

// The field order must match the word indices ParseHistoryLine reads. Time, program and version
// must hold no spaces, or the line no longer splits into nine words.
std::string FormatHistoryLine(const HistoryEntry& entry) {
  return entry.time + " " + entry.program + " " + entry.version + " " + std::string(OutcomeWord(entry.outcome)) +
         " id=" + Optional(entry.patient) + " registered=" + (entry.registered ? "yes" : "no") +
         " differ=" + (entry.particulars_differ ? "yes" : "no") + " db_ms=" + Optional(entry.database_ms) +
         " handoff_ms=" + Optional(entry.handoff_ms);
}

std::optional<HistoryEntry> ParseHistoryLine(std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  // Exactly nine words: a line with an extra or a missing field is no entry.
  if (words.size() != 9) return std::nullopt;
  HistoryEntry entry;
  entry.time = words[0];
  entry.program = words[1];
  entry.version = words[2];
  const std::optional<RunOutcome> outcome = OutcomeFromWord(words[3]);
  if (!outcome) return std::nullopt;
  entry.outcome = *outcome;
  const auto id = Value(words[4], "id"), registered = Value(words[5], "registered"),
             differ = Value(words[6], "differ"), database = Value(words[7], "db_ms"),
             handoff = Value(words[8], "handoff_ms");
  // Evaluation stops at the first missing key or bad value. The partly filled entry is then
  // discarded.
  if (!id || !registered || !differ || !database || !handoff || !ReadNumber(*id, entry.patient) ||
      !ReadFlag(*registered, entry.registered) || !ReadFlag(*differ, entry.particulars_differ) ||
      !ReadNumber(*database, entry.database_ms) || !ReadNumber(*handoff, entry.handoff_ms))
    return std::nullopt;
  return entry;
}

void AppendHistoryLine(const std::string& file, const std::string& line, std::uintmax_t rotate_at) {
  platform::MakeFolderOf(file);
  // The machine's, as ProgramData is: runs of every session append there.
  const platform::SystemLock lock("patlink-history", kHistoryLockBound, platform::LockScope::kMachine);
  // Rotation follows the append, so the line just written ends up in FILE.1, and any earlier
  // FILE.1 is replaced.
  if (platform::AppendToFile(file, line + "\r\n") >= rotate_at) platform::RenameReplacing(file, file + ".1");
}

std::vector<HistoryEntry> LastHistoryEntries(const std::string& file, std::size_t count) {
  std::vector<HistoryEntry> entries;
  // FILE.1 holds the older lines, so reading it first keeps the entries oldest first. A file that
  // is not there is skipped.
  for (const std::string& path : {file + ".1", file}) {
    const std::optional<std::string> text = platform::ReadSharedFile(path);
    if (!text) continue;
    for (const std::string& line : Lines(*text))
      if (std::optional<HistoryEntry> entry = ParseHistoryLine(line)) entries.push_back(std::move(*entry));
  }
  // Keeps only the last count entries; a count of 0 leaves the result empty.
  if (entries.size() > count) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(count));
  return entries;
}


}  // namespace patlink
