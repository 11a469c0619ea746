// A clinic's minute, at half the time (the workstations' patlink is built
// with halved hand-off times, tests/e2e/clinic_main.cpp): several
// workstations, each with its own drive C:, windows folder, lock files and
// perimetry application, runs arriving at random for known and new patients
// (some sharing an identifier, on one workstation or on several), a
// perimetry application whose window appears 0 to 15 s after its start and
// refuses its first messages (now and then a launcher that hands over to a
// program of another name, or one closing as the round begins), and the
// server stopped for a few seconds now and then. One round with a unique
// index on PATIENT_ID, one without.
// Seeded: the seed is printed, and PATLINK_SEED=N repeats a run.
//
// Kept after each round:
// - each workstation started its application at most once, and once when a
//   run needed it (a closing one once it had ended);
// - the application accepted last the number of the last run that reached
//   the hand-off, when that run says it was accepted;
// - no run outlasted the sum of the bounds of the stages it entered;
// - with the index, each new identifier has one record at most; every
//   record is one a run said it registered (or one whose commit got no
//   answer); each number a run says was accepted is a record of its
//   identifier, and the application got exactly those numbers;
// - a run offering while the window appeared and began to accept was
//   accepted;
// - each run's trace agrees with the database: "registered" and "found"
//   name a record of its identifier, and "unknown" comes only with a commit
//   that got no answer;
// - a run ended at a bound says which, as its last line, and no line of it
//   follows in the application's log.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "support/perimeter.h"
#include "support/test_database.h"

extern char** environ;

