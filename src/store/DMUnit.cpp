#include "store/DMUnit.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

namespace patlink {

namespace {

// Connection and transaction parameters by the names the definition uses.
constexpr std::pair<std::string_view, char> kConnectionParameterCodes[] = {
    {"user_name", isc_dpb_user_name},
    {"lc_ctype", isc_dpb_lc_ctype},
    {"password", isc_dpb_password},
};
constexpr std::pair<std::string_view, char> kTransactionParameterCodes[] = {
    {"read_committed", isc_tpb_read_committed},
    {"rec_version", isc_tpb_rec_version},
    {"nowait", isc_tpb_nowait},
    {"autocommit", isc_tpb_autocommit},
};

template <std::size_t N>
char ParameterCode(const std::pair<std::string_view, char> (&codes)[N], std::string_view name) {
  for (const auto& [known, code] : codes)
    if (known == name) return code;
  throw DatabaseError("Unknown parameter " + std::string(name));
}

}  // namespace

namespace {

// Plain columns only: InterBase and Firebird before 2.0 know no IIF or CASE,
// so what a NULL flag or a missing default means is decided here.
constexpr char kCatalogueSql[] =
    "SELECT RF.RDB$FIELD_NAME, RF.RDB$NULL_FLAG, F.RDB$NULL_FLAG,"
    " RF.RDB$DEFAULT_VALUE, F.RDB$DEFAULT_VALUE, F.RDB$COMPUTED_BLR,"
    " F.RDB$FIELD_TYPE, F.RDB$FIELD_LENGTH, F.RDB$CHARACTER_LENGTH"
    " FROM RDB$RELATION_FIELDS RF"
    " JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE"
    " WHERE RF.RDB$RELATION_NAME = ?";

short CatalogueNumber(const Value& v) { return static_cast<short>(WholeNumber(v).value_or(0)); }

// The statement type of a catalogue's type code, for the types a
// registration writes; 0 for the others.
short CatalogueType(const Value& code) {
  constexpr std::pair<short, short> kTypes[] = {
      {14, SQL_TEXT}, {37, SQL_VARYING}, {7, SQL_SHORT}, {8, SQL_LONG}, {16, SQL_INT64},
      {27, SQL_DOUBLE}, {10, SQL_FLOAT}, {12, SQL_TYPE_DATE}, {35, SQL_TIMESTAMP}};
  for (const auto& [catalogue, type] : kTypes)
    if (CatalogueNumber(code) == catalogue) return type;
  return 0;
}

// Characters; databases older than the column give the bytes, one each in
// the 8-bit character sets.
short CatalogueWidth(const Value& bytes, const Value& characters) {
  return CatalogueNumber(characters.is_null() ? bytes : characters);
}

CatalogueEntry ReadCatalogueEntry(const std::vector<Value>& row) {
  // A flag is set when it holds 1; a blob (default, computed expression) is
  // there when it is not NULL.
  const auto flag = [](const Value& v) { return v == Value::Integer(1); };
  return {WithoutTrailingBlanks(row[0].text() ? *row[0].text() : ""), flag(row[1]) || flag(row[2]), !row[3].is_null(),
          !row[4].is_null(), !row[5].is_null(), CatalogueType(row[6]), CatalogueWidth(row[7], row[8])};
}

constexpr long kNoPermission = -551;

std::string TrimTrailing(std::string text, unsigned char below) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) < below) text.pop_back();
  return text;
}

}  // namespace

// Replaces each :NAME parameter outside quotes with "?", collecting the names.
std::string PositionalParameters(std::string_view sql, std::vector<std::string>& names) {
  std::string text;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ':' && i + 1 < sql.size() &&
               (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      std::size_t end = i + 1;
      while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) ||
                                  sql[end] == '_' || sql[end] == '$'))
        ++end;
      names.emplace_back(sql.substr(i + 1, end - i - 1));
      text += '?';
      i = end - 1;
      continue;
    }
    text += c;
  }
  return text;
}

// --- TIBDatabase -------------------------------------------------------------

TIBDatabase::TIBDatabase(const ClientLibrary& client, const StoreDefinition& definition)
    : client_(client),
      definition_(definition),
      database_name_(definition.database_name),
      dialect_(definition.sql_dialect) {}

TIBDatabase::~TIBDatabase() { Close(); }

void TIBDatabase::Open() {
  if (Connected()) return;
  // Old clients keep the name in a path buffer of 256 bytes and take its
  // length as a 16-bit number: a longer name would be cut, not refused.
  if (database_name_.size() > kMaxDatabaseNameLength)
    throw DatabaseError("connection string longer than " + std::to_string(kMaxDatabaseNameLength) +
                        " characters");
  std::string dpb(1, isc_dpb_version1);
  for (std::string_view parameter : definition_.connection_parameters) {
    const auto equals = parameter.find('=');
    const std::string_view value = parameter.substr(equals + 1);
    dpb += ParameterCode(kConnectionParameterCodes, parameter.substr(0, equals));
    dpb += static_cast<char>(value.size());
    dpb += value;
  }
  ISC_STATUS_ARRAY status;
  client_.attach_database(status, static_cast<short>(database_name_.size()),
                          database_name_.c_str(), ClientHandle(handle_), static_cast<short>(dpb.size()),
                          dpb.data());
  client_.Check(status);
  // No request for the database's own dialect: every column arrives in the
  // type the program asks for under either, and dialect 3 gives the
  // generator's 64 bits where dialect 1 would wrap them at 2^31.
  dialect_ = definition_.sql_dialect;
}

