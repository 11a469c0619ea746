#include "run/run.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "config/database_location.h"
#include "handoff/handoff.h"
#include "input/particulars.h"
#include "platform/library_files.h"
#include "platform/platform.h"
#include "registration/registration.h"
#include "run/history.h"
#include "run/trace.h"
#include "run/version.h"
#include "run/watchdog.h"
#include "store/DMUnit.h"
#include "store/connection_refusal.h"

namespace patlink {

const Program kPatlink{"patlink", true, kPatlinkStore};
const Program kPatlinkLocal{"patlink-local", false, kPatlinkLocalStore};

namespace {

static_assert(RunBounds{}.handoff == std::chrono::seconds(43),
              "docs/how-it-works.md and the administrator's guide state this bound");

// Two runs for the same new patient (a double click in the caller) must not
// both register it; runs for other patients go on meanwhile.
constexpr std::chrono::seconds kRegistrationLockBound{15};

// What the run owns from its start to its end.
struct RunState {
  std::vector<std::string> parameters;  // as given, UTF-8
  std::unique_ptr<ServerLines> server_lines;
  std::unique_ptr<TDM> DM;
};

// A failure that escapes the guarded stage and is shown to the user: in
// full on the screen, without what the server quoted in the trace.
struct UnhandledFailure {
  std::string kind;
  std::string message;
  std::string traced;
};

// What the run's history line says besides its outcome. Changed only under
// the watchdog's lock, like the kept lines.
struct RunRecord {
  std::optional<RunOutcome> failure;  // why the run did nothing, once known
  std::optional<std::int32_t> patient;
  bool registered = false;
  bool particulars_differ = false;
  std::optional<Watchdog::Clock::time_point> database_begun, database_ended, handoff_begun, handoff_ended;
};

std::optional<std::int64_t> Milliseconds(const std::optional<Watchdog::Clock::time_point>& begun,
                                         const std::optional<Watchdog::Clock::time_point>& ended) {
  if (!begun) return std::nullopt;
  // A stage its bound ended ends now.
  return std::chrono::duration_cast<std::chrono::milliseconds>(ended.value_or(Watchdog::Clock::now()) - *begun)
      .count();
}

// The run's own traces, kept as well for the event log entry of a run that
// did nothing. None follows the watchdog's account of a run it ended: a run
// cut off at a bound must not go on to say it registered. The kept lines
// and the record change only under the watchdog's lock (InTime), so once a
// bound has won, the watchdog's thread has them to itself; and the run's
// end (its history line and entry) comes once, from the bound's expiry or
// from the run's own end, whichever the watchdog lets through.
class Tracer {
 public:
  Tracer(std::string_view program, Watchdog& watchdog, std::vector<std::string>& lines, RunRecord& record)
      : program_(program), watchdog_(watchdog), lines_(lines), record_(record) {}
  void operator()(const std::string& text) const {
    watchdog_.InTime([&] { Keep(text); });
  }
  // For the watchdog's own thread: the account of the end, the run's end,
  // and the exit code.
  int Expired(const std::string& text, int exit_code, RunOutcome outcome) const {
    Keep(text);
    End(outcome);
    return exit_code;
  }
  // The end of a run that its bounds let end.
  void Finish(RunOutcome outcome) const {
    watchdog_.InTime([&] { End(outcome); });
  }

 private:
  void Keep(const std::string& text) const {
    platform::Trace(program_, text);
    lines_.push_back(text);
  }
  // The history line first, so that the entry says when it was not written.
  void End(RunOutcome outcome) const {
    HistoryEntry entry{IsoLocalTime(platform::CurrentLocalTime()), std::string(program_), std::string(Version()), outcome,
                       record_.patient, record_.registered, record_.particulars_differ,
                       Milliseconds(record_.database_begun, record_.database_ended),
                       Milliseconds(record_.handoff_begun, record_.handoff_ended)};
    try {
      AppendHistoryLine(platform::RunHistoryFile(), FormatHistoryLine(entry));
    } catch (const std::exception& failure) {
      Keep(std::string("no run history line written: ") + failure.what());
    }
    // An error when the user was shown a failure (exit code 1), otherwise a
    // warning; an administrator must see a record of another person's
    // particulars handed off too.
    using platform::EventType;
    if (const unsigned id = EventId(outcome))
      platform::WriteEventLogEntry(program_, outcome == RunOutcome::kFailureShown ? EventType::kError
                                                                                  : EventType::kWarning,
                                   id, lines_);
    else if (record_.particulars_differ)
      platform::WriteEventLogEntry(program_, EventType::kWarning, kParticularsDifferEvent, lines_);
  }

