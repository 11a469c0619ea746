#include "registration/registration.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "cmdline/command_line.h"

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

// The same, where the server can compare: a UTF8 column that holds
// identifiers the connection's character set lacks fails the equality on
// every such record it reads without an index. The look for older stored
// forms, which reads them as bytes, finds the caller's in any form then.
bool LocateReadableIdentifier(TIBDataSet& patients, const PatientParticulars& patient, bool& unreadable) {
  try {
    return LocateIdentifier(patients, patient);
  } catch (const DatabaseError& error) {
    if (!error.HasCode(isc_transliteration_failed)) throw;
    unreadable = true;
    return false;
  }
}

// A number handed off names one record: where IDs carry no key, an import
// or a restore may have given the found record's ID to another as well.
void RequireSoleHolder(std::int32_t key, const Value& holders) {
  // Nor is a number below 1 any patient's: the application takes none.
  if (key < 1)
    throw DatabaseError("ID " + std::to_string(key) +
                        " is below 1: the application takes no such number, so it is not handed off");
  const auto count = WholeNumber(holders);
  if (count == 1) return;
  // Only records that share the number are the check's to show.
  const bool shared = count && *count > 1;
  throw DatabaseError("ID " + std::to_string(key) + " belongs to " +
                      (count ? std::to_string(*count) : "an unknown number of") +
                      " records: the number names no single patient, so it is not handed off" +
                      (shared ? " (patlink-check shows the records that share an ID)" : ""));
}

// The same for a record found by the ordered lookup: one request more, on
// that path only.
void RequireSoleHolder(TIBDataSet& patients, std::string_view key_column, std::int32_t key) {
  RequireSoleHolder(key, patients.Summarize(key_column, Value::Integer(key), {})[0]);
}

bool LocateOlderForm(TDM& DM, const PatientParticulars& patient, bool exact_unreadable, PatientLookup& lookup);

// The other run commits moments later; a few paced attempts see its record.
std::int32_t LocateRegisteredElsewhere(TDM& DM, const PatientParticulars& patient,
                                       const DatabaseError& error) {
  constexpr int kAttempts = 10;
  constexpr std::chrono::milliseconds kPause{300};
  TIBDataSet& patients = DM.PatientsIBDataSet;
  patients.Open();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPause);
    bool unreadable = false;
    if (LocateReadableIdentifier(patients, patient, unreadable)) {
      const std::int32_t key = patients.FieldAsInteger(DM.Definition().generator_field);
      RequireSoleHolder(patients, DM.Definition().generator_field, key);
      return key;
    }
    // A column the server cannot compare: the other run's record, read as bytes.
    if (PatientLookup found; unreadable && LocateOlderForm(DM, patient, true, found)) return found.PatientKey;
  }
  throw error;
}

// A stored name, read as the bytes stored, against the caller's: the same
// in code page 1250 (or a column without a character set), or in UTF-8 (a
// UTF8 or UNICODE_FSS column). A
// column in yet another character set compares its ASCII names only.
enum class NameMatch { kSame, kPrefix, kOther };
NameMatch CompareName(const std::string& stored_bytes, const std::string& caller) {
  const std::string stored = WithoutTrailingBlanks(stored_bytes);
  for (const std::string& form : {WithoutTrailingBlanks(caller), WithoutTrailingBlanks(Win1250ToUtf8(caller))}) {
    if (stored == form) return NameMatch::kSame;
    if (form.size() > stored.size() && form.compare(0, stored.size(), stored) == 0) return NameMatch::kPrefix;
  }
  return NameMatch::kOther;
}