std::map<char, std::string> TIBDatabase::Info(std::string_view items) {
  if (!Connected()) throw DatabaseError("Database not open");
  char buffer[1024] = {};
  ISC_STATUS_ARRAY status;
  client_.database_info(status, ClientHandle(handle_), static_cast<short>(items.size()), items.data(),
                        sizeof buffer, buffer);
  client_.Check(status);
  // Items as tag, 2-byte length, value.
  std::map<char, std::string> answers;
  for (const char* p = buffer; p + 3 <= buffer + sizeof buffer;) {
    const char item = *p;
    if (item == isc_info_end || item == isc_info_truncated) break;
    const long length = client_.vax_integer(p + 1, 2);
    const char* value = p + 3;
    if (length < 0 || value + length > buffer + sizeof buffer) break;
    answers[item] = std::string(value, static_cast<std::size_t>(length));
    p = value + length;
  }
  return answers;
}

long TIBDatabase::InfoNumber(const std::string& value) const {
  return client_.vax_integer(value.data(), static_cast<short>(value.size()));
}

void TIBDatabase::Close() noexcept {
  if (!handle_) return;
  ISC_STATUS_ARRAY status;
  client_.detach_database(status, ClientHandle(handle_));
  handle_ = 0;
}

// --- TIBTransaction ----------------------------------------------------------

TIBTransaction::TIBTransaction(const ClientLibrary& client, const StoreDefinition& definition,
                               TIBDatabase& database)
    : client_(client), definition_(definition), database_(database) {}

TIBTransaction::~TIBTransaction() { Release(); }

void TIBTransaction::StartTransaction() {
  if (InTransaction()) throw DatabaseError("Transaction is active");
  if (!database_.Connected()) throw DatabaseError("Database not open");
  std::string tpb(1, isc_tpb_version3);
  for (std::string_view parameter : definition_.transaction_parameters)
    tpb += ParameterCode(kTransactionParameterCodes, parameter);
  // The transaction existence block of isc_start_multiple.
  struct {
    FB_API_HANDLE* database;
    int tpb_length;
    const char* tpb;
  } teb{ClientHandle(database_.handle()), static_cast<int>(tpb.size()), tpb.data()};
  ISC_STATUS_ARRAY status;
  client_.start_multiple(status, ClientHandle(handle_), 1, &teb);
  client_.Check(status);
}

void TIBTransaction::Commit() { End(client_.commit_transaction); }

void TIBTransaction::Rollback() { End(client_.rollback_transaction); }

void TIBTransaction::End(decltype(&isc_commit_transaction) end) {
  if (!InTransaction()) throw DatabaseError("Transaction is not active");
  if (dataset_) dataset_->Close();
  ISC_STATUS_ARRAY status;
  end(status, ClientHandle(handle_));
  client_.Check(status);
}

void TIBTransaction::Release() noexcept {
  if (!InTransaction()) return;
  if (dataset_) dataset_->Close();
  ISC_STATUS_ARRAY status;
  client_.commit_transaction(status, ClientHandle(handle_));
  if (handle_) client_.rollback_transaction(status, ClientHandle(handle_));
  handle_ = 0;
}

// --- TIBDataSet --------------------------------------------------------------

TIBDataSet::TIBDataSet(const ClientLibrary& client, const StoreDefinition& definition,
                       TIBDatabase& database, TIBTransaction& transaction)
    : client_(client), definition_(definition), database_(database), transaction_(transaction) {
  transaction_.CloseWhenEnding(this);
}

TIBDataSet::~TIBDataSet() {
  Close();
  transaction_.CloseWhenEnding(nullptr);
}

std::unique_ptr<Statement> TIBDataSet::Prepare(std::string_view sql) {
  return std::make_unique<Statement>(client_, database_.handle(), transaction_.handle(),
                                     database_.SQLDialect(), sql);
}

std::optional<TIBDataSet::NamedStatement> TIBDataSet::PrepareNamed(std::string_view sql) {
  NamedStatement named;
  const std::string text = PositionalParameters(sql, named.names);
  try {
    named.statement = Prepare(text);
  } catch (const DatabaseError& error) {
    // A statement the user may not run leaves the dataset usable without it.
    if (error.sqlcode() == kNoPermission) return std::nullopt;
    throw;
  }
  return named;
}

void TIBDataSet::Open() {
  if (Active()) return;
  if (!transaction_.InTransaction()) transaction_.StartTransaction();
  record_.clear();
  has_record_ = false;
  state_ = State::kBrowsing;
}

TIBDataSet::NamedStatement* TIBDataSet::Prepared(std::optional<std::optional<NamedStatement>>& slot,
                                                 std::string_view sql) {
  if (!slot) slot = PrepareNamed(sql);
  return *slot ? &**slot : nullptr;
}