namespace patlink {
namespace {

namespace fs = std::filesystem;
using testing::PerimeterStandIn;
using testing::Schema;
using testing::StandInOrders;
using testing::TestDatabase;
using testing::Win1250;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// As the clinic build has them.
constexpr long long kOfferSpanMs = 11000;
constexpr long long kDatabaseBoundMs = 6000, kHandOffBoundMs = 22000, kReleaseBoundMs = 4000;
// What a run may take beyond its stages' bounds: its process's start and
// end, and a busy machine's scheduling.
constexpr long long kRunMarginMs = 1000;
const std::string kDatabaseBound = "the database server gave no answer within 6 s";
const std::string kHandOffBound = "hand-off ended at its bound of 22 s";
const std::string kReleaseBound = "the database server gave no answer within 4 s while the store was released";
const std::string kUnknown = "whether the patient was registered is unknown";

// The round, halved: runs arrive over 30 s, the application's window
// appears 0 to 15 s after its start.
constexpr long long kArrivalsMs = 30000;
constexpr int kLongestStartMs = 15000;

// The monotonic clock in ms, as the stand-in and the trace catcher stamp.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::uint64_t Seed() {
  if (const char* given = std::getenv("PATLINK_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}() * 4294967296ull + std::random_device{}();
}

pid_t ServerPid() {
  const char* root = std::getenv("FIREBIRD");
  if (!root) throw std::runtime_error("FIREBIRD must name the test server's root folder");
  std::ifstream file(std::string(root) + "/server.pid");
  pid_t pid = 0;
  file >> pid;
  return pid;
}

// The server stopped at this moment, resumed by whatever ends the test.
std::atomic<pid_t> stopped_server{0};

void ResumeServerAndEnd(int signal) {
  if (const pid_t server = stopped_server.load(); server > 0) ::kill(server, SIGCONT);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

struct Interval {
  long long begin = 0, end = 0;
};

// Stops the server at the planned moments for the planned spans, on a
// thread of its own, until Finish: then a pause under way ends at once and
// those still to come are dropped. The server always runs again after it.
class ServerPauses {
 public:
  ServerPauses(pid_t server, std::vector<Interval> plan) : server_(server), plan_(std::move(plan)) {
    for (const int signal : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE})
      ::signal(signal, ResumeServerAndEnd);
    thread_ = std::thread([this] { Pause(); });
  }
  ~ServerPauses() { Finish(); }
  // The pauses made.
  std::vector<Interval> Finish() {
    {
      std::lock_guard lock(mutex_);
      finish_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return made_;
  }

 private:
  void Pause() {
    std::unique_lock lock(mutex_);
    for (const Interval& pause : plan_) {
      const auto at = [](long long ms) { return Clock::time_point(std::chrono::milliseconds(ms)); };
      if (changed_.wait_until(lock, at(pause.begin), [this] { return finish_; })) break;
      stopped_server = server_;
      ::kill(server_, SIGSTOP);
      Interval made{NowMs(), 0};
      changed_.wait_until(lock, at(pause.end), [this] { return finish_; });
      ::kill(server_, SIGCONT);
      stopped_server = 0;
      made.end = NowMs();
      made_.push_back(made);
    }
  }

  pid_t server_;
  std::vector<Interval> plan_;
  std::vector<Interval> made_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finish_ = false;
  std::thread thread_;
};

struct Patient {
  std::string last_name, first_name, birth;  // birth as DDMMYYYY
  std::string id;
  bool known = false;  // in the table before the round
};

struct PatlinkRun {
  int workstation = 0;
  const Patient* patient = nullptr;
  long long at_ms = 0;  // from the round's start
  std::string tag;      // its lines in the workstation's log
  // What happened.
  pid_t pid = 0;
  Interval lived;  // on the monotonic clock, ms
  int exit_code = -1;
  std::string errors;
  Lines traces;
  std::string traces_file, errors_file;
};

struct Workstation {
  std::string program;
  std::unique_ptr<PerimeterStandIn> application;
  StandInOrders orders;
  bool running_before = false;  // started before the round, window there
  int closing_ms = 0;           // > 0: closing at the round's start, gone after this
  std::string Log() const { return application->ProgramFolder() + "/perimeter-standin.log"; }
};

// A stamped line of a workstation's log.
struct LogLine {
  long long ms = 0;
  std::string text;
};

std::vector<LogLine> ReadStampedLog(const std::string& file) {
  std::vector<LogLine> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    lines.push_back({std::atoll(line.substr(0, blank).c_str()), line.substr(blank + 1)});
  }
  return lines;
}

Lines ReadLines(const std::string& file) {
  Lines lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts each run at its moment, and waits for all of them.
void RunAtTheirMoments(std::vector<PatlinkRun>& runs, const std::vector<Workstation>& workstations,
                       long long start_ms) {
  std::vector<std::size_t> order(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return runs[a].at_ms < runs[b].at_ms; });
  std::size_t next = 0;
  std::set<std::size_t> running;
  const auto start = [&](PatlinkRun& run) {
    const Workstation& workstation = workstations[run.workstation];
    std::remove(run.traces_file.c_str());
    std::vector<std::string> variables = {
        "LD_PRELOAD=" + std::string(PATLINK_BINARY_DIR) + "/trace-catcher.so",
        "PATLINK_TRACE_FILE=" + run.traces_file, "PATLINK_TRACE_COPY=" + workstation.Log(),
        "PATLINK_TRACE_TAG=" + run.tag};
    for (char** variable = environ; *variable; ++variable) variables.push_back(*variable);
    const std::string& path = workstation.program;
    const Patient& p = *run.patient;
    std::vector<std::string> parameters = {path, p.last_name, p.first_name, p.birth, p.id};
    std::vector<char*> argv, envp;
    for (std::string& parameter : parameters) argv.push_back(parameter.data());
    argv.push_back(nullptr);
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, run.errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    run.lived.begin = NowMs();
    const int failed = ::posix_spawn(&run.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("posix_spawn " + path);
  };
  while (next < order.size() || !running.empty()) {
    while (next < order.size() && NowMs() >= start_ms + runs[order[next]].at_ms) {
      start(runs[order[next]]);
      running.insert(order[next++]);
    }
    for (auto it = running.begin(); it != running.end();) {
      PatlinkRun& run = runs[*it];
      int status = 0;
      if (::waitpid(run.pid, &status, WNOHANG) != run.pid) {
        ++it;
        continue;
      }
      run.lived.end = NowMs();
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.traces = ReadLines(run.traces_file);
      std::ifstream errors(run.errors_file);
      run.errors.assign(std::istreambuf_iterator<char>(errors), {});
      it = running.erase(it);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The number after the text in the run's traces.
std::optional<int> NumberAfter(const Lines& traces, const std::string& text) {
  for (const std::string& line : traces)
    if (line.starts_with(text)) return std::atoi(line.c_str() + text.size());
  return std::nullopt;
}

// What a run's trace says.
struct Account {
  std::optional<int> registered, found, registered_elsewhere;
  std::optional<int> key;  // the number it went on with
  bool unknown = false;
  std::optional<std::string> handoff;  // after "hand-off: "
  bool accepted = false;
  bool offered_until_the_limit = false;  // offers after a start, or to an application starting
  std::optional<std::size_t> bound;      // the line naming the bound that ended it
};

Account Read(const Lines& traces) {
  Account a;
  a.registered = NumberAfter(traces, "patient registered, ID ");
  a.found = NumberAfter(traces, "patient found, ID ");
  a.registered_elsewhere = NumberAfter(traces, "patient registered at the same moment by another run, ID ");
  a.key = a.registered ? a.registered : a.found ? a.found : a.registered_elsewhere;
  static const std::regex accepted("(and|;) accepted( \\(|$)");
  for (std::size_t i = 0; i < traces.size(); ++i) {
    const std::string& line = traces[i];
    a.unknown = a.unknown || line.find(kUnknown) != std::string::npos;
    if (line.find("after the perimetry application accepted the number") != std::string::npos)
      a.accepted = true;
    if (line.starts_with("hand-off: ")) {
      a.handoff = line.substr(10);
      a.accepted = std::regex_search(*a.handoff, accepted);
      a.offered_until_the_limit = a.handoff->find("not accepted in time") != std::string::npos ||
                                  a.handoff->find("no window in time") != std::string::npos;
    }
    if (!a.bound && (line.find("gave no answer within") != std::string::npos ||
                     line.starts_with("hand-off ended at its bound")))
      a.bound = i;
  }
  return a;
}

class ClinicTest : public ::testing::Test {
 protected:
  void Round(std::uint64_t seed, bool unique_index);
};

TEST_F(ClinicTest, AClinicsMinuteKeepsTheRules) {
  const std::uint64_t seed = Seed();
  std::cout << "seed " << seed << " (PATLINK_SEED=" << seed << " repeats it)" << std::endl;
  SCOPED_TRACE("PATLINK_SEED=" + std::to_string(seed));
  for (const bool unique_index : {true, false}) {
    SCOPED_TRACE(unique_index ? "with a unique index on PATIENT_ID" : "without an index on PATIENT_ID");
    Round(seed + unique_index, unique_index);
  }
}

void ClinicTest::Round(std::uint64_t seed, bool unique_index) {
  std::mt19937_64 random(seed);
  const auto below = [&](long long n) { return std::uniform_int_distribution<long long>(0, n - 1)(random); };
  const auto one_in = [&](long long n) { return below(n) == 0; };

  // The table, and the patients known before the round.
  TestDatabase db("localhost:\\V_DATABASE\\VDATA.GDB");
  db.CreatePatients(
      {.extra_sql = unique_index ? "CREATE UNIQUE INDEX PATIENTS_PATIENT_ID ON PATIENTS (PATIENT_ID)" : ""});
  db.Exec("SET GENERATOR MAIN_GENERATOR TO 500");
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Novák", "Jana"}, {"Dvořák", "Jiří"}, {"Kowalska", "Żaneta"}, {"Szőke", "Ágnes"},
      {"Horváth", "Péter"}, {"Nowak", "Anna Maria"}, {"Černý", "Tomáš"}, {"Müller", "Jürgen"}};
  const auto birth = [&] {
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%04d", static_cast<int>(1 + below(28)),
                  static_cast<int>(1 + below(12)), static_cast<int>(1930 + below(90)));
    return std::string(text);
  };
  std::vector<Patient> patients;
  for (int i = 1; i <= 5; ++i) {
    const auto& [last, first] = names[below(names.size())];
    patients.push_back({last, first, birth(), "K-" + std::to_string(i), true});
    db.Exec("INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID) VALUES (" + std::to_string(i) +
            ", 'Known', 'Patient', 'K-" + std::to_string(i) + "')");
  }
  for (int i = 1; i <= 15; ++i) {
    const auto& [last, first] = names[below(names.size())];
    patients.push_back({last, first, birth(), "N-" + std::to_string(i), false});
  }
  const std::vector<testing::Row> known_rows = db.Query("SELECT * FROM PATIENTS ORDER BY ID");

  // The workstations: an application already running, or one to start
  // that is slow to show its window; either refuses its first messages.
  std::vector<Workstation> workstations(PATLINK_CLINIC_WORKSTATIONS);
  for (std::size_t w = 0; w < workstations.size(); ++w) {
    Workstation& ws = workstations[w];
    const std::string folder = std::string(PATLINK_CLINIC) + "/workstation" + std::to_string(w + 1);
    ws.program = folder + "/patlink";
    ws.application = std::make_unique<PerimeterStandIn>(folder + "/drive_c", folder + "/windows");
    ws.running_before = one_in(4);
    ws.orders = {.delay_ms = ws.running_before ? 0 : static_cast<int>(below(kLongestStartMs + 1)),
                 .refuse_first = static_cast<int>(below(4)), .lifetime_s = 600, .stamp = true};
    // A launcher that hands over to a program of another name, its window
    // within the starting run's offers; an application closing as the round
    // begins, gone a few seconds in.
    if (!ws.running_before && one_in(4)) {
      ws.orders.relaunch = "perimeter-main.exe";
      ws.orders.delay_ms = static_cast<int>(below(kOfferSpanMs - 3000));
    }
    if (!ws.running_before && one_in(4)) {
      ws.closing_ms = static_cast<int>(1000 + below(kArrivalsMs / 3));
      StandInOrders closing;
      closing.no_window = true;
      closing.lifetime_s = 600;
      closing.stamp = true;
      closing.end_after_ms = ws.closing_ms;
      ws.application->StartRunning(closing, false);
    }
    ws.application->Install(ws.orders);
    if (ws.running_before) ws.application->StartRunning(ws.orders);
  }

  // Runs at random moments; the identifiers of a small pool, so that some
  // arrive together, on one workstation or on several. A third come with
  // a second run for the same patient on another workstation within
  // moments: two desks at once.
  std::vector<PatlinkRun> runs;
  const std::string folder = std::string(PATLINK_CLINIC) + "/runs";
  fs::create_directories(folder);
  for (long long planned = 30 + below(19); planned > 0; --planned) {
    PatlinkRun run;
    run.workstation = static_cast<int>(below(workstations.size()));
    run.patient = &patients[one_in(3) ? below(5) : 5 + below(patients.size() - 5)];
    run.at_ms = below(kArrivalsMs);
    runs.push_back(run);
    if (one_in(3)) {
      run.workstation = static_cast<int>((run.workstation + 1 + below(workstations.size() - 1)) % workstations.size());
      run.at_ms += below(40);
      runs.push_back(run);
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].tag = "r" + std::to_string(i);
    runs[i].traces_file = folder + "/" + runs[i].tag + ".traces";
    runs[i].errors_file = folder + "/" + runs[i].tag + ".errors";
  }
  // A few pauses of 2 to 9 s, apart, while the runs arrive and a little
  // after: the longer ones outlast a run's database bound.
  std::vector<Interval> plan;
  const long long start_ms = NowMs() + 200;
  for (long long at = below(6000); at < kArrivalsMs + 5000; at += 3000 + below(9000)) {
    const long long length = 2000 + below(7001);
    plan.push_back({start_ms + at, start_ms + at + length});
    at += length;
  }
  std::vector<Interval> pauses;
  {
    const pid_t server = ServerPid();
    ASSERT_GT(server, 0);
    ServerPauses pausing(server, plan);
    RunAtTheirMoments(runs, workstations, start_ms);
    pauses = pausing.Finish();
  }
  RecordProperty(unique_index ? "runs_with_index" : "runs_without_index", static_cast<int>(runs.size()));
  std::cout << (unique_index ? "with" : "without") << " the index: " << runs.size() << " runs, "
            << pauses.size() << " pauses of the server, round of " << (NowMs() - start_ms) / 1000 << " s"
            << std::endl;

  // The records: ID, the particulars, the identifier.
  std::map<int, testing::Row> records;
  std::map<std::string, std::set<int>> records_of;  // identifier: IDs
  for (const testing::Row& row : db.Query("SELECT ID, LAST_NAME, FIRST_NAME, "
                                          "CAST(DATE_OF_BIRTH AS VARCHAR(30)), PATIENT_ID FROM PATIENTS")) {
    records[std::stoi(*row[0])] = row;
    records_of[row[4].value_or("")].insert(std::stoi(*row[0]));
  }
  EXPECT_EQ(db.Query("SELECT * FROM PATIENTS WHERE ID <= 5 ORDER BY ID"), known_rows);

  std::vector<Account> accounts;
  std::map<std::string, int> unknown_of;        // identifier: runs that could not tell
  std::map<int, int> registered_by;             // ID: runs that said they registered it
  std::map<std::pair<int, int>, int> accepted;  // (workstation, number): runs accepted
  std::map<std::pair<int, int>, int> offer_in_doubt;
  for (PatlinkRun& run : runs) {
    const Account a = Read(run.traces);
    accounts.push_back(a);
    const std::string& id = run.patient->id;
    SCOPED_TRACE(run.tag + " at " + std::to_string(run.at_ms) + " ms on workstation " +
                 std::to_string(run.workstation + 1) + ", " + id + "\n" + ::testing::PrintToString(run.traces));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.errors, "");
    ASSERT_FALSE(run.traces.empty());
    // A bound that ends a run has the last word: nothing of the run follows.
    if (a.bound) {
      EXPECT_EQ(*a.bound, run.traces.size() - 1);
      const std::string& line = run.traces[*a.bound];
      EXPECT_TRUE(line.ends_with(kReleaseBound) || line.starts_with(kHandOffBound) ||
                  line.find(kDatabaseBound) != std::string::npos)
          << line;
    }
    // "unknown" only for a commit that got no answer, by the bound.
    if (a.unknown) {
      EXPECT_EQ(run.traces.back(), "failure, no hand-off: " + kDatabaseBound + " during the commit; " + kUnknown);
      EXPECT_FALSE(a.registered);
      ++unknown_of[id];
    }
    // The records its trace names are its identifier's, whole.
    for (const auto& number : {a.registered, a.found, a.registered_elsewhere}) {
      if (!number) continue;
      ASSERT_TRUE(records.count(*number)) << *number;
      EXPECT_EQ(records[*number][4], id);
    }
    if (a.registered) {
      ++registered_by[*a.registered];
      EXPECT_FALSE(run.patient->known);
      EXPECT_EQ(records[*a.registered],
                (testing::Row{std::to_string(*a.registered), Win1250(run.patient->last_name),
                              Win1250(run.patient->first_name),
                              run.patient->birth.substr(4) + "-" + run.patient->birth.substr(2, 2) + "-" +
                                  run.patient->birth.substr(0, 2) + " 00:00:00.0000",
                              id}));
    }
    if (run.patient->known && a.key) {
      EXPECT_EQ(a.found, std::stoi(id.substr(2)));
    }
    if (a.registered_elsewhere) {
      EXPECT_TRUE(unique_index);
    }
    // A confirmed number goes on to the hand-off, unless a bound ends the run first.
    if (a.key && !a.bound) {
      EXPECT_TRUE(a.handoff);
    }
    if (a.handoff) {
      EXPECT_TRUE(a.key);
    }
    // No run outlasts the sum of the bounds of the stages it entered, plus
    // the process's own start and end.
    const bool handed_off = a.handoff || (a.bound && run.traces[*a.bound].starts_with(kHandOffBound));
    const long long stages_ms = kDatabaseBoundMs + (handed_off ? kHandOffBoundMs : 0) + kReleaseBoundMs;
    EXPECT_LE(run.lived.end - run.lived.begin, stages_ms + kRunMarginMs);
    // Nothing stops a run that no pause reached: not even a run that another
    // pause left with an open transaction of the same identifier, which
    // the server rolls back within moments of that run's end.
    const bool paused = std::any_of(pauses.begin(), pauses.end(), [&](const Interval& pause) {
      return pause.begin < run.lived.end && run.lived.begin < pause.end + 10000;
    });
    if (!paused && !a.bound) {
      EXPECT_TRUE(a.handoff);
    }
    if (!a.key) continue;
    if (a.accepted) ++accepted[{run.workstation, *a.key}];
    if (a.bound && run.traces[*a.bound].find("whether the perimetry application accepted it is unknown") !=
                       std::string::npos)
      ++offer_in_doubt[{run.workstation, *a.key}];
  }

  // Every record of a new identifier is one a run registered, or one whose
  // commit a run could not see answered; with the index, one at most.
  for (const Patient& patient : patients) {
    if (patient.known) {
      EXPECT_EQ(records_of[patient.id], (std::set<int>{std::stoi(patient.id.substr(2))}));
      continue;
    }
    SCOPED_TRACE(patient.id);
    int unaccounted = 0;
    // Looked up, not indexed: a record no run said it registered must not
    // enter the count of those that did.
    for (const int number : records_of[patient.id]) unaccounted += !registered_by.contains(number);
    EXPECT_LE(unaccounted, unknown_of[patient.id]);
    if (unique_index) {
      EXPECT_LE(records_of[patient.id].size(), 1u);
    }
  }
  for (const auto& [number, runs_that_said] : registered_by) EXPECT_EQ(runs_that_said, 1) << number;

  for (std::size_t w = 0; w < workstations.size(); ++w) {
    const Workstation& ws = workstations[w];
    SCOPED_TRACE("workstation " + std::to_string(w + 1) + (ws.running_before ? ", application running" : "") +
                 (ws.closing_ms ? ", application closing for " + std::to_string(ws.closing_ms) + " ms" : "") +
                 (ws.orders.relaunch.empty() ? "" : ", a launcher") + ", window after " +
                 std::to_string(ws.orders.delay_ms) + " ms, refusing " + std::to_string(ws.orders.refuse_first));
    const std::vector<LogLine> log = ReadStampedLog(ws.Log());
    // Started once when a run reached the hand-off, never a second time.
    int starts = 0;
    std::optional<long long> window, first_acceptance;
    std::map<int, int> accepted_messages;  // number: messages answered 1
    std::set<int> offered;
    std::optional<int> last_accepted;
    static const std::regex message("message 1025 1 (-?\\d+) reply (\\d+)");
    for (const LogLine& line : log) {
      starts += line.text.starts_with("start pid=") && line.text.find(" args=144 ") != std::string::npos;
      if (line.text == "window") window = line.ms;
      std::smatch m;
      if (!std::regex_match(line.text, m, message)) continue;
      offered.insert(std::stoi(m[1]));
      if (m[2] != "1") continue;
      ++accepted_messages[std::stoi(m[1])];
      last_accepted = std::stoi(m[1]);
      if (!first_acceptance) first_acceptance = line.ms;
    }
    // The last click wins: the workstation's last run to reach the hand-off,
    // when accepted, named the number the application accepted last. Only
    // where no other patient's run began within moments of it, which the
    // machine may have ordered either way.
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (runs[i].workstation == static_cast<int>(w) && accounts[i].handoff &&
          (!last || runs[i].lived.begin > runs[*last].lived.begin))
        last = i;
    if (last && accounts[*last].accepted) {
      bool close_call = false;
      for (std::size_t i = 0; i < runs.size(); ++i)
        close_call = close_call || (i != *last && runs[i].workstation == static_cast<int>(w) &&
                                    accounts[i].key != accounts[*last].key &&
                                    runs[*last].lived.begin - runs[i].lived.begin < 100);
      if (!close_call) {
        EXPECT_EQ(last_accepted, accounts[*last].key) << "the last click, " << runs[*last].tag;
      }
    }
    bool needed = false;
    for (std::size_t i = 0; i < runs.size(); ++i)
      needed = needed || (runs[i].workstation == static_cast<int>(w) &&
                          (accounts[i].handoff || (accounts[i].bound && runs[i].traces.back().starts_with(kHandOffBound))));
    EXPECT_EQ(starts, ws.running_before || !needed ? 0 : 1);
    // The application got exactly the numbers its runs say it accepted,
    // each a record's, but for an offer the run's bound left in doubt.
    std::set<int> numbers = offered;
    for (const auto& [key, count] : accepted)
      if (key.first == static_cast<int>(w)) numbers.insert(key.second);
    for (const int number : numbers) {
      SCOPED_TRACE("number " + std::to_string(number));
      EXPECT_TRUE(records.count(number));
      const std::pair<int, int> key(static_cast<int>(w), number);
      EXPECT_GE(accepted_messages[number], accepted[key]);
      EXPECT_LE(accepted_messages[number], accepted[key] + offer_in_doubt[key]);
    }

    for (std::size_t i = 0; i < runs.size(); ++i) {
      const PatlinkRun& run = runs[i];
      if (run.workstation != static_cast<int>(w)) continue;
      SCOPED_TRACE(run.tag + " at " + std::to_string(run.at_ms) + " ms, " + run.patient->id + "\n" +
                   ::testing::PrintToString(run.traces));
      const std::string own = "trace " + run.tag + " ";
      std::vector<const LogLine*> lines;
      for (const LogLine& line : log)
        if (line.text.starts_with(own)) lines.push_back(&line);
      // The copy in the log is the run's trace, in its order.
      if (lines.size() != run.traces.size()) {
        ADD_FAILURE() << lines.size() << " lines of the run in the application's log";
        continue;
      }
      for (std::size_t j = 0; j < lines.size(); ++j) EXPECT_EQ(lines[j]->text.substr(own.size()), run.traces[j]);
      // Offers that went on while the window was there and accepting end
      // accepted: the span of offers is the 11 s before the run said it
      // gave up; 2 s of it after the first acceptance, or 5 s after the
      // window's appearance, are many offers' worth.
      const Account& a = accounts[i];
      if (!a.offered_until_the_limit || a.accepted) continue;
      long long gave_up = 0;
      for (const LogLine* line : lines)
        if (line->text.substr(own.size()).starts_with("hand-off: ")) gave_up = line->ms;
      // It offered for the whole span, which its life must hold.
      EXPECT_GE(gave_up - run.lived.begin, kOfferSpanMs);
      const long long offers_began = gave_up - kOfferSpanMs;
      if (window) {
        EXPECT_FALSE(offers_began <= *window && *window + 5000 <= gave_up)
            << "offers from " << offers_began << " to " << gave_up << " ms, window at " << *window;
      }
      if (first_acceptance) {
        EXPECT_FALSE(std::max(offers_began, *first_acceptance) + 2000 <= gave_up)
            << "offers from " << offers_began << " to " << gave_up << " ms, accepting from "
            << *first_acceptance;
      }
    }
  }
  std::map<std::string, int> ends;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Account& a = accounts[i];
    const std::string& last = runs[i].traces.empty() ? std::string() : runs[i].traces.back();
    ++ends[a.unknown              ? "at the database bound during the commit"
           : !a.bound             ? (a.accepted ? "accepted" : a.handoff ? "not accepted" : "failed")
           : last.starts_with(kHandOffBound) ? "at the hand-off bound"
           : last.ends_with(kReleaseBound)   ? "at the release bound"
                                             : "at the database bound"];
  }
  for (const Account& a : accounts) {
    ends["registering"] += a.registered.has_value();
    ends["finding another run's registration of that moment"] += a.registered_elsewhere.has_value();
  }
  std::cout << " ";
  for (const auto& [end, count] : ends) std::cout << " " << count << " " << end << ";";
  std::cout << std::endl;
}

}  // namespace
}  // namespace patlink
