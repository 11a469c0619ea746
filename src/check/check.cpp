#include "check/check.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/database_location.h"
#include "handoff/handoff.h"
#include "platform/library_files.h"
#include "platform/platform.h"
#include "store/DMUnit.h"

#ifndef PATLINK_VERSION
#error "PATLINK_VERSION must hold the version number"
#endif

namespace patlink::check {

namespace {

// The column a registration looks patients up by, and those it fills
// besides the generator's, as FindOrRegisterPatient does.
constexpr std::string_view kIdentifierColumn = "PATIENT_ID";
constexpr std::string_view kTextColumns[] = {"LAST_NAME", "FIRST_NAME", "PATIENT_ID"};
constexpr std::string_view kBirthDateColumn = "DATE_OF_BIRTH";


// Active indices whose first column is the given one.
constexpr char kIndexSql[] =
    "SELECT I.RDB$INDEX_NAME, I.RDB$UNIQUE_FLAG, I.RDB$SEGMENT_COUNT"
    " FROM RDB$INDICES I"
    " JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME"
    " WHERE I.RDB$RELATION_NAME = ? AND S.RDB$FIELD_NAME = ? AND S.RDB$FIELD_POSITION = 0"
    " AND (I.RDB$INDEX_INACTIVE IS NULL OR I.RDB$INDEX_INACTIVE = 0)";

// More identifiers than this many duplicates are counted, not listed.
constexpr std::size_t kDuplicatesListed = 10;

enum class Status { kOk, kWarning, kProblem };

// Prints each step as it is checked: its status, then indented lines with
// details and what to do.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void Step(Status status, std::string_view step, std::string_view text,
            const std::vector<std::string>& notes = {}) {
    static constexpr const char* kLabels[] = {"OK", "WARNING", "PROBLEM"};
    // A message of several lines (the server's) continues on the note lines.
    std::vector<std::string> lines;
    std::istringstream split{std::string(text)};
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    if (lines.empty()) lines.emplace_back();
    out_ << std::left << std::setw(kIndent) << kLabels[static_cast<int>(status)] << step << ": "
         << lines[0] << '\n';
    for (std::size_t i = 1; i < lines.size(); ++i) Note(lines[i]);
    for (const std::string& note : notes) Note(note);
    out_.flush();
    problems_ += status == Status::kProblem;
    warnings_ += status == Status::kWarning;
  }
  void Note(std::string_view text) { out_ << std::string(kIndent, ' ') << text << '\n'; }
  void Line(std::string_view text) { out_ << text << '\n'; }
  int problems() const { return problems_; }
  int warnings() const { return warnings_; }

 private:
  static constexpr int kIndent = 9;
  std::ostream& out_;
  int problems_ = 0;
  int warnings_ = 0;
};

std::string Bits(int bits) { return std::to_string(bits) + "-bit"; }

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
  return text;
}

// The value of one connection parameter of the store, e.g. "user_name".
std::string ConnectionParameter(const StoreDefinition& store, std::string_view name) {
  for (std::string_view parameter : store.connection_parameters)
    if (parameter.starts_with(name) && parameter.substr(name.size()).starts_with("="))
      return std::string(parameter.substr(name.size() + 1));
  return {};
}

// The columns the programs' insert names, in its order.
std::vector<std::string> InsertColumns(std::string_view insert_sql) {
  const auto open = insert_sql.find('(');
  const auto close = insert_sql.find(')', open);
  std::vector<std::string> columns(1);
  for (char c : insert_sql.substr(open + 1, close - open - 1)) {
    if (c == ',') columns.emplace_back();
    else if (!std::isspace(static_cast<unsigned char>(c))) columns.back() += c;
  }
  return columns;
}

// --- configuration ---------------------------------------------------------

// The connection string a run would use; nothing when the run would stop
// before connecting.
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
    if (!present) {
      report.Step(Status::kOk, step,
                  path + " is not present: the programs connect to " + database_name,
                  {"When the database server is another machine, write its name in the first line "
                   "of " + path + "."});
    } else if (lines.front().find_first_not_of(" \t") == std::string::npos) {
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
  return std::nullopt;
}

// --- client library --------------------------------------------------------