bool TIBDataSet::PrepareStatements() {
  if (state_ == State::kClosed) throw DatabaseError("Dataset closed");
  if (fields_.empty()) PrepareLocate(definition_.generator_field);
  Prepared(insert_, definition_.insert_sql);
  Prepared(refresh_, definition_.refresh_sql);
  Prepared(modify_, definition_.modify_sql);
  Prepared(delete_, definition_.delete_sql);
  return insert_->has_value();
}

std::vector<CatalogueEntry> TIBDataSet::Catalogue() {
  auto catalogue = Prepare(kCatalogueSql);
  catalogue->Execute({Value::Text(std::string(definition_.table))});
  std::vector<CatalogueEntry> entries;
  while (auto row = catalogue->Fetch()) entries.push_back(ReadCatalogueEntry(*row));
  return entries;
}

void TIBDataSet::ReadCatalogue() {
  if (catalogue_read_) return;
  for (const CatalogueEntry& entry : Catalogue())
    for (Field& field : fields_)
      if (field.column.name == entry.name) field.catalogue = entry;
  catalogue_read_ = true;
}

void TIBDataSet::Close() noexcept {
  // Dropping a statement also closes its cursor: no close of its own.
  lookups_.clear();
  insert_.reset();
  refresh_.reset();
  modify_.reset();
  delete_.reset();
  fields_.clear();
  catalogue_read_ = false;
  plan_.reset();
  drawn_.reset();
  record_.clear();
  has_record_ = false;
  state_ = State::kClosed;
}

Statement& TIBDataSet::LocateStatement(std::string_view column, int values) {
  for (Lookup& known : lookups_)
    if (known.column == column && known.values == values) return *known.statement;
  // The column name comes from the program, never from input; the values are bound.
  std::string sql(definition_.locate_sql_head);
  for (int i = 0; i < values; ++i) {
    if (i) sql += " OR ";
    sql += column;
    sql += " = ?";
  }
  sql += definition_.locate_sql_tail;
  auto statement = Prepare(sql);
  if (fields_.empty())
    for (const Column& c : statement->Columns()) fields_.push_back({c, {}});
  // The rows with every text but the column looked up read as the bytes
  // stored: a name typed into the perimetry application with a letter the
  // connection's character set lacks must not fail the row. Four bytes a
  // character hold any letter; where that would make the row longer than an
  // old client can describe, the texts are read as described (the width
  // described counts characters, too few bytes for a column of several
  // bytes a letter). The column names come from the description, never
  // from input.
  const auto bytes = [&](const Column& c) -> std::optional<int> {
    if ((c.sqltype != SQL_TEXT && c.sqltype != SQL_VARYING) || c.name == column) return std::nullopt;
    return std::min(c.length * 4, 32765);
  };
  std::size_t widened = 0;
  bool cast = false;
  for (const Column& c : statement->Columns()) {
    widened += static_cast<std::size_t>(bytes(c).value_or(c.length)) + 8;
    cast = cast || bytes(c).has_value();
  }
  if (cast && widened <= kMaxMessageLength) {
    std::string list;
    for (const Column& c : statement->Columns()) {
      const std::string name = database_.SQLDialect() >= 3 ? "\"" + c.name + "\"" : c.name;
      list += list.empty() ? "" : ", ";
      list += bytes(c) ? "CAST(" + name + " AS VARCHAR(" + std::to_string(*bytes(c)) + ") CHARACTER SET OCTETS)"
                       : name;
    }
    std::string as_stored = sql;
    as_stored.replace(as_stored.find('*'), 1, list);
    statement = Prepare(as_stored);
  }
  lookups_.push_back({std::string(column), values, std::move(statement)});
  return *lookups_.back().statement;
}

void TIBDataSet::PrepareLocate(std::string_view column, int values) {
  if (state_ == State::kClosed) throw DatabaseError("Dataset closed");
  LocateStatement(column, values);
}

void TIBDataSet::Describe() {
  if (!fields_.empty()) return;
  // What the lookup told of the columns a registration sets.
  if (plan_) {
    fields_ = plan_->fields;
    catalogue_read_ = true;
    return;
  }
  // The catalogue a registration reads anyway tells the columns: no
  // statement is prepared only to be described.
  for (const CatalogueEntry& entry : Catalogue()) {
    Field field;
    field.column.name = entry.name;
    field.column.sqltype = entry.sqltype;
    field.column.length = entry.width;
    field.catalogue = entry;
    fields_.push_back(std::move(field));
  }
  catalogue_read_ = true;
}

std::size_t TIBDataSet::FieldIndex(std::string_view column) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].column.name == column) return i;
  throw DatabaseError("Field '" + std::string(column) + "' not found");
}

bool TIBDataSet::Matches(const Value& stored, const Value& sought) const {
  if (stored.is_null()) return false;
  if (const auto* number = std::get_if<std::int64_t>(&sought)) return WholeNumber(stored) == *number;
  if (!stored.text() || !sought.text()) return false;
  // Trailing blanks carry no meaning, as on the server: a fixed-width column
  // pads with them, and "K-1001 " must not become a second patient.
  std::string a = WithoutTrailingBlanks(*stored.text());
  std::string b = WithoutTrailingBlanks(*sought.text());
  if (definition_.trim_compared_texts) {
    a = TrimTrailing(std::move(a), 33);
    b = TrimTrailing(std::move(b), 33);
  }
  return a == b;
}

