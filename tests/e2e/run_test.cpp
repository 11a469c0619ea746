// The real programs, end to end: their exact connection strings against the
// private Firebird server, the database checked afterwards, and the number
// received by the perimetry stand-in.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "patlink_version.h"
#include "support/perimeter.h"
#include "support/test_database.h"

namespace patlink {
namespace {

namespace fs = std::filesystem;
using testing::DriveC;
using testing::PerimeterStandIn;
using testing::WindowsFolder;
using testing::ProgramResult;
using testing::RunProgram;
using testing::Traced;
using testing::Schema;
using testing::TestDatabase;
using testing::Win1250;
using Lines = std::vector<std::string>;

const std::string kConfigFolder = DriveC() + "/V_ZADEVAVAD";
const std::string kConfigFile = kConfigFolder + "/Server.cfg";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kConfigFolder);
    CreateDatabase({});
  }
  void CreateDatabase(const Schema& schema) {
    db_.reset();
    db_ = std::make_unique<TestDatabase>("localhost:\\V_DATABASE\\VDATA.GDB", schema.dialect);
    db_->CreatePatients(schema);
    db_->Exec("SET GENERATOR MAIN_GENERATOR TO 500");
  }
  void WriteConfig(const std::string& text) {
    fs::create_directories(kConfigFolder);
    std::ofstream(kConfigFile, std::ios::binary) << text;
  }
  std::string Generator() { return db_->Scalar("SELECT GEN_ID(MAIN_GENERATOR, 0) FROM RDB$DATABASE"); }

  std::unique_ptr<TestDatabase> db_;
  PerimeterStandIn perimeter_;
};

const std::vector<std::string> kNewPatient = {"Dvořák", "Jiří", "05031950", "PX-1"};

// Every way the configuration can name the test server registers the patient.
TEST_F(RunTest, PatlinkReachesTheServerTheConfigurationNames) {
  struct Case {
    const char* what;
    std::optional<std::string> config;
  } cases[] = {
      {"no file", std::nullopt},
      {"localhost", "localhost\n"},
      {"localhost:C and a second line", "localhost:C\r\nunreachable-server:C\r\n"},
      {"byte-order mark and blanks", "\xEF\xBB\xBF  localhost:C \t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDatabase({});
    fs::remove_all(kConfigFolder);
    if (c.config) WriteConfig(*c.config);
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    EXPECT_EQ(RunProgram("patlink", kNewPatient).exit_code, 0);
    EXPECT_EQ(db_->Patients().size(), 1u);
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 501 reply 1"}));
  }
}

TEST_F(RunTest, AFolderInPlaceOfTheConfigurationFileCountsAsNoFile) {
  fs::create_directories(kConfigFile);
  perimeter_.StartRunning();
  EXPECT_EQ(RunProgram("patlink", kNewPatient).exit_code, 0);
  EXPECT_EQ(perimeter_.Messages(), (Lines{"1025 1 501 reply 1"}));
}

TEST_F(RunTest, AConfigurationThatReachesNoDatabaseEndsQuietly) {
  // A connection string of 65,567 characters whose first 31 name the
  // database: its length cut to 16 bits would connect.
  const std::string reachable_if_cut =
      "localhost:\\V_DATABASE\\VDATA.GDB" + std::string(65536 - 22, 'x') + "\n";
  // What the trace says of it: no server is not the wrong drive.
  const struct {
    std::string config;
    std::string traced;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"127.0.0.1/1:C\n", "the database server 127.0.0.1/1 was not reached: its name in " +
                               kConfigFile + " may be wrong"},
      {"localhost:D\n", "the server localhost answered, but opened no database file at the path it was asked "
                        "for, D:\\V_DATABASE\\VDATA.GDB: the drive letter after the server's name in " + kConfigFile},
      {reachable_if_cut, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.config.substr(0, 40)));
    WriteConfig(c.config);
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    const auto result = RunProgram("patlink", kNewPatient);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(db_->Patients().empty());
    EXPECT_TRUE(perimeter.Messages().empty());
    if (!c.traced.empty()) {
      EXPECT_TRUE(Traced(result, c.traced)) << ::testing::PrintToString(result.traces);
    }
    EXPECT_FALSE(Traced(result, "start its Firebird")) << ::testing::PrintToString(result.traces);
  }
}

TEST_F(RunTest, AConfigurationFileLockedByAWriterIsShownAndEndsWithCode1) {
  WriteConfig("localhost\n");
  const int fd = ::open(kConfigFile.c_str(), O_RDWR);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  perimeter_.StartRunning();
  const auto result = RunProgram("patlink", kNewPatient);
  ::close(fd);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.standard_error.find("Application Error"), std::string::npos);
  EXPECT_NE(result.standard_error.find("Cannot open file \"" + kConfigFile + "\""),
            std::string::npos)
      << result.standard_error;
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter_.Messages().empty());
}

// "--version" alone shows the version and does nothing else; parameters
// that merely hold the word, such as a caller's patient whose last name is
// "--version", are a run, whose first trace line names the version.
TEST_F(RunTest, TheVersionAloneIsShownAnyOtherParametersAreARunThatTracesItFirst) {
  const std::string bits = " (" + std::to_string(sizeof(void*) * 8) + "-bit)";
  struct Case {
    const char* program;
    std::vector<std::string> parameters;
    bool shows_version;
    bool hands_off;
  } cases[] = {
      {"patlink", {"--version"}, true, false},
      {"patlink-local", {"--version"}, true, false},
      {"patlink", {"--version", "Jan", "05031950", "PX-1"}, false, true},
      {"patlink-local", {"--version", "--version"}, false, false},
      {"patlink", {"--Version"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.parameters));
    CreateDatabase({});
    PerimeterStandIn perimeter;
    perimeter.Install();
    const ProgramResult result = RunProgram(c.program, c.parameters);
    EXPECT_EQ(result.exit_code, 0);
    if (c.shows_version) {
      EXPECT_EQ(result.standard_output, std::string(c.program) + " " PATLINK_VERSION + bits + "\n");
      EXPECT_EQ(result.traces, Lines{});
    } else {
      EXPECT_EQ(result.standard_output, "");
      ASSERT_FALSE(result.traces.empty());
      EXPECT_EQ(result.traces[0], "version " PATLINK_VERSION + bits);
    }
    EXPECT_EQ(db_->Patients().size(), c.hands_off ? 1u : 0u);
    EXPECT_EQ(perimeter.Starts(), c.hands_off ? 1 : 0);
  }
}

