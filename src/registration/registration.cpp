#include "registration/registration.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace patlink {

namespace {

constexpr unsigned kRegistrationLockBuckets = 4096;

// The widest text the lookup in one request reads; a wider value takes the
// ordered lookup. Its two texts at this width keep the message under 32 KB,
// within even a signed 16-bit count.
constexpr std::size_t kLookupTextWidth = 16000;

// The record of the identifier as normalized; failing that, as sent.
bool LocateIdentifier(TIBDataSet& patients, const PatientParticulars& patient) {
  const Value normalized = Value::Text(patient.ParamPatientId);
  return patients.Locate(kIdentifierColumn, normalized,
                         patient.patient_id_as_sent ? Value::Text(*patient.patient_id_as_sent) : normalized);
}

// The other run commits moments later; a few paced attempts see its record.
std::int32_t LocateRegisteredElsewhere(TDM& DM, const PatientParticulars& patient,
                                       const DatabaseError& error) {
  constexpr int kAttempts = 10;
  constexpr std::chrono::milliseconds kPause{300};
  TIBDataSet& patients = DM.PatientsIBDataSet;
  patients.Open();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPause);
    if (LocateIdentifier(patients, patient)) return patients.FieldAsInteger(DM.Definition().generator_field);
  }
  throw error;
}

// Whether the current record has the caller's last name (as it would have
// been stored: cut to the column, trailing blanks aside) and date of birth.
bool SameParticulars(TIBDataSet& patients, const PatientParticulars& patient) {
  if (patient.last_name_unstorable) return false;
  const Value& last_name = patients.FieldValue(kLastNameColumn);
  const std::string caller_last_name =
      patient.ParamLastName.substr(0, static_cast<std::size_t>(patients.FieldWidth(kLastNameColumn)));
  if (!last_name.text() ||
      WithoutTrailingBlanks(*last_name.text()) != WithoutTrailingBlanks(caller_last_name))
    return false;
  const Value& birth = patients.FieldValue(kBirthDateColumn);
  try {
    return birth.date() && *birth.date() == ParseBirthDate(patient.ParamBirthDate);
  } catch (const RegistrationRefused&) {
    return false;
  }
}

// Whether a record's last name and date of birth are the caller's, told
// without the column's width: nothing where only the width could tell (the
// record's name the start of the caller's longer one, which a registration
// may have cut).
std::optional<bool> SameParticulars(const Value& last_name, const Value& birth,
                                    const PatientParticulars& patient) {
  if (patient.last_name_unstorable || !last_name.text()) return false;
  const std::string stored = WithoutTrailingBlanks(*last_name.text());
  const std::string caller = WithoutTrailingBlanks(patient.ParamLastName);
  if (stored != caller) {
    if (caller.size() > stored.size() && caller.compare(0, stored.size(), stored) == 0)
      return std::nullopt;
    return false;
  }
  try {
    return birth.date() && *birth.date() == ParseBirthDate(patient.ParamBirthDate);
  } catch (const RegistrationRefused&) {
    return false;
  }
}

// What the lookup in one request tells.
enum class AtOnce {
  kNoneMatched,
  kFound,
  kUndecided,  // several records, one without an ID, or the server would not say: the ordered lookup decides
};

// A refusal (an identifier longer than the column, a column of an odd
// type, a statement an old server lacks) leaves the next way to try; a
// lost connection is no refusal.
bool Refused(const DatabaseError& error) {
  return !(error.IsAnswerLost() || error.sqlcode() == -902 || error.sqlcode() == 0);
}

// Whether the caller's particulars could be registered, as far as the
// input tells: only then may the lookup draw a number.
bool Registrable(const PatientParticulars& patient) {
  if (patient.last_name_unstorable || patient.first_name_unstorable) return false;
  try {
    ParseBirthDate(patient.ParamBirthDate);
    return true;
  } catch (const RegistrationRefused&) {
    return false;
  }
}