bool TIBDataSet::Locate(std::string_view column, const Value& value) {
  return Locate(column, std::vector<Value>{value});
}

bool TIBDataSet::Locate(std::string_view column, const Value& value, const Value& alternative) {
  return Locate(column, std::vector<Value>{value, alternative});
}

bool TIBDataSet::Locate(std::string_view column, const std::vector<Value>& values) {
  if (state_ != State::kBrowsing) throw DatabaseError("Dataset not in browse mode");
  Statement& statement = LocateStatement(column, static_cast<int>(values.size()));
  const std::size_t index = FieldIndex(column);
  std::vector<Value> bound = values;
  for (Value& v : bound)
    if (v.text() && definition_.trim_compared_texts) v = Value::Text(TrimTrailing(*v.text(), 33));
  statement.Execute(bound);
  // The rows come in LAST_NAME, ID order; the first that matches an earlier
  // value wins over any that matches only a later one.
  std::optional<std::pair<std::size_t, std::vector<Value>>> best;
  while (auto row = statement.Fetch()) {
    for (std::size_t v = 0; v < values.size() && (!best || v < best->first); ++v) {
      if (Matches((*row)[index], values[v])) {
        best.emplace(v, std::move(*row));
        break;
      }
    }
    // The cursor stays open when the best is found: the next execute or the
    // drop closes it, and a close of its own would cost old clients a round trip.
    if (best && best->first == 0) break;
  }
  if (!best) return false;
  record_ = std::move(best->second);
  has_record_ = true;
  return true;
}

namespace {

// The lookup in one request, as sent: the parts in braces are filled in
// from the parts below and from the program's own definition, never from
// input; every value is a named parameter, bound by name. Plain columns and
// subqueries only, as InterBase 6 has them.
constexpr std::string_view kSummary = "SELECT COUNT(*){least}, {key_holders} FROM {table} WHERE {match}";
constexpr std::string_view kEquals = "{column} = :SOUGHT";

// How many records hold the least key among those that matched: a number
// handed off must be one patient's alone, and where IDs carry no key an
// import or a restore may have given two records one.
constexpr std::string_view kKeyHolders =
    "(SELECT COUNT(*) FROM {table} WHERE {key} = (SELECT MIN({key}) FROM {table} WHERE {match}))";

// The same, for a registration that may follow: what the plan needs, in
// the order of the row.
constexpr std::string_view kSummaryForRegistration =
    "SELECT COUNT(*){least},"
    " {key_holders},"                     // how many records hold the least key
    " {step},"                            // 1 when the number is drawn, else 0
    " GEN_ID({generator}, {step} * {increment})"  // the number, drawn only then
    "{set_column_types},"                 // type, bytes, characters of each column set
    " {insert_columns_present},"          // how many of the insert's columns the table has
    " {first_unfilled},"                  // a NOT NULL column no registration fills
    " {read_back}"                        // whether the new record is read back
    " FROM {table} WHERE {match}";

// The records whose column is like a pattern ("\" escapes), for the
// identifier's older stored forms: the summary, the column's character set
// (its texts are read as the bytes stored), and the number, drawn only
// when none matched.
constexpr std::string_view kSummaryLike =
    "SELECT COUNT(*){least}, {key_holders},"
    " (SELECT F.RDB$CHARACTER_SET_ID{fields} AND RF.RDB$FIELD_NAME = :COLUMN),"
    " GEN_ID({generator}, (1/(2*COUNT(*)+1)) * {increment})"
    " FROM {table} WHERE {match}";
// The same records one by one, in the ordered lookup's order.
constexpr std::string_view kRowsLike =
    "SELECT {key}, {bytes}, (SELECT F.RDB$CHARACTER_SET_ID{fields} AND RF.RDB$FIELD_NAME = :COLUMN)"
    " FROM {table} WHERE {match}{order}";

// 1 when no record matched, the table has every column of the insert and
// leaves none empty that must have a value: 1/1. Otherwise 1 divided by an
// odd number above 1, which is 0: a table no registration fits draws no
// number in vain.
constexpr std::string_view kStep =
    "(1/(2*COUNT(*)+1+2*({insert_column_count}-{insert_columns_present})+2*{unfilled_count}))";
constexpr std::string_view kInsertColumnsPresent =
    "(SELECT COUNT(*) FROM RDB$RELATION_FIELDS RF WHERE RF.RDB$RELATION_NAME = :TABLE"
    " AND RF.RDB$FIELD_NAME IN ({insert_columns}))";
constexpr std::string_view kFields =
    " FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE"
    " WHERE RF.RDB$RELATION_NAME = :TABLE";
// The NOT NULL columns the registration leaves empty ({what} of them).
constexpr std::string_view kUnfilled =
    "(SELECT {what}{fields} AND (RF.RDB$NULL_FLAG = 1 OR F.RDB$NULL_FLAG = 1)"
    " AND F.RDB$COMPUTED_BLR IS NULL{without_default} AND RF.RDB$FIELD_NAME NOT IN ({filled_columns}))";
constexpr std::string_view kWithoutDefault = " AND RF.RDB$DEFAULT_VALUE IS NULL AND F.RDB$DEFAULT_VALUE IS NULL";
constexpr std::string_view kColumnType =
    ", (SELECT F.RDB$FIELD_TYPE{fields} AND RF.RDB$FIELD_NAME = :{set})"
    ", (SELECT F.RDB$FIELD_LENGTH{fields} AND RF.RDB$FIELD_NAME = :{set})"
    ", (SELECT F.RDB$CHARACTER_LENGTH{fields} AND RF.RDB$FIELD_NAME = :{set})";
constexpr std::string_view kReadBack = "(SELECT COUNT(*){fields} AND (F.RDB$COMPUTED_BLR IS NOT NULL OR {when}))";
constexpr std::string_view kReadBackWhenDefault = "RF.RDB$DEFAULT_VALUE IS NOT NULL OR F.RDB$DEFAULT_VALUE IS NOT NULL";
constexpr std::string_view kReadBackWhenNoDomainDefault = "F.RDB$DEFAULT_VALUE IS NULL";

// The text with each {part} that parts name replaced, parts within parts
// included; the others are left for a later filling.
std::string Fill(std::string_view text, const std::map<std::string_view, std::string>& parts) {
  std::string filled(text);
  for (std::size_t at = filled.find('{'); at != std::string::npos; at = filled.find('{', at)) {
    const std::size_t end = filled.find('}', at);
    const auto part = parts.find(std::string_view(filled).substr(at + 1, end - at - 1));
    if (part == parts.end())
      at = end;
    else
      filled.replace(at, end - at + 1, part->second);
  }
  return filled;
}

// The statement's "?" text and its values, each named parameter bound to
// the value of its name.
std::pair<std::string, std::vector<Value>> Bound(std::string_view sql, const std::map<std::string, Value>& values) {
  std::vector<std::string> names;
  std::string text = PositionalParameters(sql, names);
  std::vector<Value> bound;
  for (const std::string& name : names) bound.push_back(values.at(name));
  return {std::move(text), std::move(bound)};
}

// ":NAME1, :NAME2, ..." for the texts, each bound to its name.
std::string NamedList(std::string_view prefix, const std::vector<std::string>& texts,
                      std::map<std::string, Value>& values) {
  std::string list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string name = std::string(prefix) + std::to_string(i);
    list += (i ? ", :" : ":") + name;
    values[name] = Value::Text(texts[i]);
  }
  return list;
}

}  // namespace

