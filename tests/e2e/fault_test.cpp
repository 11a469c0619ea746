// The real programs when the client library, the connection or the server
// fail at any step: through a fault-injecting client library, and with the
// private server killed or stopped. After each, PATIENTS holds the complete
// new record or nothing of it, and the exit code is the one the run promises.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "registration/registration.h"
#include "support/perimeter.h"
#include "support/test_database.h"

extern char** environ;

namespace patlink {
namespace {

using testing::PerimeterStandIn;
using testing::ProgramResult;
using testing::RunProgram;
using testing::Traced;
using testing::TestDatabase;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kNewPatient = {"Nowak", "Anna", "01012001", "F-1"};
const std::string kCompleteRow = "501|Nowak|Anna|F-1|2001-01-01 00:00:00.0000|";

std::string FirebirdRoot() {
  const char* root = std::getenv("FIREBIRD");
  if (!root) throw std::runtime_error("FIREBIRD must name the test server's root folder");
  return root;
}

pid_t ServerPid() {
  std::ifstream file(FirebirdRoot() + "/server.pid");
  pid_t pid = 0;
  file >> pid;
  return pid;
}

// The calls of each entry point that a run made, as the fault client counts
// them (PATLINK_CALL_COUNTS).
std::map<std::string, int> ReadCallCounts(const std::string& file) {
  std::map<std::string, int> calls;
  std::ifstream in(file);
  for (std::string entry; in >> entry;) in >> calls[entry];
  return calls;
}

std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run of one of the built programs, started beside others.
struct ParallelRun {
  std::string program;
  std::vector<std::string> parameters;
  std::vector<std::string> environment;  // "NAME=value", added to the test's own
  ProgramResult result;
};

// Runs them all, at most `width` at a time. Each gets its own trace file; a
// program stalled on purpose mostly sleeps until its bound, so many can wait
// at once. posix_spawn: a fork would copy the threads' locks of this process.
void RunInParallel(std::vector<ParallelRun>& runs, std::size_t width) {
  struct Started {
    std::size_t index;
    std::string traces;
    std::string errors;
  };
  std::map<pid_t, Started> running;
  std::size_t next = 0;
  const auto start = [&](std::size_t index) {
    ParallelRun& run = runs[index];
    const std::string base = testing::LaneFolder("fault-runs") + "/parallel-" + std::to_string(index);
    Started started{index, base + ".traces", base + ".errors"};
    std::remove(started.traces.c_str());
    std::vector<std::string> variables = {
        "LD_PRELOAD=" + std::string(PATLINK_BINARY_DIR) + "/trace-catcher.so",
        "PATLINK_TRACE_FILE=" + started.traces};
    variables.insert(variables.end(), run.environment.begin(), run.environment.end());
    for (char** variable = environ; *variable; ++variable) variables.push_back(*variable);
    const std::string path = std::string(PATLINK_BINARY_DIR) + "/" + run.program;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& p : run.parameters) argv.push_back(const_cast<char*>(p.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, started.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing of the test's own, such as its connection to the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("posix_spawn " + path);
    running.emplace(pid, std::move(started));
  };
  while (next < runs.size() || !running.empty()) {
    while (running.size() < width && next < runs.size()) start(next++);
    int status = 0;
    pid_t ended = 0;
    // Only our own children: the stand-in is one as well.
    while (ended == 0) {
      for (const auto& [pid, started] : running)
        if ((ended = ::waitpid(pid, &status, WNOHANG)) > 0) break;
      if (ended <= 0) {
        ended = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const Started started = running.at(ended);
    running.erase(ended);
    ProgramResult& result = runs[started.index].result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.traces = ReadLines(started.traces);
    std::ifstream errors(started.errors);
    result.standard_error.assign(std::istreambuf_iterator<char>(errors), {});
    std::remove(started.traces.c_str());
    std::remove(started.errors.c_str());
  }
}

// The number after "registered, ID " in the run's traces: the run says the
// patient is in the database.
std::optional<int> TracedRegistration(const ProgramResult& result) {
  static const std::string said = "registered, ID ";
  for (const std::string& line : result.traces)
    if (const auto at = line.find(said); at != std::string::npos)
      return std::atoi(line.c_str() + at + said.size());
  return std::nullopt;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateDatabase(); }
  void CreateDatabase() {
    db_.reset();
    db_ = std::make_unique<TestDatabase>("localhost:\\V_DATABASE\\VDATA.GDB");
    db_->CreatePatients({});
    db_->Exec("SET GENERATOR MAIN_GENERATOR TO 500");
  }
  // patlink with the faults given, through the fault-injecting client.
  ProgramResult RunWithFaults(const std::string& faults, const std::string& program = "patlink") {
    return RunProgram(program, kNewPatient,
                      {"LD_LIBRARY_PATH=" + std::string(PATLINK_BINARY_DIR) + "/faults",
                       "PATLINK_FAULTS=" + faults});
  }
  // Nothing of the new record, or all of it.
  void ExpectNothingOrTheCompleteRecord() {
    const Lines rows = db_->Patients();
    EXPECT_TRUE(rows.empty() || rows == Lines{kCompleteRow}) << ::testing::PrintToString(rows);
  }

  std::unique_ptr<TestDatabase> db_;
};

// Every call of a new patient's run refused, stalled, or carried out by the
// server with its answer then lost (stalled, or the connection cut). After
// each run its trace agrees with the database and with the perimetry
// application:
// - the trace says the patient is registered exactly when the record is
//   there, and then it is the complete record;
// - it says the outcome is unknown exactly when the commit got no answer;
// - it says it handed off exactly when the application got the number.
// The calls are those the fault client counted in a clean run, so the test
// follows whatever the store calls. The runs go side by side, each with its
// own identifier; the stalls with a bound of a few seconds.
TEST_F(FaultTest, TheTraceAgreesWithTheDatabaseWhateverCallIsDisturbed) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const std::string faults = std::string(PATLINK_BINARY_DIR) + "/faults";
  const std::string counts = testing::LaneFolder("fault-runs") + "/call-counts";
  std::remove(counts.c_str());
  ASSERT_EQ(RunProgram("patlink", {"Nowak", "Anna", "01012001", "T-0"},
                       {"LD_LIBRARY_PATH=" + faults, "PATLINK_CALL_COUNTS=" + counts})
                .exit_code,
            0);
  const std::map<std::string, int> calls = ReadCallCounts(counts);
  ASSERT_GT(calls.count("isc_commit_transaction"), 0u);
  // The call that makes a registration durable: the insert, in a
  // transaction that commits each statement, the third request of its own
  // (after the lookup and the look for older forms, which draws the number).
  const std::pair<std::string, int> durable = {"isc_dsql_exec_immed2", 3};
  // Answered by the client itself: no server to refuse them.
  const std::set<std::string> local = {"isc_vax_integer", "isc_sqlcode", "isc_interprete"};

  struct Case {
    std::string entry;
    int call;
    std::string action;
    std::string id;
    std::string log;  // where the fault client says it acted
    std::string what() const { return entry + ":" + std::to_string(call) + ":" + action + " (" + id + ")"; }
  };
  std::vector<Case> cases;
  std::vector<ParallelRun> runs;
  // Each run its own registration lock: none waits for another's stall.
  std::set<std::string> locks = {RegistrationLockName("T-0")};
  int serial = 0;
  const auto identifier = [&] {
    for (;;) {
      std::string id = "T-" + std::to_string(++serial);
      if (locks.insert(RegistrationLockName(id)).second) return id;
    }
  };
  for (const auto& [entry, count] : calls)
    for (int call = 1; call <= count; ++call)
      for (const std::string action : {"fail", "stall", "forward-stall", "forward-cut"}) {
        if (local.count(entry) && action == "fail") continue;
        Case c{entry, call, action, identifier(), testing::LaneFolder("fault-runs") + "/fault-log-" + std::to_string(cases.size())};
        std::remove(c.log.c_str());
        runs.push_back({action.ends_with("stall") ? "patlink-short-bounds" : "patlink",
                        {"Nowak", "Anna", "01012001", c.id},
                        {"LD_LIBRARY_PATH=" + faults,
                         "PATLINK_FAULTS=" + entry + ":" + std::to_string(call) + ":" + action,
                         "PATLINK_FAULT_LOG=" + c.log}});
        cases.push_back(std::move(c));
      }
  RunInParallel(runs, 12);

  std::map<std::string, std::string> records;  // identifier: the whole row
  for (const std::string& row : db_->Patients()) {
    const auto fields = row.find('|', row.find('|', row.find('|') + 1) + 1);
    records[row.substr(fields + 1, row.find('|', fields + 1) - fields - 1)] = row;
  }
  std::map<int, int> messages;  // key: messages that offered it
  for (const std::string& message : perimeter.Messages()) {
    int kind = 0, wparam = 0, key = 0;
    ASSERT_EQ(std::sscanf(message.c_str(), "%d %d %d", &kind, &wparam, &key), 3) << message;
    ++messages[key];
  }
  std::size_t handed_off = 0;
  int unknown = 0, registered = 0, reached = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ProgramResult& result = runs[i].result;
    SCOPED_TRACE(c.what() + "\n" + ::testing::PrintToString(result.traces));
    // A run ended at its bound by a slow machine before its stall came is
    // still held to the rules below, but not to the fault's own effect.
    const bool fault_reached = !ReadLines(c.log).empty();
    reached += fault_reached;
    if (!c.action.ends_with("stall")) {
      EXPECT_TRUE(fault_reached);
    }
    const std::optional<int> traced = TracedRegistration(result);
    const bool says_unknown = Traced(result, "whether the patient was registered is unknown");
    const auto record = records.find(c.id);
    const std::optional<int> key =
        record == records.end() ? std::nullopt : std::optional(std::stoi(record->second));
    if (says_unknown) {
      EXPECT_FALSE(traced);
    } else {
      EXPECT_EQ(key, traced);
    }
    if (key) {
      EXPECT_EQ(record->second, std::to_string(*key) + "|Nowak|Anna|" + c.id + "|2001-01-01 00:00:00.0000|");
    }
    if (fault_reached) {
      EXPECT_EQ(says_unknown, std::pair(c.entry, c.call) == durable && c.action != "fail");
    }
    // The runs run at once, each for a patient of its own: one that stood
    // down for a later one sent nothing, as it says.
    bool says_handed_off = false, stood_down = false;
    for (const std::string& line : result.traces) {
      if (!line.starts_with("hand-off: ")) continue;
      (line.ends_with("this run's patient was not sent") ? stood_down : says_handed_off) = true;
    }
    EXPECT_EQ(says_handed_off, key && messages.count(*key)) << ::testing::PrintToString(messages);
    if (stood_down) {
      EXPECT_TRUE(key && !messages.count(*key));
    }
    handed_off += says_handed_off;
    // Only an uncertain registration's failed roll-back is shown to the user.
    if (traced) {
      EXPECT_EQ(result.exit_code, 0);
    } else {
      EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.exit_code;
    }
    if (result.exit_code == 0) {
      EXPECT_EQ(result.standard_error, "");
    }
    unknown += says_unknown;
    registered += traced.has_value();
  }
  // Each number offered once, by a run that says so (the clean run's too).
  messages.erase(std::stoi(records.at("T-0")));
  std::size_t offered = 0;
  for (const auto& [key, count] : messages) {
    EXPECT_EQ(count, 1) << key;
    offered += static_cast<std::size_t>(count);
  }
  EXPECT_EQ(offered, handed_off);
  RecordProperty("runs", static_cast<int>(cases.size()));
  RecordProperty("faults_reached", reached);
  RecordProperty("registered", registered);
  RecordProperty("unknown", unknown);
}

// Every statement handle is freed, also that of a statement whose prepare
// the server refused: patlink-local, whose new record is read back by a
// prepared statement.
TEST_F(FaultTest, AStatementWhosePrepareFailsIsFreed) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const std::string counts = testing::LaneFolder("fault-runs") + "/handle-counts";
  for (const char* fault : {"isc_dsql_prepare:1:fail", "isc_dsql_describe_bind:1:fail", ""}) {
    SCOPED_TRACE(fault);
    CreateDatabase();  // a new patient each time
    std::remove(counts.c_str());
    EXPECT_EQ(RunProgram("patlink-local", kNewPatient,
                         {"LD_LIBRARY_PATH=" + std::string(PATLINK_BINARY_DIR) + "/faults",
                          std::string("PATLINK_FAULTS=") + fault, "PATLINK_FAULT_COUNTS=" + counts})
                  .exit_code,
              0);
    std::ifstream file(counts);
    std::string allocated, freed;
    int a = -1, f = -2;
    file >> allocated >> a >> freed >> f;
    EXPECT_GT(a, 0);
    EXPECT_EQ(a, f);
  }
}

// Over a slow link each request counts, and old clients send one for most
// calls: a found patient costs its one lookup in one request, with no
// statement prepared; a registration's lookup also reads the catalogue, the
// look for older stored forms draws the number, and it adds only the insert
// (its commit) and the read-back of the new record, in one request each, in
// the same transaction.
TEST_F(FaultTest, EachPathMakesOnlyTheCallsItsWorkNeeds) {
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Known', 'K-7')");
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const std::string counts = testing::LaneFolder("fault-runs") + "/call-counts";
  struct Case {
    const char* what;
    std::vector<std::string> parameters;
    int statements;  // each allocated, prepared and freed once
    int run;         // statements run once each
    int described;   // statements with parameters, described once each
    int at_once;     // statements run in one request of their own
    int transactions;
  } cases[] = {
      {"patient found", {"Known", "", "01012000", "K-7"}, 0, 0, 0, 1, 1},
      {"new patient", kNewPatient, 0, 0, 0, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(counts.c_str());
    ASSERT_EQ(RunProgram("patlink", c.parameters,
                         {"LD_LIBRARY_PATH=" + std::string(PATLINK_BINARY_DIR) + "/faults",
                          "PATLINK_CALL_COUNTS=" + counts})
                  .exit_code,
              0);
    std::map<std::string, int> calls;
    std::ifstream file(counts);
    for (std::string entry; file >> entry;) file >> calls[entry];
    EXPECT_EQ(calls["isc_attach_database"], 1);
    EXPECT_EQ(calls["isc_database_info"], 0);
    EXPECT_EQ(calls["isc_dsql_exec_immed2"], c.at_once);
    EXPECT_EQ(calls["isc_dsql_alloc_statement2"], c.statements);
    EXPECT_EQ(calls["isc_dsql_prepare"], c.statements);
    EXPECT_EQ(calls["isc_dsql_execute"], c.run);
    EXPECT_EQ(calls["isc_dsql_free_statement"], c.statements);  // the drops, no close of their own
    EXPECT_EQ(calls["isc_dsql_describe"], 0);
    EXPECT_EQ(calls["isc_dsql_describe_bind"], c.described);
    EXPECT_EQ(calls["isc_start_multiple"], c.transactions);
    EXPECT_EQ(calls["isc_commit_transaction"], c.transactions);
    EXPECT_EQ(calls["isc_detach_database"], 1);
  }
  EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 7 reply 1", "1025 1 501 reply 1"}));
}

// The insert is the commit: refused, it stores nothing; the number its
// lookup drew stays drawn.
TEST_F(FaultTest, ARefusedInsertStoresNothing) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  EXPECT_EQ(RunWithFaults("isc_dsql_exec_immed2:3:fail").exit_code, 0);
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_EQ(db_->Scalar("SELECT GEN_ID(MAIN_GENERATOR, 0) FROM RDB$DATABASE"), "501");
  EXPECT_TRUE(perimeter.Messages().empty());
}

// The one database failure the run does not absorb: its roll-back failing.
TEST_F(FaultTest, AFailedRollbackIsShownAndEndsWithCode1) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const ProgramResult result =
      RunWithFaults("isc_dsql_exec_immed2:3:fail,isc_rollback_transaction:1:fail");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.standard_error.find("Application Error: Error: injected fault"),
            std::string::npos)
      << result.standard_error;
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
}

