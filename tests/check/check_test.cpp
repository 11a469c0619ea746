// patlink-check, the built program, against the private Firebird server: a
// sound workstation passes, each fault names its step and ends with exit
// code 1, no run of the check changes the table or the generator, and a
// server that gives no answer, a slow statement or an interrupt end it in
// time.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "patlink_version.h"
#include "platform/library_files.h"
#include "support/perimeter.h"
#include "support/test_database.h"

namespace patlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DriveC;
using testing::PerimeterStandIn;
using testing::WindowsFolder;
using testing::ProgramCommand;
using testing::Schema;
using testing::TestDatabase;

const std::string kConfigFolder = DriveC() + "/V_ZADEVAVAD";
const std::string kConfigFile = kConfigFolder + "/Server.cfg";
// The run history's folder, beside the lock files: the runs of other tests
// leave lines there.
const std::string kHistoryFolder = fs::path(WindowsFolder()).parent_path().string() + "/history";

// Two patients, the generator past them, and the unique index a sound
// database has.
const std::string kRows =
    "INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)"
    " VALUES (501, 'Novak', 'Jan', 'K-1', '1950-03-05');;"
    "INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)"
    " VALUES (502, 'Dvorak', 'Jiri', 'K-2', '1961-11-30');;"
    "SET GENERATOR MAIN_GENERATOR TO 502";
const std::string kUniqueIndex = "CREATE UNIQUE INDEX PATIENTS_PID ON PATIENTS (PATIENT_ID)";
const std::string kSoundSql = kRows + ";;" + kUniqueIndex;

struct CheckResult {
  int exit_code = -1;
  int signal = 0;  // the signal that ended it, if one did
  std::string output;
  Clock::duration took{};

  // The lines of a step, as "STATUS   step: ...".
  std::vector<std::string> StepLines(const std::string& step) const {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.size() > 9 && line.compare(9, step.size() + 1, step + ":") == 0) found.push_back(line);
    return found;
  }
  std::string StepLine(const std::string& step) const {
    const auto lines = StepLines(step);
    return lines.empty() ? std::string() : lines.front();
  }
  bool Has(const std::string& status, const std::string& step) const {
    for (const std::string& line : StepLines(step))
      if (line.starts_with(status + " ")) return true;
    return false;
  }
  bool Says(const std::string& text) const { return output.find(text) != std::string::npos; }
  std::string LastLine() const {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);  // npos + 1 is 0
  }
};

