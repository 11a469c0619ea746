// What a refused connection tells an administrator: whether the server was
// reached at all, and if it was, that it has no database at the path asked
// for. Both the run's trace and the check say it.
#pragma once

#include <string>
#include <string_view>

#include "store/database_error.h"

namespace patlink {

enum class Refusal {
  kOther,
  kServerNotReached,  // no answer: a network error, or no local server
  kNoDatabaseThere,   // the server answered: no database file it could open at that path
};

// From the status codes and whether the connection string names a server.
Refusal ClassifyRefusal(const DatabaseError& error, std::string_view database_name);

// The server and the path a connection string asks it for:
// "clinic-db:D:\V_DATABASE\VDATA.GDB" gives "clinic-db" and
// "D:\V_DATABASE\VDATA.GDB"; a local path has no server.
struct ServerAndPath {
  std::string server;
  std::string path;
};
ServerAndPath SplitDatabaseName(std::string_view database_name);

// What the refusal means and where to look, one line; empty for a refusal
// of another kind. from_server_config: the server and drive come from
// Server.cfg (patlink), not from a fixed string (patlink-local).
std::string ExplainRefusal(const DatabaseError& error, std::string_view database_name, bool from_server_config);

// The error with that line added to its message and its trace message.
DatabaseError WithRefusalExplained(const DatabaseError& error, std::string_view database_name,
                                   bool from_server_config);

}  // namespace patlink