// A new patient: one row with the right bytes, NULL elsewhere, one number drawn.
TEST_F(RunTest, ANewPatientIsRegisteredAndHandedOff) {
  for (const char* program : {"patlink", "patlink-local"}) {
    SCOPED_TRACE(program);
    CreateDatabase({});
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    EXPECT_EQ(RunProgram(program, {"Šťastná", "Łucja Ő", "29022000trailing", "AB c-1"}).exit_code, 0);
    const auto rows = db_->Query(
        "SELECT ID, LAST_NAME, FIRST_NAME, PATIENT_ID, CAST(DATE_OF_BIRTH AS VARCHAR(30)),"
        " DATE_IN, OTHER1, OTHER2, OTHER3, EYE_LEFT, EYE_RIGHT, DOCTOR_NAME FROM PATIENTS");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "501");
    EXPECT_EQ(rows[0][1], Win1250("Šťastná"));
    EXPECT_EQ(rows[0][2], Win1250("Łucja Ő"));
    EXPECT_EQ(rows[0][3], "AB c-1");
    EXPECT_EQ(rows[0][4], "2000-02-29 00:00:00.0000");
    for (std::size_t i = 5; i < rows[0].size(); ++i) EXPECT_EQ(rows[0][i], std::nullopt) << i;
    EXPECT_EQ(Generator(), "501");
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 501 reply 1"}));
  }
}

TEST_F(RunTest, AKnownPatientIsHandedOffWithNoChange) {
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID) VALUES (7, 'Old', 'Name', 'PX-1')");
  const Lines before = db_->Patients();
  perimeter_.StartRunning();
  for (const char* program : {"patlink", "patlink-local"}) {
    // Other names and a date that is no date: the found path looks at neither.
    EXPECT_EQ(RunProgram(program, {"New", "Names", "99999999", "PX-1"}).exit_code, 0);
  }
  EXPECT_EQ(db_->Patients(), before);
  EXPECT_EQ(Generator(), "500");
  EXPECT_EQ(perimeter_.Messages(), (Lines{"1025 1 7 reply 1", "1025 1 7 reply 1"}));
}

// A table without a column that only the insert names: a known patient is
// still handed off, and only a registration fails, with nothing written and
// no number drawn.
TEST_F(RunTest, ATableLackingAColumnOnlyTheInsertNamesStillHandsOffKnownPatients) {
  for (const char* program : {"patlink", "patlink-local"}) {
    SCOPED_TRACE(program);
    CreateDatabase({.extra_sql = "ALTER TABLE PATIENTS DROP DOCTOR_NAME"});
    db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Old', 'PX-7')");
    const Lines before = db_->Patients();
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    EXPECT_EQ(RunProgram(program, {"Old", "", "01012000", "PX-7"}).exit_code, 0);
    const testing::ProgramResult added = RunProgram(program, kNewPatient);
    EXPECT_EQ(added.exit_code, 0);
    EXPECT_EQ(added.standard_error, "");
    EXPECT_TRUE(Traced(added, "failure, no hand-off")) << ::testing::PrintToString(added.traces);
    EXPECT_EQ(db_->Patients(), before);
    EXPECT_EQ(Generator(), "500");
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 7 reply 1"}));
  }
}

// A NOT NULL column that a registration leaves empty: the lookup sees it in
// the catalogue, so a known patient is still handed off, and a new one is
// refused with nothing written and no number drawn.
TEST_F(RunTest, ANotNullColumnARegistrationLeavesEmptyDrawsNoNumber) {
  struct Case {
    const char* program;
    Schema schema;
  } cases[] = {
      {"patlink", {.extra_columns = ", EXTRA INTEGER NOT NULL"}},
      {"patlink-local", {.extra_columns = ", EXTRA INTEGER NOT NULL"}},
      {"patlink", {.extra_sql = "CREATE DOMAIN NEEDED AS INTEGER NOT NULL;;ALTER TABLE PATIENTS ADD EXTRA NEEDED"}},
      // patlink-local counts a column with a default as one to fill.
      {"patlink-local", {.extra_columns = ", EXTRA INTEGER DEFAULT 3 NOT NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ::testing::PrintToString(c.schema.extra_columns + c.schema.extra_sql));
    CreateDatabase(c.schema);
    db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID, EXTRA) VALUES (7, 'Old', 'PX-7', 1)");
    const Lines before = db_->Patients();
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    EXPECT_EQ(RunProgram(c.program, {"Old", "", "01012000", "PX-7"}).exit_code, 0);
    const ProgramResult added = RunProgram(c.program, kNewPatient);
    EXPECT_EQ(added.exit_code, 0);
    EXPECT_TRUE(Traced(added, "failure, no hand-off: Field 'EXTRA' must have a value"))
        << ::testing::PrintToString(added.traces);
    EXPECT_EQ(db_->Patients(), before);
    EXPECT_EQ(Generator(), "500");
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 7 reply 1"}));
  }
}

// An old dialect-1 database whose IDs arrive as doubles.
TEST_F(RunTest, ADialect1NumericIdIsRegisteredFoundAndHandedOff) {
  for (const char* program : {"patlink", "patlink-local"}) {
    SCOPED_TRACE(program);
    CreateDatabase({.dialect = 1, .id_type = "NUMERIC(15,0)"});
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    EXPECT_EQ(RunProgram(program, kNewPatient).exit_code, 0);
    const Lines after_first = db_->Patients();
    ASSERT_EQ(after_first.size(), 1u);
    EXPECT_TRUE(after_first[0].starts_with("501|")) << after_first[0];
    EXPECT_EQ(RunProgram(program, {"Other", "Names", "99999999", "PX-1"}).exit_code, 0);
    EXPECT_EQ(db_->Patients(), after_first);
    EXPECT_EQ(Generator(), "501");
    EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 501 reply 1", "1025 1 501 reply 1"}));
  }
}

// The number a lookup draws is stored only when the perimetry application
// can take it: past 32 bits, where a BIGINT or an old dialect-1 column would
// hold it, nothing is written and nothing handed off.
// A patient's number is a positive 32-bit integer: a generator past that,
// or below 1 (a fresh sequence may stand below zero), registers nobody.
TEST_F(RunTest, ANumberPast32BitsOrBelowOneIsNeitherStoredNorHandedOff) {
  static constexpr char kPast32Bits[] = "Field 'ID' is not a 32-bit integer";
  struct Case {
    const char* what;
    Schema schema;
    const char* generator;
    std::optional<std::string> handed_off;  // nothing: not registered
    const char* refusal = kPast32Bits;
  } cases[] = {
      {"BIGINT, the last number that fits", {.id_type = "BIGINT"}, "2147483646", "2147483647"},
      {"BIGINT", {.id_type = "BIGINT"}, "2147483647", std::nullopt},
      {"dialect 1, NUMERIC(15,0)", {.dialect = 1, .id_type = "NUMERIC(15,0)"}, "2147483647", std::nullopt},
      {"dialect 1, DOUBLE PRECISION", {.dialect = 1, .id_type = "DOUBLE PRECISION"}, "2147483647", std::nullopt},
      {"the first number 1", {}, "0", "1"},
      {"a generator below zero", {}, "-5", std::nullopt, "Generator MAIN_GENERATOR gave -4, below 1"},
  };
  for (const char* program : {"patlink", "patlink-local"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + ", " + c.what);
      CreateDatabase(c.schema);
      db_->Exec(std::string("SET GENERATOR MAIN_GENERATOR TO ") + c.generator);
      PerimeterStandIn perimeter;
      perimeter.StartRunning();
      const ProgramResult result = RunProgram(program, kNewPatient);
      EXPECT_EQ(result.exit_code, 0);
      if (c.handed_off) {
        EXPECT_EQ(db_->Scalar("SELECT ID FROM PATIENTS"), *c.handed_off);
        EXPECT_EQ(perimeter.Messages(), (Lines{"1025 1 " + *c.handed_off + " reply 1"}));
      } else {
        EXPECT_TRUE(Traced(result, std::string("failure, no hand-off: ") + c.refusal))
            << ::testing::PrintToString(result.traces);
        EXPECT_TRUE(db_->Patients().empty());
        EXPECT_TRUE(perimeter.Messages().empty());
      }
    }
  }
}

