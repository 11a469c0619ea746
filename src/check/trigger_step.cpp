#include <algorithm>
#include <cstdint>
#include <limits>

#include "check/steps.h"
#include "registration/registration.h"

namespace patlink::check {

namespace {

// The test record's ID lies this far above every number in use, so that
// neither a registration meanwhile nor a trigger's next generator number
// meets it.
constexpr std::int64_t kTestIdGap = 1000;

// The test record's texts: no patient's, and marked as the check's.
constexpr char kTestText[] = "~patlink-check~";

// A transaction of the check's own on the programs' connection, which only
// ever rolls back: the test record never stays, whatever fails. One whose
// roll-back fails is left to the server, which ends it with the connection.
class RolledBackTransaction {
 public:
  explicit RolledBackTransaction(TDM& dm) : client_(dm.Client()) {
    // As the programs' own: the latest committed versions, no waiting.
    static constexpr char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                    isc_tpb_rec_version, isc_tpb_nowait};
    struct {
      FB_API_HANDLE* database;
      int tpb_length;
      const char* tpb;
    } teb{ClientHandle(dm.IBDatabase.handle()), static_cast<int>(sizeof kTpb), kTpb};
    ISC_STATUS_ARRAY status;
    client_.start_multiple(status, ClientHandle(handle_), 1, &teb);
    client_.Check(status);
  }
  ~RolledBackTransaction() {
    if (!handle_) return;
    ISC_STATUS_ARRAY status;
    client_.rollback_transaction(status, ClientHandle(handle_));
  }
  RolledBackTransaction(const RolledBackTransaction&) = delete;
  RolledBackTransaction& operator=(const RolledBackTransaction&) = delete;

  HandleSlot& handle() { return handle_; }

 private:
  const ClientLibrary& client_;
  HandleSlot handle_ = 0;
};

// What became of a test record inserted as a registration inserts, with its
// own ID.
struct TestRecord {
  bool kept_id = false;
  std::optional<std::int64_t> stored_id;  // found by its identifier instead
  std::string refused;                    // the server's refusal, if it refused
};

TestRecord InsertTestRecord(Reader& reader, std::int64_t id) {
  TDM& dm = reader.dm();
  TIBDataSet& patients = dm.PatientsIBDataSet;
  const StoreDefinition& store = reader.store();
  const auto text = [&](std::string_view column) {
    return Value::Text(std::string(kTestText).substr(0, static_cast<std::size_t>(patients.FieldWidth(column))));
  };
  // The registration's values, every other column NULL, as the programs bind them.
  const std::map<std::string, Value, std::less<>> values = {
      {std::string(store.generator_field), Value::Integer(id)},
      {std::string(kLastNameColumn), text(kLastNameColumn)},
      {std::string(kFirstNameColumn), text(kFirstNameColumn)},
      {std::string(kBirthDateColumn), Value(Date{2000, 1, 1})},
      {std::string(kIdentifierColumn), text(kIdentifierColumn)},
  };
  std::vector<std::string> names;
  const std::string insert_sql = PositionalParameters(store.insert_sql, names);
  std::vector<Value> parameters;
  for (const std::string& name : names) {
    const auto value = values.find(name);
    parameters.push_back(value == values.end() ? Value{} : value->second);
  }
  const auto statement = [&](RolledBackTransaction& transaction, const std::string& sql) {
    return Statement(dm.Client(), dm.IBDatabase.handle(), transaction.handle(), dm.IBDatabase.SQLDialect(), sql);
  };
  TestRecord record;
  RolledBackTransaction transaction(dm);
  try {
    // As a run sends its insert: in one request, its values in the types
    // and lengths a run's have.
    ExecuteImmediate(dm.Client(), dm.IBDatabase.handle(), transaction.handle(), dm.IBDatabase.SQLDialect(),
                     insert_sql, parameters, {});
  } catch (const DatabaseError& error) {
    record.refused = error.what();
    return record;
  }
  const std::string select = "SELECT " + std::string(store.generator_field) + " FROM " + reader.Table() + " WHERE ";
  Statement by_id = statement(transaction, select + std::string(store.generator_field) + " = ?");
  by_id.Execute({Value::Integer(id)});
  record.kept_id = by_id.Fetch().has_value();
  if (!record.kept_id) {
    Statement by_identifier = statement(transaction, select + std::string(kIdentifierColumn) + " = ?");
    by_identifier.Execute({values.at(std::string(kIdentifierColumn))});
    if (const auto row = by_identifier.Fetch()) record.stored_id = WholeNumber((*row)[0]);
  }
  return record;
}

}  // namespace