  std::string_view program_;
  Watchdog& watchdog_;
  std::vector<std::string>& lines_;
  RunRecord& record_;
};

// Where the database steps failed, for the run's outcome.
enum class DatabasePhase { kInput, kClient, kDatabase };

// What the hand-off's expiry must know. Changed only under the watchdog's
// lock, like the kept lines, so the watchdog's thread reads it as it stood
// when the bound won.
struct HandOffState {
  bool offer_in_flight = false;
  bool accepted = false;
  bool stood_down = false;  // for a later click: nothing to report
};

// The hand-off as the watchdog sees it: no start and no offer once the
// bound has won, and the watchdog's lock never held across either call.
class WatchedHandOff : public HandOffWatch {
 public:
  WatchedHandOff(Watchdog& watchdog, const Tracer& trace, HandOffState& state)
      : watchdog_(watchdog), trace_(trace), state_(state) {}
  void BeforeStart() override {
    watchdog_.InTime([] {});
  }
  void BeforeOffer() override {
    watchdog_.InTime([this] { state_.offer_in_flight = true; });
  }
  void AfterOffer(bool accepted) override {
    watchdog_.InTime([this, accepted] {
      state_.offer_in_flight = false;
      state_.accepted = state_.accepted || accepted;
    });
  }
  void Note(const std::string& text) override { trace_(text); }

