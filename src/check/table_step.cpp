/*
 * Checks the patients' table against what the programs' insert and a registration need. It covers
 * the table's presence and row count, and each column the insert names against its use. For text
 * columns it also checks the character set. It then checks the NOT NULL columns a registration
 * leaves empty and whether the programs' statements prepare with insert permission. A column's use
 * comes from UseOf: the generator field, or kRegisteredColumns. Character sets not known to hold
 * code page 1250 are tried by a round-trip cast, at most once per set, through a map shared across
 * columns. The returned TableState tells later steps whether the table exists, its columns and
 * whether the insert prepared.
 */
#include <algorithm>
#include <cctype>

#include "check/steps.h"
#include "cmdline/command_line.h"
#include "registration/registration.h"

namespace patlink::check {

namespace {

// Names the described type for the report. Integer types with a nonzero scale are shown as
// NUMERIC: SQL_LONG with sqlscale -2 gives "NUMERIC with 2 decimals".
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
    // Unknown type codes are shown as their number.
    default: return "of type " + std::to_string(column.sqltype);
  }
}

// What the programs do with a column, and whether its type allows that.
struct ColumnUse {
  std::string_view what;  // for the report
  // Tells whether the column's described type fits the use.
  bool (*handles)(const Column&);
};

// Integers count only with scale 0, so an INTEGER with scale -2 is refused. Every floating type is
// accepted.
bool IsWholeNumber(const Column& c) {
  const bool integer = c.sqltype == SQL_SHORT || c.sqltype == SQL_LONG || c.sqltype == SQL_INT64;
  // A dialect-1 NUMERIC(15,0) arrives as a double; its values are whole.
  return (integer && c.sqlscale == 0) || c.sqltype == SQL_DOUBLE || c.sqltype == SQL_FLOAT ||
         c.sqltype == SQL_D_FLOAT;
}
bool IsText(const Column& c) { return c.sqltype == SQL_TEXT || c.sqltype == SQL_VARYING; }
bool IsDate(const Column& c) { return c.sqltype == SQL_TYPE_DATE || c.sqltype == SQL_TIMESTAMP; }
// A registration writes nothing to these columns, so every type fits.
bool AnyType(const Column&) { return true; }

// The registration's own entry for a column it fills, if any.
const RegisteredColumn* Registered(std::string_view column) {
  // Exact, case-sensitive match on the name; yields nullptr when no entry has it.
  const auto found = std::find_if(std::begin(kRegisteredColumns), std::end(kRegisteredColumns),
                                  [&](const RegisteredColumn& c) { return c.name == column; });
  return found == std::end(kRegisteredColumns) ? nullptr : found;
}

ColumnUse UseOf(std::string_view column, const StoreDefinition& store) {
  // Tested before the registered columns, so a name in both is judged as a whole number.
  if (column == store.generator_field)
    return {"holds the patient's number from the generator: a whole number", IsWholeNumber};
  if (const RegisteredColumn* registered = Registered(column))
    return registered->kind == RegisteredColumn::Kind::kText
               ? ColumnUse{"takes a text: CHAR or VARCHAR", IsText}
               : ColumnUse{"takes a date: DATE or TIMESTAMP", IsDate};
  return {"left empty by a registration", AnyType};
}

// Character sets that hold every character of code page 1250, in which the
// programs send their texts.
bool HoldsCodePage1250(std::string_view charset) {
  // An exact, case-sensitive match; a set missing from the list goes to TrySampleLetters.
  for (std::string_view holding : {"NONE", "OCTETS", "WIN1250", "UNICODE_FSS", "UTF8", "UTF16"})
    if (charset == holding) return true;
  return false;
}

// Letters of code page 1250 from the languages the programs' callers write,
// as the programs send them.
const std::string& SampleLetters() {
  static const std::string letters = Utf8ToWin1250("čřšžýáíéúůďťňľĺŕäôőűąęłńśźżăşţđČŘŠŽŁŐŰ");
  return letters;
}

// What the sample letters meet in a character set whose coverage the check
// does not know: sent as the programs send text, cast to the set and back,
// written nowhere.
struct SampleResult {
  bool holds = false;
  std::string message;  // why not, or why it could not be tried
  bool tried = true;
};
// tried=false means nothing is known of the set. Only transliteration, arithmetic and truncation
// errors count as the set failing; any other error leaves it untried.
SampleResult TrySampleLetters(Reader& reader, const std::string& charset) {
  // The name comes from the catalogue and goes into the statement's text.
  if (charset.empty() || !std::all_of(charset.begin(), charset.end(), [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
      }))
    return {false, "its name is not one the check can write in a statement", false};
  const std::string& letters = SampleLetters();
  // The byte count of the converted letters sizes both VARCHARs, so the sample fits exactly.
  const std::string length = std::to_string(letters.size());
  const std::string sql = "SELECT CAST(CAST(? AS VARCHAR(" + length + ") CHARACTER SET WIN1250) AS VARCHAR(" +
                          length + ") CHARACTER SET " + charset + ") FROM RDB$DATABASE";
  try {
    const std::vector<Row> rows = reader.Query(sql, {Value::Text(letters)});
    // back is null when no row, no column or no text came back.
    const std::string* back = rows.empty() || rows[0].empty() ? nullptr : rows[0][0].text();
    // Trailing blanks are dropped before the text is compared with what was sent.
    if (back && WithoutTrailingBlanks(*back) == letters) return {true, ""};
    return {false, "the letters came back changed"};
  } catch (const DatabaseError& error) {
    if (error.HasCode(isc_transliteration_failed) || error.HasCode(isc_arith_except) ||
        error.HasCode(isc_string_truncation))
      return {false, error.what()};
    // Errors of other kinds say nothing about the set, so the result is marked untried.
    return {false, error.what(), false};
  }
}