// Why no client library loaded: the files of those names on the search path,
// and whether their bitness is the program's.
std::vector<std::string> ExplainMissingClientLibrary() {
  const int bits = platform::kProgramBits;
  const int other = bits == 64 ? 32 : 64;
  const std::vector<std::string> names = platform::ClientLibraryNames();
  std::vector<std::string> notes;
  for (const std::string& name : names) {
    for (const platform::LibraryFile& file : platform::FindLibraryFiles(name)) {
      if (file.bits == other)
        notes.push_back(name + " in " + file.folder + " is " + Bits(other) + "; this program is " +
                        Bits(bits) + ": use the win" + std::to_string(other) +
                        " programs, or install a " + Bits(bits) + " client library");
      else if (file.bits == bits)
        notes.push_back(name + " in " + file.folder + " is " + Bits(bits) +
                        " like this program, yet does not load: a file it needs is missing "
                        "(reason above); install the client library with its own setup");
      else
        notes.push_back(name + " in " + file.folder + " is not a library this system loads");
    }
  }
  if (notes.empty())
    notes.push_back("None of " + Join(names, ", ") +
                    " is in the program's folder or on the library search path: install the " +
                    Bits(bits) + " InterBase or Firebird client library, or copy it beside the programs.");
  return notes;
}

std::unique_ptr<TDM> LoadClientLibrary(const Program& program, Report& report) {
  try {
    auto dm = std::make_unique<TDM>(program.store);
    report.Step(Status::kOk, "client library", dm->Client().Path());
    return dm;
  } catch (const DatabaseError& error) {
    report.Step(Status::kProblem, "client library", error.what(), ExplainMissingClientLibrary());
  }
  return nullptr;
}

// --- connection --------------------------------------------------------------

struct ServerInfo {
  std::string version;
  long ods_major = 0;
  long ods_minor = 0;
  long dialect = 1;  // old databases do not report it
};

ServerInfo ReadServerInfo(TDM& dm) {
  const ClientLibrary& client = dm.Client();
  const char items[] = {isc_info_firebird_version, isc_info_version, isc_info_ods_version,
                        isc_info_ods_minor_version, isc_info_db_sql_dialect, isc_info_end};
  char buffer[1024] = {};
  ISC_STATUS_ARRAY status;
  client.database_info(status, ClientHandle(dm.IBDatabase.handle()), sizeof items, items,
                       sizeof buffer, buffer);
  client.Check(status);
  ServerInfo info;
  std::string firebird_version;
  // Items as tag, 2-byte length, value; a server leaves out or marks as an
  // error what it does not know.
  for (const char* p = buffer; p + 3 <= buffer + sizeof buffer;) {
    const char item = *p;
    if (item == isc_info_end || item == isc_info_truncated) break;
    const long length = client.vax_integer(p + 1, 2);
    const char* value = p + 3;
    if (length < 0 || value + length > buffer + sizeof buffer) break;
    p = value + length;
    // Version texts: a count, then each text after its length byte; the first tells.
    const auto text = [&] {
      if (length < 2) return std::string();
      const auto size = static_cast<unsigned char>(value[1]);
      return std::string(value + 2, std::min<long>(size, length - 2));
    };
    const auto number = [&] { return client.vax_integer(value, static_cast<short>(length)); };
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
  if (error.HasCode(isc_network_error) || error.HasCode(isc_net_connect_err) ||
      error.HasCode(isc_net_lookup_err))
    return {"The database server does not answer at " + database_name + ": check the server's name "
            "in " + where + ", that the server machine is on and its Firebird or InterBase "
            "service runs, and that no firewall blocks port 3050."};
  if (error.HasCode(isc_io_error) || error.HasCode(isc_io_open_err))
    return {"The server has no database at that path: the part after the server's name in " +
            where + " is the server's drive that holds V_DATABASE\\VDATA.GDB, e.g. \"clinic-db:D\"."};
  if (error.HasCode(isc_unavailable))
    return {"No database server runs for this connection string: start the Firebird or "
            "InterBase service, or name the server in " + where + "."};
  return {"Read the server's message above; the connection string comes from " + where + "."};
}

bool Connect(TDM& dm, const Program& program, const std::string& database_name, Report& report) {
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
                    std::to_string(info.ods_minor));
  } catch (const DatabaseError& error) {
    report.Step(Status::kWarning, step,
                "to " + database_name + "; the server tells nothing of itself:\n" + error.what());
  }
  return true;
}

// --- the database's contents ---------------------------------------------

using Row = std::vector<Value>;