std::vector<Value> TIBDataSet::Summarize(std::string_view column, const Value& value,
                                        const std::vector<Column>& least) {
  return Summarize(kSummary, column, value, least, {}, {});
}

std::vector<Value> TIBDataSet::Summarize(std::string_view statement, std::string_view column, const Value& value,
                                        const std::vector<Column>& least, std::map<std::string_view, std::string> parts,
                                        std::map<std::string, Value> values, const std::vector<Column>& more) {
  if (state_ != State::kBrowsing) throw DatabaseError("Dataset not in browse mode");
  // The column names come from the program, never from input.
  const Column number{"", SQL_INT64, 0, 0, sizeof(ISC_INT64)};
  std::vector<Column> row{number};
  parts.try_emplace("least");
  parts.try_emplace("match", kEquals);
  for (const Column& c : least) {
    parts["least"] += c.sqlsubtype == kOctets ? ", MIN(CAST(" + c.name + " AS VARCHAR(" + std::to_string(c.length) +
                                                    ") CHARACTER SET OCTETS))"
                                              : ", MIN(" + c.name + ")";
    row.push_back(c);
  }
  row.push_back(number);  // the key's holders
  row.insert(row.end(), more.begin(), more.end());
  parts["key_holders"] = std::string(kKeyHolders);
  parts["key"] = definition_.generator_field;
  parts["table"] = definition_.table;
  parts["column"] = column;
  values["TABLE"] = Value::Text(std::string(definition_.table));
  values["SOUGHT"] = value;
  if (value.text() && definition_.trim_compared_texts) values["SOUGHT"] = Value::Text(TrimTrailing(*value.text(), 33));
  const std::string filled = Fill(statement, parts);
  if (filled.find('{') != std::string::npos) throw std::logic_error("a part left unfilled: " + filled);
  const auto [sql, parameters] = Bound(filled, values);
  auto answer = ExecuteImmediate(client_, database_.handle(), transaction_.handle(), database_.SQLDialect(), sql,
                                 parameters, row);
  if (!answer) throw DatabaseError("the count of " + std::string(definition_.table) + " gave no row");
  return *answer;
}