bool FilledByRegistration(std::string_view column, const StoreDefinition& store) {
  return column == store.generator_field || Registered(column) != nullptr;
}

// The columns the programs' insert names, in its order.
std::vector<std::string> InsertColumns(std::string_view insert_sql) {
  // Takes the text between the first '(' and the next ')', splits it at commas and drops
  // whitespace: "INSERT INTO T (ID, NAME) VALUES (?, ?)" gives {"ID", "NAME"}.
  const auto open = insert_sql.find('(');
  const auto close = insert_sql.find(')', open);
  std::vector<std::string> columns(1);
  for (char c : insert_sql.substr(open + 1, close - open - 1)) {
    if (c == ',') columns.emplace_back();
    else if (!std::isspace(static_cast<unsigned char>(c))) columns.back() += c;
  }
  return columns;
}

// The active triggers that run before an insert into the table.
std::vector<std::string> BeforeInsertTriggers(Reader& reader) {
  std::vector<std::string> names;
  // Inactive triggers and those on other events are skipped.
  for (const Trigger& trigger : ReadTriggers(reader))
    if (trigger.active && FiresBeforeInsert(trigger.type)) names.push_back(trigger.name);
  return names;
}

// NOT NULL columns that a registration leaves empty.
void CheckEmptyColumns(Reader& reader, const std::vector<CatalogueEntry>& columns,
                       const std::vector<std::string>& inserted, const Program& program, Report& report) {
  const StoreDefinition& store = program.store;
  std::vector<std::string> may_be_empty;
  // Read at most once, and only when a column reaches the last branch.
  std::optional<std::vector<std::string>> triggers;  // read when a column needs them
  for (const CatalogueEntry& column : columns) {
    // Columns the registration fills, and computed ones, are not judged here.
    if (FilledByRegistration(column.name, store) || column.computed) continue;
    const std::string step = "column " + std::string(store.table) + "." + column.name;
    const bool in_insert = std::find(inserted.begin(), inserted.end(), column.name) != inserted.end();
    const bool has_default = column.has_default || column.domain_has_default;
    // Harmless when nullable, or when a default applies because the insert omits the column and
    // the program accepts a default.
    if (!column.not_null || (has_default && !in_insert && !store.not_null_counts_with_default)) {
      may_be_empty.push_back(column.name);
    } else if (!has_default) {
      // The run refuses the record itself, before sending it.
      report.Step(Status::kProblem, step, "NOT NULL without a default, and a registration leaves it empty",
                  {"New patients cannot be registered: allow NULL in this column, or give it a default."});
    } else if (store.not_null_counts_with_default) {
      // The program itself wants a value here, so the default does not help.
      report.Step(Status::kProblem, step,
                  "NOT NULL, and a registration leaves it empty; " + std::string(program.name) +
                      " wants a value here even with the column's default",
                  {"New patients cannot be registered: allow NULL in this column."});
    } else {
      // The insert names the column and sends NULL: the default never
      // applies, and only a trigger can fill the column before the server
      // checks it.
      if (!triggers) triggers = BeforeInsertTriggers(reader);
      const std::string text = "NOT NULL with a default, but the programs' insert names it and sends NULL, "
                               "so the default never applies";
      // With no trigger this is a problem. With triggers it is only a warning, since the check
      // cannot tell whether one fills the column.
      if (triggers->empty())
        report.Step(Status::kProblem, step, text + ": the server refuses every registration",
                    {"New patients cannot be registered: allow NULL in this column, or fill it in a "
                     "BEFORE INSERT trigger on " + std::string(store.table) + "."});
      else
        report.Step(Status::kWarning, step,
                    text + "; BEFORE INSERT trigger" + (triggers->size() > 1 ? "s " : " ") +
                        Join(*triggers, ", ") + " on " +
                        std::string(store.table) + " may fill it",
                    {"Registrations work only when a trigger fills this column while it is NULL: make "
                     "sure one does, or allow NULL in this column."});
    }
  }
  // The OK line appears only when at least one column may stay empty.
  if (!may_be_empty.empty())
    report.Step(Status::kOk, "columns a registration leaves empty",
                "may be empty: " + Join(may_be_empty, ", "));
}

