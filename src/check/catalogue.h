// What the check reads from the database, on the run's own connection and
// transaction: plain statements, and the catalogue of PATIENTS (columns,
// triggers) with InterBase 6 SQL, its values decoded here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/DMUnit.h"

namespace patlink::check {

using Row = std::vector<Value>;

class Reader {
 public:
  Reader(TDM& dm, const StoreDefinition& store) : dm_(dm), store_(store) {}

  std::unique_ptr<Statement> Prepare(std::string_view sql);
  std::vector<Row> Query(std::string_view sql, const std::vector<Value>& parameters = {});
  // The first value of the first row as a whole number.
  std::optional<std::int64_t> Number(std::string_view sql);
  // "... FROM PATIENTS": the table's name comes from the store's definition.
  std::string Table() const { return std::string(store_.table); }

  TDM& dm() { return dm_; }
  const StoreDefinition& store() const { return store_; }

 private:
  TDM& dm_;
  const StoreDefinition& store_;
};

// What the table step found, for the steps after it.
struct TableState {
  bool exists = false;
  std::vector<std::string> columns;
  std::int64_t rows = 0;
  bool insert_prepared = false;  // the programs' insert, with the user's permission

  bool Has(std::string_view column) const;
};

// The columns as the store reads them from the catalogue.
std::vector<CatalogueEntry> ReadColumns(Reader& reader);

// The character set of each text column of the table, by column name: the
// column's own, which decides what it can hold; "NONE" where the catalogue
// names none.
std::map<std::string, std::string> ReadCharacterSets(Reader& reader);

struct Trigger {
  std::string name;
  std::int64_t type = 0;  // RDB$TRIGGER_TYPE
  bool active = true;
};

// The triggers on the table, without those behind CHECK constraints (and
// referential actions), which the server makes and names itself.
std::vector<Trigger> ReadTriggers(Reader& reader);

// The triggers on the table whose code uses the column, as the server
// records it for the column's sake.
std::vector<std::string> TriggersUsing(Reader& reader, std::string_view column);

// Whether a trigger of this RDB$TRIGGER_TYPE runs before an insert:
// InterBase's 1 (BEFORE INSERT), or one of Firebird's multi-action types
// with insert among its actions (17 BEFORE INSERT OR UPDATE, 25, 113...).
// Database and DDL triggers never do.
bool FiresBeforeInsert(std::int64_t type);

}  // namespace patlink::check
