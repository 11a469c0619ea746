/*
 * Summarises the most recent runs from the history file: a count per outcome, the newest run, and
 * the runs that handed off no patient or found differing particulars. A history that is missing or
 * empty is reported as OK. One that cannot be read is reported as a warning, with advice about who
 * must be able to write it.
 */
#include <map>

#include "check/steps.h"
#include "platform/platform.h"
#include "run/history.h"

namespace patlink::check {

// The status out-parameter starts at OK and is raised to a warning by any failed run or any
// differing particulars; the first returned line is the headline. The runs must not be empty,
// since runs.back() is read.
std::vector<std::string> SummariseRuns(const std::vector<HistoryEntry>& runs, Status& status) {
  status = Status::kOk;
  std::map<RunOutcome, int> counts;  // in the outcomes' order, successes first
  int failed = 0, differ = 0;
  const HistoryEntry* last_failed = nullptr;
  for (const HistoryEntry& run : runs) {
    ++counts[run.outcome];
    if (!Succeeded(run.outcome)) {
      ++failed;
      last_failed = &run;
    }
    differ += run.particulars_differ;
  }
  std::vector<std::string> counted;
  for (const auto& [outcome, count] : counts)
    counted.push_back(std::to_string(count) + " " + std::string(OutcomeWord(outcome)));
  std::vector<std::string> lines = {"the last " + std::to_string(runs.size()) + " run(s): " + Join(counted, ", "),
                                    "newest " + runs.back().time + " (" + std::string(OutcomeWord(runs.back().outcome)) +
                                        ")"};
  if (failed) {
    status = Status::kWarning;
    lines.push_back(std::to_string(failed) + " of them handed no patient off, the newest at " + last_failed->time +
                    " (" + std::string(OutcomeWord(last_failed->outcome)) +
                    "): Event Viewer, Application log, source patlink, holds each one's trace.");
  }
  if (differ) {
    status = Status::kWarning;
    lines.push_back(std::to_string(differ) +
                    " of them found a record whose last name or date of birth differ from the caller's: its "
                    "identifier may belong to another person (the warning entries with event ID " +
                    std::to_string(kParticularsDifferEvent) + ").");
  }
  return lines;
}

void CheckRunHistory(Report& report) {
  constexpr std::string_view step = "run history";
  const std::string file = platform::RunHistoryFile();
  // What the runs wrote is all there is to show: a history that is not
  // there or cannot be read never fails the check.
  std::vector<HistoryEntry> runs;
  try {
    runs = LastHistoryEntries(file, kRunsShown);
  } catch (const std::exception& failure) {
    report.Step(Status::kWarning, step, std::string("cannot be read: ") + failure.what(),
                {"Every user who starts the programs must be able to write there; each run traces why its "
                 "line was not written."});
    return;
  }
  // This test comes before SummariseRuns, which reads runs.back() and so must never get an empty
  // list.
  if (runs.empty()) {
    report.Step(Status::kOk, step, "none yet (" + file + ")");
    return;
  }
  Status status = Status::kOk;
  std::vector<std::string> lines = SummariseRuns(runs, status);
  // The first summary line becomes the step's headline; the remaining lines, followed by the
  // file's path, become its notes.
  const std::string first = lines.front();
  lines.erase(lines.begin());
  lines.push_back("(" + file + ")");
  report.Step(status, step, first, lines);
}

}  // namespace patlink::check
