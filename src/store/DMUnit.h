// The patient store: the data module TDM with its connection, transaction
// and patient dataset, made from a StoreDefinition.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database_error.h"
#include "store/fb_client.h"
#include "store/store_definition.h"

namespace patlink {

class TIBDataSet;

// What the catalogue says of one column of the table.
struct CatalogueEntry {
  std::string name;
  bool not_null = false;  // the column or its domain
  bool has_default = false;
  bool domain_has_default = false;
  bool computed = false;
  // The column's type as a statement would describe it (SQL_TEXT, ...; 0
  // for types the program never writes) and a text's width in characters.
  short sqltype = 0;
  short width = 0;
};

// A column's value as a record's key: never a number for a missing one, nor
// a wrong one (a fraction, a value beyond 32 bits). Throws DatabaseError.
std::int32_t KeyValue(const Value& value, std::string_view column);

// The statement with each :NAME parameter outside quotes replaced by "?",
// the names collected in their order.
std::string PositionalParameters(std::string_view sql, std::vector<std::string>& names);

// Records whose column is LIKE a pattern ("\" escapes) and, where any of
// the rest is given, also starts with a text, holds one of some texts, or
// holds one of some byte strings in its bytes as stored.
struct LikeQuery {
  std::string pattern;
  std::vector<std::string> starting_with;
  std::vector<std::string> containing;
  std::vector<std::string> containing_bytes;
};

class TIBDatabase {
 public:
  static constexpr std::size_t kMaxDatabaseNameLength = 255;

  TIBDatabase(const ClientLibrary& client, const StoreDefinition& definition);
  ~TIBDatabase();
  TIBDatabase(const TIBDatabase&) = delete;
  TIBDatabase& operator=(const TIBDatabase&) = delete;

  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string name) { database_name_ = std::move(name); }
  void Open();
  bool Connected() const { return handle_ != 0; }
  // Detaches; never throws.
  void Close() noexcept;
  // The dialect the statements are sent in: the stored one.
  unsigned short SQLDialect() const { return dialect_; }
  HandleSlot& handle() { return handle_; }
  // The server's answers to database information items (isc_info_*), in one
  // request: each item's value as sent; items the server does not answer
  // are missing.
  std::map<char, std::string> Info(std::string_view items);
  // An item's value read as a number.
  long InfoNumber(const std::string& value) const;

 private:
  const ClientLibrary& client_;
  const StoreDefinition& definition_;
  std::string database_name_;
  HandleSlot handle_ = 0;
  unsigned short dialect_;
};

class TIBTransaction {
 public:
  TIBTransaction(const ClientLibrary& client, const StoreDefinition& definition,
                 TIBDatabase& database);
  ~TIBTransaction();
  TIBTransaction(const TIBTransaction&) = delete;
  TIBTransaction& operator=(const TIBTransaction&) = delete;

  void StartTransaction();
  bool InTransaction() const { return handle_ != 0; }
  void Commit();
  // Throws "Transaction is not active" when there is none.
  void Rollback();
  // Commits an active transaction, as the store does on release; never throws.
  void Release() noexcept;
  HandleSlot& handle() { return handle_; }

  // The dataset to close before the transaction ends.
  void CloseWhenEnding(TIBDataSet* dataset) { dataset_ = dataset; }

 private:
  // Closes the dataset, then commits or rolls back.
  void End(decltype(&isc_commit_transaction) end);

  const ClientLibrary& client_;
  const StoreDefinition& definition_;
  TIBDatabase& database_;
  HandleSlot handle_ = 0;
  TIBDataSet* dataset_ = nullptr;
};

class TIBDataSet {
 public:
  TIBDataSet(const ClientLibrary& client, const StoreDefinition& definition,
             TIBDatabase& database, TIBTransaction& transaction);
  ~TIBDataSet();
  TIBDataSet(const TIBDataSet&) = delete;
  TIBDataSet& operator=(const TIBDataSet&) = delete;

