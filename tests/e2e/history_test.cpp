// The run history as the real programs write it: one line per run with the
// outcome and number of each path, whole lines from runs at once, and a
// history that cannot be written changing no run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "run/history.h"
#include "run/version.h"
#include "support/perimeter.h"
#include "support/test_database.h"

// Each spawned run gets this environment unchanged, so the children see the same variables as the
// test process.
extern char** environ;

namespace patlink {
namespace {

namespace fs = std::filesystem;
using testing::DriveC;
using testing::PerimeterStandIn;
using testing::WindowsFolder;
using testing::ProgramResult;
using testing::RunProgram;
using testing::Traced;
using testing::TestDatabase;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Beside the lock files, as platform_posix.cpp puts it.
const std::string kBeside = fs::path(WindowsFolder()).parent_path().string();
// The test reads the rotated history under this name plus ".1", and the current one under this
// name.
const std::string kHistory = kBeside + "/history/runs.log";
const std::string kConfigFolder = DriveC() + "/V_ZADEVAVAD";

// A missing file gives an empty vector, which the tests count as no lines before a run. Binary
// mode and getline split on '\n' only, so each line keeps its trailing '\r' for the tests to
// check.
Lines ReadLines(const std::string& file) {
  Lines lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test starts with no configuration folder and no history folder, so the history line counts
// start from zero.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kConfigFolder);
    fs::remove_all(fs::path(kHistory).parent_path());
    db_ = std::make_unique<TestDatabase>("localhost:\\V_DATABASE\\VDATA.GDB");
    db_->CreatePatients({});
    // With the generator at 500, a registration draws 501, the number the new-patient case
    // expects.
    db_->Exec("SET GENERATOR MAIN_GENERATOR TO 500");
    // Patient 7 is the record kKnown finds, and patient 8 is the later run's patient in the
    // stand-down test.
    db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)"
              " VALUES (7, 'Nowak', 'Anna', 'K-7', '2001-01-01')");
    db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)"
              " VALUES (8, 'Kowal', 'Jan', 'K-8', '1950-03-05')");
  }
  void TearDown() override {
    fs::remove_all(kConfigFolder);
    fs::remove_all(fs::path(kHistory).parent_path());
  }
  std::unique_ptr<TestDatabase> db_;
};

// Its particulars match patient 7's record, with 01012001 standing for its date of birth
// 2001-01-01.
const std::vector<std::string> kKnown = {"Nowak", "Anna", "01012001", "K-7"};
// No record holds PX-1, so a run with these parameters registers a new patient.
const std::vector<std::string> kNew = {"Dvořák", "Jiří", "05031950", "PX-1"};