// What the check reads, on the run's own connection and transaction.
class Reader {
 public:
  Reader(TDM& dm, const StoreDefinition& store) : dm_(dm), store_(store) {}

  std::unique_ptr<Statement> Prepare(std::string_view sql) {
    return std::make_unique<Statement>(dm_.Client(), dm_.IBDatabase.handle(),
                                       dm_.IBTransaction.handle(), dm_.IBDatabase.SQLDialect(), sql);
  }
  std::vector<Row> Query(std::string_view sql, const std::vector<Value>& parameters = {}) {
    const auto statement = Prepare(sql);
    statement->Execute(parameters);
    std::vector<Row> rows;
    while (auto row = statement->Fetch()) rows.push_back(std::move(*row));
    return rows;
  }
  std::optional<std::int64_t> Number(std::string_view sql) {
    const auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? std::nullopt : WholeNumber(rows[0][0]);
  }
  // "... FROM PATIENTS": the table's name comes from the store's definition.
  std::string Table() const { return std::string(store_.table); }

  TDM& dm() { return dm_; }
  const StoreDefinition& store() const { return store_; }

 private:
  TDM& dm_;
  const StoreDefinition& store_;
};

struct TableState {
  bool exists = false;
  std::vector<std::string> columns;
  std::int64_t rows = 0;

  bool Has(std::string_view column) const {
    return std::find(columns.begin(), columns.end(), column) != columns.end();
  }
};

std::string TypeName(const Column& column) {
  const std::string length = std::to_string(column.length);
  switch (column.sqltype) {
    case SQL_TEXT: return "CHAR(" + length + ")";
    case SQL_VARYING: return "VARCHAR(" + length + ")";
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
      if (column.sqlscale != 0) return "NUMERIC with " + std::to_string(-column.sqlscale) + " decimals";
      return column.sqltype == SQL_SHORT ? "SMALLINT"
             : column.sqltype == SQL_LONG ? "INTEGER"
                                          : "64-bit integer";
    case SQL_FLOAT: return "FLOAT";
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return "DOUBLE PRECISION";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME: return "TIME";
    case SQL_TIMESTAMP: return "TIMESTAMP";
    case SQL_BLOB: return "BLOB";
    default: return "of type " + std::to_string(column.sqltype);
  }
}

// What the programs do with a column, and whether its type allows that.
struct ColumnUse {
  std::string_view what;  // for the report
  bool (*handles)(const Column&);
};

bool IsWholeNumber(const Column& c) {
  const bool integer = c.sqltype == SQL_SHORT || c.sqltype == SQL_LONG || c.sqltype == SQL_INT64;
  // A dialect-1 NUMERIC(15,0) arrives as a double; its values are whole.
  return (integer && c.sqlscale == 0) || c.sqltype == SQL_DOUBLE || c.sqltype == SQL_FLOAT ||
         c.sqltype == SQL_D_FLOAT;
}
bool IsText(const Column& c) { return c.sqltype == SQL_TEXT || c.sqltype == SQL_VARYING; }
bool IsDate(const Column& c) { return c.sqltype == SQL_TYPE_DATE || c.sqltype == SQL_TIMESTAMP; }
bool AnyType(const Column&) { return true; }

ColumnUse UseOf(std::string_view column, const StoreDefinition& store) {
  if (column == store.generator_field)
    return {"holds the patient's number from the generator: a whole number", IsWholeNumber};
  if (std::find(std::begin(kTextColumns), std::end(kTextColumns), column) != std::end(kTextColumns))
    return {"takes a text: CHAR or VARCHAR", IsText};
  if (column == kBirthDateColumn) return {"takes the date of birth: DATE or TIMESTAMP", IsDate};
  return {"left empty by a registration", AnyType};
}

bool FilledByRegistration(std::string_view column, const StoreDefinition& store) {
  return column == store.generator_field || column == kBirthDateColumn ||
         std::find(std::begin(kTextColumns), std::end(kTextColumns), column) != std::end(kTextColumns);
}

// The columns as the store reads them from the catalogue.
std::vector<CatalogueEntry> ReadColumns(Reader& reader) {
  std::vector<CatalogueEntry> columns;
  for (const Row& row : reader.Query(kCatalogueSql, {Value::Text(reader.Table())}))
    columns.push_back(ReadCatalogueEntry(row));
  return columns;
}