// Where IDs carry no key (an import, a restore), a number is handed off
// only where it names one record, that of the caller's identifier; a
// registration never stores a number another record holds.
TEST_F(RunTest, ANumberIsHandedOffOnlyWhereItNamesOneRecordOfTheCallersIdentifier) {
  const std::string no_key = "";
  struct Case {
    const char* what;
    std::string extra_sql;  // after the table, with no key on ID unless it makes one
    const char* generator;
    std::vector<std::string> caller;
    std::optional<std::string> handed_off;  // nothing: a failure whose trace says the next field
    std::string traced;
    std::vector<std::string> ids_after;  // the table's IDs after the run, in order
  } cases[] = {
      {"a drawn number another record holds: drawn again",
       "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (1, 'Other', 'X-1')", "0", kNewPatient, "2",
       "ID 1 drawn for the new patient belonged to another record; nothing was stored with it", {"1", "2"}},
      {"a generator far behind the IDs: a few draws, then a failure",
       "INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (1, 'X-1');;"
       "INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (2, 'X-2');;"
       "INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (3, 'X-3')",
       "0", kNewPatient, std::nullopt,
       "failure, no hand-off: IDs 1, 2, 3 drawn from MAIN_GENERATOR belong to other records", {"1", "2", "3"}},
      {"the found record's ID held by another record too",
       "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Novak', 'K-1');;"
       "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Other', 'X-7')",
       "500", {"Novak", "Jan", "05031950", "K-1"}, std::nullopt,
       "failure, no hand-off: ID 7 belongs to 2 records", {"7", "7"}},
      {"two records of the identifier, the first one's ID shared",
       "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Novak', 'K-1');;"
       "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (8, 'Novak', 'K-1');;"
       "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Other', 'X-7')",
       "500", {"Novak", "Jan", "05031950", "K-1"}, std::nullopt,
       "failure, no hand-off: ID 7 belongs to 2 records", {"7", "7", "8"}},
      {"the found record's ID below 1",
       "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (0, 'Novak', 'K-1')", "500",
       {"Novak", "Jan", "05031950", "K-1"}, std::nullopt, "failure, no hand-off: ID 0 is below 1", {"0"}},
      {"a trigger that numbers the records itself",
       "CREATE UNIQUE INDEX PATIENTS_ID ON PATIENTS (ID);;"
       "CREATE TRIGGER RENUMBER FOR PATIENTS BEFORE INSERT AS BEGIN NEW.ID = NEW.ID + 1000; END",
       "0", kNewPatient, "1001",
       "the database stored the new patient under ID 1001, not the ID 1 drawn for it", {"1001"}},
  };
  for (const char* program : {"patlink", "patlink-local"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + ", " + c.what);
      CreateDatabase({.id_constraint = no_key, .extra_sql = c.extra_sql});
      db_->Exec(std::string("SET GENERATOR MAIN_GENERATOR TO ") + c.generator);
      PerimeterStandIn perimeter;
      perimeter.StartRunning();
      const ProgramResult result = RunProgram(program, c.caller);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_TRUE(Traced(result, c.traced)) << ::testing::PrintToString(result.traces);
      EXPECT_EQ(perimeter.Messages(), c.handed_off ? Lines{"1025 1 " + *c.handed_off + " reply 1"} : Lines{});
      Lines ids;
      for (const auto& row : db_->Query("SELECT ID FROM PATIENTS ORDER BY ID")) ids.push_back(row[0].value_or("NULL"));
      EXPECT_EQ(ids, c.ids_after);
    }
  }
}

TEST_F(RunTest, ASecondRunFindsTheRegisteredPatientAndWritesNothing) {
  perimeter_.StartRunning();
  ASSERT_EQ(RunProgram("patlink", kNewPatient).exit_code, 0);
  const Lines after_first = db_->Patients();
  ASSERT_EQ(RunProgram("patlink", kNewPatient).exit_code, 0);
  EXPECT_EQ(db_->Patients(), after_first);
  EXPECT_EQ(Generator(), "501");
  // Letter case is significant: another patient.
  ASSERT_EQ(RunProgram("patlink", {"A", "B", "01012001", "px-1"}).exit_code, 0);
  EXPECT_EQ(perimeter_.Messages(),
            (Lines{"1025 1 501 reply 1", "1025 1 501 reply 1", "1025 1 502 reply 1"}));
}

TEST_F(RunTest, RefusedInputLeavesTheTableAsItWasAndSendsNothing) {
  db_->Exec("INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (1, '')");
  const Lines before = db_->Patients();
  perimeter_.StartRunning();
  const std::vector<std::vector<std::string>> cases = {
      {},                                            // no parameters at all
      {"Novak", "Jan", "05031950"},                  // no identifier
      {"Novak", "Jan", "05031950", ""},              // empty identifier
      {"Novak", "Jan", "05031950", " "},             // blank identifiers
      {"Novak", "Jan", "05031950", "\t"},
      {"Novak", "Jan", "05031950", "  "},
      {"Novak", "Jan", "05031950", " \x01\x1f "},
      {"Novak", "Jan", "29021951", "X1"},            // not a date
      {"Novak", "Jan", "050350", "X1"},              // six characters
      {"Novak", "Jan", "0x031950", "X1"},            // hexadecimal
      {"Novak", "Jan", "05031950", std::string(21, 'L')},  // longer than PATIENT_ID
      {"王", "Jan", "05031950", "X1"},               // nothing in code page 1250 stands for it
      {"Novak", "Jan", "05031950", "\u00a0"},        // only a no-break space
      {"Novak", "Jan", "05031950", "\u00ad"},        // only a soft hyphen
      {"Novak", "Jan", "05031950", "K-1\u200b"},     // a zero-width space
      {"Nowak", "Anna", "Maria", "01011990", "X1"},  // a name not quoted: the command line moved
      {"Novak", "Jan", "05031950", "Xø1"},           // identifier not in code page 1250
  };
  for (const char* program : {"patlink", "patlink-local"}) {
    for (const auto& parameters : cases) {
      SCOPED_TRACE(program + ::testing::PrintToString(parameters));
      EXPECT_EQ(RunProgram(program, parameters).exit_code, 0);
      EXPECT_EQ(db_->Patients(), before);
    }
  }
  EXPECT_EQ(Generator(), "500");
  EXPECT_TRUE(perimeter_.Messages().empty());
}

