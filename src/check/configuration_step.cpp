/*
 * Decides the connection string the programs would use and reports how it was found. A program
 * that reads no server configuration gets its fixed database name. Otherwise the name is built
 * from the server configuration file's lines, whether or not the file is present, and the file's
 * first line is judged. Returning no name makes the check skip every database step.
 */
#include "check/steps.h"
#include "config/database_location.h"
#include "platform/platform.h"

namespace patlink::check {

std::optional<std::string> CheckConfiguration(const Program& program, Report& report) {
  constexpr std::string_view step = "configuration";
  if (!program.reads_server_configuration) {
    const std::string fixed(program.store.database_name);
    report.Step(Status::kOk, step,
                std::string(program.name) + " reads no configuration file; its connection string is " + fixed);
    return fixed;
  }
  const std::string path = platform::LocalPath(kServerConfigPath);
  const bool present = platform::IsFile(path);
  try {
    const ServerLines lines = BuildServerLines();
    const std::string database_name = BuildDatabaseName(lines);
    // An absent file is not a problem: the name built without it is reported.
    if (!present) {
      report.Step(Status::kOk, step,
                  path + " is not present: the programs connect to " + database_name,
                  {"When the database server is another machine, write its name in the first line "
                   "of " + path + "."});
    } else if (lines.front().find_first_not_of(" \t") == std::string::npos) {
      // A first line of only blanks and tabs is a PROBLEM, yet the name is still returned below,
      // so the connection is still tried.
      report.Step(Status::kProblem, step,
                  path + " is present, but its first line is empty: connection string " + database_name,
                  {"Write the database server's name in the first line, e.g. \"clinic-db\", or "
                   "\"clinic-db:D\" when the database is on its drive D."});
    } else {
      report.Step(Status::kOk, step,
                  path + " is present; first line \"" + lines.front() + "\"; connection string " +
                      database_name);
    }
    return database_name;
  } catch (const platform::FileOpenError& error) {
    report.Step(Status::kProblem, step, error.what(),
                {"The programs stop with an error box when they cannot read this file: let every "
                 "user read it, and close any program that holds it open for writing."});
  } catch (const ConfigurationError& error) {
    report.Step(Status::kProblem, step, path + ": " + error.what(),
                {"Write the database server's name in its first line, e.g. \"clinic-db\"."});
  }
  // Reached only after the file could not be read or its configuration was refused.
  return std::nullopt;
}

}  // namespace patlink::check