// The columns the lookup in one request reads: the least ID, last name,
// date of birth and identifier among the identifier's records.
std::vector<Column> LookupColumns(TDM& DM, const PatientParticulars& patient) {
  // The ID as a double: a dialect-1 NUMERIC(15,0) with a fraction must
  // fail, not arrive rounded. The identifier only as wide as its comparison
  // needs: one character longer than the caller's, since a longer stored
  // text differs from it either way. The last name as wide as any a
  // perimetry application stores (the record's may well be longer than the
  // caller's, and must not cost the found path the ordered lookup); the
  // wire carries only its characters. A stored value longer than that is
  // refused by the server as a truncation, and the ordered lookup, whose
  // row the server describes, decides.
  const auto text_width = [](const std::string& text) {
    return static_cast<short>(std::min<std::size_t>(text.size() + 1, kLookupTextWidth));
  };
  return {{std::string(DM.Definition().generator_field), SQL_DOUBLE, 0, 0, sizeof(double)},
          {std::string(kLastNameColumn), SQL_VARYING, 0, 0, static_cast<short>(kLookupTextWidth)},
          {std::string(kBirthDateColumn), SQL_TIMESTAMP, 0, 0, sizeof(ISC_TIMESTAMP)},
          {std::string(kIdentifierColumn), SQL_VARYING, 0, 0, text_width(patient.ParamPatientId)}};
}

std::vector<std::string_view> RegisteredColumnNames() {
  std::vector<std::string_view> names;
  for (const RegisteredColumn& c : kRegisteredColumns) names.push_back(c.name);
  return names;
}

// The identifier's records counted, with the least ID, last name and date
// of birth among them, in one request: for the one record usually there,
// all that a found patient needs. When the caller could be registered, the
// same request draws the number for none, and reads what the registration
// needs of the table.
AtOnce LocateAtOnce(TDM& DM, const PatientParticulars& patient, PatientLookup& lookup) {
  const std::string_view key_column = DM.Definition().generator_field;
  const Value id = Value::Text(patient.ParamPatientId);
  const std::vector<Column> least = LookupColumns(DM, patient);
  std::vector<Value> row;
  try {
    if (Registrable(patient)) {
      try {
        row = DM.PatientsIBDataSet.SummarizeForRegistration(kIdentifierColumn, id, least,
                                                            RegisteredColumnNames());
      } catch (const DatabaseError& error) {
        if (!Refused(error)) throw;
      }
    }
    if (row.empty()) row = DM.PatientsIBDataSet.Summarize(kIdentifierColumn, id, least);
  } catch (const DatabaseError& error) {
    if (!Refused(error)) throw;
    return AtOnce::kUndecided;
  }
  const auto count = WholeNumber(row[0]);
  if (count == 0) return AtOnce::kNoneMatched;
  if (count != 1 || row[1].is_null()) return AtOnce::kUndecided;
  // The server's equality may ignore case or accents (a collation such as
  // WIN_CZ_CI_AI): only the identifier itself makes the record the patient's.
  const std::string* stored_id = row[4].text();
  if (!stored_id || WithoutTrailingBlanks(*stored_id) != patient.ParamPatientId) return AtOnce::kUndecided;
  const std::optional<bool> same = SameParticulars(row[2], row[3], patient);
  if (!same) return AtOnce::kUndecided;
  lookup.PatientKey = KeyValue(row[1], key_column);
  lookup.particulars_differ = !*same;
  // The row just read holds the number: no second query confirms it.
  lookup.confirmed = true;
  return AtOnce::kFound;
}

// Posts the new record, telling the watch how its insert goes: the
// transaction commits each statement, so the insert is the commit.
void PostRegistration(TIBDataSet& patients, const CommitWatch& watch, std::int32_t key) {
  const auto tell = [&](CommitState state) {
    if (watch) watch(state, key);
  };
  bool sending = false;
  bool durable = false;
  try {
    patients.Post([&] { sending = true; tell(CommitState::kBegun); },
                  [&] { durable = true; tell(CommitState::kDurable); });
  } catch (const DatabaseError& error) {
    if (sending && !durable) tell(error.IsAnswerLost() ? CommitState::kUnanswered : CommitState::kRefused);
    throw;
  } catch (...) {
    if (sending && !durable) tell(CommitState::kRefused);
    throw;
  }
}

}  // namespace

std::string RegistrationLockName(std::string_view id) {
  // FNV-1a cut to 12 bits: 4096 buckets, so that a name leaves some
  // million identifiers of ten digits possible, yet two patients rarely wait
  // for each other.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : id) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char name[64];
  std::snprintf(name, sizeof name, "patlink-registration-%03llx",
                static_cast<unsigned long long>(hash % kRegistrationLockBuckets));
  return name;
}