// Trailing blanks carry no meaning in an identifier: it is stored and found
// without them, by both programs.
TEST_F(RunTest, AnIdentifierIsStoredAndFoundWithoutTrailingBlanks) {
  perimeter_.StartRunning();
  ASSERT_EQ(RunProgram("patlink", {"Novak", "Jan", "05031950", "K-1001  "}).exit_code, 0);
  ASSERT_EQ(db_->Query("SELECT PATIENT_ID FROM PATIENTS"), (std::vector<testing::Row>{{"K-1001"}}));
  for (const char* program : {"patlink", "patlink-local"})
    for (const char* id : {"K-1001", "K-1001 "})
      EXPECT_EQ(RunProgram(program, {"Other", "Name", "01012001", id}).exit_code, 0);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "1");
  EXPECT_EQ(perimeter_.Messages(), Lines(5, "1025 1 501 reply 1"));
}

TEST_F(RunTest, AnInsertRefusedByTheDatabaseLeavesNoRow) {
  CreateDatabase({.extra_sql = "CREATE EXCEPTION NO_NEW 'no new patients';;"
                               "CREATE TRIGGER REFUSE FOR PATIENTS BEFORE INSERT AS "
                               "BEGIN EXCEPTION NO_NEW; END"});
  perimeter_.StartRunning();
  EXPECT_EQ(RunProgram("patlink-local", kNewPatient).exit_code, 0);
  EXPECT_TRUE(db_->Patients().empty());
  EXPECT_TRUE(perimeter_.Messages().empty());
}

// The insert is the commit: when the commit that follows it on the server
// fails (here a commit trigger that refuses once), the record stays in the
// open transaction, and the run must roll it back rather than let the end
// of the run commit what its trace called a failure.
TEST_F(RunTest, AnInsertWhoseCommitFailsLeavesNoRow) {
  for (const char* program : {"patlink", "patlink-local"}) {
    SCOPED_TRACE(program);
    CreateDatabase({.extra_sql = "CREATE GENERATOR COMMITS;;"
                                 "CREATE EXCEPTION COMMIT_REFUSED 'commit refused';;"
                                 "CREATE TRIGGER REFUSE_FIRST_COMMIT ON TRANSACTION COMMIT AS BEGIN "
                                 "IF (EXISTS (SELECT 1 FROM PATIENTS WHERE PATIENT_ID = 'PX-1')) THEN "
                                 "IF (GEN_ID(COMMITS, 1) = 1) THEN EXCEPTION COMMIT_REFUSED; END"});
    PerimeterStandIn perimeter;
    perimeter.StartRunning();
    const ProgramResult result = RunProgram(program, kNewPatient);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(Traced(result, "failure, no hand-off: exception 1;")) << ::testing::PrintToString(result.traces);
    EXPECT_FALSE(Traced(result, "patient registered")) << ::testing::PrintToString(result.traces);
    EXPECT_TRUE(db_->Patients().empty());
    EXPECT_TRUE(perimeter.Messages().empty());
  }
}

TEST_F(RunTest, ConcurrentRunsForOneNewPatientRegisterItOnce) {
  perimeter_.StartRunning();
  constexpr int kRuns = 6;
  std::vector<std::thread> runs;
  std::vector<int> exit_codes(kRuns, -1);
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] { exit_codes[i] = RunProgram("patlink", kNewPatient).exit_code; });
  for (auto& run : runs) run.join();
  EXPECT_EQ(exit_codes, std::vector<int>(kRuns, 0));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "1");
  EXPECT_EQ(perimeter_.Messages(), Lines(kRuns, "1025 1 501 reply 1"));
}

// Two workstations registering one new patient at the same moment, against
// a unique index on PATIENT_ID: the refused runs take the record that won.
TEST_F(RunTest, TwoWorkstationsAtOnceRegisterOnePatientOnce) {
  CreateDatabase({.extra_sql = "CREATE UNIQUE INDEX PATIENTS_PATIENT_ID ON PATIENTS (PATIENT_ID)"});
  perimeter_.StartRunning();
  constexpr int kRounds = 3;
  constexpr int kRunsPerWorkstation = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = "RACE-" + std::to_string(round);
    std::vector<std::thread> runs;
    std::vector<int> exit_codes(2 * kRunsPerWorkstation, -1);
    for (int i = 0; i < 2 * kRunsPerWorkstation; ++i) {
      const std::string program = i % 2 ? "workstation2/patlink" : "patlink";
      runs.emplace_back([&, program, i] {
        exit_codes[i] = RunProgram(program, {"Race", "Round", "01012001", id}).exit_code;
      });
    }
    for (auto& run : runs) run.join();
    EXPECT_EQ(exit_codes, std::vector<int>(2 * kRunsPerWorkstation, 0));
    const auto ids = db_->Query("SELECT ID FROM PATIENTS WHERE PATIENT_ID = '" + id + "'");
    ASSERT_EQ(ids.size(), 1u);
    const Lines messages = perimeter_.Messages();
    const std::string expected = "1025 1 " + *ids[0][0] + " reply 1";
    EXPECT_EQ(std::count(messages.begin(), messages.end(), expected), 2 * kRunsPerWorkstation);
  }
  EXPECT_EQ(perimeter_.Messages().size(), static_cast<std::size_t>(kRounds * 2 * kRunsPerWorkstation));
  // Each number drawn beyond one per round is a registration that lost a race.
  RecordProperty("races_lost", std::stoi(Generator()) - 500 - kRounds);
}

TEST_F(RunTest, TheApplicationNotRunningIsStartedAndGetsTheNumber) {
  perimeter_.Install({.delay_ms = 500, .refuse_first = 1});
  EXPECT_EQ(RunProgram("patlink", kNewPatient).exit_code, 0);
  const Lines log = perimeter_.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find(" args=144 cwd="), std::string::npos);
  EXPECT_EQ(perimeter_.Messages(), (Lines{"1025 1 501 reply 0", "1025 1 501 reply 1"}));
  EXPECT_EQ(db_->Patients().size(), 1u);
}

// The full wait of a real run: "more than 20 whole seconds", and nothing sent.
TEST_F(RunTest, AWindowNeverMadeIsWaitedForTwentyOneWholeSeconds) {
  perimeter_.Install({.no_window = true});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProgram("patlink", kNewPatient).exit_code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(21));
  EXPECT_EQ(perimeter_.Starts(), 1);
  EXPECT_TRUE(perimeter_.Messages().empty());
  EXPECT_EQ(db_->Patients().size(), 1u);
}