// Each path a run can take leaves one line, with its outcome and number,
// and its stages' times where it entered them.
TEST_F(HistoryTest, EachPathWritesOneLineWithItsOutcomeAndNumber) {
  enum class Perimetry { kRunning, kMissing };
  // patient is nullopt where the run ends before it has a number. prepare sets a case up and
  // returns extra environment entries for RunProgram.
  const struct Case {
    const char* what;
    std::vector<std::string> parameters;
    Perimetry perimetry;
    const char* outcome;
    std::optional<std::int64_t> patient;
    bool registered, differ, handoff_entered;
    int exit_code = 0;
    std::string program = "patlink";
    std::function<std::vector<std::string>()> prepare = [] { return std::vector<std::string>{}; };
  } cases[] = {
      {"a new patient", kNew, Perimetry::kRunning, "handed-off", 501, true, false, true},
      {"a known patient", kKnown, Perimetry::kRunning, "handed-off", 7, false, false, true, 0, "patlink-local"},
      {"another person's particulars", {"Other", "Anna", "02022002", "K-7"}, Perimetry::kRunning, "handed-off", 7,
       false, true, true},
      {"an empty identifier", {"Nowak", "Anna", "01012001", ""}, Perimetry::kRunning, "refused-input",
       std::nullopt, false, false, false},
      {"a new patient's impossible date", {"Nowak", "Anna", "31022001", "K-9"}, Perimetry::kRunning,
       "refused-input", std::nullopt, false, false, false},
      {"no application to start", kKnown, Perimetry::kMissing, "not-handed-off", 7, false, false, true},
      {"no server", kKnown, Perimetry::kRunning, "database-failure", std::nullopt, false, false, false, 0, "patlink",
       [] {
         // Names a server that is not reached, so the run ends with database-failure and no
         // number.
         fs::create_directories(kConfigFolder);
         std::ofstream(kConfigFolder + "/Server.cfg") << "127.0.0.1/1:C\n";
         return std::vector<std::string>{};
       }},
      {"a client library that is none", kKnown, Perimetry::kRunning, "client-missing", std::nullopt, false, false,
       false, 0, "patlink",
       [] {
         // A library by the client's name without its functions.
         const std::string folder = kBeside + "/history-no-client";
         fs::create_directories(folder);
         // create_symlink fails if the name already exists, so any link left by an earlier run is
         // removed first.
         fs::remove(folder + "/libfbclient.so.2");
         fs::create_symlink(std::string(PATLINK_BINARY_DIR) + "/trace-catcher.so", folder + "/libfbclient.so.2");
         // LD_LIBRARY_PATH makes the loader find this library, which has the client's name but
         // none of its functions.
         return std::vector<std::string>{"LD_LIBRARY_PATH=" + folder};
       }},
      {"a server that never answers", kKnown, Perimetry::kRunning, "timeout", std::nullopt, false, false, false, 0,
       "patlink-short-bounds",
       [] {
         // The fault library makes the attach stall, and patlink-short-bounds gives up within its
         // bounds, so the outcome is timeout.
         return std::vector<std::string>{"LD_LIBRARY_PATH=" + std::string(PATLINK_BINARY_DIR) + "/faults",
                                         "PATLINK_FAULTS=isc_attach_database:1:stall"};
       }},
  };
  // The history grows across cases, so each case compares against the count read just before its
  // run. The configuration folder is cleared because the no-server case writes one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kConfigFolder);
    PerimeterStandIn perimeter;
    if (c.perimetry == Perimetry::kRunning) perimeter.StartRunning();
    const Lines before = ReadLines(kHistory);
    const ProgramResult result = RunProgram(c.program, c.parameters, c.prepare());
    EXPECT_EQ(result.exit_code, c.exit_code);
    Lines lines = ReadLines(kHistory);
    ASSERT_EQ(lines.size(), before.size() + 1) << ::testing::PrintToString(result.traces);
    // Lines end in "\r\n", and getline leaves the '\r', which must be stripped before parsing.
    ASSERT_TRUE(lines.back().ends_with("\r"));
    lines.back().pop_back();
    const std::optional<HistoryEntry> entry = ParseHistoryLine(lines.back());
    ASSERT_TRUE(entry) << lines.back();
    EXPECT_EQ(OutcomeWord(entry->outcome), c.outcome) << ::testing::PrintToString(result.traces);
    // Only patlink-local names itself; patlink-short-bounds is recorded as patlink.
    EXPECT_EQ(entry->program, c.program == "patlink-local" ? "patlink-local" : "patlink");
    EXPECT_EQ(entry->version, Version());
    EXPECT_EQ(entry->patient, c.patient);
    EXPECT_EQ(entry->registered, c.registered);
    EXPECT_EQ(entry->particulars_differ, c.differ);
    // Every path, refused input included, records a database time. Only the paths that reach the
    // hand-off record a hand-off time.
    EXPECT_TRUE(entry->database_ms);
    EXPECT_EQ(entry->handoff_ms.has_value(), c.handoff_entered);
    // Never anything the caller typed.
    for (const std::string& typed : c.parameters) {
      // find("") returns 0, so the empty identifier would always be "found". Parameters of two
      // characters or fewer are skipped because they could also match any line by chance.
      if (typed.size() > 2) {
        EXPECT_EQ(lines.back().find(typed), std::string::npos) << typed;
      }
    }
  }
  // The symlinked client folder is shared by no other case and is removed once, after all of them.
  fs::remove_all(kBeside + "/history-no-client");
}

