// Finding the caller's patient by identifier, or registering it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "input/particulars.h"
#include "store/DMUnit.h"

namespace patlink {

// The columns a registration fills, besides the generator's, in the order
// it sets them; the identifier column is also the one patients are found by.
inline constexpr std::string_view kLastNameColumn = "LAST_NAME";
inline constexpr std::string_view kFirstNameColumn = "FIRST_NAME";
inline constexpr std::string_view kBirthDateColumn = "DATE_OF_BIRTH";
inline constexpr std::string_view kIdentifierColumn = "PATIENT_ID";
struct RegisteredColumn {
  enum class Kind { kText, kDate };
  std::string_view name;
  Kind kind;
};
inline constexpr RegisteredColumn kRegisteredColumns[] = {
    {kLastNameColumn, RegisteredColumn::Kind::kText},
    {kFirstNameColumn, RegisteredColumn::Kind::kText},
    {kBirthDateColumn, RegisteredColumn::Kind::kDate},
    {kIdentifierColumn, RegisteredColumn::Kind::kText},
};

// The name of the machine-wide lock that serialises runs for an identifier:
// one of a few thousand buckets, so that neither the name nor a trace of it
// narrows the identifier down. Two patients sharing a bucket only wait for
// each other.
std::string RegistrationLockName(std::string_view id);

struct PatientLookup {
  std::int32_t PatientKey = 0;
  bool registered = false;  // false: found
  bool registered_elsewhere = false;  // another workstation registered it at the same moment
  // Found, but the record's last name or date of birth is not the caller's:
  // perhaps an identifier used for the wrong person.
  bool particulars_differ = false;
  // The record was read with the key: the row found, or the new record
  // read back after the commit.
  bool confirmed = false;
  // The names a registration cut to their columns' widths, and the width.
  struct Cut {
    std::string_view column;
    int width;
  };
  std::vector<Cut> names_cut;
  // Drawn numbers another record held already: nothing was stored with them.
  std::vector<std::int32_t> keys_taken;
  // Found under an older stored form of the identifier (blanks around it, a
  // no-break space or tab inside, a letter decomposed).
  bool older_form = false;
  // Why the look for older stored forms was refused, where it was: the
  // patient was registered without it.
  std::optional<std::string> older_forms_unsearched;
  // The number drawn, where the database stored the record under another
  // (a trigger that sets ID): PatientKey is the stored one.
  std::optional<std::int32_t> key_replaced;
};

// How a registration's commit goes. Between kBegun and its answer nobody
// knows whether the patient is registered; after kDurable the patient is,
// whatever fails later.
enum class CommitState {
  kBegun,
  kDurable,
  kRefused,     // the server answered with a refusal: nothing was stored
  kUnanswered,  // the connection was lost before the answer came
};
// Told of each step of a registration's commit, with the new record's key.
using CommitWatch = std::function<void(CommitState state, std::int32_t key)>;

// Needs the store connected with its dataset open. Finds the patient by
// identifier or registers it and commits; then confirms the key. When
// another workstation registers the same identifier at the same moment, its
// record is taken. Throws on refused input and on any store failure (the
// caller rolls back).
PatientLookup FindOrRegisterPatient(TDM& DM, const PatientParticulars& patient,
                                    const CommitWatch& commit_watch = {});

// The lookups a run sends, for patlink-check: the one request, reading what
// a registration needs but only reading the generator, the ordered lookup
// of both forms, and the look for older stored forms, in one request and
// one by one. Throws DatabaseError where the server or the
// message rule refuses either, as it would refuse a run's.
void TryLookups(TDM& DM, const PatientParticulars& patient);

}  // namespace patlink
