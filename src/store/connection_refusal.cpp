#include "store/connection_refusal.h"

#include "config/database_location.h"
#include "platform/platform.h"

namespace patlink {

ServerAndPath SplitDatabaseName(std::string_view database_name) {
  const auto colon = database_name.find(':');
  // "C:\..." alone is a local path; one letter is a drive, never a server.
  if (colon == std::string_view::npos || colon == 1) return {{}, std::string(database_name)};
  return {std::string(database_name.substr(0, colon)), std::string(database_name.substr(colon + 1))};
}

Refusal ClassifyRefusal(const DatabaseError& error, std::string_view database_name) {
  for (long code : {isc_network_error, isc_net_connect_err, isc_net_lookup_err, isc_net_read_err,
                    isc_net_write_err})
    if (error.HasCode(code)) return Refusal::kServerNotReached;
  // A server on Windows cannot open the file; one on Linux or another POSIX
  // system takes a path with a drive letter for another server's and calls
  // the database unavailable. Either way it answered: with a server in the
  // connection string, the client reports an unreached one as above.
  if (error.HasCode(isc_io_error) || error.HasCode(isc_io_open_err)) return Refusal::kNoDatabaseThere;
  if (error.HasCode(isc_unavailable))
    return SplitDatabaseName(database_name).server.empty() ? Refusal::kServerNotReached
                                                            : Refusal::kNoDatabaseThere;
  return Refusal::kOther;
}

std::string ExplainRefusal(const DatabaseError& error, std::string_view database_name, bool from_server_config) {
  const ServerAndPath asked = SplitDatabaseName(database_name);
  const std::string config = platform::LocalPath(kServerConfigPath);
  switch (ClassifyRefusal(error, database_name)) {
    case Refusal::kServerNotReached:
      if (asked.server.empty())
        return "no database server answered on this machine: start its Firebird or InterBase service";
      return "the database server " + asked.server + " was not reached: " +
             (from_server_config ? "its name in " + config + " may be wrong, or " : std::string()) +
             "the machine is off, its Firebird or InterBase service stopped, or a firewall blocks port 3050";
    case Refusal::kNoDatabaseThere:
      return "the server " + (asked.server.empty() ? std::string() : asked.server + " ") +
             "answered, but opened no database file at the path it was asked for, " + asked.path + ": " +
             (from_server_config
                  ? "the drive letter after the server's name in " + config +
                        " (\"clinic-db:D\" for drive D:) may be wrong, or the database is elsewhere on the server"
                  : "the database must be at that path on this machine");
    case Refusal::kOther:
      break;
  }
  return {};
}

DatabaseError WithRefusalExplained(const DatabaseError& error, std::string_view database_name,
                                   bool from_server_config) {
  const std::string why = ExplainRefusal(error, database_name, from_server_config);
  if (why.empty()) return error;
  return DatabaseError(std::string(error.what()) + "\n" + why, error.sqlcode(), error.codes(),
                       error.TraceMessage() + "\n" + why);
}

}  // namespace patlink