// After the commit only reads are open: a roll-back that fails then has
// nothing to undo, and the user sees nothing. The trace says the patient is
// registered but was not handed off.
TEST_F(FaultTest, AFailedRollbackAfterTheCommitIsOnlyTraced) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  // The fourth request of its own reads the new record back after its insert.
  const ProgramResult result =
      RunWithFaults("isc_dsql_exec_immed2:4:fail,isc_rollback_transaction:1:fail");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(db_->Patients(), (Lines{kCompleteRow}));
  EXPECT_TRUE(perimeter.Messages().empty());
  EXPECT_TRUE(Traced(result, "patient registered, ID 501")) << ::testing::PrintToString(result.traces);
  EXPECT_TRUE(Traced(result, "failure, no hand-off; the patient is registered, ID 501: "))
      << ::testing::PrintToString(result.traces);
  EXPECT_TRUE(Traced(result, "the roll-back after the registration failed, with nothing to undo: "))
      << ::testing::PrintToString(result.traces);
  EXPECT_FALSE(Traced(result, "failure shown to the user")) << ::testing::PrintToString(result.traces);
}

// The connection lost before the insert, which is the commit, is sent:
// nothing is stored. Firebird's client reports the roll-back on a lost
// connection as done (the server drops the transaction with the
// connection), so the run ends quietly.
TEST_F(FaultTest, AConnectionLostBeforeTheCommitStoresNothing) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const ProgramResult result = RunWithFaults("isc_dsql_exec_immed2:3:drop");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
}

