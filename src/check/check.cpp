/*
 * Runs the workstation check and handles patlink-check's command line. Main prepares the process,
 * handles the event source and version options, picks the program from --local and calls
 * CheckWorkstation. CheckWorkstation runs the configuration and client library steps, then the
 * database steps under a DatabaseClock only when both of those succeeded, then the steps that need
 * no database, and ends with the totals. CheckDatabase runs each database step through one wrapper
 * that names the step on the clock and turns a refused read into a PROBLEM, so one failing step
 * does not stop the others.
 */
#include "check/check.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/bounds.h"
#include "check/report.h"
#include "check/steps.h"
#include "platform/interrupt.h"
#include "platform/library_files.h"
#include "platform/platform.h"
#include "registration/registration.h"
#include "run/version.h"
#include "run/watchdog.h"

namespace patlink::check {

namespace {

// The steps on the connection, each named for the bound's end while it waits.
void CheckDatabase(TDM& dm, const Program& program, Report& report, DatabaseClock& clock) {
  Reader reader(dm, program.store);
  // The table step fills this and the later steps read it; if that step fails, the state stays at
  // its defaults, and the steps that need a column or an existing table are skipped.
  TableState table;
  const auto guarded = [&](const std::string& step, auto check) {
    clock.Step(step);
    try {
      check();
    } catch (const DatabaseError& error) {
      // The message rule holds a read back before the server sees it.
      const bool held_back = std::string_view(error.what()).starts_with("not sent: ");
      // A message beginning "not sent: " is reported as held back by the programs, and any other
      // as refused by the server; both count as a PROBLEM, and the next step still runs.
      report.Step(Status::kProblem, step,
                  std::string(held_back ? "the programs would not send a read:\n" : "the server refused a read:\n") +
                      error.what());
    }
  };
  // Runs first, since its TableState decides which of the following steps run.
  guarded("table " + reader.Table(), [&] { table = CheckTable(reader, program, report, clock); });
  guarded("generator " + std::string(program.store.generator_name),
          [&] { CheckGenerator(reader, table, report, clock); });
  // The key step needs the generator's column in the table; the three steps below need the
  // identifier column.
  if (table.Has(program.store.generator_field))
    guarded("key on " + std::string(program.store.generator_field), [&] { CheckKey(reader, report, clock); });
  if (table.Has(kIdentifierColumn)) {
    // Filled by the lookup step and handed to the index step; it stays empty when the lookup
    // throws.
    std::optional<std::chrono::duration<double, std::milli>> lookup_time;
    guarded("the programs' lookup", [&] { lookup_time = CheckLookups(reader, report, clock); });
    guarded("index on " + std::string(kIdentifierColumn),
            [&] { CheckIndex(reader, table, report, clock, lookup_time); });
    guarded("identifiers stored in other forms", [&] { CheckIdentifierForms(reader, report, clock); });
  }
  if (table.exists) guarded("triggers on " + reader.Table(), [&] { CheckTriggers(reader, table, report, clock); });
  // From here on, the clock's expiry names the connection again, covering the roll-back and the
  // detach in CheckWorkstation.
  clock.Step("connection");
  // Nothing was written; nothing is committed either.
  try {
    // A failed roll-back is ignored: nothing was written, and every step is already in the report.
    if (dm.IBTransaction.InTransaction()) dm.IBTransaction.Rollback();
  } catch (const DatabaseError&) {
  }
}

void PrintUsage(std::ostream& out) {
  out << "Usage: patlink-check [--local]\n"
         "       patlink-check --register-event-source | --unregister-event-source\n"
         "       patlink-check --version\n"
         "Checks this workstation as a run of patlink would use it, or of patlink-local with\n"
         "--local, and changes nothing. Exit code 0 when no step finds a problem, 1 otherwise.\n"
         "--register-event-source registers the event log source of the programs' entries, with\n"
         "this program as its message file (an administrator's step), and does nothing else;\n"
         "--unregister-event-source removes that registration (before deleting a copy of the\n"
         "programs that was not installed with the MSI package, whose removal does it).\n"
         "--version prints the version and bitness, and does nothing else.\n";
}

// An administrator's change to the event source's key: what it did, or why not.
int ChangeSource(std::string (*change)(), const char* failed) {
  // Both outcomes are printed to standard output, and the exit code is 0 or 1.
  try {
    std::cout << change() << std::endl;
    return 0;
  } catch (const std::exception& failure) {
    std::cout << failed << failure.what() << std::endl;
    return 1;
  }
}

}  // namespace

bool CheckWorkstation(const Program& program, std::ostream& out) {
  // The report prints through it, so it comes first; its stage ends with
  // the clock below, before the report goes.
  Watchdog watchdog;
  Report report(out, watchdog);
  const CheckBounds bounds = CheckBounds::FromEnvironment();
  // Both steps are tried even when one of them fails, so a single run reports each problem; the
  // database steps need both.
  const std::optional<std::string> database_name = CheckConfiguration(program, report);
  std::unique_ptr<TDM> dm = CheckClientLibrary(program, report);
  if (dm && database_name) {
    // From the connection to the detach, as a run's database steps.
    DatabaseClock clock(watchdog, report, bounds, "connection");
    if (CheckConnection(*dm, program, *database_name, report)) CheckDatabase(*dm, program, report, clock);
    else report.Note("(the table, the generator and the index need a connection: not checked)");
    // Detaches while the clock is still armed, so a detach that hangs also ends the check.
    dm.reset();
  } else {
    report.Note("(the table, the generator and the index need a connection: not checked)");
  }
  // These steps run whatever the database steps found.
  CheckPerimetryApplication(report);
  CheckEventLogSource(report);
  CheckRunHistory(report);
  report.Line("");
  report.Line(std::to_string(report.problems()) + " problem(s), " + std::to_string(report.warnings()) +
              " warning(s).");
  // Warnings alone still count as success.
  return report.problems() == 0;
}

int Main(int argc, char** argv) {
  // As the programs do, before anything loads a library.
  platform::HardenLibrarySearch();
  // Before the client library loads and starts threads of its own.
  platform::EndProcessOnInterrupt();
  // patlink, unless --local is given.
  const Program* program = &kPatlink;
  const std::vector<std::string> parameters = platform::ProgramParameters(argc, argv);
  // These options count only as the one parameter given, and they skip the check.
  if (parameters.size() == 1 && parameters[0] == "--register-event-source")
    return ChangeSource(platform::RegisterEventLogSource, "The event source was not registered: ");
  if (parameters.size() == 1 && parameters[0] == "--unregister-event-source")
    return ChangeSource(platform::UnregisterEventLogSource, "The event source was not removed: ");
  if (AsksForVersion(parameters)) {
    std::cout << VersionLine("patlink-check") << std::endl;
    return 0;
  }
  // Any parameter other than --local ends with the usage: --help and /? print it to standard
  // output with code 0, and anything else prints it to standard error with code 1. --local may be
  // repeated.
  for (const std::string& parameter : parameters) {
    if (parameter == "--local") {
      program = &kPatlinkLocal;
    } else {
      const bool help = parameter == "--help" || parameter == "/?";
      PrintUsage(help ? std::cout : std::cerr);
      return help ? 0 : 1;
    }
  }
  // Which build, where and when: reports collected from many workstations
  // must be told apart.
  std::cout << VersionLine("patlink-check") << "\n"
            << "Computer " << platform::ComputerName() << ", user " << platform::UserName() << ", "
            << FormatLocalTime(platform::CurrentLocalTime()) << "\n"
            << "Checks what a run of " << program->name << " does, up to writing; keeps nothing.\n\n";
  // An exception that no step caught still gives a one-line PROBLEM and code 1, as a found problem
  // does.
  try {
    return CheckWorkstation(*program, std::cout) ? 0 : 1;
  } catch (const std::exception& failure) {
    std::cout << "PROBLEM  the check itself failed: " << failure.what() << std::endl;
    return 1;
  }
}

}  // namespace patlink::check