// A start call that does not return (patlink-slow-start: its start starts
// the application, then hangs; start bound 1 s, hand-off bound 4 s): the run
// says so, offers the number to the window, and ends at the hand-off's
// bound. No offer follows that account of its end, which says whether one
// was under way. The stand-in's log gets the run's traces too, in order.
TEST_F(RunTest, AStartThatDoesNotReturnLeavesTheHandOffToItsBound) {
  struct Case {
    const char* what;
    testing::StandInOrders orders;
    std::string end;
  } cases[] = {
      {"a window that keeps refusing", {.refuse_first = 1000}, "hand-off ended at its bound of 4 s"},
      {"a window that never answers", {.hang = true},
       "hand-off ended at its bound of 4 s while the number was being offered; whether the "
       "perimetry application accepted it is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PerimeterStandIn perimeter;
    perimeter.Install(c.orders);
    const ProgramResult result =
        RunProgram("patlink-slow-start", kNewPatient,
                   {"PATLINK_TRACE_COPY=" + PerimeterStandIn::Folder() + "/perimeter-standin.log"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(Traced(result, "the start of the perimetry application did not return within 1 s"))
        << ::testing::PrintToString(result.traces);
    ASSERT_FALSE(result.traces.empty());
    EXPECT_EQ(result.traces.back(), c.end);
    EXPECT_EQ(perimeter.Starts(), 1);
    const Lines log = perimeter.Log();
    const auto end = std::find(log.begin(), log.end(), "trace " + c.end);
    ASSERT_NE(end, log.end()) << ::testing::PrintToString(log);
    const auto offer = [](const std::string& line) { return line.starts_with("message "); };
    EXPECT_GT(std::count_if(log.begin(), end, offer), 0) << ::testing::PrintToString(log);
    EXPECT_EQ(std::count_if(end, log.end(), offer), 0) << ::testing::PrintToString(log);
    EXPECT_EQ(db_->Patients().size(), 1u);
  }
}

// However a caller pads or composes an identifier, both programs make one
// record of it and hand off the same number.
TEST_F(RunTest, OneIdentifierHoweverItIsPaddedOrComposedIsOnePatient) {
  perimeter_.StartRunning();
  const std::vector<std::string> variants = {"K-77\t", "K-77", "K-77\r\n", "K-77 \t ", " K-77",
                                             "K-77\u00a0", "\u3000K-77"};
  for (const char* program : {"patlink", "patlink-local"})
    for (const std::string& id : variants)
      EXPECT_EQ(RunProgram(program, {"Novak", "Jan", "05031950", id}).exit_code, 0) << program << id;
  EXPECT_EQ(db_->Query("SELECT ID, PATIENT_ID FROM PATIENTS"),
            (std::vector<testing::Row>{{"501", "K-77"}}));
  EXPECT_EQ(perimeter_.Messages(), Lines(2 * variants.size(), "1025 1 501 reply 1"));
  // Č-5 decomposed (C + combining caron) and precomposed.
  for (const char* id : {"C\u030c-5", "\u010c-5"})
    EXPECT_EQ(RunProgram("patlink", {"Novak", "Jan", "05031950", id}).exit_code, 0);
  EXPECT_EQ(db_->Query("SELECT ID FROM PATIENTS WHERE PATIENT_ID = '" + Win1250("Č-5") + "'"),
            (std::vector<testing::Row>{{"502"}}));
}

// Records stored by an earlier version or another program under an older
// form of the identifier are found whatever form the caller sends, by both
// programs, before a number is drawn: no second record, no number spent.
// Records merely like the identifier are other patients.
TEST_F(RunTest, EveryStoredFormOfAnIdentifierIsFoundWhateverFormIsSent) {
  struct Column {
    const char* what;
    std::string extra_sql;
    std::vector<std::string> stored;  // literals, in the statement's text
    std::vector<std::string> sent;    // UTF-8, the identifier by its rule first; {} stands for the number
    bool first_by_the_rule = false;    // the first stored as the rule has it
  } columns[] = {
      {"VARCHAR",
       "",
       {"' K-{}'", "'K-{}' || ASCII_CHAR(9)", "'K-{}' || ASCII_CHAR(13) || ASCII_CHAR(10)",
        "'K-{}' || ASCII_CHAR(1)", "' K-{} '", "'K-{}' || ASCII_CHAR(0)"},
       {"K-{}", " K-{}\t", "K-{}\u00a0"}},
      {"VARCHAR, blanks inside",
       "",
       {"'K' || ASCII_CHAR(160) || '{}'", "'K' || ASCII_CHAR(9) || '{}'", "ASCII_CHAR(9) || 'K {}  '"},
       {"K {}", "K\u00a0{}", " K\t{}"}},
      // Bytes code page 1250 leaves undefined, from a DOS import: controls to the rule.
      {"NONE", "ALTER TABLE PATIENTS DROP PATIENT_ID;;ALTER TABLE PATIENTS ADD PATIENT_ID VARCHAR(20) CHARACTER SET NONE",
       {"'K-{}' || ASCII_CHAR(144)", "ASCII_CHAR(129) || 'K-{}'", "' K-{}'"},
       {"K-{}"}},
      {"CHAR", "ALTER TABLE PATIENTS DROP PATIENT_ID;;ALTER TABLE PATIENTS ADD PATIENT_ID CHAR(20)",
       {"'K-{}' || ASCII_CHAR(9)", "'  K-{}' || ASCII_CHAR(13) || ASCII_CHAR(10)"},
       {"K-{}", "K-{}\t "}},
      {"UTF8", "ALTER TABLE PATIENTS DROP PATIENT_ID;;ALTER TABLE PATIENTS ADD PATIENT_ID VARCHAR(20) CHARACTER SET UTF8",
       // The first as the rule has it: a neighbour the connection cannot
       // read fails the server's equality without an index.
       {"_UTF8 '\u010c-{}'", "_UTF8 'C\u030c-{}'", "_UTF8 '\u00a0\u010c-{}'", "_UTF8 '\u010c-{}\u2003'"},
       {"\u010c-{}", "C\u030c-{} "},
       true},
  };
  const auto with_number = [](std::string text, int number) {
    return text.replace(text.find("{}"), 2, std::to_string(number));
  };
  for (const Column& column : columns) {
    SCOPED_TRACE(column.what);
    CreateDatabase({.extra_sql = column.extra_sql});
    for (std::size_t i = 0; i < column.stored.size(); ++i)
      db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (" + std::to_string(10 + i) +
                ", 'Novak', " + with_number(column.stored[i], static_cast<int>(i)) + ")");
    perimeter_.StartRunning();
    for (const char* program : {"patlink", "patlink-local"})
      for (std::size_t i = 0; i < column.stored.size(); ++i)
        for (const std::string& sent : column.sent) {
          SCOPED_TRACE(std::string(program) + ", stored " + column.stored[i] + ", sent " + sent);
          const std::size_t from = perimeter_.Messages().size();
          const ProgramResult result =
              RunProgram(program, {"Novak", "Jan", "05031950", with_number(sent, static_cast<int>(i))});
          EXPECT_EQ(result.exit_code, 0);
          const Lines messages = perimeter_.Messages();
          EXPECT_EQ(Lines(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()),
                    Lines{"1025 1 " + std::to_string(10 + i) + " reply 1"})
              << ::testing::PrintToString(result.traces);
          // Told where it is one; sent exactly as stored, a form is found as it is.
          if (&sent == &column.sent.front()) {
            EXPECT_EQ(Traced(result, "stored in an older form"), !(column.first_by_the_rule && i == 0))
                << ::testing::PrintToString(result.traces);
          }
        }
    EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), std::to_string(column.stored.size()));
    EXPECT_EQ(Generator(), "500");
  }
}

// Identifiers that contain the caller's, or an older form of another
// patient's, are other patients: the caller's is registered, once. Two
// older forms of one identifier: the first in LAST_NAME order, as for two
// records of one form; one whose ID another record holds is never handed off.
TEST_F(RunTest, RecordsLikeTheIdentifierAreOtherPatientsAndTheRulesOfOneNumberHold) {
  // A UTF8 identifier column without an index.
  const std::string kUtf8 =
      "ALTER TABLE PATIENTS DROP PATIENT_ID;;ALTER TABLE PATIENTS ADD PATIENT_ID VARCHAR(20) CHARACTER SET UTF8";
  struct Case {
    const char* what;
    std::vector<std::string> values;  // (ID, LAST_NAME, PATIENT_ID)
    std::string sent;
    std::optional<std::string> handed_off;
    int records_after;
    std::string extra_sql = "";
  } cases[] = {
      {"one like it", {"(10, 'A', 'L-10011')"}, "L-1001", "501", 2},
      {"several like it", {"(10, 'A', 'L-10011')", "(11, 'A', ' AL-1001')", "(12, 'A', 'L-1001X ')"}, "L-1001",
       "501", 4},
      {"several like it, one an older form", {"(10, 'B', 'L-10011')", "(11, 'A', ' L-1001')", "(12, 'C', ' L-1001 ')"},
       "L-1001", "11", 3},
      {"an older form whose ID another record holds", {"(10, 'A', ' L-1001')", "(10, 'B', 'X-1')"}, "L-1001",
       std::nullopt, 2},
      {"a pattern's characters in the identifier", {"(10, 'A', 'L%1')", "(11, 'A', 'L_1')"}, "L_1", "11", 2},
      {"a pattern's characters, another's older form", {"(10, 'A', ' L1')", "(11, 'A', 'L\\1')"}, "L%1", "501", 3},
      {"the Kelvin sign for K", {"(10, 'A', _UTF8 '\u212a-1')"}, "K-1", "10", 1, kUtf8},
      {"the Greek ano teleia for the middle dot", {"(10, 'A', _UTF8 'L\u03871')"}, "L\u00b71", "10", 1, kUtf8},
      {"the rule's form first, where the server cannot compare",
       {"(9, 'A', _UTF8 '\u0416-1')", "(10, 'B', 'L-3003')", "(11, 'A', ' L-3003')"}, "L-3003", "10", 3, kUtf8},
      {"a new patient in an OCTETS column", {"(10, 'A', 'L-10011')", "(11, 'A', 'L-10012')"}, "L-1001", "501", 3,
       "ALTER TABLE PATIENTS DROP PATIENT_ID;;ALTER TABLE PATIENTS ADD PATIENT_ID VARCHAR(20) CHARACTER SET OCTETS"},
  };
  for (const char* program : {"patlink", "patlink-local"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + ", " + c.what);
      CreateDatabase({.id_constraint = "", .extra_sql = c.extra_sql});
      for (const std::string& values : c.values)
        db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES " + values);
      PerimeterStandIn perimeter;
      perimeter.StartRunning();
      const ProgramResult result = RunProgram(program, {"Novak", "Jan", "05031950", c.sent});
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(perimeter.Messages(), c.handed_off ? Lines{"1025 1 " + *c.handed_off + " reply 1"} : Lines{})
          << ::testing::PrintToString(result.traces);
      EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), std::to_string(c.records_after));
      // No hand-off only for the reason a trace gives.
      if (!c.handed_off) {
        EXPECT_TRUE(Traced(result, "belongs to 2 records")) << ::testing::PrintToString(result.traces);
      }
    }
}