// A call that never returns, here the lookup: the run ends at its database
// bound, quietly, with nothing stored and nothing handed off.
TEST_F(FaultTest, AStalledCallEndsTheRunAtItsBound) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const auto started = Clock::now();
  const ProgramResult result = RunWithFaults("isc_dsql_exec_immed2:1:stall");
  const auto took = Clock::now() - started;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GE(took, std::chrono::seconds(30));
  // Ended by that bound: its account is the last word.
  ASSERT_FALSE(result.traces.empty());
  EXPECT_EQ(result.traces.back(), "failure, no hand-off: the database server gave no answer within 30 s");
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
  RecordProperty("stalled_run_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// The server stopped for longer than the run's bound, then resumed. With
// the short bounds: the test above sits through the real one.
TEST_F(FaultTest, AStoppedServerEndsTheRunAtItsBound) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const auto started = Clock::now();
  const ProgramResult result = RunProgram("patlink-short-bounds", kNewPatient);
  const auto took = Clock::now() - started;
  ::kill(server, SIGCONT);
  EXPECT_EQ(result.exit_code, 0);
  // It ended while the server was still stopped, by its bound.
  EXPECT_GE(took, std::chrono::seconds(4));
  ASSERT_FALSE(result.traces.empty());
  EXPECT_EQ(result.traces.back(), "failure, no hand-off: the database server gave no answer within 4 s");
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
}