std::vector<Value> TIBDataSet::SummarizeForRegistration(std::string_view column, const Value& value,
                                                        const std::vector<Column>& least,
                                                        const std::vector<std::string_view>& set_columns,
                                                        bool draw) {
  const Column kNumber{"", SQL_INT64, 0, 0, sizeof(ISC_INT64)};
  // A column's name: 31 characters up to Firebird 3, 63 since, of up to
  // four bytes each.
  const Column kName{"", SQL_VARYING, 0, 0, 63 * 4};
  std::vector<std::string> insert_names;
  PositionalParameters(definition_.insert_sql, insert_names);
  std::sort(insert_names.begin(), insert_names.end());
  insert_names.erase(std::unique(insert_names.begin(), insert_names.end()), insert_names.end());
  std::vector<std::string> filled(set_columns.begin(), set_columns.end());
  filled.emplace_back(definition_.generator_field);

  std::map<std::string, Value> values;
  std::map<std::string_view, std::string> parts = {
      {"step", std::string(kStep)},
      {"set_column_types", ""},
      {"generator", GeneratorName()},
      {"increment", std::to_string(draw ? definition_.generator_increment : 0)},
      {"insert_column_count", std::to_string(insert_names.size())},
      {"insert_columns_present", std::string(kInsertColumnsPresent)},
      {"insert_columns", NamedList("INSERTED", insert_names, values)},
      {"unfilled_count", Fill(kUnfilled, {{"what", "COUNT(*)"}})},
      {"first_unfilled", Fill(kUnfilled, {{"what", "MIN(RF.RDB$FIELD_NAME)"}})},
      {"filled_columns", NamedList("FILLED", filled, values)},
      {"without_default", definition_.not_null_counts_with_default ? "" : std::string(kWithoutDefault)},
      {"read_back", std::string(kReadBack)},
      {"when", std::string(definition_.refresh_when == RefreshWhen::kComputedOrDefaultColumn
                               ? kReadBackWhenDefault
                               : kReadBackWhenNoDomainDefault)},
      {"fields", std::string(kFields)},
  };
  std::vector<Column> more{kNumber, kNumber};  // the step, the number
  for (std::size_t i = 0; i < set_columns.size(); ++i) {
    const std::string name = "SET" + std::to_string(i);
    parts["set_column_types"] += Fill(kColumnType, {{"set", name}});
    values[name] = Value::Text(std::string(set_columns[i]));
    more.insert(more.end(), 3, kNumber);
  }
  more.insert(more.end(), {kNumber, kName, kNumber});  // present, first unfilled, read back
  std::vector<Value> row = Summarize(kSummaryForRegistration, column, value, least, std::move(parts),
                                     std::move(values), more);

  // The plan, read in the order of the row.
  std::size_t at = 2 + least.size();
  const Value& stepped = row[at++];
  const Value& drawn = row[at++];
  if (draw && WholeNumber(stepped) == 1 && WholeNumber(drawn)) drawn_ = WholeNumber(drawn);
  std::vector<Field> planned;
  bool complete = true;
  for (const std::string& name : insert_names) planned.push_back({{name, 0, 0, 0, 0}, {}});
  if (std::find(insert_names.begin(), insert_names.end(), definition_.generator_field) == insert_names.end())
    planned.push_back({{std::string(definition_.generator_field), 0, 0, 0, 0}, {}});
  for (std::string_view set : set_columns) {
    const Value& type = row[at];
    const Value& bytes = row[at + 1];
    const Value& characters = row[at + 2];
    at += 3;
    const auto field = std::find_if(planned.begin(), planned.end(),
                                    [&](const Field& f) { return f.column.name == set; });
    if (type.is_null() || field == planned.end()) {
      complete = false;
      continue;
    }
    field->column.sqltype = CatalogueType(type);
    field->column.length = CatalogueWidth(bytes, characters);
  }
  if (WholeNumber(row[at++]) != static_cast<std::int64_t>(insert_names.size())) complete = false;
  std::optional<std::string> left_empty;
  if (const std::string* name = row[at++].text()) left_empty = WithoutTrailingBlanks(*name);
  const bool refresh = WholeNumber(row[at++]).value_or(1) != 0;
  // A table lacking a column leaves the registration to the catalogue,
  // which names it.
  if (complete) plan_ = Plan{std::move(planned), std::move(left_empty), refresh};
  row.resize(2 + least.size());
  return row;
}

std::map<std::string_view, std::string> TIBDataSet::LikeParts(std::string_view column, const LikeQuery& query,
                                                               std::map<std::string, Value>& values) {
  // Texts in the connection's character set, each as wide as it is: the
  // column's width would make a longer pattern a truncation.
  std::string character_set = "NONE";
  for (std::string_view parameter : definition_.connection_parameters)
    if (parameter.starts_with("lc_ctype=")) character_set = parameter.substr(9);
  const auto text = [&](const std::string& name, const std::string& value) {
    values[name] = Value::Text(value);
    return "CAST(:" + name + " AS VARCHAR(" + std::to_string(std::max<std::size_t>(value.size(), 1)) +
           ") CHARACTER SET " + character_set + ")";
  };
  const std::string bytes =
      "CAST(" + std::string(column) + " AS VARCHAR(" + std::to_string(std::min(FieldWidth(column) * 4, 32765)) +
      ") CHARACTER SET OCTETS)";
  // An escape only where the pattern needs one: an OCTETS column refuses it.
  std::string match = std::string(column) + " LIKE " + text("SOUGHT", query.pattern) +
                      (query.pattern.find('\\') == std::string::npos ? "" : " ESCAPE '\\'");
  std::string any;
  const auto alternative = [&](const std::string& condition) { any += (any.empty() ? "" : " OR ") + condition; };
  for (std::size_t i = 0; i < query.starting_with.size(); ++i)
    alternative(std::string(column) + " STARTING WITH " + text("PREFIX" + std::to_string(i), query.starting_with[i]));
  for (std::size_t i = 0; i < query.containing.size(); ++i)
    alternative(std::string(column) + " CONTAINING " + text("HOLDS" + std::to_string(i), query.containing[i]));
  for (std::size_t i = 0; i < query.containing_bytes.size(); ++i) {
    const std::string name = "BYTES" + std::to_string(i);
    values[name] = Value::Text(query.containing_bytes[i]);
    alternative(bytes + " CONTAINING :" + name);
  }
  if (!any.empty()) match += " AND (" + any + ")";
  return {{"match", match}, {"fields", std::string(kFields)}, {"bytes", bytes}};
}