// A column whose collation ignores case and accents: the server's equality
// finds "k-1001" for "K-1001", which is another patient's identifier.
TEST_F(RunTest, ACollationThatIgnoresCaseFindsNoOtherPatient) {
  CreateDatabase({.extra_sql = "ALTER TABLE PATIENTS DROP PATIENT_ID;;"
                               "ALTER TABLE PATIENTS ADD PATIENT_ID VARCHAR(20) "
                               "CHARACTER SET WIN1250 COLLATE WIN_CZ_CI_AI"});
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Novak', 'k-1001')");
  perimeter_.StartRunning();
  for (const char* program : {"patlink", "patlink-local"})
    EXPECT_EQ(RunProgram(program, {"Novak", "Jan", "05031950", "K-1001"}).exit_code, 0);
  EXPECT_EQ(perimeter_.Messages(), Lines(2, "1025 1 501 reply 1"));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "2");
}

// Only ID and PATIENT_ID decide a found patient: names typed into the
// perimetry application in a UTF8 column, with letters code page 1250
// lacks, or none at all, never stop the hand-off, on either lookup.
TEST_F(RunTest, AKnownPatientIsHandedOffWhateverLettersTheRecordHolds) {
  const std::string utf8 = " CHARACTER SET UTF8";
  CreateDatabase({.extra_sql = "ALTER TABLE PATIENTS DROP LAST_NAME;;ALTER TABLE PATIENTS DROP FIRST_NAME;;"
                               "ALTER TABLE PATIENTS DROP DOCTOR_NAME;;"
                               "ALTER TABLE PATIENTS ADD LAST_NAME VARCHAR(30)" + utf8 + ";;"
                               "ALTER TABLE PATIENTS ADD FIRST_NAME VARCHAR(30)" + utf8 + ";;"
                               "ALTER TABLE PATIENTS ADD DOCTOR_NAME VARCHAR(40)" + utf8});
  struct Case {
    const char* what;
    std::vector<std::string> records;  // (ID, LAST_NAME, FIRST_NAME, DOCTOR_NAME) values, one identifier
    std::string handed_off;
    std::string caller_last_name = "Nguyen";
    bool differ = true;  // the particulars note
  } cases[] = {
      {"one record", {"(7, _UTF8 'Nguyễn', _UTF8 'Ørsted', _UTF8 'Þórður')"}, "7"},
      {"one record without names", {"(8, NULL, NULL, NULL)"}, "8"},
      {"one record, its name in code page 1250", {"(9, _UTF8 'Dvořák', _UTF8 'Jiří', _UTF8 'Đurđević')"}, "9",
       "Dvořák", false},
      {"two records: the ordered lookup",
       {"(10, _UTF8 'Nguyễn', _UTF8 'Văn', _UTF8 'Ægir')", "(11, _UTF8 'Trần', _UTF8 'Thị', NULL)"}, "10"},
      {"two records, the name in code page 1250", {"(12, _UTF8 'Šťastná', NULL, _UTF8 'Ø')", "(13, _UTF8 'Žák', NULL, NULL)"},
       "12", "Šťastná", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "U-" + std::to_string(++n);
    for (const std::string& values : c.records) {
      const std::string row = values.substr(0, values.size() - 1) + ", '" + id + "')";
      db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, DOCTOR_NAME, PATIENT_ID) VALUES " + row);
    db_->Exec("UPDATE PATIENTS SET DATE_OF_BIRTH = '1950-03-05'");
    }
  }
  perimeter_.StartRunning();
  n = 0;
  for (const Case& c : cases) {
    const std::string id = "U-" + std::to_string(++n);
    for (const char* program : {"patlink", "patlink-local"}) {
      SCOPED_TRACE(std::string(program) + ", " + c.what);
      const std::size_t before = perimeter_.Messages().size();
      const ProgramResult result = RunProgram(program, {c.caller_last_name, "Van", "05031950", id});
      EXPECT_EQ(result.exit_code, 0);
      const Lines messages = perimeter_.Messages();
      EXPECT_EQ(Lines(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end()),
                Lines{"1025 1 " + c.handed_off + " reply 1"})
          << ::testing::PrintToString(result.traces);
      EXPECT_EQ(Traced(result, "the record's last name or date of birth differ"), c.differ)
          << ::testing::PrintToString(result.traces);
    }
  }
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "7");
}

