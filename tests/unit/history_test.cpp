// The run history's lines, its rotation, the event messages of its
// outcomes, and what the check makes of the last runs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "check/steps.h"
#include "run/history.h"

namespace patlink {
namespace {

namespace fs = std::filesystem;

// The outcomes the loops below go through, so each word, round trip and event id is checked for
// each of them.
const std::vector<RunOutcome> kAllOutcomes = {
    RunOutcome::kHandedOff,     RunOutcome::kStoodDown,       RunOutcome::kNotHandedOff, RunOutcome::kRefusedInput,
    RunOutcome::kClientMissing, RunOutcome::kDatabaseFailure, RunOutcome::kTimeout,      RunOutcome::kFailureShown};

// Gives an entry with a fixed time, program and version, not registered, db_ms 40 and no hand-off
// time; only the patient and the differ flag vary.
HistoryEntry Entry(RunOutcome outcome, std::optional<std::int64_t> patient = std::nullopt, bool differ = false) {
  return {"2026-12-14T09:05:31+01:00", "patlink", "1.0.0", outcome, patient, false, differ, 40, std::nullopt};
}

// The last LocalTime field is the zone offset in minutes: 60 gives +01:00, 345 gives +05:45, and
// -30 gives -00:30, keeping the sign even when the hours are zero.
TEST(HistoryTest, TheTimeIsIso8601WithTheZonesOffset) {
  const struct {
    platform::LocalTime time;
    const char* written;
  } cases[] = {
      {{2026, 12, 14, 9, 5, 31, 60}, "2026-12-14T09:05:31+01:00"},
      {{2026, 1, 2, 3, 4, 5, 0}, "2026-01-02T03:04:05+00:00"},
      {{2026, 7, 1, 23, 59, 59, -30}, "2026-07-01T23:59:59-00:30"},
      {{2026, 7, 1, 0, 0, 0, 345}, "2026-07-01T00:00:00+05:45"},
      {{2026, 7, 1, 12, 0, 0, -210}, "2026-07-01T12:00:00-03:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsoLocalTime(c.time), c.written);
}

// A line holds time, program, version, outcome word, id, registered, differ, db_ms and handoff_ms,
// in that order. Booleans are yes or no and absent values are a dash. Parsing a formatted line
// must give back an equal entry.
TEST(HistoryLineTest, FormatsEachFieldAndReadsItBack) {
  const struct {
    HistoryEntry entry;
    const char* line;
  } cases[] = {
      {{"2026-12-14T09:05:31+01:00", "patlink", "1.0.0", RunOutcome::kHandedOff, 501, true, false, 48, 12},
       "2026-12-14T09:05:31+01:00 patlink 1.0.0 handed-off id=501 registered=yes differ=no db_ms=48 handoff_ms=12"},
      {{"2026-07-01T23:59:59-03:30", "patlink-local", "1.1.0+g1a2b3c4-dirty", RunOutcome::kRefusedInput,
        std::nullopt, false, false, 0, std::nullopt},
       "2026-07-01T23:59:59-03:30 patlink-local 1.1.0+g1a2b3c4-dirty refused-input id=- registered=no differ=no "
       "db_ms=0 handoff_ms=-"},
      {{"2026-12-14T09:05:31+00:00", "patlink", "1.0.0", RunOutcome::kStoodDown, 2147483647, false, true, 30000,
        43000},
       "2026-12-14T09:05:31+00:00 patlink 1.0.0 stood-down id=2147483647 registered=no differ=yes db_ms=30000 "
       "handoff_ms=43000"},
      {{"2026-12-14T09:05:31+00:00", "patlink", "1.0.0", RunOutcome::kFailureShown, std::nullopt, false, false,
        std::nullopt, std::nullopt},
       "2026-12-14T09:05:31+00:00 patlink 1.0.0 failure-shown id=- registered=no differ=no db_ms=- handoff_ms=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FormatHistoryLine(c.entry), c.line);
    EXPECT_EQ(ParseHistoryLine(c.line), c.entry);
  }
  // Each listed outcome must survive formatting and parsing, so every word maps back to its own
  // outcome.
  for (const RunOutcome outcome : kAllOutcomes) {
    const HistoryEntry entry = Entry(outcome, 7);
    EXPECT_EQ(ParseHistoryLine(FormatHistoryLine(entry)), entry) << OutcomeWord(outcome);
  }
}

TEST(HistoryLineTest, LinesThatAreNoEntriesAreNotRead) {
  const std::string good =
      "2026-12-14T09:05:31+01:00 patlink 1.0.0 handed-off id=501 registered=yes differ=no db_ms=48 handoff_ms=12";
  // Each must parse to nullopt: empty, cut short, an extra field, an unknown word, a non-digit or
  // unkeyed id, a non-boolean, a wrong key or an empty value.
  for (const std::string& line : {
           std::string(),
           good.substr(0, good.size() / 2),  // cut short
           good + " extra",
           std::regex_replace(good, std::regex("handed-off"), "delivered"),
           std::regex_replace(good, std::regex("id=501"), "id=5x1"),
           std::regex_replace(good, std::regex("id=501"), "501"),
           std::regex_replace(good, std::regex("registered=yes"), "registered=maybe"),
           std::regex_replace(good, std::regex("db_ms=48"), "db=48"),
           std::regex_replace(good, std::regex("handoff_ms=12"), "handoff_ms="),
       }) {
    EXPECT_EQ(ParseHistoryLine(line), std::nullopt) << line;
  }
}

// A folder of the test's own, removed afterwards.
class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and the removal clears what an aborted
    // earlier run left.
    folder_ = fs::temp_directory_path() / ("patlink-history-test-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The file lies in a history folder that SetUp does not make, so the append has to create it.
  std::string File() const { return (folder_ / "history" / "runs.log").string(); }
  static std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path, std::ios::binary);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  fs::path folder_;
};

TEST_F(HistoryFileTest, TheFileBecomesTheFormerOnceItPassesItsSize) {
  const std::string line = FormatHistoryLine(Entry(RunOutcome::kHandedOff, 1));
  const std::uintmax_t size = line.size() + 2;  // with CR LF
  const struct {
    int appended;
    std::uintmax_t rotate_at;
    std::size_t current, former;  // lines in FILE and FILE.1 afterwards
  } cases[] = {
      {1, 3 * size, 1, 0},
      {2, 3 * size, 2, 0},
      {3, 3 * size, 0, 3},      // the third reaches the size: rotated at once
      {4, 3 * size, 1, 3},
      {7, 3 * size, 1, 3},      // the second rotation replaces the first's file
      {5, 3 * size + 1, 1, 4},  // passed only by the fourth
      {3, 1, 0, 1},             // every line rotates: the last one kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.appended) + " lines, rotated at " + std::to_string(c.rotate_at));
    fs::remove_all(folder_);
    fs::create_directories(folder_);  // as ProgramData is there
    for (int i = 1; i <= c.appended; ++i)
      AppendHistoryLine(File(), FormatHistoryLine(Entry(RunOutcome::kHandedOff, i)), c.rotate_at);
    EXPECT_EQ(LinesOf(File()).size(), c.current);
    EXPECT_EQ(LinesOf(File() + ".1").size(), c.former);
    // Both files read as one, oldest first, the newest last.
    const std::vector<HistoryEntry> entries = LastHistoryEntries(File(), 100);
    // The former file is read before the current one, so entry i holds patient
    // appended-(count-1-i): seven appended, four read, gives 4, 5, 6, 7.
    ASSERT_EQ(entries.size(), c.current + c.former);
    for (std::size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(entries[i].patient, c.appended - static_cast<std::int64_t>(entries.size() - 1 - i));
    // Whole lines with CR LF, as Notepad shows them.
    for (const std::string& path : {File(), File() + ".1"})
      for (const std::string& written : LinesOf(path)) {
        // getline splits only at LF, so each stored line still ends in CR, which is cut off before
        // parsing.
        EXPECT_TRUE(written.ends_with("\r")) << written;
        EXPECT_TRUE(ParseHistoryLine(written.substr(0, written.size() - 1))) << written;
      }
  }
}

// The former file ends in a torn line, and the current file mixes an LF-only line with a CR LF
// one. The torn line is skipped and both endings are read. A limit of 2 keeps the newest two,
// oldest first, and a missing folder gives no entries rather than an error.
TEST_F(HistoryFileTest, TheLastEntriesSkipWhatIsNoEntry) {
  fs::create_directories(folder_ / "history");
  std::ofstream(File() + ".1", std::ios::binary) << FormatHistoryLine(Entry(RunOutcome::kTimeout, 1)) << "\r\n"
                                                 << "torn 2026-12\r\n";
  std::ofstream(File(), std::ios::binary) << FormatHistoryLine(Entry(RunOutcome::kHandedOff, 2)) << "\n"
                                          << FormatHistoryLine(Entry(RunOutcome::kStoodDown, 3)) << "\r\n";
  std::vector<std::optional<std::int64_t>> patients;
  for (const HistoryEntry& entry : LastHistoryEntries(File(), 2)) patients.push_back(entry.patient);
  EXPECT_EQ(patients, (std::vector<std::optional<std::int64_t>>{2, 3}));
  EXPECT_EQ(LastHistoryEntries(File(), 10).size(), 3u);
  EXPECT_TRUE(LastHistoryEntries((folder_ / "none" / "runs.log").string(), 10).empty());
}

// AppendHistoryLine throws runtime_error both when a file occupies the folder it must make and
// when a folder stands at the file's path; the rotation size is left at its default.
TEST_F(HistoryFileTest, AFolderThatCannotBeMadeIsAFailureToReport) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "history") << "a file where the folder belongs";
  EXPECT_THROW(AppendHistoryLine(File(), "line"), std::runtime_error);
  fs::remove(folder_ / "history");
  fs::create_directories(File());  // a folder where the file belongs
  EXPECT_THROW(AppendHistoryLine(File(), "line"), std::runtime_error);
}

// Each outcome that writes an entry has its own message, naming the
// outcome's word before the inserted trace.
TEST(EventMessagesTest, EachOutcomeHasItsOwnMessage) {
  // PATLINK_SOURCE_DIR, a macro the build must define, locates the message file in the source
  // tree.
  std::ifstream file(std::string(PATLINK_SOURCE_DIR) + "/src/programs/event_messages.mc");
  std::stringstream text;
  text << file.rdbuf();
  std::map<unsigned, std::string> messages;
  const std::string mc = text.str();
  // Captures each message's id and body. The lazy [^]*? crosses lines up to a line holding only a
  // dot, and the pattern needs LF line ends throughout.
  const std::regex message(R"(MessageId=(\d+)\nSymbolicName=\w+\nLanguage=English\n([^]*?)\n\.\n)");
  for (auto it = std::sregex_iterator(mc.begin(), mc.end(), message); it != std::sregex_iterator(); ++it)
    messages[static_cast<unsigned>(std::stoul((*it)[1]))] = (*it)[2];
  EXPECT_EQ(messages[1], "%1");  // the entries of earlier versions
  std::set<unsigned> ids = {1};
  // A succeeded outcome must have event id 0 and no entry. Every other outcome needs an id no
  // other one uses, whose message ends with its word in brackets, a line break and the inserted
  // trace.
  for (const RunOutcome outcome : kAllOutcomes) {
    const unsigned id = EventId(outcome);
    SCOPED_TRACE(std::string(OutcomeWord(outcome)));
    if (Succeeded(outcome)) {
      EXPECT_EQ(id, 0u);
      continue;
    }
    EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_TRUE(messages[id].ends_with(" (" + std::string(OutcomeWord(outcome)) + ").%n%1")) << messages[id];
  }
  EXPECT_TRUE(ids.insert(kParticularsDifferEvent).second);
  EXPECT_TRUE(messages[kParticularsDifferEvent].ends_with(" (particulars-differ).%n%1"));
  // The file may hold no message beyond id 1, the outcomes' ids and the particulars-differ event.
  EXPECT_EQ(messages.size(), ids.size());
}

// SummariseRuns writes status. Starting it at kProblem proves it is overwritten: ok when every run
// handed off or stood down, a warning for a failure or for another person's particulars. Newest
// means the last entry of the list.
TEST(RunHistoryStepTest, WarnsOfRecentFailuresAndAnotherPersonsParticulars) {
  const struct {
    const char* what;
    std::vector<HistoryEntry> runs;
    check::Status status;
    std::vector<std::string> lines;
  } cases[] = {
      {"all handed off",
       {Entry(RunOutcome::kHandedOff, 1), Entry(RunOutcome::kStoodDown, 2), Entry(RunOutcome::kHandedOff, 1)},
       check::Status::kOk,
       {"the last 3 run(s): 2 handed-off, 1 stood-down", "newest 2026-12-14T09:05:31+01:00 (handed-off)"}},
      {"a failure among them",
       {Entry(RunOutcome::kDatabaseFailure), Entry(RunOutcome::kHandedOff, 1)},
       check::Status::kWarning,
       {"the last 2 run(s): 1 handed-off, 1 database-failure", "newest 2026-12-14T09:05:31+01:00 (handed-off)",
        "1 of them handed no patient off, the newest at 2026-12-14T09:05:31+01:00 (database-failure): Event "
        "Viewer, Application log, source patlink, holds each one's trace."}},
      {"another person's particulars",
       {Entry(RunOutcome::kHandedOff, 4, true)},
       check::Status::kWarning,
       {"the last 1 run(s): 1 handed-off", "newest 2026-12-14T09:05:31+01:00 (handed-off)",
        "1 of them found a record whose last name or date of birth differ from the caller's: its identifier may "
        "belong to another person (the warning entries with event ID 8)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check::Status status = check::Status::kProblem;
    EXPECT_EQ(check::SummariseRuns(c.runs, status), c.lines);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace patlink
