// The real programs when the client library, the connection or the server
// fail at any step: through a fault-injecting client library, and with the
// private server killed or stopped. After each, PATIENTS holds the complete
// new record or nothing of it, and the exit code is the one the run promises.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "support/perimeter.h"
#include "support/test_database.h"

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

// A refusal at every call a registration makes: each is absorbed (exit 0,
// no message box) and leaves nothing half-written; the number is handed off
// only when its record is there.
TEST_F(FaultTest, ARefusalAtAnyStepOfARegistrationLeavesNothingHalfWritten) {
  struct Entry {
    const char* name;
    int calls;  // at least as many as one registration makes
  } entries[] = {
      {"isc_attach_database", 1},      {"isc_database_info", 1},
      {"isc_start_multiple", 2},       {"isc_dsql_alloc_statement2", 16},
      {"isc_dsql_prepare", 16},        {"isc_dsql_describe_bind", 16},
      {"isc_dsql_execute", 7},         {"isc_dsql_fetch", 12},
      {"isc_commit_transaction", 2},
  };
  int injected = 0;
  for (const Entry& entry : entries) {
    for (int call = 1; call <= entry.calls; ++call) {
      const std::string fault = std::string(entry.name) + ":" + std::to_string(call) + ":fail";
      SCOPED_TRACE(fault);
      CreateDatabase();
      PerimeterStandIn perimeter;
      perimeter.StartRunning();
      const ProgramResult result = RunWithFaults(fault);
      ++injected;
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.standard_error, "");
      ExpectNothingOrTheCompleteRecord();
      const Lines messages = perimeter.Messages();
      EXPECT_TRUE(messages.empty() ||
                  (messages == Lines{"1025 1 501 reply 1"} && db_->Patients().size() == 1u));
    }
  }
  RecordProperty("faults_injected", injected);
}

// Every statement handle is freed, also that of a statement whose prepare
// the server refused.
TEST_F(FaultTest, AStatementWhosePrepareFailsIsFreed) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const std::string counts = std::string(PATLINK_BINARY_DIR) + "/faults/handle-counts";
  for (const char* fault : {"isc_dsql_prepare:2:fail", "isc_dsql_describe_bind:3:fail", ""}) {
    SCOPED_TRACE(fault);
    std::remove(counts.c_str());
    EXPECT_EQ(RunProgram("patlink", kNewPatient,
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
// calls: a found patient costs its one lookup, and a registration adds only
// the catalogue, the generator, the insert and the read-back of the new
// record, each prepared once and freed once, and never described twice.
TEST_F(FaultTest, EachPathMakesOnlyTheCallsItsWorkNeeds) {
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Known', 'K-7')");
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const std::string counts = std::string(PATLINK_BINARY_DIR) + "/faults/call-counts";
  struct Case {
    const char* what;
    std::vector<std::string> parameters;
    int statements;  // each allocated, prepared, run and freed once
    int described;   // statements with parameters, described once each
    int transactions;
  } cases[] = {
      {"patient found", {"Known", "", "01012000", "K-7"}, 1, 1, 1},
      {"new patient", kNewPatient, 5, 4, 2},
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
    EXPECT_EQ(calls["isc_database_info"], 1);
    EXPECT_EQ(calls["isc_dsql_alloc_statement2"], c.statements);
    EXPECT_EQ(calls["isc_dsql_prepare"], c.statements);
    EXPECT_EQ(calls["isc_dsql_execute"], c.statements);
    EXPECT_EQ(calls["isc_dsql_free_statement"], c.statements);  // the drops, no close of their own
    EXPECT_EQ(calls["isc_dsql_describe"], 0);
    EXPECT_EQ(calls["isc_dsql_describe_bind"], c.described);
    EXPECT_EQ(calls["isc_start_multiple"], c.transactions);
    EXPECT_EQ(calls["isc_commit_transaction"], c.transactions);
    EXPECT_EQ(calls["isc_detach_database"], 1);
  }
  EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 7 reply 1", "1025 1 501 reply 1"}));
}

TEST_F(FaultTest, AFailedCommitIsRolledBack) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  EXPECT_EQ(RunWithFaults("isc_commit_transaction:1:fail").exit_code, 0);
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_EQ(db_->Scalar("SELECT GEN_ID(MAIN_GENERATOR, 0) FROM RDB$DATABASE"), "501");
  EXPECT_TRUE(perimeter.Messages().empty());
}

// The one database failure the run does not absorb: its roll-back failing.
TEST_F(FaultTest, AFailedRollbackIsShownAndEndsWithCode1) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const ProgramResult result =
      RunWithFaults("isc_dsql_execute:4:fail,isc_rollback_transaction:1:fail");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.standard_error.find("Application Error: Error: injected fault"),
            std::string::npos)
      << result.standard_error;
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
}

// The connection lost between the insert and the commit: the server never
// commits, so nothing is stored. Firebird's client reports the roll-back on
// a lost connection as done (the server drops the transaction with the
// connection), so the run ends quietly.
TEST_F(FaultTest, AConnectionLostBeforeTheCommitStoresNothing) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const ProgramResult result = RunWithFaults("isc_commit_transaction:1:drop");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
}

// A call that never returns: the run ends at its database bound, quietly,
// with nothing stored and nothing handed off.
TEST_F(FaultTest, AStalledCallEndsTheRunAtItsBound) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const auto started = Clock::now();
  const ProgramResult result = RunWithFaults("isc_dsql_execute:4:stall");
  const auto took = Clock::now() - started;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
  RecordProperty("stalled_run_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// The server stopped for longer than the run's bound, then resumed.
TEST_F(FaultTest, AStoppedServerEndsTheRunAtItsBound) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const auto started = Clock::now();
  const ProgramResult result = RunProgram("patlink", kNewPatient);
  const auto took = Clock::now() - started;
  ::kill(server, SIGCONT);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter.Messages().empty());
}

// The server killed while the run waits to commit: nothing is stored.
TEST_F(FaultTest, AServerKilledBeforeTheCommitStoresNothing) {
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  ProgramResult result;
  std::thread run([&] { result = RunWithFaults("isc_commit_transaction:1:pause1500"); });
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
    return RunWithFaults("isc_commit_transaction:1:pause" + std::to_string(commit_ms),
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
    EXPECT_LT(took, std::chrono::milliseconds(6500));  // ended at the bound, not after the commit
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
        RunWithFaults("isc_commit_transaction:1:pause3000", "patlink-short-bounds");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 501 reply 1"}))
        << ::testing::PrintToString(result.traces);
  }
  {
    SCOPED_TRACE("a release that stalls ends the run after the hand-off");
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    // The known patient's transaction is committed at the release.
    const ProgramResult result =
        RunWithFaults("isc_commit_transaction:1:stall", "patlink-short-bounds");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 501 reply 1"}));
    ASSERT_FALSE(result.traces.empty());
    EXPECT_EQ(result.traces.back(),
              "the database server gave no answer within 4 s while the store was released");
  }
}

}  // namespace
}  // namespace patlink