  // Starts the transaction if needed. Nothing is sent besides: each
  // statement is prepared when first needed, and the catalogue is read only
  // when a record is appended, since over a slow link every request counts.
  void Open();
  bool Active() const { return state_ != State::kClosed; }
  // Frees the statements; never throws.
  void Close() noexcept;

  // Prepares the lookup by a column for one or two values ahead of Locate;
  // its description gives the fields, so that their widths are known before
  // anything is looked up.
  void PrepareLocate(std::string_view column, int values = 1);
  // Makes the first row, in LAST_NAME order, whose column equals the value
  // the current one. False, with the current row kept, when there is none.
  bool Locate(std::string_view column, const Value& value);
  // The same in one statement for two values: the first row that equals
  // the value, failing that the first that equals the alternative.
  bool Locate(std::string_view column, const Value& value, const Value& alternative);
  std::int32_t FieldAsInteger(std::string_view column) const;

  // The records whose column equals the value, in one request and with no
  // statement prepared: their count, then the least value of each column
  // given, read in the type given (a text of kOctets as the bytes stored;
  // for one record, that record's values),
  // then how many records of the table hold the least key among them.
  std::vector<Value> Summarize(std::string_view column, const Value& value,
                               const std::vector<Column>& least);
  // Summarize, for a registration that may follow, in the same request:
  // the generator draws a number when no record matched, and the catalogue
  // tells what the registration needs (the types and widths of the columns
  // it sets, a NOT NULL column it leaves empty, whether the table has every
  // column of the insert, whether the new record is read back), so that it
  // sends nothing before its insert. Without draw, the same request only
  // reads the generator (patlink-check's).
  std::vector<Value> SummarizeForRegistration(std::string_view column, const Value& value,
                                              const std::vector<Column>& least,
                                              const std::vector<std::string_view>& set_columns,
                                              bool draw = true);
  // The records whose column is LIKE the query's pattern ("\" escapes), as
  // Summarize tells them, then the column's character set (RDB$CHARACTER_SET_ID),
  // in one request. Where none matched and a registration fits the table,
  // as SummarizeForRegistration told, the same request draws the number;
  // without draw, it only reads the generator (patlink-check's).
  std::vector<Value> SummarizeLike(std::string_view column, const LikeQuery& query,
                                   const std::vector<Column>& least, bool draw = true);
  // The same records one by one, in LAST_NAME order: each one's key, the
  // column's text as the bytes stored, and the column's character set.
  std::vector<std::vector<Value>> RowsLike(std::string_view column, const LikeQuery& query);
  // The current record's value of a column, as the store read it.
  const Value& FieldValue(std::string_view column) const;
  // The width of a text column in characters.
  int FieldWidth(std::string_view column);

  // Begins a new record that takes its ID from the generator at once.
  void Append();
  // Sets a text, cut to the column's width.
  void SetFieldAsText(std::string_view column, std::string_view text);
  void SetFieldAsDate(std::string_view column, const Date& date);
  // Inserts the appended record; where the table fills columns of its own,
  // reads it back. `sending` is told just before the insert is sent, `sent`
  // as soon as the server took it: in a transaction that commits each
  // statement, the record is stored for good from then on.
  void Post(const std::function<void()>& sending = {}, const std::function<void()>& sent = {});
  // Drops the appended record that a refused insert left: browsing again.
  void Cancel();

  // The generator's current value, read without drawing a number; nothing
  // when it gives none.
  std::optional<std::int64_t> GeneratorValue() { return Generator(0); }

  // Which columns of the table are NOT NULL, have defaults or are computed,
  // as the catalogue says; in the open transaction.
  std::vector<CatalogueEntry> Catalogue();

  // Prepares the insert, refresh, modify and delete statements as a run
  // would, without running any: whether the server takes them. True when
  // the insert was prepared; a user without insert permission gets none.
  bool PrepareStatements();

 private:
  struct Field {
    Column column;
    CatalogueEntry catalogue;
  };
  enum class State { kClosed, kBrowsing, kInserting };