// NOT NULL columns that a registration leaves empty.
void CheckEmptyColumns(const std::vector<CatalogueEntry>& columns,
                       const std::vector<std::string>& inserted, const Program& program,
                       Report& report) {
  const StoreDefinition& store = program.store;
  std::vector<std::string> may_be_empty;
  for (const CatalogueEntry& column : columns) {
    if (FilledByRegistration(column.name, store) || column.computed) continue;
    const std::string step = "column " + std::string(store.table) + "." + column.name;
    const bool in_insert = std::find(inserted.begin(), inserted.end(), column.name) != inserted.end();
    const bool has_default = column.has_default || column.domain_has_default;
    if (!column.not_null || (has_default && !in_insert && !store.not_null_counts_with_default)) {
      may_be_empty.push_back(column.name);
    } else if (!has_default) {
      report.Step(Status::kProblem, step, "NOT NULL without a default, and a registration leaves it empty",
                  {"New patients cannot be registered: allow NULL in this column, or give it a default."});
    } else if (store.not_null_counts_with_default) {
      report.Step(Status::kProblem, step,
                  "NOT NULL, and a registration leaves it empty; " + std::string(program.name) +
                      " wants a value here even with the column's default",
                  {"New patients cannot be registered: allow NULL in this column."});
    } else {
      report.Step(Status::kWarning, step,
                  "NOT NULL with a default, but the programs' insert names it without a value: "
                  "the server refuses the NULL unless a trigger fills the column",
                  {"Allow NULL in this column, or fill it in a BEFORE INSERT trigger."});
    }
  }
  if (!may_be_empty.empty())
    report.Step(Status::kOk, "columns a registration leaves empty", "may be empty: " + Join(may_be_empty, ", "));
}

TableState CheckTable(Reader& reader, const Program& program, Report& report) {
  const StoreDefinition& store = program.store;
  const std::string table = reader.Table();
  TableState state;
  const std::vector<CatalogueEntry> catalogue = ReadColumns(reader);
  if (catalogue.empty()) {
    report.Step(Status::kProblem, "table " + table, "not in the database",
                {"This is not the perimetry application's database, or the table was lost: check "
                 "the connection string, and restore the database from its backup."});
    return state;
  }
  state.exists = true;
  state.rows = reader.Number("SELECT COUNT(*) FROM " + table).value_or(0);
  report.Step(Status::kOk, "table " + table, "present, " + std::to_string(state.rows) + " rows");

  // Each column as the programs see it on this connection.
  const std::vector<Column> described = reader.Prepare("SELECT * FROM " + table)->Columns();
  for (const Column& column : described) state.columns.push_back(column.name);
  const std::vector<std::string> inserted = InsertColumns(store.insert_sql);
  for (const std::string& name : inserted) {
    const std::string step = "column " + table + "." + name;
    const ColumnUse use = UseOf(name, store);
    const auto column = std::find_if(described.begin(), described.end(),
                                     [&](const Column& c) { return c.name == name; });
    if (column == described.end())
      report.Step(Status::kProblem, step, "missing",
                  {"The programs' insert names this column (it " + std::string(use.what) +
                   "): the table is not the one the perimetry application made."});
    else if (!use.handles(*column))
      report.Step(Status::kProblem, step, TypeName(*column) + ", but the column " + std::string(use.what),
                  {"The table is not the one the perimetry application made: restore its definition."});
    else
      report.Step(Status::kOk, step, TypeName(*column));
  }
  CheckEmptyColumns(catalogue, inserted, program, report);

  // The programs' own statements, prepared as a run prepares them; the
  // insert is never run.
  const std::string user = ConnectionParameter(store, "user_name");
  try {
    reader.dm().PatientsIBDataSet.Open();
  } catch (const DatabaseError& error) {
    report.Step(Status::kProblem, "statements on " + table,
                std::string("the server refuses the programs' statements:\n") + error.what(),
                {"The table differs from the one the perimetry application made: see the columns above."});
    return state;
  }
  if (reader.dm().PatientsIBDataSet.CanInsert())
    report.Step(Status::kOk, "insert into " + table, "prepared with permission for " + user + " (not run)");
  else
    report.Step(Status::kProblem, "insert into " + table, user + " may not insert into " + table,
                {"Run on the server: GRANT INSERT ON " + table + " TO " + user + ";"});
  return state;
}

