#include "registration/registration.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace patlink {

namespace {

constexpr unsigned kRegistrationLockBuckets = 4096;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int Digits(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// The other run commits moments later; a few paced attempts see its record.
std::int32_t LocateRegisteredElsewhere(TDM& DM, const std::string& id, const DatabaseError& error) {
  constexpr int kAttempts = 10;
  constexpr std::chrono::milliseconds kPause{300};
  TIBDataSet& patients = DM.PatientsIBDataSet;
  patients.Open();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPause);
    if (patients.Locate(kIdentifierColumn, Value::Text(id)))
      return patients.FieldAsInteger(DM.Definition().generator_field);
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

// Commits the registration, telling the watch how it goes.
void CommitRegistration(TDM& DM, const CommitWatch& watch, std::int32_t key) {
  const auto tell = [&](CommitState state) {
    if (watch) watch(state, key);
  };
  // Its statements are freed first: until the commit itself is sent, a
  // stalled server leaves nothing in doubt.
  DM.PatientsIBDataSet.Close();
  tell(CommitState::kBegun);
  try {
    DM.IBTransaction.Commit();
  } catch (const DatabaseError& error) {
    tell(error.IsAnswerLost() ? CommitState::kUnanswered : CommitState::kRefused);
    throw;
  } catch (...) {
    tell(CommitState::kRefused);
    throw;
  }
  tell(CommitState::kDurable);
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

Date ParseBirthDate(std::string_view text) {
  // The message never repeats the text: it is a date of birth.
  const RegistrationRefused refused("date of birth is not a valid DDMMYYYY date");
  if (text.size() < 8) throw refused;
  for (char c : text.substr(0, 8))
    if (c < '0' || c > '9') throw refused;
  const Date date{Digits(text.substr(4, 4)), Digits(text.substr(2, 2)), Digits(text.substr(0, 2))};
  if (date.year < 1 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > DaysInMonth(date.year, date.month))
    throw refused;
  return date;
}

std::string PatientIdentifier(std::string_view text, const StoreDefinition& store) {
  std::string id = WithoutTrailingBlanks(text);
  // The lookup runs on the server, which ignores trailing blanks only: what
  // the store compares without must be gone before the lookup, the lock and
  // the insert, or "K-77<tab>" and "K-77" become two patients.
  if (store.trim_compared_texts)
    while (!id.empty() && static_cast<unsigned char>(id.back()) < 33) id.pop_back();
  // Nothing visible would match whichever record was once stored without an
  // identifier, and open the wrong patient.
  if (std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    throw RegistrationRefused("patient identifier is empty or blank");
  return id;
}

PatientLookup FindOrRegisterPatient(TDM& DM, const PatientParticulars& patient,
                                    const CommitWatch& commit_watch) {
  TIBDataSet& patients = DM.PatientsIBDataSet;
  const std::string_view key_column = DM.Definition().generator_field;
  const std::string id = PatientIdentifier(patient.ParamPatientId, DM.Definition());
  // The lookup's prepare describes the columns: the width is known before
  // anything is looked up.
  patients.PrepareLocate(kIdentifierColumn);
  // A longer identifier would be stored cut and never found again.
  const int width = patients.FieldWidth(kIdentifierColumn);
  if (id.size() > static_cast<std::size_t>(width))
    throw RegistrationRefused("patient identifier is longer than the PATIENT_ID column (" +
                              std::to_string(width) + " characters)");

  PatientLookup lookup;
  if (patients.Locate(kIdentifierColumn, Value::Text(id))) {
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
          "a name holds a character that code page 1250 cannot hold, not even as its base "
          "letter; not registered");
    const Date birth = ParseBirthDate(patient.ParamBirthDate);
    try {
      patients.Append();
      patients.SetFieldAsText(kLastNameColumn, patient.ParamLastName);
      patients.SetFieldAsText(kFirstNameColumn, patient.ParamFirstName);
      patients.SetFieldAsDate(kBirthDateColumn, birth);
      patients.SetFieldAsText(kIdentifierColumn, id);
      patients.Post();
      lookup.PatientKey = patients.FieldAsInteger(key_column);
      CommitRegistration(DM, commit_watch, lookup.PatientKey);
    } catch (const DatabaseError& error) {
      if (!error.IsConflict()) throw;
      // Another workstation registered the same identifier at this moment:
      // its record is the patient.
      if (DM.IBTransaction.InTransaction()) DM.IBTransaction.Rollback();
      lookup = {};
      lookup.PatientKey = LocateRegisteredElsewhere(DM, id, error);
      lookup.registered_elsewhere = true;
      // Found in a transaction begun after the other run's commit.
      lookup.confirmed = true;
      return lookup;
    }
  }
  // Registered for good: what fails from here on leaves the record in place.
  lookup.registered = true;
  patients.Open();
  // The new record, read back in the transaction after the commit.
  lookup.confirmed = patients.Locate(key_column, Value::Integer(lookup.PatientKey));
  return lookup;
}

}  // namespace patlink
