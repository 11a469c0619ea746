#include "check/catalogue.h"

#include <algorithm>

namespace patlink::check {

namespace {

// Plain columns: what a NULL RDB$TRIGGER_INACTIVE and the type mean is
// decided in the program, since InterBase knows no CASE.
constexpr char kTriggerSql[] =
    "SELECT T.RDB$TRIGGER_NAME, T.RDB$TRIGGER_TYPE, T.RDB$TRIGGER_INACTIVE"
    " FROM RDB$TRIGGERS T"
    " WHERE T.RDB$RELATION_NAME = ?"
    " AND NOT EXISTS (SELECT C.RDB$TRIGGER_NAME FROM RDB$CHECK_CONSTRAINTS C"
    " WHERE C.RDB$TRIGGER_NAME = T.RDB$TRIGGER_NAME)";

// Only text columns have a character set; RDB$FIELDS holds the column's own.
constexpr char kCharacterSetSql[] =
    "SELECT RF.RDB$FIELD_NAME, F.RDB$FIELD_TYPE, CS.RDB$CHARACTER_SET_NAME"
    " FROM RDB$RELATION_FIELDS RF"
    " JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE"
    " LEFT JOIN RDB$CHARACTER_SETS CS ON CS.RDB$CHARACTER_SET_ID = F.RDB$CHARACTER_SET_ID"
    " WHERE RF.RDB$RELATION_NAME = ?";

// The catalogue's codes of the text types: CHAR, VARCHAR, CSTRING.
constexpr std::int64_t kTextFieldTypes[] = {14, 37, 40};

// Dependent type 2: a trigger; the column named as used.
constexpr char kTriggersUsingSql[] =
    "SELECT D.RDB$DEPENDENT_NAME FROM RDB$DEPENDENCIES D"
    " WHERE D.RDB$DEPENDED_ON_NAME = ? AND D.RDB$FIELD_NAME = ? AND D.RDB$DEPENDENT_TYPE = 2";

// Firebird's DML trigger types: BEFORE odd, AFTER even; type + 1 holds up
// to three actions in two bits each, from bit 1 on (1 insert, 2 update,
// 3 delete), so they all lie below 128. InterBase's 1 to 6 are the one-action
// case. Database (8192...) and DDL triggers (16384...) lie above.
constexpr int kActionSlots = 3;
constexpr std::int64_t kDmlTypesEnd = 1 << (2 * kActionSlots + 1);
constexpr std::int64_t kInsert = 1;

}  // namespace

std::unique_ptr<Statement> Reader::Prepare(std::string_view sql) {
  return dm_.Prepare(sql);
}

std::vector<Row> Reader::Query(std::string_view sql, const std::vector<Value>& parameters) {
  const auto statement = Prepare(sql);
  statement->Execute(parameters);
  std::vector<Row> rows;
  while (auto row = statement->Fetch()) rows.push_back(std::move(*row));
  return rows;
}

std::optional<std::int64_t> Reader::Number(std::string_view sql) {
  const auto rows = Query(sql);
  return rows.empty() || rows[0].empty() ? std::nullopt : WholeNumber(rows[0][0]);
}

bool TableState::Has(std::string_view column) const {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

std::vector<CatalogueEntry> ReadColumns(Reader& reader) {
  return reader.dm().PatientsIBDataSet.Catalogue();
}

std::vector<Trigger> ReadTriggers(Reader& reader) {
  std::vector<Trigger> triggers;
  for (const Row& row : reader.Query(kTriggerSql, {Value::Text(reader.Table())})) {
    const std::optional<std::int64_t> type = WholeNumber(row[1]);
    // Active when the flag is 0 or NULL, as an old database may leave it.
    const std::optional<std::int64_t> inactive = WholeNumber(row[2]);
    triggers.push_back({WithoutTrailingBlanks(row[0].text() ? *row[0].text() : ""), type.value_or(0), inactive.value_or(0) == 0});
  }
  return triggers;
}

std::map<std::string, std::string> ReadCharacterSets(Reader& reader) {
  std::map<std::string, std::string> sets;
  for (const Row& row : reader.Query(kCharacterSetSql, {Value::Text(reader.Table())})) {
    const std::optional<std::int64_t> type = WholeNumber(row[1]);
    if (!type || std::find(std::begin(kTextFieldTypes), std::end(kTextFieldTypes), *type) == std::end(kTextFieldTypes))
      continue;
    const std::string name = WithoutTrailingBlanks(row[0].text() ? *row[0].text() : "");
    sets[name] = row[2].text() ? WithoutTrailingBlanks(*row[2].text()) : "NONE";
  }
  return sets;
}

std::vector<std::string> TriggersUsing(Reader& reader, std::string_view column) {
  std::vector<std::string> names;
  for (const Row& row : reader.Query(kTriggersUsingSql, {Value::Text(reader.Table()), Value::Text(std::string(column))}))
    names.push_back(WithoutTrailingBlanks(row[0].text() ? *row[0].text() : ""));
  return names;
}

bool FiresBeforeInsert(std::int64_t type) {
  if (type <= 0 || type + 1 >= kDmlTypesEnd || type % 2 == 0) return false;
  for (int slot = 0; slot < kActionSlots; ++slot)
    if ((((type + 1) >> (2 * slot + 1)) & 3) == kInsert) return true;
  return false;
}

}  // namespace patlink::check