void CheckGenerator(Reader& reader, const TableState& table, Report& report) {
  const StoreDefinition& store = reader.store();
  const std::string generator(store.generator_name);
  const std::string step = "generator " + generator;
  std::optional<std::int64_t> value;
  try {
    // Increment 0: reads the current value and never draws a number.
    value = reader.Number(reader.dm().PatientsIBDataSet.GeneratorSql(0));
  } catch (const DatabaseError& error) {
    report.Step(Status::kProblem, step, std::string("not usable:\n") + error.what(),
                {"The programs number new patients from it: this is not the perimetry "
                 "application's database, or the generator was lost; restore the database "
                 "from its backup."});
    return;
  }
  if (!value) {
    report.Step(Status::kProblem, step, "gave no value");
    return;
  }
  const std::string field(store.generator_field);
  const std::optional<std::int64_t> highest =
      table.Has(field) ? reader.Number("SELECT MAX(" + field + ") FROM " + reader.Table()) : std::nullopt;
  if (highest && *value < *highest) {
    report.Step(Status::kProblem, step,
                "at " + std::to_string(*value) + ", below the highest " + field + " in use, " +
                    std::to_string(*highest) + ": new patients would take numbers already in use",
                {"Run on the server: SET GENERATOR " + generator + " TO " + std::to_string(*highest) + ";"});
    return;
  }
  report.Step(Status::kOk, step, "present, at " + std::to_string(*value) + " (read without drawing a number)");
}

// How long one lookup by an identifier that is not there takes now: the
// programs' own locate statement.
std::optional<std::chrono::duration<double, std::milli>> TimeLookup(Reader& reader) {
  TIBDataSet& patients = reader.dm().PatientsIBDataSet;
  try {
    const int width = patients.FieldWidth(kIdentifierColumn);
    const std::string absent = std::string("~patlink-check~").substr(0, static_cast<std::size_t>(width));
    const auto start = std::chrono::steady_clock::now();
    patients.Locate(kIdentifierColumn, Value::Text(absent));
    return std::chrono::steady_clock::now() - start;
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

std::string Milliseconds(std::chrono::duration<double, std::milli> time) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(time.count() < 10 ? 1 : 0) << time.count() << " ms";
  return text.str();
}

// Identifiers that occur more than once, as "K-1 (2 records)".
std::vector<std::string> DuplicateIdentifiers(Reader& reader) {
  const std::string column(kIdentifierColumn);
  std::vector<std::string> duplicates;
  for (const Row& row : reader.Query("SELECT " + column + ", COUNT(*) FROM " + reader.Table() +
                                     " WHERE " + column + " IS NOT NULL GROUP BY " + column +
                                     " HAVING COUNT(*) > 1")) {
    const std::string id = WithoutTrailingBlanks(row[0].kind == Value::Kind::kText ? row[0].text : "?");
    duplicates.push_back("\"" + id + "\" (" + std::to_string(WholeNumber(row[1]).value_or(0)) + " records)");
  }
  return duplicates;
}

void CheckIndex(Reader& reader, const TableState& table, Report& report) {
  const std::string step = "index on " + std::string(kIdentifierColumn);
  const std::string on = reader.Table() + " (" + std::string(kIdentifierColumn) + ")";
  bool indexed = false;
  std::string unique;
  for (const Row& row : reader.Query(kIndexSql, {Value::Text(reader.Table()),
                                                 Value::Text(std::string(kIdentifierColumn))})) {
    indexed = true;
    // Unique on this one column alone, not on a combination.
    if (WholeNumber(row[1]) == 1 && WholeNumber(row[2]) == 1) unique = WithoutTrailingBlanks(row[0].text);
  }
  if (!unique.empty()) {
    report.Step(Status::kOk, step, unique + ", unique");
    return;
  }
  std::vector<std::string> notes;
  if (!indexed) {
    const auto took = TimeLookup(reader);
    notes.push_back("Each lookup reads the whole table: " + std::to_string(table.rows) + " rows" +
                    (took ? ", one lookup took " + Milliseconds(*took) + " now" : "") +
                    "; it grows with the table.");
  }
  notes.push_back("Two workstations registering one new patient at the same moment can register it "
                  "twice: only a unique index lets the server refuse the second record.");
  const std::vector<std::string> duplicates = DuplicateIdentifiers(reader);
  if (duplicates.empty()) {
    notes.push_back("Run on the server, while no workstation registers patients:");
    notes.push_back("  CREATE UNIQUE INDEX " + reader.Table() + "_" + std::string(kIdentifierColumn) +
                    "_UNIQUE ON " + on + ";");
  } else {
    std::vector<std::string> listed(duplicates.begin(),
                                    duplicates.begin() + std::min(duplicates.size(), kDuplicatesListed));
    if (duplicates.size() > listed.size())
      listed.push_back("and " + std::to_string(duplicates.size() - listed.size()) + " more");
    notes.push_back("These identifiers already occur more than once, so a unique index cannot be "
                    "made yet: " + Join(listed, ", ") + ".");
    notes.push_back("Correct them in the perimetry application, then run this check again.");
    if (!indexed) {
      notes.push_back("Meanwhile lookups get fast with:");
      notes.push_back("  CREATE INDEX " + reader.Table() + "_" + std::string(kIdentifierColumn) +
                      " ON " + on + ";");
    }
  }
  report.Step(Status::kWarning, step, indexed ? "present, but not unique" : "none", notes);
}

void CheckDatabase(TDM& dm, const Program& program, Report& report) {
  Reader reader(dm, program.store);
  TableState table;
  const auto guarded = [&](std::string_view step, auto check) {
    try {
      check();
    } catch (const DatabaseError& error) {
      report.Step(Status::kProblem, step, std::string("the server refused a read:\n") + error.what());
    }
  };
  guarded("table " + reader.Table(), [&] { table = CheckTable(reader, program, report); });
  guarded("generator " + std::string(program.store.generator_name),
          [&] { CheckGenerator(reader, table, report); });
  if (table.Has(kIdentifierColumn))
    guarded("index on " + std::string(kIdentifierColumn), [&] { CheckIndex(reader, table, report); });
  // Nothing was written; nothing is committed either.
  try {
    if (dm.IBTransaction.InTransaction()) dm.IBTransaction.Rollback();
  } catch (const DatabaseError&) {
  }
}

// --- the perimetry application --------------------------------------------------

void CheckPerimetryApplication(Report& report) {
  const std::string program = platform::LocalPath(std::string(kProgramFolder) + "\\" + kProgramFile);
  if (platform::IsFile(program))
    report.Step(Status::kOk, "perimetry application", program + " is present");
  else
    report.Step(Status::kProblem, "perimetry application", program + " is not there",
                {"The programs start it from there when it is not running: install the perimetry "
                 "application in that folder."});
  report.Step(Status::kOk, "perimetry window",
              platform::FindWindowByClass(kMainWindowClass)
                  ? "open now: the programs hand patients to it"
                  : "not open now: a run starts the application and waits for it");
}

void PrintUsage(std::ostream& out) {
  out << "Usage: patlink-check [--local]\n"
         "Checks this workstation as a run of patlink would use it, or of patlink-local with\n"
         "--local, and changes nothing. Exit code 0 when no step finds a problem, 1 otherwise.\n";
}

}  // namespace

