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

// The run's own traces, kept as well for the event log entry of a run that
// did nothing. None follows the watchdog's account of a run it ended: a run
// cut off at a bound must not go on to say it registered. The kept lines
// change only under the watchdog's lock (InTime), so once a bound has won,
// the watchdog's thread has them to itself.
class Tracer {
 public:
  Tracer(std::string_view program, Watchdog& watchdog, std::vector<std::string>& lines)
      : program_(program), watchdog_(watchdog), lines_(lines) {}
  void operator()(const std::string& text) const {
    watchdog_.InTime([&] { Keep(text); });
  }
  // For the watchdog's own thread: the account of the end, the run's entry
  // unless its hand-off was accepted, and the exit code.
  int Expired(const std::string& text, int exit_code, bool entry = true) const {
    Keep(text);
    if (entry) Entry(exit_code);
    return exit_code;
  }
  // The entry of a run that did nothing: an error when the user was shown
  // a failure (exit code 1), otherwise a warning.
  void WriteEntry(int exit_code) const {
    watchdog_.InTime([&] { Entry(exit_code); });
  }

 private:
  void Keep(const std::string& text) const {
    platform::Trace(program_, text);
    lines_.push_back(text);
  }
  void Entry(int exit_code) const {
    using platform::EventType;
    platform::WriteEventLogEntry(program_, exit_code ? EventType::kError : EventType::kWarning, lines_);
  }

  std::string_view program_;
  Watchdog& watchdog_;
  std::vector<std::string>& lines_;
};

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
                            const CommitWatch& commit_watch) {
  const PatientParticulars patient = ReadParticulars(run.parameters, program.store);
  run.DM = std::make_unique<TDM>(program.store);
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
  Watchdog watchdog;
  const Tracer trace(program.name, watchdog, traced);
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
                           0);
    };
    const auto commit_expiry = [trace, bound = bounds.database] {
      return trace.Expired("failure, no hand-off: the database server gave no answer within " +
                               Seconds(bound) + " during the commit; whether the patient was "
                               "registered is unknown",
                           0);
    };
    const auto registered_expiry = [trace, bound = bounds.database](std::int32_t key) {
      return [trace, bound, key] {
        return trace.Expired(RegisteredNoHandOff(key) + "the database server gave no answer within " +
                                 Seconds(bound),
                             0);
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
          trace("patient registered, ID " + std::to_string(key));
          break;
        case CommitState::kRefused: watchdog.SetExpiry(expiry); break;
        case CommitState::kUnanswered: break;  // still unknown
      }
    };
    Watchdog::Stage stage(watchdog, bounds.database, expiry);
    try {
      if (program.reads_server_configuration)
        run.server_lines = std::make_unique<ServerLines>(BuildServerLines());
      try {
        lookup = DatabaseSteps(program, run, trace, commit_watch);
      } catch (const std::exception& failure) {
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
  }

  if (lookup && lookup->confirmed) {
    // A run whose number was accepted did something, whatever ends it.
    Watchdog::Stage stage(watchdog, bounds.handoff, [trace, &handoff, bound = bounds.handoff] {
      const std::string ended = "hand-off ended at its bound of " + Seconds(bound);
      if (handoff.offer_in_flight)
        return trace.Expired(ended + " while the number was being offered; whether the "
                                     "perimetry application accepted it is unknown",
                             0);
      if (handoff.accepted)
        return trace.Expired(ended + " after the perimetry application accepted the number", 0,
                             false);
      return trace.Expired(ended, 0);
    });
    WatchedHandOff watch(watchdog, trace, handoff);
    const HandOffResult handed =
        SendPatientToPerimeter(lookup->PatientKey, program.handoff, watch, ticket);
    trace("hand-off: " + Describe(handed));
    if (handed.outcome == HandOffOutcome::kStoodDown)
      watchdog.InTime([&handoff] { handoff.stood_down = true; });
  }

  {
    // Releasing commits a transaction still open; a stalled server must not
    // hold the run here either.
    Watchdog::Stage stage(watchdog, bounds.release,
                          [trace, &handoff, bound = bounds.release, exit_code = unhandled ? 1 : 0] {
                            return trace.Expired("the database server gave no answer within " +
                                                     Seconds(bound) + " while the store was released",
                                                 exit_code, !handoff.accepted);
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
    trace.WriteEntry(1);
    platform::ShowUnhandledFailure(unhandled->kind, unhandled->message);
    return 1;
  }
  // Only runs that did nothing: the log must not fill up with clicks, nor
  // with runs that gave way to a later click.
  if (!handoff.accepted && !handoff.stood_down) trace.WriteEntry(0);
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