// A table whose texts, read as bytes at four bytes a character, would make
// a row longer than an old client can describe: the ordered lookup reads
// them at their described width, and still finds the patient.
TEST_F(RunTest, TwoRecordsInATableOfWideTextsAreStillFound) {
  CreateDatabase({.extra_sql = "ALTER TABLE PATIENTS ADD NOTES1 VARCHAR(8000);;"
                               "ALTER TABLE PATIENTS ADD NOTES2 VARCHAR(8000);;"
                               "ALTER TABLE PATIENTS ADD NOTES3 VARCHAR(8000);;"
                               "ALTER TABLE PATIENTS DROP OTHER1;;"
                               "ALTER TABLE PATIENTS ADD OTHER1 VARCHAR(20) CHARACTER SET UTF8"});
  // A UTF8 column full of code page 1250 letters: twice its width in bytes.
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID, NOTES1, OTHER1) VALUES (21, 'Wide', 'W-21', 'a', "
            "'" + std::string(20, '\xd8') + "')");  // \xd8: code page 1250's R with caron
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID, NOTES3) VALUES (22, 'Wide', 'W-21', 'b')");
  perimeter_.StartRunning();
  for (const char* program : {"patlink", "patlink-local"}) {
    SCOPED_TRACE(program);
    const std::size_t before = perimeter_.Messages().size();
    const ProgramResult result = RunProgram(program, {"Wide", "Anna", "05031950", "W-21"});
    EXPECT_EQ(result.exit_code, 0);
    const Lines messages = perimeter_.Messages();
    EXPECT_EQ(Lines(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end()),
              Lines{"1025 1 21 reply 1"})
        << ::testing::PrintToString(result.traces);
  }
}

// The record read again after the insert (by patlink-local always, by
// patlink where the database computes a column) may hold what a trigger set
// and the connection cannot read: the registration still hands off.
TEST_F(RunTest, ARecordATriggerFillsWithLettersTheConnectionLacksIsStillHandedOff) {
  CreateDatabase({.extra_sql = "ALTER TABLE PATIENTS DROP DOCTOR_NAME;;"
                               "ALTER TABLE PATIENTS ADD DOCTOR_NAME VARCHAR(40) CHARACTER SET UTF8;;"
                               "ALTER TABLE PATIENTS ADD DOCTOR_SHOWN COMPUTED BY (DOCTOR_NAME);;"
                               "CREATE TRIGGER DOCTOR FOR PATIENTS BEFORE INSERT AS BEGIN "
                               "NEW.DOCTOR_NAME = _UTF8 'Dr. Ørsted'; END"});
  perimeter_.StartRunning();
  int n = 0;
  for (const char* program : {"patlink", "patlink-local"}) {
    SCOPED_TRACE(program);
    const std::size_t before = perimeter_.Messages().size();
    const ProgramResult result = RunProgram(program, {"Nowak", "Anna", "05031950", "T-" + std::to_string(++n)});
    EXPECT_EQ(result.exit_code, 0);
    const Lines messages = perimeter_.Messages();
    EXPECT_EQ(Lines(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end()),
              Lines{"1025 1 " + std::to_string(500 + n) + " reply 1"})
        << ::testing::PrintToString(result.traces);
  }
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "2");
}

// Records stored with blanks or tabs by an earlier version or another
// program are still found by the identifier as sent, and no duplicate is
// made; where both forms are stored, the normalized one wins.
TEST_F(RunTest, ARecordStoredAsSentIsFoundAndTheNormalizedFormWins) {
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'A', ' K-7')");
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (8, 'A', ' K-8')");
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (9, 'B', 'K-8')");
  perimeter_.StartRunning();
  for (const char* program : {"patlink", "patlink-local"}) {
    EXPECT_EQ(RunProgram(program, {"Novak", "Jan", "05031950", " K-7"}).exit_code, 0);
    // " K-8" by LAST_NAME would come first; the normalized form wins.
    EXPECT_EQ(RunProgram(program, {"Novak", "Jan", "05031950", " K-8"}).exit_code, 0);
  }
  EXPECT_EQ(perimeter_.Messages(), (Lines{"1025 1 7 reply 1", "1025 1 9 reply 1", "1025 1 7 reply 1",
                                          "1025 1 9 reply 1"}));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), "3");
}

// A stored last name that is the start of the caller's longer one may be
// that name cut to its column by the registration: compared at the
// column's width, it is the same name; shorter than the column, another.
// Either way the record is the patient, and nothing is written or drawn.
TEST_F(RunTest, AStoredLastNameThatStartsTheCallersIsComparedAtTheColumnsWidth) {
  CreateDatabase({.name_width = 8});
  struct Case {
    const char* what;
    const char* stored_last_name;
    const char* stored_birth;
    std::string last_name;
    bool differ;
  } cases[] = {
      {"cut to the column", "Kowalski", "1950-03-05", "Kowalskiewicz", false},
      {"cut, but another date of birth", "Kowalski", "1951-03-05", "Kowalskiewicz", true},
      {"shorter than the column", "Kowal", "1950-03-05", "Kowalski", true},
      {"the same name", "Kowal", "1950-03-05", "Kowal", false},
  };
  int id = 10;
  for (const Case& c : cases) {
    ++id;
    db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, DATE_OF_BIRTH, PATIENT_ID) VALUES (" + std::to_string(id) +
              ", '" + c.stored_last_name + "', '" + c.stored_birth + "', 'W-" + std::to_string(id) + "')");
  }
  const Lines before = db_->Patients();
  perimeter_.StartRunning();
  id = 10;
  for (const Case& c : cases) {
    ++id;
    for (const char* program : {"patlink", "patlink-local"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + program);
      const auto result = RunProgram(program, {c.last_name, "Jan", "05031950", "W-" + std::to_string(id)});
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_TRUE(Traced(result, "patient found, ID " + std::to_string(id)))
          << ::testing::PrintToString(result.traces);
      EXPECT_EQ(Traced(result, "differ from the caller's"), c.differ) << ::testing::PrintToString(result.traces);
    }
  }
  EXPECT_EQ(db_->Patients(), before);
  EXPECT_EQ(Generator(), "500");
  EXPECT_EQ(perimeter_.Messages().size(), 2 * std::size(cases));
}