void TryLookups(TDM& DM, const PatientParticulars& patient) {
  TIBDataSet& patients = DM.PatientsIBDataSet;
  patients.SummarizeForRegistration(kIdentifierColumn, Value::Text(patient.ParamPatientId),
                                    LookupColumns(DM, patient), RegisteredColumnNames(), false);
  patients.PrepareLocate(kIdentifierColumn, 2);
  LocateIdentifier(patients, patient);
}

PatientLookup FindOrRegisterPatient(TDM& DM, const PatientParticulars& patient,
                                    const CommitWatch& commit_watch) {
  TIBDataSet& patients = DM.PatientsIBDataSet;
  const std::string_view key_column = DM.Definition().generator_field;
  PatientLookup lookup;
  // An identifier with a form as sent of its own (rare) takes the ordered
  // lookup of both forms at once.
  const AtOnce at_once = patient.patient_id_as_sent ? AtOnce::kUndecided : LocateAtOnce(DM, patient, lookup);
  if (at_once == AtOnce::kFound) return lookup;
  // The ordered lookup's prepare describes the columns; without it, the
  // prepare of the read-back by ID does: the width is known before anything
  // is looked up or drawn.
  if (at_once == AtOnce::kUndecided) patients.PrepareLocate(kIdentifierColumn, 2);
  // A longer identifier would be stored cut and never found again.
  const std::size_t width = static_cast<std::size_t>(patients.FieldWidth(kIdentifierColumn));
  if (patient.ParamPatientId.size() > width)
    throw RegistrationRefused("patient identifier is longer than the PATIENT_ID column (" +
                              std::to_string(width) + " characters)");
  PatientParticulars sought = patient;
  // No record holds more than the column does; a longer text bound would fail.
  if (sought.patient_id_as_sent && sought.patient_id_as_sent->size() > width) sought.patient_id_as_sent.reset();

  if (at_once == AtOnce::kUndecided && LocateIdentifier(patients, sought)) {
    lookup.PatientKey = patients.FieldAsInteger(key_column);
    lookup.particulars_differ = !SameParticulars(patients, patient);
    // The row just read holds the number: no second query confirms it.
    lookup.confirmed = true;
    return lookup;
  }
  {
    // Checked before the append so that refused input draws no number.
    if (patient.last_name_unstorable || patient.first_name_unstorable)
      throw RegistrationRefused(
          "a name holds a character that code page 1250 cannot hold, not even as a stand-in; "
          "not registered");
    const Date birth = ParseBirthDate(patient.ParamBirthDate);
    try {
      patients.Append();
      for (const auto& [column, text] : {std::pair{kLastNameColumn, &patient.ParamLastName},
                                         std::pair{kFirstNameColumn, &patient.ParamFirstName}}) {
        const auto column_width = static_cast<std::size_t>(patients.FieldWidth(column));
        if (text->size() <= column_width) {
          patients.SetFieldAsText(column, *text);
          continue;
        }
        lookup.names_cut.push_back({column, static_cast<int>(column_width)});
        // Cut between two words, the name keeps no blank at its end.
        patients.SetFieldAsText(column, WithoutTrailingBlanks(std::string_view(*text).substr(0, column_width)));
      }
      patients.SetFieldAsDate(kBirthDateColumn, birth);
      patients.SetFieldAsText(kIdentifierColumn, patient.ParamPatientId);
      lookup.PatientKey = patients.FieldAsInteger(key_column);
      PostRegistration(patients, commit_watch, lookup.PatientKey);
    } catch (const DatabaseError& error) {
      if (!error.IsConflict()) throw;
      // Another workstation registered the same identifier at this moment:
      // its record is the patient.
      if (DM.IBTransaction.InTransaction()) DM.IBTransaction.Rollback();
      lookup = {};
      lookup.PatientKey = LocateRegisteredElsewhere(DM, sought, error);
      lookup.registered_elsewhere = true;
      // Found in a transaction begun after the other run's commit.
      lookup.confirmed = true;
      return lookup;
    }
  }
  // Registered for good: what fails from here on leaves the record in place.
  lookup.registered = true;
  // The new record, read back after its commit, and counted: where IDs
  // repeat, the number is no patient's own.
  const auto count = WholeNumber(patients.Summarize(key_column, Value::Integer(lookup.PatientKey), {})[0]);
  if (count > 1)
    throw DatabaseError("ID " + std::to_string(lookup.PatientKey) + " belongs to " + std::to_string(*count) +
                        " records");
  lookup.confirmed = count == 1;
  return lookup;
}

}  // namespace patlink
