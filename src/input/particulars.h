// What the caller's parameters must be: one rule for each, applied here and
// nowhere else, by both programs, the registration lock, the registration
// and patlink-check. Clinics' records software sends what its users typed or
// pasted: blanks from fixed-width fields, no-break spaces, text composed
// either way, invisible characters, and names that were not quoted.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/fb_client.h"
#include "store/store_definition.h"

namespace patlink {

// Input the program refuses to look up or register from. The message names
// the rule, never the text.
class RegistrationRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller's four particulars, in the connection's character set.
struct PatientParticulars {
  std::string ParamLastName;
  std::string ParamFirstName;
  std::string ParamBirthDate;
  // The identifier by its rule (ReadIdentifier): looked up first, locked
  // and stored.
  std::string ParamPatientId;
  // The identifier exactly as sent, where that differs and the store could
  // hold it: a record stored so by an earlier version or another program is
  // still found, so no duplicate is made.
  std::optional<std::string> patient_id_as_sent;
  // A name that holds a character with no stand-in in code page 1250 is
  // empty here and flagged: only a registration needs the names, so only a
  // registration fails on it.
  bool last_name_unstorable = false;
  bool first_name_unstorable = false;
  // Some character of a name stands as its base letter or its ASCII form.
  bool transliterated = false;
};

struct CallerIdentifier {
  std::string normalized;  // code page 1250
  std::optional<std::string> as_sent;  // code page 1250; only where it differs
};

// The identifier: composed (NFC); leading and trailing white space removed;
// each white-space character left inside one blank (runs kept). Refused when
// it is then empty, holds an invisible character anywhere, or holds a
// character outside code page 1250 (no stand-ins: it finds the patient).
CallerIdentifier ReadIdentifier(std::string_view utf8);

// The same rule for an identifier as stored (code page 1250); nothing where
// a run would refuse it.
std::optional<std::string> NormalizeStoredIdentifier(std::string_view win1250);
// How a column's bytes are decoded: as code page 1250 (WIN1250, NONE,
// OCTETS, ASCII: what a connection in code page 1250 stored), as UTF-8
// (UTF8, UNICODE_FSS), or not at all (any other: only ASCII is compared).
enum class StoredCharacterSet { kCodePage1250, kUtf8, kOther };
StoredCharacterSet StoredCharacterSetById(std::int64_t rdb_character_set_id);
StoredCharacterSet StoredCharacterSetByName(std::string_view rdb_character_set_name);

// The same rule for the bytes of a column in its character set, which may
// hold the identifier decomposed (UTF8); code page 1250.
std::optional<std::string> NormalizeStoredIdentifier(std::string_view bytes, StoredCharacterSet set);

// What a stored identifier can hold that the rule above changes, for a
// search of the records in older forms: code page 1250 bytes (the blank
// aside, which only leads), the first bytes of such characters in UTF-8,
// and the ASCII characters that a character of its own composes to (the
// Kelvin sign to K). Asked of the rule itself, once.
struct ChangedByTheRule {
  std::string win1250_bytes;
  std::string utf8_lead_bytes;
  std::string ascii_composed_from_others;
};
const ChangedByTheRule& WhatTheIdentifierRuleChanges();

// A stored identifier shown without what identifies the patient: each
// letter "A", each digit "9", blanks inside and punctuation as they are,
// and each character the rule removes or changes as <XX> (its byte, or
// <U+XXXX> in a UTF8 column). Trailing blanks are left out.
std::string MaskedStoredIdentifier(std::string_view bytes, StoredCharacterSet set);

struct StorableName {
  std::string win1250;
  bool transliterated = false;
};

// A name: invisible characters dropped, then composed; a character code page
// 1250 lacks replaced by its stand-in (StandIn); every run of white space
// one blank; no leading or trailing blanks. Nothing when some character has
// no stand-in, or the text is not UTF-8.
std::optional<StorableName> ReadName(std::string_view utf8);

// DDMMYYYY in the first eight characters, all decimal digits, forming a date
// of the Gregorian calendar in the years 1 to 9999; later characters are
// ignored. Throws RegistrationRefused otherwise.
Date ParseBirthDate(std::string_view text);

// The caller's parameters (UTF-8) by the rules above. More than four while
// the third is no date means the command line moved (a name with a blank,
// not quoted): refused, or the fourth would find another patient. With a
// date, the fifth and later are ignored. The identifier's refusals throw
// RegistrationRefused; the names and the date stop only a registration.
PatientParticulars ReadParticulars(const std::vector<std::string>& parameters,
                                   const StoreDefinition& store);

}  // namespace patlink