bool CheckWorkstation(const Program& program, std::ostream& out) {
  Report report(out);
  const std::optional<std::string> database_name = CheckConfiguration(program, report);
  const std::unique_ptr<TDM> dm = LoadClientLibrary(program, report);
  if (dm && database_name && Connect(*dm, program, *database_name, report))
    CheckDatabase(*dm, program, report);
  else
    report.Note("(the table, the generator and the index need a connection: not checked)");
  CheckPerimetryApplication(report);
  report.Line("");
  report.Line(std::to_string(report.problems()) + " problem(s), " +
              std::to_string(report.warnings()) + " warning(s).");
  return report.problems() == 0;
}

int Main(int argc, char** argv) {
  const Program* program = &kPatlink;
  for (const std::string& parameter : platform::ProgramParameters(argc, argv)) {
    if (parameter == "--local") {
      program = &kPatlinkLocal;
    } else {
      const bool help = parameter == "--help" || parameter == "/?";
      PrintUsage(help ? std::cout : std::cerr);
      return help ? 0 : 1;
    }
  }
  std::cout << "patlink-check " << PATLINK_VERSION << " (" << Bits(platform::kProgramBits) << ")\n"
            << "Checks what a run of " << program->name << " does, up to writing; writes nothing.\n\n";
  try {
    return CheckWorkstation(*program, std::cout) ? 0 : 1;
  } catch (const std::exception& failure) {
    std::cout << "PROBLEM  the check itself failed: " << failure.what() << std::endl;
    return 1;
  }
}

}  // namespace patlink::check