std::vector<Value> TIBDataSet::SummarizeLike(std::string_view column, const LikeQuery& query,
                                            const std::vector<Column>& least, bool may_draw) {
  const Column kNumber{"", SQL_INT64, 0, 0, sizeof(ISC_INT64)};
  // A number only for a registration that fits the table, as the lookup
  // before told.
  const bool draw = may_draw && plan_ && !plan_->unfilled;
  std::map<std::string, Value> values{{"COLUMN", Value::Text(std::string(column))}};
  std::map<std::string_view, std::string> parts = LikeParts(column, query, values);
  parts["generator"] = GeneratorName();
  parts["increment"] = std::to_string(draw ? definition_.generator_increment : 0);
  std::vector<Value> row = Summarize(kSummaryLike, column, Value::Text(query.pattern), least, std::move(parts),
                                     std::move(values), {kNumber, kNumber});
  const Value drawn = row.back();
  row.pop_back();
  if (draw && WholeNumber(row[0]) == 0 && WholeNumber(drawn)) drawn_ = WholeNumber(drawn);
  return row;
}

std::vector<std::vector<Value>> TIBDataSet::RowsLike(std::string_view column, const LikeQuery& query) {
  if (state_ != State::kBrowsing) throw DatabaseError("Dataset not in browse mode");
  std::map<std::string, Value> values{{"COLUMN", Value::Text(std::string(column))},
                                      {"TABLE", Value::Text(std::string(definition_.table))}};
  std::map<std::string_view, std::string> parts = LikeParts(column, query, values);
  parts["key"] = definition_.generator_field;
  parts["column"] = column;
  parts["table"] = definition_.table;
  parts["order"] = definition_.locate_sql_tail;
  const auto [sql, parameters] = Bound(Fill(kRowsLike, parts), values);
  auto statement = Prepare(sql);
  statement->Execute(parameters);
  std::vector<std::vector<Value>> rows;
  while (auto row = statement->Fetch()) rows.push_back(std::move(*row));
  return rows;
}

std::int32_t TIBDataSet::FieldAsInteger(std::string_view column) const {
  if (!has_record_) throw DatabaseError("Dataset has no current record");
  return KeyValue(record_[FieldIndex(column)], column);
}

std::int32_t KeyValue(const Value& value, std::string_view column) {
  // Never a number for a missing one.
  if (value.is_null()) throw DatabaseError("Field '" + std::string(column) + "' is NULL");
  // Never a wrong number: a fraction or a value beyond 32 bits fails.
  const auto whole = WholeNumber(value);
  if (!whole || *whole < std::numeric_limits<std::int32_t>::min() ||
      *whole > std::numeric_limits<std::int32_t>::max())
    throw DatabaseError("Field '" + std::string(column) + "' is not a 32-bit integer");
  return static_cast<std::int32_t>(*whole);
}

const Value& TIBDataSet::FieldValue(std::string_view column) const {
  if (!has_record_) throw DatabaseError("Dataset has no current record");
  return record_[FieldIndex(column)];
}

int TIBDataSet::FieldWidth(std::string_view column) {
  Describe();
  const Column& c = fields_[FieldIndex(column)].column;
  if (c.sqltype != SQL_TEXT && c.sqltype != SQL_VARYING)
    throw DatabaseError("Field '" + std::string(column) + "' is not a text");
  return c.length;
}

