#include "run/run.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "cmdline/command_line.h"
#include "config/database_location.h"
#include "handoff/handoff.h"
#include "platform/platform.h"
#include "registration/registration.h"
#include "run/trace.h"
#include "run/watchdog.h"
#include "store/DMUnit.h"

namespace patlink {

const Program kPatlink{"patlink", true, kPatlinkStore};
const Program kPatlinkLocal{"patlink-local", false, kPatlinkLocalStore};

namespace {

// Two runs for the same new patient (a double click in the caller) must not
// both register it; runs for other patients go on meanwhile.
constexpr std::chrono::seconds kRegistrationLockBound{15};

// Bounds on the run, from its start, whatever the server or the window does:
// the database steps (the registration lock's wait included), then the whole
// run (the hand-off waits about 21 s after a start).
constexpr std::chrono::seconds kDatabaseBound{30};
constexpr std::chrono::seconds kRunBound{60};
// How long a stalled server is given to take the roll-back.
constexpr std::chrono::seconds kRollbackAttemptBound{2};

// What the run owns from its start to its end.
struct RunState {
  std::vector<std::string> parameters;  // as given, UTF-8
  std::unique_ptr<ServerLines> server_lines;
  std::unique_ptr<TDM> DM;
};

// A failure that escapes the guarded stage and is shown to the user.
struct UnhandledFailure {
  std::string kind;
  std::string message;
};

class Tracer {
 public:
  explicit Tracer(std::string_view program) : program_(program) {}
  void operator()(const std::string& text) const { platform::Trace(program_, text); }

 private:
  std::string_view program_;
};

PatientParticulars ReadParticulars(const std::vector<std::string>& parameters) {
  PatientParticulars patient;
  std::string* fields[] = {&patient.ParamLastName, &patient.ParamFirstName,
                           &patient.ParamBirthDate, &patient.ParamPatientId};
  for (std::size_t i = 0; i < parameters.size() && i < 4; ++i)
    *fields[i] = Utf8ToWin1250(parameters[i]);
  return patient;
}

// Asks for the roll-back from the watchdog's thread, waiting only so long:
// a stopped server would hold this call too.
void AttemptRollback(const TDM& DM) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([&DM, done] {
    DM.IBTransaction.RequestRollback();
    done->set_value();
  }).detach();
  finished.wait_for(kRollbackAttemptBound);
}

// Steps 5 to 8: everything whose failure the run absorbs.
void GuardedStage(const Program& program, RunState& run, const Tracer& trace, Watchdog& watchdog,
                  Watchdog::Clock::time_point start) {
  const PatientParticulars patient = ReadParticulars(run.parameters);
  run.DM = std::make_unique<TDM>(program.store);
  // Of several installed clients, support needs to know which one was used.
  trace("client library " + run.DM->Client().Path());
  if (program.reads_server_configuration)
    run.DM->IBDatabase.SetDatabaseName(BuildDatabaseName(*run.server_lines));
  trace("connecting to " + run.DM->IBDatabase.DatabaseName());
  run.DM->IBDatabase.Open();
  run.DM->IBTransaction.StartTransaction();
  run.DM->PatientsIBDataSet.Open();

  PatientLookup lookup;
  {
    platform::SystemLock lock(RegistrationLockName(PatientIdentifier(patient.ParamPatientId)).c_str(),
                              kRegistrationLockBound);
    lookup = FindOrRegisterPatient(*run.DM, patient);
  }
  trace(std::string(lookup.registered            ? "patient registered"
                    : lookup.registered_elsewhere ? "patient registered at the same moment by another run"
                                                  : "patient found") +
        ", ID " + std::to_string(lookup.PatientKey));
  // Never the names or dates themselves: enough for support to spot an
  // identifier used for the wrong person.
  if (lookup.particulars_differ)
    trace("the record's last name or date of birth differ from the caller's; record left unchanged");
  if (!lookup.confirmed) {
    trace("ID " + std::to_string(lookup.PatientKey) + " not found again; no hand-off");
    return;
  }
  watchdog.Arm(start + kRunBound, [trace] {
    trace("run ended at its bound of " + std::to_string(kRunBound.count()) + " s");
  });
  trace("hand-off: " + Describe(SendPatientToPerimeter(lookup.PatientKey)));
}

}  // namespace

int Run(const Program& program, const std::vector<std::string>& parameters) {
  const auto start = Watchdog::Clock::now();
  const Tracer trace(program.name);
  trace(DescribeParameters(parameters));
  RunState run;
  run.parameters = parameters;
  Watchdog watchdog;
  // A refused database step: rolled back as far as the server answers, no
  // hand-off. DM is read from the watchdog's thread only when the run's own
  // thread is stuck in a call to the server, and the process ends right after.
  watchdog.Arm(start + kDatabaseBound, [&run, trace] {
    trace("failure, no hand-off: the database server gave no answer within " +
          std::to_string(kDatabaseBound.count()) + " s");
    if (run.DM) AttemptRollback(*run.DM);
  });
  std::optional<UnhandledFailure> unhandled;
  try {
    if (program.reads_server_configuration)
      run.server_lines = std::make_unique<ServerLines>(BuildServerLines());
    try {
      GuardedStage(program, run, trace, watchdog, start);
    } catch (const std::exception& failure) {
      trace("failure, no hand-off: " + DescribeFailure(failure));
      if (run.DM && run.DM->IBTransaction.InTransaction()) run.DM->IBTransaction.Rollback();
    }
  } catch (const platform::FileOpenError& failure) {
    unhandled = UnhandledFailure{"EFOpenError", failure.what()};
  } catch (const std::exception& failure) {
    unhandled = UnhandledFailure{"Error", DescribeFailure(failure)};
  }
  run.server_lines.reset();
  run.DM.reset();
  if (unhandled) {
    watchdog.Disarm();
    trace("failure shown to the user: " + unhandled->message);
    platform::ShowUnhandledFailure(unhandled->kind, unhandled->message);
    return 1;
  }
  return 0;
}

int Main(const Program& program, int argc, char** argv) {
  return Run(program, platform::ProgramParameters(argc, argv));
}

}  // namespace patlink