// Finding a patient needs the identifier only; registering stores the names
// with stand-ins for characters code page 1250 lacks (a base letter, else
// CLDR's ASCII), as a person would type them, and refuses a name nothing
// stands for.
TEST_F(RunTest, NamesOutsideCodePage1250StopNoHandOffAndAreStoredByTheirStandIns) {
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Horvath', 'K-1001')");
  perimeter_.StartRunning();
  for (const char* program : {"patlink", "patlink-local"}) {
    SCOPED_TRACE(program);
    const auto found = RunProgram(program, {"Horváth Núñez", "Søren", "12041961", "K-1001"});
    EXPECT_EQ(found.exit_code, 0);
    EXPECT_TRUE(Traced(found, "patient found, ID 7")) << ::testing::PrintToString(found.traces);
    // A name that cannot be stored counts as differing.
    EXPECT_TRUE(Traced(found, "differ from the caller's"));
  }
  EXPECT_EQ(perimeter_.Messages(), Lines(2, "1025 1 7 reply 1"));

  struct Case {
    const char* what;
    std::vector<std::string> parameters;
    std::optional<std::string> stored_last_name, stored_first_name;  // nothing: not registered
  } cases[] = {
      {"precomposed", {"Ñandú", "Iñigo", "05031950", "N-1"}, Win1250("Nandú"), "Inigo"},
      {"decomposed", {"N\u0303andu\u0301", "Jo\u0303ao", "05031950", "N-2"}, Win1250("Nandú"), "Joao"},
      {"Romanian comma below", {"Ștefănescu", "Țurcan", "05031950", "N-3"},
       Win1250("Ştefănescu"), Win1250("Ţurcan")},
      {"ASCII stand-ins", {"Yıldız", "Søren", "05031950", "N-4"}, "Yildiz", "Soren"},
      {"CJK", {"王", "Jan", "05031950", "N-5"}, std::nullopt, std::nullopt},
      {"Cyrillic", {"Novak", "Иван", "05031950", "N-6"}, std::nullopt, std::nullopt},
      {"white space and invisible characters", {" Yıl\u200bmaz\t", "Anna\u00a0 \ufeffMaria\r\n", "05031950", "N-7"},
       "Yilmaz", "Anna Maria"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string generator = Generator();
    const auto result = RunProgram("patlink", c.parameters);
    EXPECT_EQ(result.exit_code, 0);
    const auto rows = db_->Query("SELECT LAST_NAME, FIRST_NAME FROM PATIENTS WHERE PATIENT_ID = '" +
                                 c.parameters[3] + "'");
    if (c.stored_last_name) {
      EXPECT_EQ(rows, (std::vector<testing::Row>{{c.stored_last_name, c.stored_first_name}}));
      EXPECT_TRUE(Traced(result, "a name was stored with stand-ins"));
      // Found again with the same names: not reported as differing.
      const auto again = RunProgram("patlink", c.parameters);
      EXPECT_TRUE(Traced(again, "patient found")) << ::testing::PrintToString(again.traces);
      EXPECT_FALSE(Traced(again, "differ")) << ::testing::PrintToString(again.traces);
    } else {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(Generator(), generator);
      EXPECT_TRUE(Traced(result, "failure, no hand-off: a name holds a character that code page "
                                 "1250 cannot hold, not even as a stand-in; not registered"))
          << ::testing::PrintToString(result.traces);
    }
  }
  // A name longer than its column (30) is stored cut; the trace says which
  // and to how many characters, never the text.
  const auto cut = RunProgram("patlink", {std::string(31, 'W'), "Jan", "05031950", "N-8"});
  EXPECT_TRUE(Traced(cut, "LAST_NAME was cut to its column's 30 characters")) << ::testing::PrintToString(cut.traces);
  EXPECT_FALSE(Traced(cut, "FIRST_NAME was cut"));
  EXPECT_EQ(db_->Scalar("SELECT LAST_NAME FROM PATIENTS WHERE PATIENT_ID = 'N-8'"), std::string(30, 'W'));
  // Cut between two words: no blank kept at the end.
  RunProgram("patlink", {"Novak", std::string(29, 'V') + " Xyz", "05031950", "N-9"});
  EXPECT_EQ(db_->Scalar("SELECT '<' || FIRST_NAME || '>' FROM PATIENTS WHERE PATIENT_ID = 'N-9'"),
            "<" + std::string(29, 'V') + ">");
  // The identifier finds the patient again, so it must arrive exactly.
  const auto result = RunProgram("patlink", {"Novak", "Jan", "05031950", "Ñ-1"});
  EXPECT_TRUE(Traced(result, "failure, no hand-off: the patient identifier holds a character "
                             "outside code page 1250"));
}

// Nothing a caller typed reaches a trace or a lock's name: not the names,
// the date or the identifier, not even inside a message of the server's.
TEST_F(RunTest, TracesAndLockNamesHoldNoPersonalData) {
  CreateDatabase({.extra_sql = "CREATE UNIQUE INDEX PATIENTS_LAST_NAME ON PATIENTS (LAST_NAME)"});
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (1, 'O''Brien', 'P-8812')");
  perimeter_.StartRunning();
  const std::vector<std::string> parameters = {"O'Brien", "Siobhán", "17031988", "7503150123"};
  for (const char* program : {"patlink", "patlink-local"}) {
    SCOPED_TRACE(program);
    const auto result = RunProgram(program, parameters);
    EXPECT_EQ(result.exit_code, 0);
    // The unique index refused the insert; the codes say what refused it.
    // How the server words the key that follows is its version's own.
    EXPECT_TRUE(Traced(result, "failure, no hand-off: attempt to store duplicate value (visible to "
                               "active transactions) in unique index \"***\"; "))
        << ::testing::PrintToString(result.traces);
    EXPECT_TRUE(Traced(result, "(SQL code -803; status 335544349, ")) << ::testing::PrintToString(result.traces);
    for (const std::string& line : result.traces)
      for (const std::string& typed : {std::string("Brien"), std::string("Siobh"),
                                       std::string("1988"), std::string("7503150123"),
                                       std::string("P-8812")})
        EXPECT_EQ(line.find(typed), std::string::npos) << line;
  }
  EXPECT_EQ(db_->Patients().size(), 1u);
  // The registration lock is one of 4096 buckets, named by three hex digits.
  int locks = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(WindowsFolder()).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("patlink-registration-")) continue;
    ++locks;
    EXPECT_EQ(name.size(), std::string("patlink-registration-abc.lock").size()) << name;
  }
  EXPECT_GT(locks, 0);
}

// A record without an ID yields no number: the lookup fails, no hand-off.
TEST_F(RunTest, ARecordWithoutAnIdIsAFailureNeverANumber) {
  CreateDatabase({.id_constraint = ""});
  db_->Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (NULL, 'Novak', 'K-0')");
  perimeter_.StartRunning();
  for (const char* program : {"patlink", "patlink-local"}) {
    const auto result = RunProgram(program, {"Novak", "Jan", "05031950", "K-0"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(Traced(result, "failure, no hand-off: Field 'ID' is NULL"))
        << ::testing::PrintToString(result.traces);
  }
  EXPECT_TRUE(perimeter_.Messages().empty());
  EXPECT_EQ(db_->Patients().size(), 1u);
}

}  // namespace
}  // namespace patlink