void CheckTriggers(Reader& reader, const TableState& table, Report& report, DatabaseClock& clock) {
  const StoreDefinition& store = reader.store();
  const std::string step = "triggers on " + reader.Table();
  const std::string field(store.generator_field);
  std::vector<std::string> triggers;
  for (const Trigger& trigger : ReadTriggers(reader))
    if (trigger.active && FiresBeforeInsert(trigger.type)) triggers.push_back(trigger.name);
  if (triggers.empty()) {
    report.Step(Status::kOk, step, "no active BEFORE INSERT trigger");
    return;
  }
  const std::string named =
      "BEFORE INSERT trigger" + std::string(triggers.size() > 1 ? "s " : " ") + Join(triggers, ", ");
  if (!table.insert_prepared || !table.Has(field)) {
    report.Step(Status::kWarning, step, named + ": not tried, since the programs cannot insert (see above)");
    return;
  }
  // Whether one replaces the ID a registration brings, tried as a
  // registration inserts, without drawing a number.
  const std::optional<std::int64_t> highest = clock.Slow(
      "reading the highest " + field, [&] { return reader.Number("SELECT MAX(" + field + ") FROM " + reader.Table()); });
  TIBDataSet& patients = reader.dm().PatientsIBDataSet;
  const std::optional<std::int64_t> generator_before = patients.GeneratorValue();
  const std::int64_t id = std::max(highest.value_or(0), generator_before.value_or(0)) + kTestIdGap;
  if (id > std::numeric_limits<std::int32_t>::max()) {
    report.Step(Status::kWarning, step, named + ": not tried, since no unused " + field +
                                            " is left below the 32-bit limit (see the generator above)");
    return;
  }
  const TestRecord record = InsertTestRecord(reader, id);
  const std::optional<std::int64_t> generator_after = patients.GeneratorValue();

  std::vector<std::string> notes;
  const std::string generator(store.generator_name);
  if (generator_before && generator_after && *generator_after != *generator_before)
    notes.push_back(generator + " moved from " + std::to_string(*generator_before) + " to " +
                    std::to_string(*generator_after) + " during the test: " +
                    (record.kept_id || !record.refused.empty()
                         ? "a trigger drew numbers, or a workstation registered a patient meanwhile."
                         : "the trigger draws a number even for a record that brings its own, and the "
                           "roll-back does not give it back."));
  if (!record.refused.empty()) {
    report.Step(Status::kProblem, step,
                "the server refused a test record inserted as a registration inserts it (rolled back):\n" +
                    record.refused,
                [&] {
                  std::vector<std::string> all = {"Registrations meet the same refusal; " + named +
                                                  " on " + reader.Table() + " may be the cause."};
                  all.insert(all.end(), notes.begin(), notes.end());
                  return all;
                }());
    return;
  }
  if (record.kept_id) {
    report.Step(Status::kOk, step, named + " keep" + (triggers.size() > 1 ? "" : "s") + " the " + field +
                                       " a registration brings (tried with a test record, rolled back)",
                notes);
    return;
  }
  // Name the trigger that sets the column, where the server recorded which.
  std::vector<std::string> culprits;
  for (const std::string& name : TriggersUsing(reader, field))
    if (std::find(triggers.begin(), triggers.end(), name) != triggers.end()) culprits.push_back(name);
  if (culprits.empty()) culprits = triggers;
  const std::string culprit = culprits.size() > 1 ? "One of the BEFORE INSERT triggers " + Join(culprits, ", ")
                                                  : "BEFORE INSERT trigger " + culprits.front();
  notes.insert(notes.begin(),
               {"The programs take the number from " + generator + " themselves: each registration finds its "
                "record under the trigger's number by the identifier instead, one request more, and hands "
                "that number off; the trigger draws a second number for every patient.",
                "The trigger must set " + field + " only when it is NULL, for example: IF (NEW." + field +
                    " IS NULL) THEN NEW." + field + " = GEN_ID(" + generator +
                    ", 1); ask the perimetry application's supplier."});
  report.Step(Status::kWarning, step,
              culprit + " replaces the " + field + " a registration brings: a test record inserted with " +
                  field + " " + std::to_string(id) +
                  (record.stored_id ? " was stored with " + std::to_string(*record.stored_id)
                                    : " was not found again by it") +
                  " (rolled back)",
              notes);
}

}  // namespace patlink::check