// The server killed while the run waits to send its insert, which is the
// commit: nothing is stored.
TEST_F(FaultTest, AServerKilledBeforeTheCommitStoresNothing) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  ProgramResult result;
  std::thread run([&] { result = RunWithFaults("isc_dsql_exec_immed2:3:pause1500"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::kill(server, SIGKILL);
  run.join();
  const std::string restart = "bash " + std::string(PATLINK_SOURCE_DIR) +
                              "/tests/fixtures/firebird-server.sh restart " + FirebirdRoot();
  ASSERT_EQ(std::system(restart.c_str()), 0);
  EXPECT_EQ(result.exit_code, 0);  // the roll-back counts as done, as above
  EXPECT_EQ(result.standard_error, "");
  db_.reset();  // its attachment died with the server
  db_ = std::make_unique<TestDatabase>("localhost:\\V_DATABASE\\VDATA.GDB", 3, false);
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
}

// Which came first, the bound or the end of the commit, is decided once: a
// commit that ends in time goes on to the hand-off with no failure traced;
// one that does not makes no hand-off, and the run says nothing after the
// watchdog's account. (patlink-short-bounds: 4 s for the database steps.)
TEST_F(FaultTest, ACommitEndingJustBeforeItsBoundGoesOnAndOneJustAfterEndsThere) {
  const auto run = [&](int commit_ms) {
    return RunWithFaults("isc_dsql_exec_immed2:3:pause" + std::to_string(commit_ms),
                         "patlink-short-bounds");
  };
  {
    SCOPED_TRACE("commit ends before the bound");
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    const ProgramResult result = run(2500);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(db_->Patients(), (Lines{kCompleteRow}));
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 501 reply 1"}));
    EXPECT_TRUE(Traced(result, "patient registered, ID 501"))
        << ::testing::PrintToString(result.traces);
    EXPECT_FALSE(Traced(result, "failure")) << ::testing::PrintToString(result.traces);
  }
  CreateDatabase();
  {
    SCOPED_TRACE("commit ends after the bound");
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    const auto started = Clock::now();
    const ProgramResult result = run(7000);
    const auto took = Clock::now() - started;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_GE(took, std::chrono::seconds(4));
    // Ended at the bound, before the commit was sent: the account of the
    // bound is the last word, and nothing was stored (below).
    ASSERT_FALSE(result.traces.empty());
    EXPECT_EQ(result.traces.back(),
              "failure, no hand-off: the database server gave no answer within 4 s during the "
              "commit; whether the patient was registered is unknown");
    EXPECT_FALSE(Traced(result, "patient registered")) << ::testing::PrintToString(result.traces);
    EXPECT_TRUE(perimeter.Messages().empty());
    // The server rolled back what the ended connection left open.
    EXPECT_TRUE(db_->Patients().empty());
  }
}

// The hand-off and the release have bounds of their own, armed as each begins.
TEST_F(FaultTest, EachStageHasItsOwnBound) {
  {
    SCOPED_TRACE("database steps taking most of their bound leave the hand-off its own");
    PerimeterStandIn perimeter;
    perimeter.Install({.delay_ms = 3000});
    const ProgramResult result =
        RunWithFaults("isc_dsql_exec_immed2:3:pause3000", "patlink-short-bounds");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 501 reply 1"}))
        << ::testing::PrintToString(result.traces);
  }
  {
    // With the real bound of 10 s, which no other test sits through.
    SCOPED_TRACE("a release that stalls ends the run after the hand-off");
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    // The known patient's transaction is committed at the release.
    const ProgramResult result = RunWithFaults("isc_commit_transaction:1:stall");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 501 reply 1"}));
    ASSERT_FALSE(result.traces.empty());
    EXPECT_EQ(result.traces.back(),
              "the database server gave no answer within 10 s while the store was released");
  }
}

// Every message a run sends or asks for stays within what an old client
// library counts in 16 bits, as the client library sees the calls: found
// and new patients, both programs, a stored name longer than the caller's,
// names and an identifier as long as a command line holds.
TEST_F(FaultTest, EveryMessageFitsWhatAnOldClientCanCount) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)"
            " VALUES (7, 'Kowalski-Nowak', 'Jan', 'M-7', '2001-01-01')");
  const std::string faults = std::string(PATLINK_BINARY_DIR) + "/faults";
  const std::string log = testing::LaneFolder("fault-runs") + "/messages";
  const std::string long_text(10000, 'x');
  const struct {
    std::string program;
    std::vector<std::string> parameters;
  } cases[] = {
      {"patlink", {"Nowak", "Anna", "01012001", "M-1"}},
      {"patlink", {"Kowalski", "Jan", "01012001", "M-7"}},
      {"patlink-local", {"Kowalski-Nowak", "Jan", "01012001", "M-7"}},
      {"patlink-local", {"Nowak", "Anna", "01012001", "M-2"}},
      {"patlink", {long_text, "Anna", "01012001", "M-3"}},
      {"patlink", {long_text, long_text, "01012001", long_text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.parameters[3].substr(0, 8));
    std::remove(log.c_str());
    EXPECT_EQ(RunProgram(c.program, c.parameters, {"LD_LIBRARY_PATH=" + faults, "PATLINK_MESSAGE_LOG=" + log})
                  .exit_code,
              0);
    const Lines messages = ReadLines(log);
    EXPECT_FALSE(messages.empty());
    for (const std::string& message : messages)
      EXPECT_LE(std::stoul(message.substr(message.rfind(' ') + 1)), kMaxMessageLength) << message;
  }
}

}  // namespace
}  // namespace patlink