// Whether a record has the caller's last name (as it would have been
// stored: cut to the column, trailing blanks aside) and date of birth.
bool SameParticulars(TIBDataSet& patients, const Value& last_name, const Value& birth,
                     const PatientParticulars& patient) {
  if (patient.last_name_unstorable) return false;
  const std::string caller_last_name =
      patient.ParamLastName.substr(0, static_cast<std::size_t>(patients.FieldWidth(kLastNameColumn)));
  if (!last_name.text() || CompareName(*last_name.text(), caller_last_name) != NameMatch::kSame)
    return false;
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
  switch (CompareName(*last_name.text(), patient.ParamLastName)) {
    case NameMatch::kSame: break;
    case NameMatch::kPrefix: return std::nullopt;
    case NameMatch::kOther: return false;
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
  // The last name as the bytes stored: a letter the connection's character
  // set lacks must not fail the request. The ID as a double: a dialect-1
  // NUMERIC(15,0) with a fraction must fail, not arrive rounded. The identifier only as wide as its comparison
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
          {std::string(kLastNameColumn), SQL_VARYING, kOctets, 0, static_cast<short>(kLookupTextWidth)},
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
        // The number is drawn only after the older forms were looked for.
        row = DM.PatientsIBDataSet.SummarizeForRegistration(kIdentifierColumn, id, least,
                                                            RegisteredColumnNames(), false);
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
  RequireSoleHolder(lookup.PatientKey, row[least.size() + 1]);
  lookup.particulars_differ = !*same;
  // The row just read holds the number: no second query confirms it.
  lookup.confirmed = true;
  return AtOnce::kFound;
}

// The records that may hold an older stored form of the identifier: LIKE
// a pattern each such form matches (anything around it; each blank any one
// character, a no-break space or tab; each letter beyond ASCII one or more,
// as a UTF8 column may hold it decomposed; an ASCII character that another
// composes to, such as the Kelvin sign's K, any one), and holding what the
// rule changes: a leading blank, a character below 128 the rule changes,
// or in the bytes stored one of its bytes above 127 or the first byte of
// such a character in UTF-8 (bytes, so that no character set can refuse
// them). Where the server could not compare the identifier itself, also a
// record that starts with it.
LikeQuery OlderForms(const std::string& id, bool exact_unreadable) {
  const ChangedByTheRule& changed = WhatTheIdentifierRuleChanges();
  LikeQuery query;
  query.pattern.push_back('%');
  for (const char c : id) {
    if (c == ' ' || changed.ascii_composed_from_others.find(c) != std::string::npos) {
      query.pattern += '_';
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      query.pattern += "_%";
    } else {
      if (c == '%' || c == '_' || c == '\\') query.pattern += '\\';
      query.pattern += c;
    }
  }
  query.pattern += '%';
  query.starting_with = {" "};
  if (exact_unreadable) query.starting_with.push_back(id);
  std::set<char> bytes(changed.utf8_lead_bytes.begin(), changed.utf8_lead_bytes.end());
  for (const char byte : changed.win1250_bytes) {
    if (static_cast<unsigned char>(byte) < 0x80)
      query.containing.emplace_back(1, byte);
    else
      bytes.insert(byte);
  }
  for (const char byte : bytes) query.containing_bytes.emplace_back(1, byte);
  return query;
}

// What a stored identifier, the bytes of a column in the character set
// given (RDB$CHARACTER_SET_ID), is to the caller's by the identifier rule:
// the same as the rule has it, an older form of it, or another identifier.
enum class StoredForm { kOther, kSame, kOlder };
StoredForm CompareStoredIdentifier(const Value& stored, const Value& character_set, const std::string& id) {
  const std::string* bytes = stored.text();
  if (!bytes) return StoredForm::kOther;
  const StoredCharacterSet set = StoredCharacterSetById(WholeNumber(character_set).value_or(0));
  const std::optional<std::string> normalized = NormalizeStoredIdentifier(*bytes, set);
  const std::string as_the_rule_has_it = set == StoredCharacterSet::kUtf8 ? Win1250ToUtf8(id) : id;
  if (normalized != id) return StoredForm::kOther;
  return WithoutTrailingBlanks(*bytes) == as_the_rule_has_it ? StoredForm::kSame : StoredForm::kOlder;
}

// A record stored under an older form of the identifier (blanks or tabs
// around it, a no-break space or tab inside, a letter decomposed, control
// characters after it) by an earlier version or another program: looked
// for only where nothing matched, so the found path keeps its index. One
// request, which draws the number where it finds nothing; a few records
// like the identifier that are not it are read one by one.
// The columns the look for older forms reads: the lookup's, the identifier
// as the bytes stored.
std::vector<Column> OlderFormColumns(TDM& DM, const PatientParticulars& patient) {
  std::vector<Column> least = LookupColumns(DM, patient);
  const std::size_t width = static_cast<std::size_t>(DM.PatientsIBDataSet.FieldWidth(kIdentifierColumn));
  least.back() = {std::string(kIdentifierColumn), SQL_VARYING, kOctets, 0,
                  static_cast<short>(std::min<std::size_t>(width * 4, 4000))};
  return least;
}

bool LocateOlderForm(TDM& DM, const PatientParticulars& patient, bool exact_unreadable, PatientLookup& lookup) {
  TIBDataSet& patients = DM.PatientsIBDataSet;
  const std::string_view key_column = DM.Definition().generator_field;
  const LikeQuery query = OlderForms(patient.ParamPatientId, exact_unreadable);
  const std::vector<Column> least = OlderFormColumns(DM, patient);
  std::vector<Value> row;
  try {
    row = patients.SummarizeLike(kIdentifierColumn, query, least);
  } catch (const DatabaseError& error) {
    if (!Refused(error)) throw;
  }
  const auto found = [&](StoredForm form, std::int32_t key, const Value& holders, const Value& last_name,
                         const Value& birth) {
    lookup.PatientKey = key;
    RequireSoleHolder(key, holders);
    lookup.particulars_differ = !SameParticulars(patients, last_name, birth, patient);
    lookup.older_form = form == StoredForm::kOlder;
    lookup.confirmed = true;
    return true;
  };
  if (!row.empty()) {
    const auto count = WholeNumber(row[0]);
    if (count == 0) return false;
    if (count == 1) {
      const StoredForm form = CompareStoredIdentifier(row[4], row[least.size() + 2], patient.ParamPatientId);
      if (form == StoredForm::kOther) return false;
      return found(form, KeyValue(row[1], key_column), row[least.size() + 1], row[2], row[3]);
    }
  }
  std::vector<std::vector<Value>> records;
  try {
    records = patients.RowsLike(kIdentifierColumn, query);
  } catch (const DatabaseError& error) {
    // Where the identifier itself could not be compared, or records like it
    // are known to be there, a registration might be the patient's second.
    if (!Refused(error) || exact_unreadable || !row.empty()) throw;
    // The look refused (a column of a type it does not fit): the
    // registration goes on as it did before there was one, and says so.
    // Its code only: a refusal may quote what was sought.
    lookup.older_forms_unsearched = "SQL code " + std::to_string(error.sqlcode());
    return false;
  }
  // The identifier as the rule has it wins, as on the lookup before; then
  // the first older form, both in LAST_NAME order.
  std::optional<std::pair<StoredForm, std::int32_t>> best;
  for (const std::vector<Value>& record : records) {
    const StoredForm form = CompareStoredIdentifier(record[1], record[2], patient.ParamPatientId);
    if (form == StoredForm::kOther || (best && best->first == StoredForm::kSame)) continue;
    if (!best || form == StoredForm::kSame) best.emplace(form, KeyValue(record[0], key_column));
  }
  if (!best) return false;
  const std::vector<Value> summary = patients.Summarize(key_column, Value::Integer(best->second), {least[1], least[2]});
  return found(best->first, best->second, summary[0], summary[1], summary[2]);
}

// How many numbers a registration draws before it gives up on a generator
// that is behind the IDs.
constexpr int kDraws = 3;

std::string KeyList(const std::vector<std::int32_t>& keys) {
  std::string list;
  for (const std::int32_t key : keys) list += (list.empty() ? "" : ", ") + std::to_string(key);
  return list;
}

// Whether the server refused an insert because another record holds its
// number (the insert's guard divides by zero), as the table tells: an
// arithmetic refusal may have other causes.
bool NumberTaken(TIBDataSet& patients, std::string_view key_column, std::int32_t key, const DatabaseError& error) {
  if (!error.HasCode(isc_arith_except) && !error.HasCode(isc_exception_integer_divide_by_zero)) return false;
  return WholeNumber(patients.Summarize(key_column, Value::Integer(key), {})[0]).value_or(0) > 0;
}

// Where the new record went, read back in one request after the insert:
// under its number, held by it alone; or, where a trigger numbers the
// records itself, under the one the database gave it, found by identifier.
// Nothing where it is found under neither.
std::optional<std::int32_t> ReadBackRegistration(TDM& DM, const PatientParticulars& patient, std::int32_t key) {
  TIBDataSet& patients = DM.PatientsIBDataSet;
  const std::string_view key_column = DM.Definition().generator_field;
  const auto holders = WholeNumber(patients.Summarize(key_column, Value::Integer(key), {})[0]).value_or(0);
  if (holders > 1)
    throw DatabaseError("ID " + std::to_string(key) + " belongs to " + std::to_string(holders) + " records");
  if (holders == 1) return key;
  const Column id{std::string(key_column), SQL_DOUBLE, 0, 0, sizeof(double)};
  const std::vector<Value> by_identifier =
      patients.Summarize(kIdentifierColumn, Value::Text(patient.ParamPatientId), {id});
  if (WholeNumber(by_identifier[0]) != 1) return std::nullopt;
  const std::int32_t stored = KeyValue(by_identifier[1], key_column);
  RequireSoleHolder(stored, by_identifier[2]);
  return stored;
}

// Posts the new record, telling the watch how its insert goes: the
// transaction commits each statement, so the insert is the commit. False
// when the number was another record's: nothing was stored.
bool PostRegistration(TIBDataSet& patients, std::string_view key_column, const CommitWatch& watch,
                      std::int32_t key) {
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
    if (sending && !durable && !error.IsAnswerLost()) {
      patients.Cancel();
      if (NumberTaken(patients, key_column, key, error)) return false;
    }
    throw;
  } catch (...) {
    if (sending && !durable) tell(CommitState::kRefused);
    throw;
  }
  return true;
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
  // What a run gets past, the check does too: a column the server cannot
  // compare with the connection's texts leaves the run the look below.
  bool unreadable = false;
  LocateReadableIdentifier(patients, patient, unreadable);
  const LikeQuery query = OlderForms(patient.ParamPatientId, unreadable);
  patients.SummarizeLike(kIdentifierColumn, query, OlderFormColumns(DM, patient), false);
  patients.RowsLike(kIdentifierColumn, query);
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

  bool exact_unreadable = false;
  if (at_once == AtOnce::kUndecided && LocateReadableIdentifier(patients, sought, exact_unreadable)) {
    lookup.PatientKey = patients.FieldAsInteger(key_column);
    RequireSoleHolder(patients, key_column, lookup.PatientKey);
    lookup.particulars_differ = !SameParticulars(patients, patients.FieldValue(kLastNameColumn),
                                                 patients.FieldValue(kBirthDateColumn), patient);
    // The row just read holds the number: no second query confirms it.
    lookup.confirmed = true;
    return lookup;
  }
  if (LocateOlderForm(DM, patient, exact_unreadable, lookup)) return lookup;
  {
    // Checked before the append so that refused input draws no number.
    if (patient.last_name_unstorable || patient.first_name_unstorable)
      throw RegistrationRefused(
          "a name holds a character that code page 1250 cannot hold, not even as a stand-in; "
          "not registered");
    const Date birth = ParseBirthDate(patient.ParamBirthDate);
    try {
      for (int draw = 1;; ++draw) {
        patients.Append();
        lookup.names_cut.clear();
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
        if (PostRegistration(patients, key_column, commit_watch, lookup.PatientKey)) break;
        // A generator behind the IDs: the next numbers may be free, a few
        // draws tell; far behind, only the administrator can mend it.
        lookup.keys_taken.push_back(lookup.PatientKey);
        if (draw == kDraws)
          throw DatabaseError("IDs " + KeyList(lookup.keys_taken) + " drawn from " +
                              std::string(DM.Definition().generator_name) +
                              " belong to other records: the generator is behind the IDs; not registered "
                              "(patlink-check names the generator's next number and the highest ID)");
      }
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
  const std::optional<std::int32_t> stored = ReadBackRegistration(DM, patient, lookup.PatientKey);
  lookup.confirmed = stored.has_value();
  if (stored && *stored != lookup.PatientKey) {
    lookup.key_replaced = lookup.PatientKey;
    lookup.PatientKey = *stored;
  }
  return lookup;
}

}  // namespace patlink