std::string TIBDataSet::GeneratorName() const {
  // Quoted under dialect 3; bare and upper-cased under dialect 1.
  std::string name(definition_.generator_name);
  if (database_.SQLDialect() >= 3) {
    name.insert(name.begin(), '"');
    name.push_back('"');
  } else {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

std::string TIBDataSet::GeneratorSql(int increment) const {
  return "SELECT GEN_ID(" + GeneratorName() + ", " + std::to_string(increment) + ") FROM RDB$DATABASE";
}

std::optional<std::int64_t> TIBDataSet::Generator(int increment) {
  auto statement = Prepare(GeneratorSql(increment));
  statement->Execute({});
  const auto row = statement->Fetch();
  return row ? WholeNumber((*row)[0]) : std::nullopt;
}

std::int64_t TIBDataSet::NextGeneratorValue() {
  std::optional<std::int64_t> value;
  if (drawn_) {
    // Drawn by the lookup already, when nothing matched.
    value = std::exchange(drawn_, std::nullopt);
  } else {
    // In one request, with no statement prepared: a registration's every
    // round trip counts over a slow link.
    const auto row = ExecuteImmediate(client_, database_.handle(), transaction_.handle(),
                                      database_.SQLDialect(), GeneratorSql(definition_.generator_increment),
                                      {}, {{"", SQL_INT64, 0, 0, sizeof(ISC_INT64)}});
    value = row ? WholeNumber((*row)[0]) : std::nullopt;
  }
  if (!value)
    throw DatabaseError("Generator " + std::string(definition_.generator_name) + " gave no value");
  // A patient's number is positive: a fresh sequence may stand below zero
  // (Firebird 4 starts one with an increment of 5 at -4), and the
  // application takes no such number.
  if (*value < 1)
    throw DatabaseError("Generator " + std::string(definition_.generator_name) + " gave " +
                        std::to_string(*value) + ", below 1: no patient is registered with it");
  return *value;
}

void TIBDataSet::Append() {
  if (state_ != State::kBrowsing) throw DatabaseError("Dataset not in browse mode");
  Describe();
  // The insert goes in one request of its own, unprepared: a column it names
  // that the table lacks is refused here, before a number is drawn.
  insert_names_.clear();
  insert_text_ = PositionalParameters(definition_.insert_sql, insert_names_);
  for (const std::string& name : insert_names_) FieldIndex(name);
  // A NOT NULL column that none of the registration's columns fills: the
  // insert cannot succeed, so no number is drawn for it.
  if (plan_ && plan_->unfilled) throw DatabaseError("Field '" + *plan_->unfilled + "' must have a value");
  // Only a registration needs to know the columns' NULL flags and defaults.
  ReadCatalogue();
  record_.assign(fields_.size(), Value{});
  has_record_ = true;
  state_ = State::kInserting;
  Value& id = record_[FieldIndex(definition_.generator_field)];
  if (id.is_null()) id = Value::Integer(NextGeneratorValue());
}

void TIBDataSet::SetFieldAsText(std::string_view column, std::string_view text) {
  if (state_ != State::kInserting) throw DatabaseError("Dataset not in edit or insert mode");
  const std::size_t width = static_cast<std::size_t>(FieldWidth(column));
  record_[FieldIndex(column)] = Value::Text(std::string(text.substr(0, width)));
}

void TIBDataSet::SetFieldAsDate(std::string_view column, const Date& date) {
  if (state_ != State::kInserting) throw DatabaseError("Dataset not in edit or insert mode");
  record_[FieldIndex(column)] = Value(date);
}

bool TIBDataSet::NeedsRefresh() const {
  if (plan_) return plan_->refresh;
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& field) {
    const CatalogueEntry& f = field.catalogue;
    if (f.computed) return true;
    if (definition_.refresh_when == RefreshWhen::kComputedOrDefaultColumn)
      return f.has_default || f.domain_has_default;
    return !f.domain_has_default;
  });
}

void TIBDataSet::Post(const std::function<void()>& sending, const std::function<void()>& sent) {
  if (state_ != State::kInserting) throw DatabaseError("Dataset not in edit or insert mode");
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const CatalogueEntry& f = fields_[i].catalogue;
    const bool has_default = f.has_default || f.domain_has_default;
    if (f.not_null && !f.computed && record_[i].is_null() &&
        (definition_.not_null_counts_with_default || !has_default))
      throw DatabaseError("Field '" + fields_[i].column.name + "' must have a value");
  }
  auto bind = [&](const std::vector<std::string>& names) {
    std::vector<Value> values;
    for (const std::string& name : names) {
      const auto it = std::find_if(fields_.begin(), fields_.end(),
                                   [&](const Field& f) { return f.column.name == name; });
      values.push_back(it == fields_.end() ? Value{} : record_[it - fields_.begin()]);
    }
    return values;
  };
  const std::vector<Value> values = bind(insert_names_);
  if (sending) sending();
  ExecuteImmediate(client_, database_.handle(), transaction_.handle(), database_.SQLDialect(), insert_text_,
                   values, {});
  if (sent) sent();
  NamedStatement* refresh = NeedsRefresh() ? Prepared(refresh_, definition_.refresh_sql) : nullptr;
  if (refresh) {
    // The record as the database keeps it, for the columns it computes or
    // fills. The insert is durable already, and the caller reads the record
    // back by its own request: a value this connection cannot read (a letter
    // its character set lacks, set by a trigger) leaves the values as sent,
    // and a connection lost here fails that next request.
    try {
      refresh->statement->Execute(bind(refresh->names));
      if (auto row = refresh->statement->Fetch()) {
        const auto& columns = refresh->statement->Columns();
        for (std::size_t c = 0; c < columns.size(); ++c)
          for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].column.name == columns[c].name) record_[i] = (*row)[c];
      }
    } catch (const DatabaseError&) {
    }
  }
  state_ = State::kBrowsing;
}

void TIBDataSet::Cancel() {
  if (state_ != State::kInserting) return;
  record_.clear();
  has_record_ = false;
  state_ = State::kBrowsing;
}

// --- TDM ---------------------------------------------------------------------

TDM::TDM(const StoreDefinition& definition)
    : definition_(definition),
      IBDatabase(client_, definition),
      IBTransaction(client_, definition, IBDatabase),
      PatientsIBDataSet(client_, definition, IBDatabase, IBTransaction) {}

std::unique_ptr<Statement> TDM::Prepare(std::string_view sql) {
  return std::make_unique<Statement>(client_, IBDatabase.handle(), IBTransaction.handle(),
                                     IBDatabase.SQLDialect(), sql);
}

TDM::~TDM() { Release(); }

void TDM::Release() noexcept {
  PatientsIBDataSet.Close();
  IBTransaction.Release();
  IBDatabase.Close();
}

}  // namespace patlink
