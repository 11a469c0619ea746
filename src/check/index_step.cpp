/*
 * Checks the identifier column's index. An active unique index on that column alone passes.
 * Otherwise a warning explains the cost of full-table lookups and of double registrations, then
 * offers a statement to run. The column's collation decides between a plain unique index and one
 * computed over the identifier's bytes. While identifiers already occur more than once, or are
 * blank, those are reported instead of the unique-index statement.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "check/catalogue.h"
#include "check/steps.h"
#include "input/particulars.h"
#include "registration/registration.h"

namespace patlink::check {

namespace {

// Active indices whose first column is the given one.
constexpr char kIndexSql[] =
    "SELECT I.RDB$INDEX_NAME, I.RDB$UNIQUE_FLAG, I.RDB$SEGMENT_COUNT"
    " FROM RDB$INDICES I"
    " JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME"
    " WHERE I.RDB$RELATION_NAME = ? AND S.RDB$FIELD_NAME = ? AND S.RDB$FIELD_POSITION = 0"
    " AND (I.RDB$INDEX_INACTIVE IS NULL OR I.RDB$INDEX_INACTIVE = 0)";

// More identifiers than this many duplicates are counted, not listed.
constexpr std::size_t kDuplicatesListed = 10;

// Filled by DuplicateIdentifiers; CheckIndex reads it to choose between offering the index
// statement and listing what must be corrected first.
struct Duplicates {
  // Identifiers that occur more than once, as "K-1 (2 records)".
  std::vector<std::string> identifiers;
  // Records whose blank identifier another record shares: patients the
  // perimetry application took without one, no mistake to correct.
  std::int64_t blank_records = 0;
};

// The column's collation: its own, else its domain's, else its character
// set's default (0). Plain columns, as InterBase 6 has them.
constexpr char kCollationIdsSql[] =
    "SELECT RF.RDB$COLLATION_ID, F.RDB$COLLATION_ID, F.RDB$CHARACTER_SET_ID"
    " FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE"
    " WHERE RF.RDB$RELATION_NAME = ? AND RF.RDB$FIELD_NAME = ?";
constexpr char kCollationNameSql[] =
    "SELECT RDB$COLLATION_NAME FROM RDB$COLLATIONS WHERE RDB$CHARACTER_SET_ID = ? AND RDB$COLLATION_ID = ?";

// The column's collation by name; nothing where the catalogue does not say.
std::optional<std::string> Collation(Reader& reader, const std::string& column) {
  // Only the first catalogue row is used. No row means the catalogue does not know the table or
  // column, and nothing is returned.
  const std::vector<Row> ids = reader.Query(kCollationIdsSql, {Value::Text(reader.Table()), Value::Text(column)});
  if (ids.empty()) return std::nullopt;
  const Row& row = ids[0];
  // A column without its own collation, on a domain with collation 3, yields 3; with neither set,
  // the result is 0, the character set's default.
  const std::int64_t collation = WholeNumber(row[0]).value_or(WholeNumber(row[1]).value_or(0));
  const std::int64_t character_set = WholeNumber(row[2]).value_or(0);
  const std::vector<Row> names =
      reader.Query(kCollationNameSql, {Value::Integer(character_set), Value::Integer(collation)});
  if (names.empty() || !names[0][0].text()) return std::nullopt;
  return WithoutTrailingBlanks(*names[0][0].text());
}

// Whether a collation's equality ignores case or accents, as Firebird names
// such collations (WIN_CZ_CI_AI, UNICODE_CI, PXW_CSY...: the _CI and _AI
// ones; the Paradox and dBASE ones fold case too).
bool IgnoresCaseOrAccents(std::string_view name) {
  // Matching is by substring and prefix only: UNICODE_CI matches the first test and PXW_CSY the
  // prefix test. A name matching none, such as WIN1250, is taken to tell case and accents apart.
  return name.find("_CI") != std::string_view::npos || name.find("_AI") != std::string_view::npos ||
         name.starts_with("PXW_") || name.starts_with("DB_");
}

bool IsBlank(std::string_view id) {
  // Every byte up to and including the space counts, so control characters are blank too. An empty
  // identifier is blank, since all_of holds on an empty range.
  return std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

Duplicates DuplicateIdentifiers(Reader& reader) {
  const std::string column(kIdentifierColumn);
  Duplicates duplicates;
  // Only non-null values held by two or more records come back, one row per value with its record
  // count.
  for (const Row& row : reader.Query("SELECT " + column + ", COUNT(*) FROM " + reader.Table() +
                                     " WHERE " + column + " IS NOT NULL GROUP BY " + column +
                                     " HAVING COUNT(*) > 1")) {
    // A null text is shown as "?". Trailing blanks are removed, so a value made only of blanks
    // becomes empty and is counted as blank.
    const std::string id = WithoutTrailingBlanks(row[0].text() ? *row[0].text() : "?");
    const std::int64_t records = WholeNumber(row[1]).value_or(0);
    // Blank values are summed rather than listed. Two trimmed-blank groups, of 3 and 2 records,
    // give blank_records 5.
    if (IsBlank(id))
      duplicates.blank_records += records;
    else
      // Shown masked: an identifier is a patient's.
      duplicates.identifiers.push_back("\"" + MaskedStoredIdentifier(id, StoredCharacterSet::kCodePage1250) +
                                       "\" (" + std::to_string(records) + " records)");
  }
  return duplicates;
}

}  // namespace

void CheckIndex(Reader& reader, const TableState& table, Report& report, DatabaseClock& clock,
                std::optional<std::chrono::duration<double, std::milli>> lookup_time) {
  const std::string column(kIdentifierColumn);
  const std::string step = "index on " + column;
  const std::string on = reader.Table() + " (" + column + ")";
  bool indexed = false;
  std::string unique;
  // Any active index led by the column sets indexed. Only one that is unique and has a single
  // segment is recorded as unique, and the last such row wins.
  for (const Row& row : reader.Query(kIndexSql, {Value::Text(reader.Table()), Value::Text(column)})) {
    indexed = true;
    // Unique on this one column alone, not on a combination.
    if (WholeNumber(row[1]) == 1 && WholeNumber(row[2]) == 1) unique = WithoutTrailingBlanks(row[0].text() ? *row[0].text() : "");
  }
  if (!unique.empty()) {
    report.Step(Status::kOk, step, unique + ", unique");
    return;
  }
  std::vector<std::string> notes;
  if (!indexed) {
    // This is added only when no index starts with the column; when lookup_time is given, the
    // measured time of one lookup is added.
    notes.push_back("Each lookup reads the whole table: " + std::to_string(table.rows) + " rows" +
                    (lookup_time ? ", one lookup took " + Milliseconds(*lookup_time) + " now" : "") +
                    "; it grows with the table.");
  }
  notes.push_back("Two workstations registering one new patient at the same moment can register it "
                  "twice: only a unique index lets the server refuse the second record.");
  std::optional<std::string> collation;
  try {
    collation = Collation(reader, column);
  } catch (const DatabaseError&) {
    // A catalogue that does not say: the advice without it.
  }
  // merges decides which statement is offered: a plain unique index, or one computed over the
  // identifier's bytes.
  const bool merges = collation && IgnoresCaseOrAccents(*collation);
  std::string bytes_index;
  if (merges) {
    // As wide as the column's bytes: four bytes a character only where the
    // column has them, or the key may exceed what the page size allows.
    int width = 255;
    for (const CatalogueEntry& entry : ReadColumns(reader))
      if (entry.name == column && entry.width > 0) width = entry.width;
    const std::map<std::string, std::string> sets = ReadCharacterSets(reader);
    const auto set = sets.find(column);
    // Bytes per character follow the column's character set: 4 for UTF8, 3 for UNICODE_FSS,
    // otherwise 1. A UTF8 column of width 40 gives VARCHAR(160) in the computed index.
    const int bytes_per_character = set == sets.end() ? 1
                                    : set->second == "UTF8"        ? 4
                                    : set->second == "UNICODE_FSS" ? 3
                                                                   : 1;
    notes.push_back("The column's collation is " + *collation + ", which ignores case or accents: a unique index on");
    notes.push_back("it would take identifiers that differ only there (C-1001 and c-1001, or an accented C) for one");
    notes.push_back("patient and refuse to register the second, which the programs take for another patient. On");
    notes.push_back("Firebird 2.0 or later, a unique index on the identifier's bytes keeps them apart instead.");
    bytes_index = "  CREATE UNIQUE INDEX " + reader.Table() + "_" + column + "_BYTES ON " + reader.Table() +
                  " COMPUTED BY (CAST(" + column + " AS VARCHAR(" + std::to_string(bytes_per_character * width) +
                  ") CHARACTER SET OCTETS));";
  } else if (collation) {
    notes.push_back("The column's collation is " + *collation +
                    ", which tells identifiers apart by case and accents, as the programs do.");
  }
  const Duplicates duplicates = clock.Slow(
      "the search for identifiers that occur more than once", [&] { return DuplicateIdentifiers(reader); });
  const std::vector<std::string>& identifiers = duplicates.identifiers;
  // The CREATE UNIQUE INDEX statement is offered only when there are neither named nor blank
  // duplicates, since the server cannot make a unique index over either.
  if (identifiers.empty() && duplicates.blank_records == 0) {
    notes.push_back("Run on the server, while no workstation registers patients:");
    notes.push_back(merges ? bytes_index
                           : "  CREATE UNIQUE INDEX " + reader.Table() + "_" + column + "_UNIQUE ON " + on + ";");
  } else {
    if (!identifiers.empty()) {
      // At most kDuplicatesListed (10) are named: 13 duplicates show 10, then "and 3 more".
      std::vector<std::string> listed(identifiers.begin(),
                                      identifiers.begin() + std::min(identifiers.size(), kDuplicatesListed));
      if (identifiers.size() > listed.size())
        listed.push_back("and " + std::to_string(identifiers.size() - listed.size()) + " more");
      notes.push_back("These identifiers already occur more than once, so a unique index cannot be "
                      "made yet (each letter shown as A, each digit as 9): " + Join(listed, ", ") + ".");
      notes.push_back("They show with: SELECT " + column + ", COUNT(*) FROM " + reader.Table() + " WHERE " + column +
                      " IS NOT NULL GROUP BY " + column + " HAVING COUNT(*) > 1;");
      notes.push_back("Correct them in the perimetry application, then run this check again.");
    }
    if (duplicates.blank_records > 0)
      notes.push_back(std::to_string(duplicates.blank_records) + " records share a blank " + column +
                      ": patients the perimetry application took without an identifier, which need no "
                      "correcting. While they are there, the server cannot make a unique index on " +
                      column + ". The programs themselves never register a blank identifier.");
    // Without any index, a plain non-unique index is still offered, since it speeds lookups and
    // duplicates do not prevent it.
    if (!indexed) {
      notes.push_back(identifiers.empty() ? "Lookups get fast with:" : "Meanwhile lookups get fast with:");
      notes.push_back("  CREATE INDEX " + reader.Table() + "_" + column + " ON " + on + ";");
    }
  }
  // Every path past the unique case ends in a warning, never a problem. The headline is "none"
  // when no index starts with the column, otherwise "present, but not unique".
  report.Step(Status::kWarning, step, indexed ? "present, but not unique" : "none", notes);
}

}  // namespace patlink::check