  // A summary statement filled in with its parts, its named values bound,
  // the row's columns after the least values in the types given.
  std::vector<Value> Summarize(std::string_view statement, std::string_view column, const Value& value,
                               const std::vector<Column>& least, std::map<std::string_view, std::string> parts,
                               std::map<std::string, Value> values, const std::vector<Column>& more = {});
  // The parts that make {match} the query's condition and {bytes} the
  // column read as the bytes stored; the values they bind.
  std::map<std::string_view, std::string> LikeParts(std::string_view column, const LikeQuery& query,
                                                    std::map<std::string, Value>& values);
  std::size_t FieldIndex(std::string_view column) const;
  // The fields, from the catalogue when no lookup has described them yet.
  void Describe();
  void ReadCatalogue();
  std::unique_ptr<Statement> Prepare(std::string_view sql);
  // A prepared statement with :NAME parameters, and their names in order.
  struct NamedStatement {
    std::unique_ptr<Statement> statement;
    std::vector<std::string> names;
  };
  // Nothing when the user may not run it.
  std::optional<NamedStatement> PrepareNamed(std::string_view sql);
  // Prepares once per open dataset; nothing when the user may not run it.
  NamedStatement* Prepared(std::optional<std::optional<NamedStatement>>& slot, std::string_view sql);
  Statement& LocateStatement(std::string_view column, int values);
  bool Locate(std::string_view column, const std::vector<Value>& values);
  bool Matches(const Value& stored, const Value& sought) const;
  bool NeedsRefresh() const;
  std::int64_t NextGeneratorValue();
  // The statement that draws from the generator, as this connection's
  // dialect wants it named; increment 0 only reads its value.
  std::string GeneratorSql(int increment) const;
  std::string GeneratorName() const;
  std::optional<std::int64_t> Generator(int increment);

  const ClientLibrary& client_;
  const StoreDefinition& definition_;
  TIBDatabase& database_;
  TIBTransaction& transaction_;
  State state_ = State::kClosed;
  std::vector<Field> fields_;
  bool catalogue_read_ = false;
  // What SummarizeForRegistration told: the fields a registration needs, a
  // NOT NULL column that none of them fills, and whether the new record is
  // read back; the number it drew.
  struct Plan {
    std::vector<Field> fields;
    std::optional<std::string> unfilled;
    bool refresh;
  };
  std::optional<Plan> plan_;
  std::optional<std::int64_t> drawn_;
  // The lookups by column and number of values, each prepared once while
  // the dataset is open.
  struct Lookup {
    std::string column;
    int values;
    std::unique_ptr<Statement> statement;
  };
  std::vector<Lookup> lookups_;
  // Empty: not prepared yet; holding nothing: the user may not run it.
  std::optional<std::optional<NamedStatement>> insert_;
  std::optional<std::optional<NamedStatement>> refresh_;
  std::optional<std::optional<NamedStatement>> modify_;
  std::optional<std::optional<NamedStatement>> delete_;
  std::vector<Value> record_;
  bool has_record_ = false;
  // The insert as a registration sends it, in one request: its text with
  // "?" for each parameter, and their names in order.
  std::string insert_text_;
  std::vector<std::string> insert_names_;
};

// The data module: owns the client library and the three components.
class TDM {
 public:
  // Loads the client library; throws DatabaseError when it cannot.
  explicit TDM(const StoreDefinition& definition);
  // Releases the store; never throws.
  ~TDM();
  // Closes the dataset, commits an active transaction and disconnects,
  // keeping the client library loaded; never throws.
  void Release() noexcept;
  TDM(const TDM&) = delete;
  TDM& operator=(const TDM&) = delete;

  // The client library in use: its path for the traces.
  const ClientLibrary& Client() const { return client_; }
  const StoreDefinition& Definition() const { return definition_; }
  // A statement of the caller's own on the store's connection and in its
  // transaction: patlink-check's read-only queries.
  std::unique_ptr<Statement> Prepare(std::string_view sql);

 private:
  const StoreDefinition& definition_;
  ClientLibrary client_;

 public:
  TIBDatabase IBDatabase;
  TIBTransaction IBTransaction;
  TIBDataSet PatientsIBDataSet;
};

}  // namespace patlink