 private:
  Watchdog& watchdog_;
  const Tracer& trace_;
  HandOffState& state_;
};

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::string Seconds(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

// What the run knows of its registration's commit: a failure after it must
// not read as if nothing had been stored.
struct CommitOutcome {
  std::optional<CommitState> state;  // nothing: no registration was committed
  std::int32_t key = 0;
  bool durable() const { return state == CommitState::kDurable; }
};

// How a failure after a durable registration begins: the patient is in the
// database, but the perimetry application never got the number.
std::string RegisteredNoHandOff(std::int32_t key) {
  return "failure, no hand-off; the patient is registered, ID " + std::to_string(key) + ": ";
}

std::string DescribeDatabaseFailure(const CommitOutcome& commit, const std::exception& failure) {
  if (commit.durable()) return RegisteredNoHandOff(commit.key) + DescribeFailure(failure);
  if (commit.state == CommitState::kUnanswered)
    return "failure, no hand-off: the connection was lost during the commit; whether the patient "
           "was registered is unknown: " +
           DescribeFailure(failure);
  return "failure, no hand-off: " + DescribeFailure(failure);
}

// Steps 5 to 8 up to the hand-off: everything whose failure the run absorbs.
PatientLookup DatabaseSteps(const Program& program, RunState& run, const Tracer& trace,
                            const CommitWatch& commit_watch, DatabasePhase& phase) {
  phase = DatabasePhase::kInput;
  const PatientParticulars patient = ReadParticulars(run.parameters, program.store);
  phase = DatabasePhase::kClient;
  run.DM = std::make_unique<TDM>(program.store);
  phase = DatabasePhase::kDatabase;
  // Of several installed clients, support needs to know which one was used.
  trace("client library " + run.DM->Client().Path());
  if (program.reads_server_configuration)
    run.DM->IBDatabase.SetDatabaseName(BuildDatabaseName(*run.server_lines));
  trace("connecting to " + run.DM->IBDatabase.DatabaseName());
  try {
    run.DM->IBDatabase.Open();
  } catch (const DatabaseError& refused) {
    // Whether the server answered at all: a wrong drive is no stopped service.
    throw WithRefusalExplained(refused, run.DM->IBDatabase.DatabaseName(), program.reads_server_configuration);
  }
  run.DM->IBTransaction.StartTransaction();
  run.DM->PatientsIBDataSet.Open();

  platform::SystemLock lock(
      RegistrationLockName(patient.ParamPatientId).c_str(),
      kRegistrationLockBound, platform::LockScope::kMachine);
  PatientLookup lookup = FindOrRegisterPatient(*run.DM, patient, commit_watch);
  // A registration was traced as soon as its commit succeeded.
  if (!lookup.registered)
    trace(std::string(lookup.registered_elsewhere ? "patient registered at the same moment by another run"
                                                  : "patient found") +
          ", ID " + std::to_string(lookup.PatientKey));
  if (lookup.older_forms_unsearched)
    trace("the look for records in an older form of the identifier was refused, so the patient was registered "
          "without it: " + *lookup.older_forms_unsearched);
  if (lookup.older_form)
    trace("the record's identifier is stored in an older form (blanks around it, a no-break space or tab "
          "inside, or letters decomposed); patlink-check counts such records");
  // A generator behind the IDs, or a trigger that numbers records itself:
  // what support needs to see that the number handed off is the stored one.
  for (const std::int32_t taken : lookup.keys_taken)
    trace("ID " + std::to_string(taken) + " drawn for the new patient belonged to another record; nothing was "
          "stored with it");
  if (lookup.key_replaced)
    trace("the database stored the new patient under ID " + std::to_string(lookup.PatientKey) + ", not the ID " +
          std::to_string(*lookup.key_replaced) + " drawn for it (a trigger sets ID)");
  if (lookup.registered && patient.transliterated)
    trace("a name was stored with stand-ins (base letters or ASCII) for characters code page 1250 lacks");
  // Which name and to how many characters; never the text.
  for (const PatientLookup::Cut& cut : lookup.names_cut)
    trace(std::string(cut.column) + " was cut to its column's " + std::to_string(cut.width) + " characters");
  // Never the names or dates themselves: enough for support to spot an
  // identifier used for the wrong person.
  if (lookup.particulars_differ)
    trace("the record's last name or date of birth differ from the caller's; record left unchanged");
  if (!lookup.confirmed)
    trace("ID " + std::to_string(lookup.PatientKey) + " not found again; no hand-off");
  return lookup;
}

}  // namespace

int Run(const Program& program, const std::vector<std::string>& parameters) {
  // The moment of the click: of two runs for different patients, the later
  // one's patient is the one the application must end on.
  const RunTicket ticket = TakeRunTicket();
  const RunBounds& bounds = program.bounds;
  // Before the watchdog, whose thread may read them until it stops.
  std::vector<std::string> traced;
  HandOffState handoff;
  RunRecord record;
  Watchdog watchdog;
  const Tracer trace(program.name, watchdog, traced, record);
  // First, so that every trace and event says which build it came from.
  trace("version " + VersionAndBits());
  trace(DescribeParameters(parameters));
  RunState run;
  run.parameters = parameters;
  std::optional<UnhandledFailure> unhandled;
  std::optional<PatientLookup> lookup;

  {
    // The server rolls back what was open when the process ends.
    const auto expiry = [trace, bound = bounds.database] {
      return trace.Expired("failure, no hand-off: the database server gave no answer within " +
                               Seconds(bound),
                           0, RunOutcome::kTimeout);
    };
    const auto commit_expiry = [trace, bound = bounds.database] {
      return trace.Expired("failure, no hand-off: the database server gave no answer within " +
                               Seconds(bound) + " during the commit; whether the patient was "
                               "registered is unknown",
                           0, RunOutcome::kTimeout);
    };
    const auto registered_expiry = [trace, bound = bounds.database](std::int32_t key) {
      return [trace, bound, key] {
        return trace.Expired(RegisteredNoHandOff(key) + "the database server gave no answer within " +
                                 Seconds(bound),
                             0, RunOutcome::kTimeout);
      };
    };
    CommitOutcome commit;
    const CommitWatch commit_watch = [&](CommitState state, std::int32_t key) {
      commit = {state, key};
      switch (state) {
        case CommitState::kBegun: watchdog.SetExpiry(commit_expiry); break;
        case CommitState::kDurable:
          // The expiry first: a bound passing before the trace says the same.
          watchdog.SetExpiry(registered_expiry(key));
          watchdog.InTime([&record, key] {
            record.patient = key;
            record.registered = true;
          });
          trace("patient registered, ID " + std::to_string(key));
          break;
        case CommitState::kRefused: watchdog.SetExpiry(expiry); break;
        case CommitState::kUnanswered: break;  // still unknown
      }
    };
    // Before the stage: the watchdog's thread reads it from its start.
    record.database_begun = Watchdog::Clock::now();
    Watchdog::Stage stage(watchdog, bounds.database, expiry);
    try {
      if (program.reads_server_configuration)
        run.server_lines = std::make_unique<ServerLines>(BuildServerLines());
      DatabasePhase phase = DatabasePhase::kInput;
      try {
        lookup = DatabaseSteps(program, run, trace, commit_watch, phase);
        watchdog.InTime([&record, &lookup] {
          record.patient = lookup->PatientKey;
          record.particulars_differ = lookup->particulars_differ;
          if (!lookup->confirmed) record.failure = RunOutcome::kDatabaseFailure;
        });
      } catch (const std::exception& failure) {
        const bool refused = phase == DatabasePhase::kInput || dynamic_cast<const RegistrationRefused*>(&failure);
        watchdog.InTime([&record, refused, phase] {
          record.failure = refused                            ? RunOutcome::kRefusedInput
                           : phase == DatabasePhase::kClient ? RunOutcome::kClientMissing
                                                              : RunOutcome::kDatabaseFailure;
        });
        trace(DescribeDatabaseFailure(commit, failure));
        if (run.DM && run.DM->IBTransaction.InTransaction()) {
          if (!commit.durable()) {
            run.DM->IBTransaction.Rollback();
          } else {
            // Only the reads after the commit are open: nothing is left to
            // undo, and nothing to show the user.
            try {
              run.DM->IBTransaction.Rollback();
            } catch (const std::exception& rollback) {
              trace("the roll-back after the registration failed, with nothing to undo: " +
                    DescribeFailure(rollback));
            }
          }
        }
      }
    } catch (const platform::FileOpenError& failure) {
      unhandled = UnhandledFailure{"EFOpenError", failure.what(), DescribeFailure(failure)};
    } catch (const std::exception& failure) {
      unhandled = UnhandledFailure{"Error", OneLine(failure.what()), DescribeFailure(failure)};
    }
    watchdog.InTime([&record] { record.database_ended = Watchdog::Clock::now(); });
  }

  if (lookup && lookup->confirmed) {
    watchdog.InTime([&record] { record.handoff_begun = Watchdog::Clock::now(); });
    // A run whose number was accepted did something, whatever ends it.
    Watchdog::Stage stage(watchdog, bounds.handoff, [trace, &handoff, bound = bounds.handoff] {
      const std::string ended = "hand-off ended at its bound of " + Seconds(bound);
      if (handoff.offer_in_flight)
        return trace.Expired(ended + " while the number was being offered; whether the "
                                     "perimetry application accepted it is unknown",
                             0, RunOutcome::kTimeout);
      if (handoff.accepted)
        return trace.Expired(ended + " after the perimetry application accepted the number", 0,
                             RunOutcome::kHandedOff);
      return trace.Expired(ended, 0, RunOutcome::kTimeout);
    });
    WatchedHandOff watch(watchdog, trace, handoff);
    const HandOffResult handed =
        SendPatientToPerimeter(lookup->PatientKey, program.handoff, watch, ticket);
    trace("hand-off: " + Describe(handed));
    watchdog.InTime([&handoff, &record, stood_down = handed.outcome == HandOffOutcome::kStoodDown] {
      handoff.stood_down = stood_down;
      record.handoff_ended = Watchdog::Clock::now();
      if (!handoff.accepted && !stood_down) record.failure = RunOutcome::kNotHandedOff;
    });
  }

  {
    // Releasing commits a transaction still open; a stalled server must not
    // hold the run here either.
    // The run's outcome as it stood before the release; a run that failed
    // or did nothing ends as a time-out only where nothing else was wrong.
    const auto outcome = [&handoff, &record, shown = unhandled.has_value()] {
      if (shown) return RunOutcome::kFailureShown;
      if (handoff.accepted) return RunOutcome::kHandedOff;
      if (handoff.stood_down) return RunOutcome::kStoodDown;
      return record.failure.value_or(RunOutcome::kTimeout);
    };
    Watchdog::Stage stage(watchdog, bounds.release,
                          [trace, outcome, bound = bounds.release, exit_code = unhandled ? 1 : 0] {
                            return trace.Expired("the database server gave no answer within " +
                                                     Seconds(bound) + " while the store was released",
                                                 exit_code, outcome());
                          });
    run.server_lines.reset();
    if (run.DM) {
      run.DM->Release();
      // The client library stays loaded until the process ends at once:
      // unloading it runs the library's own shutdown (Firebird 3's sleeps
      // some 50 ms), which nobody waits for.
      static_cast<void>(run.DM.release());
    }
  }
  if (unhandled) {
    trace("failure shown to the user: " + unhandled->traced);
    // Before the box, which may stay open until nobody remembers the click.
    trace.Finish(RunOutcome::kFailureShown);
    platform::ShowUnhandledFailure(unhandled->kind, unhandled->message);
    return 1;
  }
  // Entries only for runs that did nothing, or handed off another person's
  // record: the log must not fill up with clicks, nor with runs that gave
  // way to a later click.
  trace.Finish(handoff.accepted     ? RunOutcome::kHandedOff
               : handoff.stood_down ? RunOutcome::kStoodDown
                                    : record.failure.value_or(RunOutcome::kNotHandedOff));
  return 0;
}

int Main(const Program& program, int argc, char** argv) {
  platform::HardenLibrarySearch();
  const int exit_code = Run(program, platform::ProgramParameters(argc, argv));
  // Everything is traced, the entry written and the store released: the
  // client library's own shutdown (Firebird's sleeps some 50 ms) would only
  // keep the caller waiting.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  platform::EndProcessNow(exit_code);
}

}  // namespace patlink