// A text column a registration writes: whether its own character set holds
// what the programs send.
void CheckCharacterSet(Reader& reader, const std::string& step, const std::string& type,
                       const std::string& charset, std::map<std::string, SampleResult>& tried, Report& report) {
  const std::string described = type + " CHARACTER SET " + charset;
  if (HoldsCodePage1250(charset)) {
    report.Step(Status::kOk, step, described);
    return;
  }
  // Tried once per character set, however many columns share it.
  if (!tried.count(charset)) tried[charset] = TrySampleLetters(reader, charset);
  const SampleResult& result = tried.at(charset);
  // Three outcomes: held, untried (a warning) or failed (a problem).
  if (result.holds)
    report.Step(Status::kOk, step, described + " (holds the letters of code page 1250 the check sent)");
  else if (!result.tried)
    report.Step(Status::kWarning, step,
                described + ": whether it holds the letters of code page 1250 could not be tried:\n" +
                    result.message,
                {"The programs send code page 1250 (WIN1250): with letters this character set lacks, "
                 "registrations fail."});
  else
    report.Step(Status::kProblem, step,
                described + ", which cannot hold letters of code page 1250 that the programs send:\n" +
                    result.message,
                {"Every registration with such a letter in its texts fails.",
                 "The column needs a character set that holds code page 1250, such as WIN1250 or UTF8: "
                 "ask the perimetry application's supplier."});
}

}  // namespace

// Returns state with exists false when the catalogue has no columns. Returns early without
// insert_prepared when the server refuses the statements.
TableState CheckTable(Reader& reader, const Program& program, Report& report, DatabaseClock& clock) {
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
  // Reported as 0 rows when Slow gives no count.
  state.rows = clock.Slow("counting its rows", [&] { return reader.Number("SELECT COUNT(*) FROM " + table); })
                   .value_or(0);
  report.Step(Status::kOk, "table " + table, "present, " + std::to_string(state.rows) + " rows");

  // Each column as the programs see it on this connection.
  const std::vector<Column> described = reader.Prepare("SELECT * FROM " + table)->Columns();
  // Every described column, not only those the insert names; later steps ask table.Has.
  for (const Column& column : described) state.columns.push_back(column.name);
  const std::vector<std::string> inserted = InsertColumns(store.insert_sql);
  const std::map<std::string, std::string> charsets = ReadCharacterSets(reader);
  std::map<std::string, SampleResult> tried;  // by character set
  // Only the columns the insert names are judged for type and character set.
  for (const std::string& name : inserted) {
    const std::string step = "column " + table + "." + name;
    const ColumnUse use = UseOf(name, store);
    const auto column = std::find_if(described.begin(), described.end(),
                                     [&](const Column& c) { return c.name == name; });
    // Checked in order: missing, wrong type, then the character set of a registered text column
    // whose set is known. Otherwise the type is reported OK.
    if (column == described.end())
      report.Step(Status::kProblem, step, "missing",
                  {"The programs' insert names this column (it " + std::string(use.what) +
                   "): the table is not the one the perimetry application made."});
    else if (!use.handles(*column))
      report.Step(Status::kProblem, step, TypeName(*column) + ", but the column " + std::string(use.what),
                  {"The table is not the one the perimetry application made: restore its definition."});
    else if (const RegisteredColumn* registered = Registered(name);
             registered && registered->kind == RegisteredColumn::Kind::kText && charsets.count(name))
      CheckCharacterSet(reader, step, TypeName(*column), charsets.at(name), tried, report);
    else
      report.Step(Status::kOk, step, TypeName(*column));
  }
  // Uses the catalogue, not the described columns, since it needs NOT NULL, defaults and computed
  // flags.
  CheckEmptyColumns(reader, catalogue, inserted, program, report);

  // The programs' own statements, prepared as a registration prepares them
  // (a run that finds its patient prepares only the lookup); the insert is
  // never run.
  const std::string user = ConnectionParameter(store, "user_name");
  bool can_insert = false;
  try {
    // Opens the data set and prepares its statements. False from PrepareStatements is reported as
    // a lack of insert permission.
    reader.dm().PatientsIBDataSet.Open();
    can_insert = reader.dm().PatientsIBDataSet.PrepareStatements();
  } catch (const DatabaseError& error) {
    // On refusal, insert_prepared stays false, so the trigger step is not tried.
    report.Step(Status::kProblem, "statements on " + table,
                std::string("the server refuses the programs' statements:\n") + error.what(),
                {"The table differs from the one the perimetry application made: see the columns above."});
    return state;
  }
  // Read by later steps, such as the trigger step, before they try an insert.
  state.insert_prepared = can_insert;
  if (can_insert)
    report.Step(Status::kOk, "insert into " + table, "prepared with permission for " + user + " (not run)");
  else
    report.Step(Status::kProblem, "insert into " + table, user + " may not insert into " + table,
                {"Run on the server: GRANT INSERT ON " + table + " TO " + user + ";"});
  return state;
}

}  // namespace patlink::check