TEST_F(HistoryTest, AConfigurationLockedByAWriterIsAFailureShown) {
  fs::create_directories(kConfigFolder);
  std::ofstream(kConfigFolder + "/Server.cfg") << "localhost\n";
  const int fd = ::open((kConfigFolder + "/Server.cfg").c_str(), O_RDWR);
  // A zeroed flock has l_start and l_len 0, which covers the whole file. The lock belongs to the
  // test process, so the child run meets it as another process's write lock.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  const ProgramResult result = RunProgram("patlink", kKnown);
  ::close(fd);
  EXPECT_EQ(result.exit_code, 1);
  const Lines lines = ReadLines(kHistory);
  // SetUp removed the history, so the failed run's line is the only one, and "-" stands where no
  // number was had.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" failure-shown id=- "), std::string::npos) << lines[0];
}

// Of two runs for different patients, the earlier one stands down when the
// later one reaches a starting application first.
TEST_F(HistoryTest, ARunThatStandsDownSaysSo) {
  PerimeterStandIn perimeter;
  // Installed but not running, and with a delay. The earlier run starts the application, and the
  // later run arrives 500 ms into that start.
  perimeter.Install({.delay_ms = 1500});
  ProgramResult earlier;
  std::thread first([&] { earlier = RunProgram("patlink", kKnown); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProgramResult later = RunProgram("patlink", {"Kowal", "Jan", "05031950", "K-8"});
  first.join();
  ASSERT_EQ(perimeter.Messages().back(), "1025 1 8 reply 1") << ::testing::PrintToString(earlier.traces);
  Lines lines = ReadLines(kHistory);
  ASSERT_EQ(lines.size(), 2u);
  std::map<std::int64_t, std::string> outcomes;
  for (std::string& line : lines) {
    // Strips the '\r' that ReadLines leaves on each line.
    line.pop_back();
    const std::optional<HistoryEntry> entry = ParseHistoryLine(line);
    ASSERT_TRUE(entry) << line;
    // value_or(0) files a line without a number under 0, so only keys 7 and 8 are checked.
    outcomes[entry->patient.value_or(0)] = OutcomeWord(entry->outcome);
  }
  EXPECT_EQ(outcomes[8], "handed-off");
  // Stood down, or accepted before the later click's patient: never a failure.
  EXPECT_TRUE(outcomes[7] == "stood-down" || outcomes[7] == "handed-off") << outcomes[7];
  // The earlier run's trace names the later run exactly when its history line says stood-down.
  EXPECT_EQ(Traced(earlier, "a later run for another patient"), outcomes[7] == "stood-down");
}

// Twenty runs at once across a rotation: every line whole and present, and
// the file within its size.
TEST_F(HistoryTest, TwentyRunsAtOnceLoseAndTearNoLine) {
  fs::create_directories(fs::path(kHistory).parent_path());
  // Its outcome is kHandedOff, so the final count of refused runs never counts a filler line.
  HistoryEntry earlier{"2026-12-14T09:05:31+01:00", "patlink", "0.9.0", RunOutcome::kHandedOff, 1, false, false, 1,
                       1};
  const std::string filler = FormatHistoryLine(earlier) + "\r\n";
  // Some ten lines short of the size, so that the runs pass it.
  const std::size_t fillers = kHistoryRotateBytes / filler.size() - 10;
  {
    std::ofstream file(kHistory, std::ios::binary);
    for (std::size_t i = 0; i < fillers; ++i) file << filler;
  }
  constexpr int kRuns = 20;
  std::vector<pid_t> pids;
  const std::string path = std::string(PATLINK_BINARY_DIR) + "/patlink";
  for (int i = 0; i < kRuns; ++i) {
    // Refused at once: the runs' ends come as close together as runs can.
    std::vector<std::string> words = {path, "Nowak", "Anna", "01012001", ""};
    std::vector<char*> argv;
    // argv points into words, which outlives the posix_spawn call within the same iteration.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child receives no descriptor of the test process beyond the standard three.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // Spawned directly and waited for only after all twenty are started, so the runs overlap.
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The rotated file is read first, then the current one; together they must hold every filler and
  // every run, with no line lost.
  Lines lines = ReadLines(kHistory + ".1");
  const Lines current = ReadLines(kHistory);
  lines.insert(lines.end(), current.begin(), current.end());
  ASSERT_EQ(lines.size(), fillers + kRuns);
  int runs = 0;
  for (std::string& line : lines) {
    ASSERT_TRUE(line.ends_with("\r")) << line;
    line.pop_back();
    const std::optional<HistoryEntry> entry = ParseHistoryLine(line);
    ASSERT_TRUE(entry) << line;
    // Only lines of this version with refused input count, so a torn or merged line would leave
    // the total short.
    runs += entry->version == Version() && entry->outcome == RunOutcome::kRefusedInput;
  }
  EXPECT_EQ(runs, kRuns);
  // After crossing the size, the current file was started anew and the full one became ".1".
  EXPECT_LT(fs::file_size(kHistory), kHistoryRotateBytes);
  EXPECT_GE(fs::file_size(kHistory + ".1"), kHistoryRotateBytes);
}

// A history that cannot be written (its folder a file, the file a folder, a
// full disk, the lock held past its bound) changes neither the hand-off nor
// the exit code; the trace says why, and the run is not held up beyond the
// lock's bound.
TEST_F(HistoryTest, AHistoryThatCannotBeWrittenChangesNoRun) {
  const std::string folder = fs::path(kHistory).parent_path().string();
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  // Returns the run's result with its elapsed time; the baseline run gives the time the bounds are
  // measured from.
  const auto timed = [] {
    const auto started = Clock::now();
    ProgramResult result = RunProgram("patlink", kKnown);
    return std::pair{result, Clock::now() - started};
  };
  const auto [baseline, baseline_took] = timed();
  ASSERT_EQ(baseline.exit_code, 0);
  const struct {
    const char* what;
    std::function<void()> spoil;
    const char* traced;
  } cases[] = {
      {"its folder a file", [&] { std::ofstream(folder) << "no folder"; }, "cannot make the folder"},
      {"its file a folder", [&] { fs::create_directories(kHistory); }, "Is a directory"},
      {"a full disk",
       [&] {
         fs::create_directories(folder);
         // Writes through a link to /dev/full fail with ENOSPC, whose message the trace must
         // carry.
         fs::create_symlink("/dev/full", kHistory);
       },
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each spoiling leaves something different in place, so the folder is removed before every
    // case.
    fs::remove_all(folder);
    c.spoil();
    const auto [result, took] = timed();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(Traced(result, "no run history line written: ")) << ::testing::PrintToString(result.traces);
    EXPECT_TRUE(Traced(result, c.traced)) << ::testing::PrintToString(result.traces);
    // A failed write may cost at most the lock's bound plus one second beyond a normal run.
    EXPECT_LT(took, baseline_took + kHistoryLockBound + std::chrono::seconds(1));
  }
  fs::remove_all(folder);
  {
    SCOPED_TRACE("the lock held by another");
    const int lock = ::open((kBeside + "/patlink-history.lock").c_str(), O_RDWR | O_CREAT, 0666);
    // flock locks belong to the open file, so the child's attempt on the same name conflicts until
    // the descriptor is closed.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const auto [result, took] = timed();
    ::close(lock);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(Traced(result, "no run history line written: another run held the lock"))
        << ::testing::PrintToString(result.traces);
    // The run must really have waited, at least half the bound, before giving up.
    EXPECT_GE(took, baseline_took + kHistoryLockBound / 2);
    EXPECT_LT(took, baseline_took + kHistoryLockBound + std::chrono::seconds(1));
  }
  // Five runs: the baseline, three spoiled histories and the held lock. Each handed off patient 7,
  // so no history failure stopped a hand-off.
  EXPECT_EQ(perimeter.Messages(), Lines(5, "1025 1 7 reply 1"));
}

}  // namespace
}  // namespace patlink
