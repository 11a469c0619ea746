// The run history: one line for each run of patlink or patlink-local in a
// small log on the workstation, so that an administrator can tell
// afterwards what became of a click. Never names, dates of birth or
// identifiers: the patient's number at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace patlink {

// What became of a run, as a fixed word in the history.
enum class RunOutcome {
  kHandedOff,        // the perimetry application accepted the number
  kStoodDown,        // a later click for another patient was handed off first
  kNotHandedOff,     // the hand-off was not delivered, refused, never accepted, or the start failed
  kRefusedInput,     // the caller's particulars were refused (identifier, date, name)
  kClientMissing,    // no usable client library
  kDatabaseFailure,  // connection, lookup or registration failed or was refused
  kTimeout,          // a stage's bound passed before the number was accepted
  kFailureShown,     // a failure shown to the user, exit code 1
};

std::string_view OutcomeWord(RunOutcome outcome);
std::optional<RunOutcome> OutcomeFromWord(std::string_view word);
// Whether the run did what the click asked, or gave way to a later one.
bool Succeeded(RunOutcome outcome);

// The message IDs of event_messages.mc. A run that did nothing writes the
// entry of its outcome; a run that handed off (or stood down) a record whose
// last name or date of birth differ from the caller's writes the warning of
// kParticularsDifferEvent; any other run writes none.
inline constexpr unsigned kParticularsDifferEvent = 8;
// No entry: 0.
unsigned EventId(RunOutcome outcome);

struct HistoryEntry {
  std::string time;  // local, ISO 8601 with the offset
  std::string program;
  std::string version;
  RunOutcome outcome = RunOutcome::kHandedOff;
  std::optional<std::int64_t> patient;  // PATIENTS.ID, where the run had one
  bool registered = false;              // by this run
  bool particulars_differ = false;      // the record's last name or date of birth are another's
  std::optional<std::int64_t> database_ms;  // the database stage, where entered
  std::optional<std::int64_t> handoff_ms;   // the hand-off stage, where entered
  bool operator==(const HistoryEntry&) const = default;
};

// A moment as the history writes it, ISO 8601 with the offset from UTC:
// 2026-12-14T09:05:31+01:00.
std::string IsoLocalTime(const platform::LocalTime& time);

// One line, without its line end:
// 2026-12-14T09:05:31+01:00 patlink 1.0.0 handed-off id=501 registered=yes differ=no db_ms=48 handoff_ms=12
std::string FormatHistoryLine(const HistoryEntry& entry);
// Nothing for a line that is not one.
std::optional<HistoryEntry> ParseHistoryLine(std::string_view line);

// runs.log becomes runs.log.1 once it passes this size, so that the two
// hold the last runs, at least 1,000 of them (a line is at most about 150
// bytes), in at most twice this and one line.
inline constexpr std::uintmax_t kHistoryRotateBytes = 160 * 1024;
// How long a run waits for another run's append: a history line is never
// worth a late end.
inline constexpr std::chrono::milliseconds kHistoryLockBound{500};

// Appends one line (and a CR LF, for Notepad) to the file, making its
// folder if missing; once the file passes rotate_at, it becomes FILE.1. Under
// a machine-wide lock, so that runs at once neither tear nor lose lines.
// Throws std::runtime_error with the reason.
void AppendHistoryLine(const std::string& file, const std::string& line,
                       std::uintmax_t rotate_at = kHistoryRotateBytes);

// The last entries of FILE.1 and FILE, oldest first, at most count; lines
// that are no entries are passed over. Throws std::runtime_error when a
// file is there but cannot be read.
std::vector<HistoryEntry> LastHistoryEntries(const std::string& file, std::size_t count);


}  // namespace patlink
