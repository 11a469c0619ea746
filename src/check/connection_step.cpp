#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "check/steps.h"
#include "config/database_location.h"
#include "platform/platform.h"
#include "store/connection_refusal.h"

namespace patlink::check {

namespace {

struct ServerInfo {
  std::string version;
  long ods_major = 0;
  long ods_minor = 0;
  long dialect = 1;  // old databases do not report it
  // The time of the one request that read the above: a workstation far
  // from its server pays about this for every request a run makes.
  std::chrono::duration<double, std::milli> round_trip{};
};

ServerInfo ReadServerInfo(TDM& dm) {
  const char items[] = {isc_info_firebird_version, isc_info_version, isc_info_ods_version,
                        isc_info_ods_minor_version, isc_info_db_sql_dialect, isc_info_end};
  const auto start = std::chrono::steady_clock::now();
  const std::map<char, std::string> answers = dm.IBDatabase.Info({items, sizeof items});
  ServerInfo info;
  info.round_trip = std::chrono::steady_clock::now() - start;
  std::string firebird_version;
  // A server leaves out or marks as an error what it does not know.
  for (const auto& answer : answers) {
    // Not a structured binding: clang 14 lets no lambda capture one.
    const char item = answer.first;
    const std::string& value = answer.second;
    // Version texts: a count, then each text after its length byte; the first tells.
    const auto text = [&] {
      if (value.size() < 2) return std::string();
      const auto size = static_cast<unsigned char>(value[1]);
      return value.substr(2, size);
    };
    const auto number = [&] { return dm.IBDatabase.InfoNumber(value); };
    switch (item) {
      case isc_info_firebird_version: firebird_version = text(); break;
      case isc_info_version: info.version = text(); break;
      case isc_info_ods_version: info.ods_major = number(); break;
      case isc_info_ods_minor_version: info.ods_minor = number(); break;
      case isc_info_db_sql_dialect: info.dialect = number(); break;
      default: break;
    }
  }
  if (!firebird_version.empty()) info.version = firebird_version;
  return info;
}

// What to do about a refused connection, from the server's status codes.
std::vector<std::string> ConnectionAdvice(const DatabaseError& error, const Program& program,
                                          const std::string& database_name) {
  const std::string where = program.reads_server_configuration
                                ? "the first line of " + platform::LocalPath(kServerConfigPath)
                                : std::string(program.name) + "'s fixed connection string";
  const std::string user = ConnectionParameter(program.store, "user_name");
  if (error.HasCode(isc_login))
    return {"The server refused the programs' login: user " + user +
            " with the perimetry application's password. The password of " + user +
            " on the server has been changed: set it back to the perimetry application's."};
  // Whether the server answered at all: the same line as a run's trace.
  if (const std::string why = ExplainRefusal(error, database_name, program.reads_server_configuration);
      !why.empty()) {
    std::string line = why;
    line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    return {line + "."};
  }
  return {"Read the server's message above; the connection string comes from " + where + "."};
}

}  // namespace

std::string ConnectionParameter(const StoreDefinition& store, std::string_view name) {
  for (std::string_view parameter : store.connection_parameters)
    if (parameter.starts_with(name) && parameter.substr(name.size()).starts_with("="))
      return std::string(parameter.substr(name.size() + 1));
  return {};
}

bool CheckConnection(TDM& dm, const Program& program, const std::string& database_name, Report& report) {
  constexpr std::string_view step = "connection";
  try {
    if (program.reads_server_configuration) dm.IBDatabase.SetDatabaseName(database_name);
    dm.IBDatabase.Open();
    dm.IBTransaction.StartTransaction();
  } catch (const DatabaseError& error) {
    report.Step(Status::kProblem, step, "to " + database_name + " refused:\n" + error.what(),
                ConnectionAdvice(error, program, database_name));
    return false;
  }
  try {
    const ServerInfo info = ReadServerInfo(dm);
    report.Step(Status::kOk, step,
                "to " + database_name + " as " + ConnectionParameter(program.store, "user_name") +
                    "; server " + (info.version.empty() ? "of unknown version" : info.version) +
                    "; database in dialect " + std::to_string(info.dialect) +
                    ", on-disk structure " + std::to_string(info.ods_major) + "." +
                    std::to_string(info.ods_minor) + "; round trip " + Milliseconds(info.round_trip) +
                    " (a run that finds its patient takes 8 of them, 9 on Firebird 4 and later; a registration "
                    "11, or 12)");
  } catch (const DatabaseError& error) {
    report.Step(Status::kWarning, step,
                "to " + database_name + "; the server tells nothing of itself:\n" + error.what());
  }
  return true;
}

}  // namespace patlink::check
