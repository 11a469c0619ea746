#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "check/catalogue.h"
#include "cmdline/command_line.h"

#include "check/steps.h"
#include "input/particulars.h"
#include "registration/registration.h"

namespace patlink::check {

namespace {

// More groups than this are counted, not listed.
constexpr std::size_t kGroupsListed = 10;

std::string AsciiChar(char byte) { return "ASCII_CHAR(" + std::to_string(static_cast<unsigned char>(byte)) + ")"; }

}  // namespace

void CheckIdentifierForms(Reader& reader, Report& report, DatabaseClock& clock) {
  const std::string column(kIdentifierColumn);
  const std::string step = "identifiers stored in other forms";
  const std::map<std::string, std::string> sets = ReadCharacterSets(reader);
  const auto named = sets.find(column);
  const StoredCharacterSet set = StoredCharacterSetByName(named == sets.end() ? "NONE" : named->second);
  int width = 255;
  for (const CatalogueEntry& entry : ReadColumns(reader))
    if (entry.name == column && entry.width > 0) width = entry.width;
  // Only the identifiers that could differ from their rule's form are read,
  // as the bytes stored (no letter can fail them); the bytes sought are
  // bound, never spliced into the statement.
  const std::string as_bytes =
      "CAST(" + column + " AS VARCHAR(" + std::to_string(std::min(width * 4, 32765)) + ") CHARACTER SET OCTETS)";
  std::string condition = column + " STARTING WITH ' '";
  std::vector<Value> parameters;
  // What the rule changes, asked of the rule itself, as a run asks it.
  const ChangedByTheRule& changed = WhatTheIdentifierRuleChanges();
  const std::string& changes = changed.win1250_bytes;
  for (const char byte : changes) {
    if (set == StoredCharacterSet::kUtf8 && static_cast<unsigned char>(byte) >= 0x80) continue;
    condition += " OR " + column + " CONTAINING ?";
    parameters.push_back(Value::Text(std::string(1, byte)));
  }
  if (set == StoredCharacterSet::kUtf8)
    for (const char byte : changed.utf8_lead_bytes) {
      condition += " OR " + as_bytes + " CONTAINING ?";
      parameters.push_back(Value::Text(std::string(1, static_cast<char>(byte))));
    }
  const std::vector<Row> candidates =
      clock.Slow("the search for identifiers stored with blanks or invisible characters", [&] {
        return reader.Query("SELECT " + as_bytes + " FROM " + reader.Table() + " WHERE " + condition, parameters);
      });

  // The records in older forms, counted by their form shown masked; the
  // identifiers they are, by the form a run looks up first; the bytes that
  // make them older forms, for the statement that shows them.
  std::map<std::string, std::int64_t> masked;
  std::map<std::string, std::set<std::string>> forms;
  std::set<char> found_bytes;
  std::int64_t records = 0;
  for (const Row& row : candidates) {
    if (!row[0].text()) continue;
    const std::string stored = WithoutTrailingBlanks(*row[0].text());
    // One a run refuses (empty, invisible characters) is found by no run.
    const std::optional<std::string> normalized = NormalizeStoredIdentifier(stored, set);
    if (!normalized) continue;
    if (stored == (set == StoredCharacterSet::kUtf8 ? Win1250ToUtf8(*normalized) : *normalized)) continue;
    ++records;
    ++masked[MaskedStoredIdentifier(stored, set)];
    forms[*normalized].insert(stored);
    if (set != StoredCharacterSet::kUtf8)
      for (const char byte : stored)
        if (std::find(changes.begin(), changes.end(), byte) != changes.end()) found_bytes.insert(byte);
  }
  if (records == 0) {
    report.Step(Status::kOk, step, "no identifier is stored in an older form");
    return;
  }
  // Older forms that another record holds in the rule's form, or another
  // older form: one patient in two records.
  std::int64_t shared = 0;
  for (const auto& form : forms) {
    // Named, not bound: a lambda below takes it.
    const std::string& normalized = form.first;
    const std::set<std::string>& stored = form.second;
    if (stored.size() > 1) {
      ++shared;
      continue;
    }
    // The same bytes, not the collation's equality, which may ignore case
    // or accents where the programs do not.
    const std::string as_stored = set == StoredCharacterSet::kUtf8 ? Win1250ToUtf8(normalized) : normalized;
    try {
      const auto same = clock.Slow("the count of an identifier's records", [&] {
        return reader.Query("SELECT " + as_bytes + " FROM " + reader.Table() + " WHERE " + column + " = ?",
                            {Value::Text(normalized)});
      });
      if (std::any_of(same.begin(), same.end(), [&](const Row& row) {
            return row[0].text() && WithoutTrailingBlanks(*row[0].text()) == as_stored;
          }))
        ++shared;
    } catch (const DatabaseError&) {
      // A UTF8 column the connection cannot read without an index: not counted.
    }
  }
  std::vector<std::string> listed;
  for (const auto& [form, count] : masked) {
    if (listed.size() == kGroupsListed) {
      listed.push_back("and " + std::to_string(masked.size() - kGroupsListed) + " forms more");
      break;
    }
    listed.push_back("\"" + form + "\" (" + std::to_string(count) + (count == 1 ? " record)" : " records)"));
  }
  std::string shows = "SELECT ID, " + column + " FROM " + reader.Table() + " WHERE " + column + " STARTING WITH ' '";
  for (const char byte : found_bytes) shows += " OR " + column + " CONTAINING " + AsciiChar(byte);
  std::vector<std::string> notes = {
      "The programs remove blanks and control characters around an identifier, read a tab or no-break",
      "space in it as a blank and compose decomposed letters, so each of these is an identifier in an",
      "older form, stored by an earlier version or another program. A run finds such a record when",
      "none holds the identifier as the rule has it. The forms, each letter shown as A and each digit",
      "as 9 (<XX>: the character the rule changes, in hexadecimal):"};
  for (const std::string& line : listed) notes.push_back("  " + line);
  if (shared > 0)
    notes.push_back(std::to_string(shared) + " of these identifiers " + (shared == 1 ? "is" : "are") +
                    " stored in more than one record: one patient in two records, which a caller may find apart.");
  if (set != StoredCharacterSet::kUtf8) {
    notes.push_back("The statement that shows them (Firebird 2.1 or later; isql, on the server):");
    notes.push_back("  " + shows + ";");
  }
  notes.push_back("Correct these records in the perimetry application, merging those of one patient.");
  report.Step(Status::kWarning, step,
              std::to_string(records) + " record" + (records == 1 ? " holds an identifier" : "s hold identifiers") +
                  " in an older form",
              notes);
}

}  // namespace patlink::check
