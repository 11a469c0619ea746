// The check's steps, one file each (or one per group), in the order the
// check runs them. Each reports itself; the database steps share the run's
// connection through the Reader and wait for the server only as long as the
// DatabaseClock allows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/bounds.h"
#include "check/catalogue.h"
#include "check/report.h"
#include "platform/library_files.h"
#include "run/history.h"
#include "run/run.h"
#include "store/DMUnit.h"

namespace patlink::check {

// configuration_step.cpp: the connection string a run would use; nothing
// when the run would stop before connecting.
std::optional<std::string> CheckConfiguration(const Program& program, Report& report);

// client_library_step.cpp: the client library a run loads, and where from.
std::unique_ptr<TDM> CheckClientLibrary(const Program& program, Report& report);

// What the report says of the folder the client library came from.
struct LibraryPlace {
  Status status = Status::kOk;
  std::string path;  // the file really read: SysWOW64 where the loader may say system32
  std::vector<std::string> notes;
};
// path: the library loaded; folders: those the system searched, in its order.
LibraryPlace PlaceOfLibrary(const std::string& path, const std::vector<platform::SearchFolder>& folders,
                            std::string_view program_name);

// connection_step.cpp: connects and starts the transaction as a run does.
// The value of one connection parameter of the store, e.g. "user_name".
std::string ConnectionParameter(const StoreDefinition& store, std::string_view name);
bool CheckConnection(TDM& dm, const Program& program, const std::string& database_name, Report& report);

// table_step.cpp: the table, the columns the programs use, the NOT NULL
// columns a registration leaves empty, and the prepared insert.
TableState CheckTable(Reader& reader, const Program& program, Report& report, DatabaseClock& clock);

// generator_step.cpp
void CheckGenerator(Reader& reader, const TableState& table, Report& report, DatabaseClock& clock);

// key_step.cpp: a unique index on ID, and IDs that records share.
void CheckKey(Reader& reader, Report& report, DatabaseClock& clock);

// lookup_step.cpp: the lookups a run sends, for a patient no record has,
// as a run sends them (the generator only read); how long they took, or
// nothing when the server refused them.
std::optional<std::chrono::duration<double, std::milli>> CheckLookups(Reader& reader, Report& report,
                                                                     DatabaseClock& clock);
// A time for the report.
std::string Milliseconds(std::chrono::duration<double, std::milli> time);

// index_step.cpp: the index on the identifier column; the lookup's time,
// where there was one, for the note on a missing index.
void CheckIndex(Reader& reader, const TableState& table, Report& report, DatabaseClock& clock,
                std::optional<std::chrono::duration<double, std::milli>> lookup_time);

// identifier_step.cpp: identifiers stored in forms that the programs' rule
// for identifiers takes for one patient (K-1001 and " K-1001").
void CheckIdentifierForms(Reader& reader, Report& report, DatabaseClock& clock);

// trigger_step.cpp: whether a BEFORE INSERT trigger replaces the ID a
// registration brings; tried with a test record in a transaction of the
// check's own, which is rolled back.
void CheckTriggers(Reader& reader, const TableState& table, Report& report, DatabaseClock& clock);

// perimetry_step.cpp: the perimetry application and its window.
void CheckPerimetryApplication(Report& report);

// event_log_step.cpp: whether Event Viewer can show the entries of runs
// that did nothing; no step where there is no event log.
void CheckEventLogSource(Report& report);

// history_step.cpp: the outcomes of the workstation's last runs, from the
// run history; never a problem.
inline constexpr std::size_t kRunsShown = 20;
void CheckRunHistory(Report& report);
// The step's lines for the runs given (oldest first, at least one), and its
// status: a warning where a run handed no patient off or found another
// person's particulars.
std::vector<std::string> SummariseRuns(const std::vector<HistoryEntry>& runs, Status& status);

}  // namespace patlink::check