// patlink-check started with the parameters, and the environment variables
// ("NAME=value") added; its output (standard output and error) is read when
// it ends.
class CheckProcess {
 public:
  explicit CheckProcess(const std::vector<std::string>& parameters,
                        const std::vector<std::string>& environment = {})
      : started_(Clock::now()) {
    const std::vector<std::string> command =
        ProgramCommand(std::string(PATLINK_BINARY_DIR) + "/patlink-check", parameters);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // Nothing of the test's own, such as its connection to the server.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      // As a shell starts a program in the foreground.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      for (const std::string& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
      std::vector<char*> argv;
      for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~CheckProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  CheckProcess(const CheckProcess&) = delete;
  CheckProcess& operator=(const CheckProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for its end. The check bounds its own waits; a test holds no
  // clock of its own over it.
  CheckResult Finish() {
    CheckResult result;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    result.took = Clock::now() - started_;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

 private:
  Clock::time_point started_;
  pid_t pid_ = -1;
  int out_ = -1;
};

CheckResult RunCheck(const std::string& parameters, const std::vector<std::string>& environment = {}) {
  return CheckProcess(parameters.empty() ? std::vector<std::string>{} : std::vector{parameters}, environment)
      .Finish();
}

// The private server stopped (SIGSTOP) for the life of the object.
class StoppedServer {
 public:
  StoppedServer() {
    const char* root = std::getenv("FIREBIRD");
    std::ifstream(std::string(root ? root : "") + "/server.pid") >> pid_;
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  ~StoppedServer() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
  bool stopped() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// The folders of another root's client library when the check runs through
// that root's loader (ProgramCommand), or nothing.
const char* OtherClientFolders() {
  return std::getenv("PATLINK_TEST_LOADER") ? std::getenv("PATLINK_TEST_LIBRARY_PATH") : nullptr;
}

// The fault-injecting client library in place of the real one. It forwards
// to the system's client, and another root's loader does not search
// LD_LIBRARY_PATH: the tests that inject faults skip that part there.
std::vector<std::string> WithFaults(const std::string& faults, const std::string& bounds) {
  return {"LD_LIBRARY_PATH=" + std::string(PATLINK_BINARY_DIR) + "/faults", "PATLINK_FAULTS=" + faults,
          "PATLINK_CHECK_BOUNDS_MS=" + bounds};
}

class CheckTest : public ::testing::Test {
 public:  // for the cases' arrangements
  void SetUp() override {
    WriteConfig("localhost\r\n");
    perimeter_.Install();
    fs::remove_all(kHistoryFolder);
  }
  void TearDown() override {
    fs::remove_all(kConfigFolder);
    fs::remove_all(kHistoryFolder);
  }

  void CreateDatabase(Schema schema, bool with_table = true) {
    db_.reset();
    db_ = std::make_unique<TestDatabase>("localhost:\\V_DATABASE\\VDATA.GDB", schema.dialect);
    if (with_table) db_->CreatePatients(schema);
    else db_->Exec("CREATE GENERATOR MAIN_GENERATOR");
  }
  static Schema Sound(std::string extra_sql = kSoundSql) {
    Schema schema;
    schema.extra_sql = std::move(extra_sql);
    return schema;
  }
  void WriteConfig(const std::string& text) {
    fs::remove_all(kConfigFolder);
    fs::create_directories(kConfigFolder);
    std::ofstream(kConfigFile, std::ios::binary) << text;
  }

  // The rows and the generator's value, whichever of them exist.
  std::vector<std::string> Contents() {
    std::vector<std::string> contents;
    try {
      contents = db_->Patients();
    } catch (const std::exception&) {
      contents.push_back("no table");
    }
    try {
      contents.push_back("generator " + db_->Scalar("SELECT GEN_ID(MAIN_GENERATOR, 0) FROM RDB$DATABASE"));
    } catch (const std::exception&) {
      contents.push_back("no generator");
    }
    return contents;
  }

  // Runs the check and expects the database as it was before.
  CheckResult Check(const std::string& parameters = "") {
    const auto before = Contents();
    CheckResult result = RunCheck(parameters);
    EXPECT_EQ(Contents(), before) << result.output;
    return result;
  }

  std::unique_ptr<TestDatabase> db_;
  PerimeterStandIn perimeter_;
};

// The report's second line: the computer, the user and the time, which lies
// within the check's run, as read from its offset.
void ExpectWhereAndWhen(const CheckResult& result) {
  const std::time_t finished = std::time(nullptr);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const std::string lines = result.output.substr(result.output.find('\n') + 1);
  const std::string line = lines.substr(0, lines.find('\n'));
  const std::string prefix = "Computer " + std::string(host) + ", user " + user->pw_name + ", ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  std::smatch time;
  const std::string rest = line.substr(prefix.size());
  ASSERT_TRUE(std::regex_match(rest, time,
                               std::regex(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) ([+-])(\d\d):(\d\d))")))
      << line;
  std::tm fields{};
  fields.tm_year = std::stoi(time[1]) - 1900;
  fields.tm_mon = std::stoi(time[2]) - 1;
  fields.tm_mday = std::stoi(time[3]);
  fields.tm_hour = std::stoi(time[4]);
  fields.tm_min = std::stoi(time[5]);
  fields.tm_sec = std::stoi(time[6]);
  const int offset = (time[7] == "-" ? -1 : 1) * (std::stoi(time[8]) * 60 + std::stoi(time[9])) * 60;
  const std::time_t shown = ::timegm(&fields) - offset;
  const std::time_t started = finished - std::chrono::duration_cast<std::chrono::seconds>(result.took).count() - 1;
  EXPECT_LE(started, shown) << line;
  EXPECT_LE(shown, finished) << line;
}

// Databases the programs work with pass every step, for both programs.
TEST_F(CheckTest, ASoundWorkstationPassesEveryStep) {
  struct Case {
    const char* what;
    Schema schema;
    std::vector<const char*> parameters = {"", "--local"};
  } cases[] = {
      {"dialect 3, INTEGER ID, VARCHAR texts", Sound()},
      {"dialect 1, NUMERIC(15,0) ID arriving as doubles",
       {.dialect = 1, .id_type = "NUMERIC(15,0)", .birth_type = "DATE", .extra_sql = kSoundSql}},
      {"CHAR texts, DATE of birth",
       {.text_type = "CHAR", .birth_type = "DATE", .extra_sql = kSoundSql}},
      {"the generator's next number the largest of 32 bits",
       Sound(kSoundSql + ";;SET GENERATOR MAIN_GENERATOR TO 2147483646")},
      // patlink-local wants a value even there.
      {"patlink: NOT NULL columns with defaults outside the insert, a computed one",
       {.extra_columns = ", CREATED TIMESTAMP DEFAULT 'NOW' NOT NULL, KIND COMPUTED BY (ID * 2)",
        .extra_sql = kSoundSql},
       {""}},
  };
  for (const Case& c : cases) {
    CreateDatabase(c.schema);
    for (const char* parameters : c.parameters) {
      SCOPED_TRACE(std::string(c.what) + " " + parameters);
      const CheckResult result = Check(parameters);
      EXPECT_EQ(result.exit_code, 0) << result.output;
      EXPECT_TRUE(result.output.starts_with("patlink-check " PATLINK_VERSION " (64-bit)\n")) << result.output;
      ExpectWhereAndWhen(result);
      for (const char* step : {"configuration", "client library", "connection", "table PATIENTS",
                               "column PATIENTS.PATIENT_ID", "insert into PATIENTS",
                               "generator MAIN_GENERATOR", "index on PATIENT_ID",
                               "identifiers stored in other forms", "perimetry application",
                               "perimetry window", "run history"})
        EXPECT_TRUE(result.Has("OK", step)) << step << "\n" << result.output;
      EXPECT_FALSE(result.Says("WARNING") || result.Says("PROBLEM")) << result.output;
    }
  }
}

// "--version" alone prints the version line and checks nothing; with
// anything else it is no parameter the check knows.
TEST_F(CheckTest, TheVersionAloneIsPrintedAndNothingChecked) {
  struct Case {
    std::vector<std::string> parameters;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"--version"}, 0, "patlink-check " PATLINK_VERSION " (64-bit)\n"},
      {{"--version", "--local"}, 1, ""},
      {{"--local", "--version"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.parameters));
    WriteConfig("localhost\n");
    const CheckResult result = CheckProcess(c.parameters).Finish();
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.exit_code == 0) EXPECT_EQ(result.output, c.output);
    else EXPECT_TRUE(result.output.starts_with("Usage: patlink-check")) << result.output;
  }
}

TEST_F(CheckTest, TheReportTellsWhatItFound) {
  CreateDatabase(Sound());
  perimeter_.StartRunning();
  const CheckResult result = Check();
  EXPECT_TRUE(result.Says("configuration: " + kConfigFile + " is present; first line \"localhost\"; "
                          "connection string localhost:\\V_DATABASE\\VDATA.GDB"))
      << result.output;
  EXPECT_TRUE(result.StepLine("client library").ends_with("libfbclient.so.2")) << result.output;
  if (const char* other = OtherClientFolders())
    EXPECT_TRUE(result.StepLine("client library").find(other) != std::string::npos) << result.output;
  else
    EXPECT_TRUE(result.Says("Found in the system folder /")) << result.output;
  // The version of the server that answers, whichever it is, with its
  // own on-disk structure.
  const std::string engine = db_->Scalar("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE");
  const std::string release = engine.substr(0, engine.find('.', engine.find('.') + 1));
  EXPECT_TRUE(result.Says("Firebird " + release + "; database in dialect 3, on-disk structure ")) << result.output;
  EXPECT_TRUE(result.Says("; round trip ")) << result.output;
  EXPECT_TRUE(result.Says("table PATIENTS: present, 2 rows")) << result.output;
  EXPECT_TRUE(result.Says("column PATIENTS.LAST_NAME: VARCHAR(30)")) << result.output;
  EXPECT_TRUE(result.Says("generator MAIN_GENERATOR: present, at 502")) << result.output;
  EXPECT_TRUE(result.Says("index on PATIENT_ID: PATIENTS_PID, unique")) << result.output;
  EXPECT_TRUE(result.Says("perimetry window: open now")) << result.output;

  EXPECT_TRUE(Check("--local").Says(
      "configuration: patlink-local reads no configuration file; its connection string is "
      "127.0.0.1:C:\\V_DATABASE\\VDATA.GDB"));
}

// The last runs' outcomes: a warning where they failed, never a problem,
// and nothing but what the runs wrote, which holds nothing personal.
TEST_F(CheckTest, TheRunHistoryShowsTheLastRunsAndWarnsOfFailures) {
  CreateDatabase(Sound());
  fs::create_directories(kHistoryFolder);
  {
    std::ofstream former(kHistoryFolder + "/runs.log.1", std::ios::binary);
    for (int i = 0; i < 30; ++i)
      former << "2026-12-13T08:00:00+01:00 patlink 1.0.0 database-failure id=- registered=no differ=no db_ms=30000 "
                "handoff_ms=-\r\n";
    std::ofstream current(kHistoryFolder + "/runs.log", std::ios::binary);
    for (int i = 0; i < 15; ++i)
      current << "2026-12-14T09:00:00+01:00 patlink 1.0.0 handed-off id=7 registered=no differ=no db_ms=40 "
                 "handoff_ms=10\r\n";
    current << "not a line of the history\r\n"
            << "2026-12-14T09:05:31+01:00 patlink-local 1.0.0 handed-off id=9 registered=no differ=yes db_ms=40 "
               "handoff_ms=12\r\n";
  }
  const CheckResult result = Check();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(result.Has("WARNING", "run history")) << result.output;
  EXPECT_TRUE(result.Says("run history: the last 20 run(s): 16 handed-off, 4 database-failure\n"
                          "         newest 2026-12-14T09:05:31+01:00 (handed-off)\n"
                          "         4 of them handed no patient off, the newest at 2026-12-13T08:00:00+01:00"))
      << result.output;
  EXPECT_TRUE(result.Says("1 of them found a record whose last name or date of birth differ")) << result.output;
  EXPECT_TRUE(result.Says("(" + kHistoryFolder + "/runs.log)")) << result.output;

  // A history that cannot be read fails nothing either.
  fs::remove_all(kHistoryFolder);
  std::ofstream(kHistoryFolder) << "a file where the folder belongs";
  const CheckResult unreadable = Check();
  EXPECT_EQ(unreadable.exit_code, 0) << unreadable.output;
  EXPECT_TRUE(unreadable.Has("WARNING", "run history")) << unreadable.output;
  fs::remove(kHistoryFolder);
  EXPECT_TRUE(Check().Says("OK       run history: none yet (" + kHistoryFolder + "/runs.log)"));
}

// Each fault gives exit code 1 and a PROBLEM on the step it concerns.
TEST_F(CheckTest, EachFaultNamesItsStep) {
  struct Case {
    const char* what;
    std::function<void(CheckTest&)> arrange;
    const char* step;
    const char* parameters = "";
  } cases[] = {
      {"no server", [](CheckTest& t) { t.WriteConfig("127.0.0.1/1\r\n"); }, "connection"},
      {"an empty configuration file", [](CheckTest& t) { t.WriteConfig(""); }, "configuration"},
      {"a blank first line", [](CheckTest& t) { t.WriteConfig(" \r\nlocalhost\r\n"); }, "configuration"},
      {"no table",
       [](CheckTest& t) { t.CreateDatabase({}, false); }, "table PATIENTS"},
      {"no generator",
       [](CheckTest& t) { t.CreateDatabase(Sound(kSoundSql + ";;DROP GENERATOR MAIN_GENERATOR")); },
       "generator MAIN_GENERATOR"},
      {"the generator behind the highest ID",
       [](CheckTest& t) { t.CreateDatabase(Sound(kSoundSql + ";;SET GENERATOR MAIN_GENERATOR TO 7")); },
       "generator MAIN_GENERATOR"},
      {"a generator whose next number is below 1",
       [](CheckTest& t) { t.CreateDatabase(Sound(kUniqueIndex + ";;SET GENERATOR MAIN_GENERATOR TO -5")); },
       "generator MAIN_GENERATOR"},
      {"a generator whose next number needs more than 32 bits",
       [](CheckTest& t) {
         t.CreateDatabase(Sound(kSoundSql + ";;SET GENERATOR MAIN_GENERATOR TO 2147483647"));
       },
       "generator MAIN_GENERATOR"},
      {"a missing column",
       [](CheckTest& t) { t.CreateDatabase(Sound(kSoundSql + ";;ALTER TABLE PATIENTS DROP OTHER2")); },
       "column PATIENTS.OTHER2"},
      {"an ID with decimals",
       [](CheckTest& t) { t.CreateDatabase({.id_type = "NUMERIC(9,2)", .extra_sql = kSoundSql}); },
       "column PATIENTS.ID"},
      {"a last name that is a number",
       [](CheckTest& t) {
         t.CreateDatabase(Sound(kUniqueIndex + ";;ALTER TABLE PATIENTS DROP LAST_NAME;;"
                                               "ALTER TABLE PATIENTS ADD LAST_NAME INTEGER"));
       },
       "column PATIENTS.LAST_NAME"},
      {"a date of birth kept as text",
       [](CheckTest& t) { t.CreateDatabase({.birth_type = "VARCHAR(30)", .extra_sql = kSoundSql}); },
       "column PATIENTS.DATE_OF_BIRTH"},
      {"a NOT NULL column without a default",
       [](CheckTest& t) { t.CreateDatabase({.extra_columns = ", WARD INTEGER NOT NULL", .extra_sql = kUniqueIndex}); },
       "column PATIENTS.WARD"},
      {"patlink-local: a NOT NULL column with a default",
       [](CheckTest& t) {
         t.CreateDatabase({.extra_columns = ", WARD INTEGER DEFAULT 1 NOT NULL", .extra_sql = kSoundSql});
       },
       "column PATIENTS.WARD", "--local"},
      {"no perimetry program",
       [](CheckTest&) { fs::remove(PerimeterStandIn::Folder() + "/perimeter.exe"); },
       "perimetry application"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDatabase(Sound());
    WriteConfig("localhost\r\n");
    perimeter_.Install();
    c.arrange(*this);
    const CheckResult result = Check(c.parameters);
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_TRUE(result.Has("PROBLEM", c.step)) << c.step << "\n" << result.output;
  }
}

// A server that answers without the database is not told to start its
// service: the advice follows whether the server was reached.
TEST_F(CheckTest, AWrongDriveIsToldApartFromAServerNotReached) {
  const struct {
    const char* config;
    std::string advice;
  } cases[] = {
      {"localhost:D\r\n",
       "The server localhost answered, but opened no database file at the path it was asked for, "
       "D:\\V_DATABASE\\VDATA.GDB: the drive letter after the server's name in " + kConfigFile +
           " (\"clinic-db:D\" for drive D:) may be wrong, or the database is elsewhere on the server."},
      {"127.0.0.1/1:C\r\n",
       "The database server 127.0.0.1/1 was not reached: its name in " + kConfigFile +
           " may be wrong, or the machine is off, its Firebird or InterBase service stopped, or a firewall "
           "blocks port 3050."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    WriteConfig(c.config);
    const CheckResult result = RunCheck("");
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_TRUE(result.Has("PROBLEM", "connection")) << result.output;
    EXPECT_TRUE(result.Says("\n         " + c.advice + "\n")) << result.output;
  }
}

TEST_F(CheckTest, AConfigurationFileHeldForWritingIsAProblem) {
  CreateDatabase(Sound());
  const int fd = ::open(kConfigFile.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  const CheckResult result = Check();
  ::close(fd);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.Has("PROBLEM", "configuration")) << result.output;
  EXPECT_TRUE(result.Says("Cannot open file \"" + kConfigFile + "\"")) << result.output;
}

// patlink's insert names OTHER1 and sends NULL for it: the column's default
// never applies, so the server refuses every registration unless a BEFORE
// INSERT trigger fills the column.
TEST_F(CheckTest, ANotNullColumnWithADefaultInTheInsertNeedsABeforeInsertTrigger) {
  const std::string column = kSoundSql + ";;ALTER TABLE PATIENTS DROP OTHER1;;"
                                         "ALTER TABLE PATIENTS ADD OTHER1 VARCHAR(20) DEFAULT 'x' NOT NULL";
  const auto trigger = [](const std::string& name, const std::string& kind) {
    const bool before = kind.find("BEFORE") != std::string::npos;
    return ";;CREATE TRIGGER " + name + " FOR PATIENTS " + kind + " POSITION 0 AS BEGIN " +
           (before ? "IF (NEW.OTHER1 IS NULL) THEN NEW.OTHER1 = 'x'; " : "") + "END";
  };
  struct Case {
    const char* what;
    std::string sql;
    const char* status;
    const char* says = nullptr;
  } cases[] = {
      {"no trigger", "", "PROBLEM", "the server refuses every registration"},
      {"a BEFORE INSERT trigger", trigger("FILL_OTHER1", "ACTIVE BEFORE INSERT"), "WARNING",
       "BEFORE INSERT trigger FILL_OTHER1 on PATIENTS may fill it"},
      {"Firebird's BEFORE INSERT OR UPDATE", trigger("FILL_OTHER1", "ACTIVE BEFORE INSERT OR UPDATE"),
       "WARNING", "trigger FILL_OTHER1 on"},
      {"Firebird's BEFORE UPDATE OR DELETE OR INSERT",
       trigger("FILL_OTHER1", "ACTIVE BEFORE UPDATE OR DELETE OR INSERT"), "WARNING",
       "trigger FILL_OTHER1 on"},
      {"an inactive BEFORE INSERT trigger", trigger("FILL_OTHER1", "INACTIVE BEFORE INSERT"), "PROBLEM"},
      {"an AFTER INSERT trigger", trigger("AFTER_INSERT", "ACTIVE AFTER INSERT"), "PROBLEM"},
      {"a BEFORE UPDATE trigger", trigger("FILL_ON_UPDATE", "ACTIVE BEFORE UPDATE"), "PROBLEM"},
      // The server's own BEFORE INSERT trigger behind a CHECK constraint.
      {"a CHECK constraint", ";;ALTER TABLE PATIENTS ADD CONSTRAINT ID_POSITIVE CHECK (ID > 0)", "PROBLEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDatabase({.extra_sql = column + c.sql});
    const CheckResult result = Check();
    const bool problem = std::string(c.status) == "PROBLEM";
    EXPECT_EQ(result.exit_code, problem ? 1 : 0) << result.output;
    EXPECT_TRUE(result.Has(c.status, "column PATIENTS.OTHER1")) << result.output;
    if (c.says) {
      EXPECT_TRUE(result.Says(c.says)) << result.output;
    }
    EXPECT_TRUE(result.Says("may be empty: DATE_IN, OTHER2, OTHER3, EYE_LEFT, EYE_RIGHT, DOCTOR_NAME"))
        << result.output;
    // What the check says is what the server does with the insert.
    bool refused = false;
    try {
      db_->Exec("INSERT INTO PATIENTS (ID, PATIENT_ID, OTHER1) VALUES (900, 'K-900', NULL)");
    } catch (const std::exception&) {
      refused = true;
    }
    EXPECT_EQ(refused, problem);
  }
  // patlink-local refuses the record itself, trigger or none.
  CreateDatabase({.extra_sql = column + trigger("FILL_OTHER1", "ACTIVE BEFORE INSERT")});
  const CheckResult local = Check("--local");
  EXPECT_EQ(local.exit_code, 1) << local.output;
  EXPECT_TRUE(local.Has("PROBLEM", "column PATIENTS.OTHER1")) << local.output;
}

TEST_F(CheckTest, AGeneratorAtThe32BitLimitSaysHowToSetItBack) {
  CreateDatabase(Sound(kSoundSql + ";;SET GENERATOR MAIN_GENERATOR TO 2147483647"));
  const CheckResult result = Check();
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_EQ(result.StepLine("generator MAIN_GENERATOR"),
            "PROBLEM  generator MAIN_GENERATOR: at 2147483647: the next patient number does not fit the "
            "32 bits the programs hand on, so every registration fails");
  EXPECT_TRUE(result.Says("run on the server: SET GENERATOR MAIN_GENERATOR TO 502;")) << result.output;
}

TEST_F(CheckTest, AClientLibraryFoundThroughTheLibraryPathIsAWarning) {
  if (OtherClientFolders()) GTEST_SKIP() << "faults are injected into the system's client only";
  CreateDatabase(Sound());
  // The fault-injecting client with no faults: a client library like any.
  const CheckResult result = RunCheck("", WithFaults("", "30000"));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.StepLine("client library"),
            "WARNING  client library: " + std::string(PATLINK_BINARY_DIR) + "/faults/libfbclient.so.2");
  EXPECT_TRUE(result.Says("Found through the LD_LIBRARY_PATH, in " + std::string(PATLINK_BINARY_DIR) +
                          "/faults. The records software may start patlink with another LD_LIBRARY_PATH"))
      << result.output;
  EXPECT_TRUE(result.Says("0 problem(s), 1 warning(s).")) << result.output;
}

// --- bounds -------------------------------------------------------------------

// A server that gives no answer ends the check at its database bound, with
// the step that waited; nothing is printed after that line, and the check
// ends while the server is still stopped.
TEST_F(CheckTest, AServerThatGivesNoAnswerEndsTheCheckAtItsBound) {
  CreateDatabase(Sound());
  const std::string no_answer = ": the database server gave no answer within 2 s: ";
  {
    StoppedServer stopped;
    ASSERT_TRUE(stopped.stopped());
    const CheckResult result = RunCheck("", {"PATLINK_CHECK_BOUNDS_MS=2000"});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_TRUE(result.LastLine().starts_with("PROBLEM  connection" + no_answer)) << result.output;
    EXPECT_TRUE(result.LastLine().ends_with("The check ends here.")) << result.output;
    EXPECT_GE(result.took, 2s);
  }
  if (OtherClientFolders()) GTEST_SKIP() << "faults are injected into the system's client only";
  // A statement of the table step that never returns.
  const CheckResult result = RunCheck("", WithFaults("isc_dsql_execute:1:stall", "2000"));
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_TRUE(result.LastLine().starts_with("PROBLEM  table PATIENTS" + no_answer)) << result.output;
}

// A statement that reads the whole table and runs past its own bound is a
// WARNING; the check cannot stop it, so it ends there, with exit code 1 only
// when a PROBLEM came before. Had it waited for the statement, which ends
// after 5 s, more of the report would follow that line.
TEST_F(CheckTest, ASlowStatementEndsTheCheckWithAWarning) {
  if (OtherClientFolders()) GTEST_SKIP() << "faults are injected into the system's client only";
  struct Case {
    const char* what;
    Schema schema;
    const char* faults;
    const char* line;
    int exit_code;
  } cases[] = {
      {"the row count", Sound(), "isc_dsql_execute:2:pause5000",
       "WARNING  table PATIENTS: counting its rows took longer than 1 s: ", 0},
      // No index on the identifier, and before it a NOT NULL column that a
      // registration leaves empty.
      {"the lookup, after a PROBLEM", {.extra_columns = ", WARD INTEGER NOT NULL"},
       "isc_dsql_execute:7:pause5000",
       "WARNING  the programs' lookup: one lookup by PATIENT_ID took longer than 1 s: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDatabase(c.schema);
    const CheckResult result = RunCheck("", WithFaults(c.faults, "20000,1000"));
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    EXPECT_TRUE(result.LastLine().starts_with(c.line)) << result.output;
    const char* ending =
        c.exit_code ? "(exit code 1: a PROBLEM came before)." : "(exit code 0: no PROBLEM before).";
    EXPECT_TRUE(result.LastLine().ends_with(ending)) << result.output;
  }
}

// The client library, once attached, answers SIGTERM and SIGINT by detaching
// first, which waits for a stopped server: the check ends at once instead,
// by the signal, while the server is still stopped. Had it waited, only its
// database bound would end it, with exit code 1 and no signal.
TEST_F(CheckTest, AnInterruptEndsACheckWaitingForAStoppedServer) {
  CreateDatabase(Sound());
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    StoppedServer stopped;
    ASSERT_TRUE(stopped.stopped());
    CheckProcess check({});
    std::this_thread::sleep_for(1s);  // well inside its connection
    ::kill(check.pid(), signal_number);
    const CheckResult result = check.Finish();
    EXPECT_EQ(result.signal, signal_number) << result.output;
    EXPECT_EQ(result.exit_code, -1) << result.output;
  }
}

// A row too long for the message an old client can describe is held back
// before the server sees it, and the report says so, rather than blaming
// the server.
TEST_F(CheckTest, ARowTooLongForAnOldClientIsHeldBackAndSaidSo) {
  Schema schema = Sound();
  schema.extra_columns = ", NOTES1 VARCHAR(32000), NOTES2 VARCHAR(32000)";
  CreateDatabase(schema);
  const CheckResult result = Check();
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_TRUE(result.Has("PROBLEM", "table PATIENTS")) << result.output;
  EXPECT_TRUE(result.Says("table PATIENTS: the programs would not send a read:")) << result.output;
  EXPECT_TRUE(result.Says("not sent: the statement's row would be a message of ")) << result.output;
  EXPECT_FALSE(result.Says("the server refused a read")) << result.output;
}

TEST_F(CheckTest, NoIndexOnTheIdentifierIsAWarningWithBothReasons) {
  CreateDatabase(Sound(kRows));
  const CheckResult result = Check();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(result.Has("WARNING", "index on PATIENT_ID")) << result.output;
  EXPECT_TRUE(result.Says("Each lookup reads the whole table: 2 rows, one lookup took ")) << result.output;
  EXPECT_TRUE(result.Says(" ms now")) << result.output;
  EXPECT_TRUE(result.Says("Two workstations registering one new patient at the same moment")) << result.output;
  EXPECT_TRUE(result.Says("CREATE UNIQUE INDEX PATIENTS_PATIENT_ID_UNIQUE ON PATIENTS (PATIENT_ID);"))
      << result.output;
}

// Without a key on ID nothing stops two records from sharing a number, and
// records that share one are listed by number (no particulars), with the
// statement that shows them; a unique index is proposed only where none do.
TEST_F(CheckTest, AMissingKeyOnIdAndSharedIdsAreAProblem) {
  struct Case {
    const char* what;
    std::string sql;
    const char* line;
    std::vector<std::string> says;
    std::vector<std::string> lacks;
  } cases[] = {
      {"a primary key", kSoundSql, "OK       key on ID: ", {}, {}},
      {"a unique index", kSoundSql + ";;CREATE UNIQUE INDEX PATIENTS_ID ON PATIENTS (ID)", "OK       key on ID: ", {}, {}},
      {"no key", kSoundSql, "PROBLEM  key on ID: none: nothing stops two records from sharing a number",
       {"CREATE UNIQUE INDEX PATIENTS_ID_UNIQUE ON PATIENTS (ID);"}, {}},
      {"a unique index on ID and another column", kSoundSql + ";;CREATE UNIQUE INDEX PATIENTS_ID2 ON PATIENTS (ID, LAST_NAME)",
       "PROBLEM  key on ID: none: ", {}, {}},
      {"an inactive unique index", kSoundSql + ";;CREATE UNIQUE INDEX PATIENTS_ID ON PATIENTS (ID);;ALTER INDEX PATIENTS_ID INACTIVE",
       "PROBLEM  key on ID: the unique index PATIENTS_ID is inactive: ", {"ALTER INDEX PATIENTS_ID ACTIVE;"},
       {"CREATE UNIQUE INDEX PATIENTS_ID"}},
      {"shared IDs",
       kSoundSql + ";;INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (501, 'Other', 'X-1')"
                   ";;INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Other', 'X-2')"
                   ";;INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Other', 'X-3')"
                   ";;INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Other', 'X-4')",
       "PROBLEM  key on ID: none, and 2 numbers are held by more than one record",
       {"IDs shared: 7 (3 records), 501 (2 records).",
        "SELECT ID, COUNT(*) FROM PATIENTS WHERE ID IS NOT NULL GROUP BY ID HAVING COUNT(*) > 1;"},
       {"CREATE UNIQUE INDEX PATIENTS_ID", "Other", "X-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schema schema = Sound(c.sql);
    if (std::string(c.what) != "a primary key") schema.id_constraint = "";
    CreateDatabase(schema);
    const CheckResult result = Check();
    EXPECT_TRUE(result.StepLine("key on ID").starts_with(c.line)) << result.output;
    EXPECT_EQ(result.exit_code, std::string(c.line).starts_with("OK") ? 0 : 1) << result.output;
    for (const std::string& text : c.says) EXPECT_TRUE(result.Says(text)) << text << "\n" << result.output;
    for (const std::string& text : c.lacks) EXPECT_FALSE(result.Says(text)) << text << "\n" << result.output;
  }
}

// Identifiers that already occur twice are listed, and no unique index that
// the server would refuse is proposed.
TEST_F(CheckTest, DuplicateIdentifiersAreListedInsteadOfAUniqueIndex) {
  const std::string duplicates =
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (503, 'K-1')"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (504, 'K-9')"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (505, 'K-9')"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (506, 'K-9')"
      ";;SET GENERATOR MAIN_GENERATOR TO 506";
  struct Case {
    const char* what;
    std::string index_sql;
    const char* status_text;
    const char* proposal;
  } cases[] = {
      {"no index", "", "none", "CREATE INDEX PATIENTS_PATIENT_ID ON PATIENTS (PATIENT_ID);"},
      {"an index that is not unique", ";;CREATE INDEX PATIENTS_PID ON PATIENTS (PATIENT_ID)",
       "present, but not unique", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDatabase(Sound(kRows + duplicates + c.index_sql));
    const CheckResult result = Check();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.StepLine("index on PATIENT_ID"), std::string("WARNING  index on PATIENT_ID: ") + c.status_text);
    EXPECT_TRUE(result.Says("\"A-9\" (2 records), \"A-9\" (3 records)")) << result.output;
    EXPECT_FALSE(result.Says("UNIQUE INDEX")) << result.output;
    if (c.proposal) EXPECT_TRUE(result.Says(c.proposal)) << result.output;
    else EXPECT_FALSE(result.Says("CREATE INDEX")) << result.output;
  }
}

// Identifiers in older forms, stored by earlier versions or other
// programs: a run finds them, so the check counts them (even one alone),
// shows their forms masked and the statement that lists them, and leaves
// out what no run finds (a soft hyphen). Never an identifier as written.
TEST_F(CheckTest, IdentifiersInOlderFormsAreCountedAndShownMasked) {
  const std::string forms =
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (503, 'K-1001')"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (504, ' K-1001')"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (505, 'K' || ASCII_CHAR(160) || '7')"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (506, 'K' || ASCII_CHAR(9) || '7')"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (507, 'S-1' || ASCII_CHAR(173))"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (508, ' k-1001')"
      ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (509, ' Z-1')"
      ";;SET GENERATOR MAIN_GENERATOR TO 509";
  CreateDatabase(Sound(kRows + forms));
  const CheckResult result = Check();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.StepLine("identifiers stored in other forms"),
            "WARNING  identifiers stored in other forms: 5 records hold identifiers in an older form")
      << result.output;
  for (const char* form : {"\"<20>A-9999\" (2 records)", "\"A<09>9\" (1 record)", "\"A<A0>9\" (1 record)",
                           "\"<20>A-9\" (1 record)", "2 of these identifiers are stored in more than one record"})
    EXPECT_TRUE(result.Says(form)) << form << "\n" << result.output;
  for (const char* id : {"K-1001", "k-1001", "Z-1", "S-1"}) EXPECT_FALSE(result.Says(id)) << id << "\n" << result.output;
  // The statement shown lists exactly the records in older forms.
  const std::string shown = "SELECT ID, PATIENT_ID FROM PATIENTS WHERE ";
  const auto at = result.output.find(shown);
  ASSERT_NE(at, std::string::npos) << result.output;
  const std::string statement = result.output.substr(at, result.output.find(';', at) - at);
  std::vector<std::string> ids;
  for (const auto& row : db_->Query(statement + " ORDER BY ID")) ids.push_back(row[0].value_or(""));
  EXPECT_EQ(ids, (std::vector<std::string>{"504", "505", "506", "508", "509"}));

  // One older form alone, in a UTF8 column: decomposed, or with a no-break space.
  for (const char* stored : {"_UTF8 'C\u030c-1'", "_UTF8 'K\u00a01'"}) {
    SCOPED_TRACE(stored);
    CreateDatabase(Sound(kRows + ";;ALTER TABLE PATIENTS DROP PATIENT_ID;;"
                                     "ALTER TABLE PATIENTS ADD PATIENT_ID VARCHAR(20) CHARACTER SET UTF8;;"
                                     "INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (503, " + std::string(stored) + ")"));
    const CheckResult one = Check();
    EXPECT_EQ(one.StepLine("identifiers stored in other forms"),
              "WARNING  identifiers stored in other forms: 1 record holds an identifier in an older form")
        << one.output;
    EXPECT_TRUE(one.Says("<U+")) << one.output;
  }
}

// The statements that the index advice proposes, as written under it.
std::vector<std::string> ProposedStatements(const CheckResult& result) {
  std::vector<std::string> statements;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    const auto create = line.find("CREATE ");
    if (create != std::string::npos && line.find_first_not_of(' ') == create && line.ends_with(";"))
      statements.push_back(line.substr(create, line.size() - create - 1));
  }
  return statements;
}

// A blank identifier is how the perimetry application keeps a patient taken
// without one: no duplicate to correct. Where such records share their
// blank value, the server refuses a unique index, so the advice proposes
// none; what it proposes, the server accepts.
TEST_F(CheckTest, BlankIdentifiersAreNoDuplicatesButRuleOutAUniqueIndex) {
  const auto row = [](int id, const std::string& identifier) {
    return ";;INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (" + std::to_string(id) + ", '" + identifier + "')";
  };
  struct Case {
    const char* what;
    std::string rows;
    bool unique_possible;
    const char* says = nullptr;
  } cases[] = {
      {"two empty identifiers", row(503, "") + row(504, ""), false, "2 records share a blank PATIENT_ID"},
      // Trailing blanks carry no meaning on the server.
      {"an empty and a blank identifier", row(503, "") + row(504, "   "), false,
       "2 records share a blank PATIENT_ID"},
      {"one empty identifier", row(503, ""), true},
      {"blank and real duplicates", row(503, "") + row(504, "") + row(505, "") + row(506, "K-2"), false,
       "These identifiers already occur more than once, so a unique index cannot be made yet (each letter shown as A, "
       "each digit as 9): \"A-9\" (2 records)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDatabase(Sound(kRows + c.rows + ";;SET GENERATOR MAIN_GENERATOR TO 510"));
    const CheckResult result = Check();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.StepLine("index on PATIENT_ID"), "WARNING  index on PATIENT_ID: none") << result.output;
    EXPECT_FALSE(result.Says("\"\" (")) << result.output;  // no blank among the listed duplicates
    if (c.says) {
      EXPECT_TRUE(result.Says(c.says)) << result.output;
    }
    EXPECT_EQ(result.Says("CREATE UNIQUE INDEX"), c.unique_possible) << result.output;
    EXPECT_EQ(result.Says("Correct them"), std::string(c.rows).find("K-2") != std::string::npos) << result.output;
    // The server agrees with the advice.
    const std::vector<std::string> proposed = ProposedStatements(result);
    EXPECT_EQ(proposed.size(), 1u) << result.output;
    for (const std::string& statement : proposed) EXPECT_NO_THROW(db_->Exec(statement)) << statement;
    if (!c.unique_possible) {
      EXPECT_ANY_THROW(db_->Exec("CREATE UNIQUE INDEX PATIENTS_PID_TRIED ON PATIENTS (PATIENT_ID)"));
    }
  }
}

// A collation that ignores case or accents would make a unique index merge
// identifiers the programs keep apart: the advice names it and proposes an
// index on the bytes, which the server takes and which keeps them apart.
TEST_F(CheckTest, TheUniqueIndexAdviceFollowsTheColumnsCollation) {
  CreateDatabase(Sound(kRows + ";;ALTER TABLE PATIENTS DROP PATIENT_ID;;"
                               "ALTER TABLE PATIENTS ADD PATIENT_ID VARCHAR(20) CHARACTER SET WIN1250 "
                               "COLLATE WIN_CZ_CI_AI"));
  const CheckResult result = Check();
  EXPECT_TRUE(result.Says("The column's collation is WIN_CZ_CI_AI, which ignores case or accents")) << result.output;
  const std::vector<std::string> proposed = ProposedStatements(result);
  ASSERT_EQ(proposed.size(), 1u) << result.output;
  EXPECT_NE(proposed[0].find("COMPUTED BY"), std::string::npos) << proposed[0];
  db_->Exec(proposed[0]);
  db_->Exec("INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (600, 'c-1001')");
  EXPECT_NO_THROW(db_->Exec("INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (601, 'C-1001')"));
  EXPECT_ANY_THROW(db_->Exec("INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (602, 'C-1001')"));

  CreateDatabase(Sound(kRows));
  EXPECT_TRUE(Check().Says("The column's collation is WIN1250, which tells identifiers apart")) << result.output;
}

// The columns a registration writes must hold the code page 1250 texts the
// programs send: each column's own character set decides. The check tells
// the sets it knows from those it tries through the connection.
TEST_F(CheckTest, AColumnWhoseCharacterSetCannotHoldCodePage1250IsAProblem) {
  const auto recreate = [](const std::string& column, const std::string& type) {
    return ";;ALTER TABLE PATIENTS DROP " + column + ";;ALTER TABLE PATIENTS ADD " + column + " " + type;
  };
  struct Case {
    const char* what;
    std::string sql;
    const char* column;
    const char* status;
    const char* says;
  } cases[] = {
      {"a last name in WIN1252", recreate("LAST_NAME", "VARCHAR(30) CHARACTER SET WIN1252"), "LAST_NAME",
       "PROBLEM", "VARCHAR(30) CHARACTER SET WIN1252, which cannot hold letters of code page 1250"},
      {"an identifier in ISO8859_1", recreate("PATIENT_ID", "VARCHAR(20) CHARACTER SET ISO8859_1"), "PATIENT_ID",
       "PROBLEM", "CHARACTER SET ISO8859_1, which cannot hold"},
      {"a first name in WIN1257", recreate("FIRST_NAME", "CHAR(30) CHARACTER SET WIN1257"), "FIRST_NAME",
       "PROBLEM", "CHAR(30) CHARACTER SET WIN1257, which cannot hold"},
      {"a first name in ISO8859_2, tried", recreate("FIRST_NAME", "VARCHAR(30) CHARACTER SET ISO8859_2"),
       "FIRST_NAME", "OK", "VARCHAR(30) CHARACTER SET ISO8859_2 (holds the letters of code page 1250"},
      {"a first name in UTF8", recreate("FIRST_NAME", "VARCHAR(30) CHARACTER SET UTF8"), "FIRST_NAME", "OK",
       "column PATIENTS.FIRST_NAME: VARCHAR(30) CHARACTER SET UTF8\n"},
      {"a last name in NONE", recreate("LAST_NAME", "VARCHAR(30) CHARACTER SET NONE"), "LAST_NAME", "OK",
       "column PATIENTS.LAST_NAME: VARCHAR(30) CHARACTER SET NONE\n"},
      // The database's default, WIN1250, decides nothing for a column of its own.
      {"a column no registration writes in WIN1252", recreate("DOCTOR_NAME", "VARCHAR(40) CHARACTER SET WIN1252"),
       "LAST_NAME", "OK", "column PATIENTS.LAST_NAME: VARCHAR(30) CHARACTER SET WIN1250\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDatabase(Sound(kRows + c.sql + ";;" + kUniqueIndex));
    const CheckResult result = Check();
    const bool problem = std::string(c.status) == "PROBLEM";
    EXPECT_EQ(result.exit_code, problem ? 1 : 0) << result.output;
    EXPECT_TRUE(result.Has(c.status, "column PATIENTS." + std::string(c.column))) << result.output;
    EXPECT_TRUE(result.Says(c.says)) << result.output;
    EXPECT_EQ(result.Says("PROBLEM"), problem) << result.output;
    // What the check says is what the server does with a Czech name.
    bool refused = false;
    try {
      db_->Exec("INSERT INTO PATIENTS (ID, " + std::string(c.column) + ") VALUES (900, '" +
                testing::Win1250("Dvořák") + "')");
    } catch (const std::exception&) {
      refused = true;
    }
    EXPECT_EQ(refused, problem);
  }
}

// An active BEFORE INSERT trigger that sets ID from the generator whatever
// the record brings: every registration is stored under another number,
// found again by its identifier. The check inserts a test record with an unused ID in a
// transaction of its own, reads it back by that ID and rolls back; a
// trigger that draws a number moves the generator even so, which the report
// says.
TEST_F(CheckTest, ATriggerThatReplacesTheIdIsAWarningNamingIt) {
  const auto trigger = [](const std::string& name, const std::string& kind, const std::string& body) {
    return ";;CREATE TRIGGER " + name + " FOR PATIENTS " + kind + " POSITION 0 AS BEGIN " + body + " END";
  };
  const std::string always = "NEW.ID = GEN_ID(MAIN_GENERATOR, 1);";
  const std::string when_null = "IF (NEW.ID IS NULL) THEN NEW.ID = GEN_ID(MAIN_GENERATOR, 1);";
  const std::string other1 = "IF (NEW.OTHER1 IS NULL) THEN NEW.OTHER1 = 'x';";
  struct Case {
    const char* what;
    std::string sql;
    const char* status;
    std::vector<std::string> says;
    std::vector<std::string> lacks = {};
    bool generator_moves = false;
  } cases[] = {
      {"no trigger", "", "OK", {"OK       triggers on PATIENTS: no active BEFORE INSERT trigger"}},
      {"a trigger that sets ID only when it is NULL", trigger("SET_ID", "ACTIVE BEFORE INSERT", when_null), "OK",
       {"OK       triggers on PATIENTS: BEFORE INSERT trigger SET_ID keeps the ID a registration brings"},
       {"moved"}},
      {"a trigger that always sets ID", trigger("SET_ID", "ACTIVE BEFORE INSERT", always), "WARNING",
       {"WARNING  triggers on PATIENTS: BEFORE INSERT trigger SET_ID replaces the ID a registration brings: "
        "a test record inserted with ID 1502 was stored with 503 (rolled back)",
        "MAIN_GENERATOR moved from 502 to 503 during the test: the trigger draws a number"},
       {},
       true},
      {"Firebird's BEFORE INSERT OR UPDATE, beside a trigger that fills another column",
       trigger("FILL_OTHER1", "ACTIVE BEFORE INSERT", other1) +
           trigger("SET_ID", "ACTIVE BEFORE INSERT OR UPDATE", always),
       "WARNING",
       {"WARNING  triggers on PATIENTS: BEFORE INSERT trigger SET_ID replaces the ID"},
       {"FILL_OTHER1 replaces", "One of"},
       true},
      {"an inactive trigger", trigger("SET_ID", "INACTIVE BEFORE INSERT", always), "OK",
       {"no active BEFORE INSERT trigger"}},
      {"a trigger that refuses every insert",
       ";;CREATE EXCEPTION NO_NEW_PATIENTS 'closed'" +
           trigger("CLOSED", "ACTIVE BEFORE INSERT", "EXCEPTION NO_NEW_PATIENTS;"),
       "PROBLEM",
       {"PROBLEM  triggers on PATIENTS: the server refused a test record inserted as a registration inserts "
        "it (rolled back):",
        "Registrations meet the same refusal; BEFORE INSERT trigger CLOSED on PATIENTS may be the cause."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDatabase(Sound(kSoundSql + c.sql));
    const auto rows = db_->Patients();
    const std::string generator = "SELECT GEN_ID(MAIN_GENERATOR, 0) FROM RDB$DATABASE";
    const CheckResult result = RunCheck("");
    const bool problem = std::string(c.status) == "PROBLEM";
    EXPECT_EQ(result.exit_code, problem ? 1 : 0) << result.output;
    EXPECT_TRUE(result.Has(c.status, "triggers on PATIENTS")) << result.output;
    for (const std::string& text : c.says) EXPECT_TRUE(result.Says(text)) << text << "\n" << result.output;
    for (const std::string& text : c.lacks) EXPECT_FALSE(result.Says(text)) << text << "\n" << result.output;
    // The test record is gone; only a trigger's draw stays.
    EXPECT_EQ(db_->Patients(), rows);
    EXPECT_EQ(db_->Scalar(generator), c.generator_moves ? "503" : "502");
  }
}

// What the check foresees is what a registration meets.
TEST_F(CheckTest, ARegistrationUnderATriggerThatReplacesTheIdHandsOffTheStoredNumber) {
  CreateDatabase(Sound(kSoundSql +
                       ";;CREATE TRIGGER SET_ID FOR PATIENTS ACTIVE BEFORE INSERT POSITION 0 AS BEGIN "
                       "NEW.ID = GEN_ID(MAIN_GENERATOR, 1); END"));
  perimeter_.StartRunning();
  const testing::ProgramResult run = testing::RunProgram("patlink", {"Nowak", "Anna", "01012001", "K-3"});
  EXPECT_TRUE(testing::Traced(run, "the database stored the new patient under ID 504, not the ID 503 drawn for it"))
      << ::testing::PrintToString(run.traces);
  EXPECT_EQ(perimeter_.Messages(), std::vector<std::string>{"1025 1 504 reply 1"});
  EXPECT_EQ(db_->Scalar("SELECT ID FROM PATIENTS WHERE PATIENT_ID = 'K-3'"), "504");
}

// A second private server whose SYSDBA has another password than the
// programs': stopped and removed with the object.
class ServerWithOtherPassword {
 public:
  ServerWithOtherPassword() {
    fs::remove_all(root_);
    Shell("bash " + script_ + " start " + root_);
    std::ifstream conf(root_ + "/firebird.conf");
    for (std::string line; std::getline(conf, line);)
      if (line.starts_with("RemoteServicePort = ")) port_ = line.substr(20);
    Shell("echo \"CREATE DATABASE '127.0.0.1/" + port_ + ":" + root_ +
          "/data/login.fdb' USER 'SYSDBA' PASSWORD 'pondglide';"
          " ALTER USER SYSDBA PASSWORD 'elsewhere';"
          " ALTER USER SYSDBA PASSWORD 'elsewhere' USING PLUGIN Legacy_UserManager;"
          " COMMIT; DROP DATABASE;\" | isql-fb -q");
  }
  ~ServerWithOtherPassword() {
    Shell("bash " + script_ + " stop " + root_);
    fs::remove_all(root_);
  }
  const std::string& port() const { return port_; }

 private:
  static void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  const std::string script_ = PATLINK_SOURCE_DIR "/tests/fixtures/firebird-server.sh";
  const std::string root_ = testing::LaneFolder("firebird-other-password");
  std::string port_;
};

TEST_F(CheckTest, ARefusedLoginIsAConnectionProblem) {
  ServerWithOtherPassword server;
  WriteConfig("127.0.0.1/" + server.port() + "\r\n");
  const CheckResult result = RunCheck("");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.Has("PROBLEM", "connection")) << result.output;
  EXPECT_TRUE(result.Says("user name and password are not defined")) << result.output;
  EXPECT_TRUE(result.Says("The server refused the programs' login: user sysdba")) << result.output;
}

// The administrator's options, which change only the event log source's
// key: POSIX has no event log, and says so rather than pretend.
TEST(CheckOptionsTest, TheEventSourceOptionsAndTheUsage) {
  struct Case {
    const char* parameter;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"--register-event-source", 1,
       "The event source was not registered: the event log is Windows's; here the traces go to syslog"},
      {"--unregister-event-source", 1,
       "The event source was not removed: the event log is Windows's; here the traces go to syslog"},
      {"--help", 0, "patlink-check --register-event-source | --unregister-event-source\n"},
      {"--help", 0, "--unregister-event-source removes that registration"},
      {"--unregister", 1, "Usage: patlink-check [--local]"},
  };
  for (const Case& c : cases) {
    const CheckResult result = RunCheck(c.parameter);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.parameter << "\n" << result.output;
    EXPECT_TRUE(result.Says(c.says)) << c.parameter << "\n" << result.output;
  }
}

// --- the library files on the search path -------------------------------------

class LibraryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string folder_ = testing::LaneFolder("library-files-test");
};

TEST_F(LibraryFilesTest, BinaryBitsReadsTheElfClass) {
  using std::string_literals::operator""s;
  EXPECT_EQ(platform::BinaryBits(Write("a32", "\x7f" "ELF\x01\x01\x01"s + std::string(40, '\0'))), 32);
  EXPECT_EQ(platform::BinaryBits(Write("a64", "\x7f" "ELF\x02\x01\x01"s + std::string(40, '\0'))), 64);
  EXPECT_EQ(platform::BinaryBits(Write("pe", "MZ\x90\0"s + std::string(60, '\0'))), 0);
  EXPECT_EQ(platform::BinaryBits(Write("short", "\x7f" "EL")), 0);
  EXPECT_EQ(platform::BinaryBits(folder_ + "/absent"), 0);
  EXPECT_EQ(platform::BinaryBits(std::string(PATLINK_BINARY_DIR) + "/patlink-check"), 64);
}

TEST_F(LibraryFilesTest, FindsTheFilesOnTheSearchPathInItsOrder) {
  using std::string_literals::operator""s;
  Write("libfbclient.so.2", "\x7f" "ELF\x01\x01\x01"s + std::string(40, '\0'));
  ::setenv("LD_LIBRARY_PATH", folder_.c_str(), 1);
  const auto files = platform::FindLibraryFiles("libfbclient.so.2", platform::LibraryFolders());
  ::unsetenv("LD_LIBRARY_PATH");
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(files[0].where.folder, folder_);
  EXPECT_EQ(files[0].where.reason, platform::SearchReason::kPath);
  EXPECT_EQ(files[0].path, folder_ + "/libfbclient.so.2");
  EXPECT_EQ(files[0].bits, 32);
  // The client library the tests use, in one of the loader's folders.
  EXPECT_EQ(files[1].bits, 64);
  EXPECT_TRUE(files[1].path.ends_with("/libfbclient.so.2"));
  EXPECT_TRUE(platform::FindLibraryFiles("libpatlink-nowhere.so", platform::LibraryFolders()).empty());
  // Folders where clients lie though the loader never looks: given ones
  // (the perimetry application's) and the current folder, after the others.
  const auto also = platform::FindLibraryFiles("libfbclient.so.2", platform::LibraryFolders({folder_}));
  ASSERT_FALSE(also.empty());
  EXPECT_EQ(also.back().where.folder, folder_);
  EXPECT_EQ(also.back().where.reason, platform::SearchReason::kPerimetryFolder);
  EXPECT_FALSE(also.back().where.searched);
  const auto folders = platform::LibraryFolders();
  EXPECT_EQ(folders.back().folder, fs::current_path().string());
  EXPECT_EQ(folders.back().reason, platform::SearchReason::kCurrentFolder);
  EXPECT_FALSE(folders.back().searched);
}

}  // namespace
}  // namespace patlink
