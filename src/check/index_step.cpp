#include <algorithm>
#include <chrono>

#include "check/steps.h"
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

struct Duplicates {
  // Identifiers that occur more than once, as "K-1 (2 records)".
  std::vector<std::string> identifiers;
  // Records whose blank identifier another record shares: patients the
  // perimetry application took without one, no mistake to correct.
  std::int64_t blank_records = 0;
};

bool IsBlank(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

Duplicates DuplicateIdentifiers(Reader& reader) {
  const std::string column(kIdentifierColumn);
  Duplicates duplicates;
  for (const Row& row : reader.Query("SELECT " + column + ", COUNT(*) FROM " + reader.Table() +
                                     " WHERE " + column + " IS NOT NULL GROUP BY " + column +
                                     " HAVING COUNT(*) > 1")) {
    const std::string id = WithoutTrailingBlanks(row[0].text() ? *row[0].text() : "?");
    const std::int64_t records = WholeNumber(row[1]).value_or(0);
    if (IsBlank(id))
      duplicates.blank_records += records;
    else
      duplicates.identifiers.push_back("\"" + id + "\" (" + std::to_string(records) + " records)");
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
    notes.push_back("Each lookup reads the whole table: " + std::to_string(table.rows) + " rows" +
                    (lookup_time ? ", one lookup took " + Milliseconds(*lookup_time) + " now" : "") +
                    "; it grows with the table.");
  }
  notes.push_back("Two workstations registering one new patient at the same moment can register it "
                  "twice: only a unique index lets the server refuse the second record.");
  const Duplicates duplicates = clock.Slow(
      "the search for identifiers that occur more than once", [&] { return DuplicateIdentifiers(reader); });
  const std::vector<std::string>& identifiers = duplicates.identifiers;
  if (identifiers.empty() && duplicates.blank_records == 0) {
    notes.push_back("Run on the server, while no workstation registers patients:");
    notes.push_back("  CREATE UNIQUE INDEX " + reader.Table() + "_" + column + "_UNIQUE ON " + on + ";");
  } else {
    if (!identifiers.empty()) {
      std::vector<std::string> listed(identifiers.begin(),
                                      identifiers.begin() + std::min(identifiers.size(), kDuplicatesListed));
      if (identifiers.size() > listed.size())
        listed.push_back("and " + std::to_string(identifiers.size() - listed.size()) + " more");
      notes.push_back("These identifiers already occur more than once, so a unique index cannot be "
                      "made yet: " + Join(listed, ", ") + ".");
      notes.push_back("Correct them in the perimetry application, then run this check again.");
    }
    if (duplicates.blank_records > 0)
      notes.push_back(std::to_string(duplicates.blank_records) + " records share a blank " + column +
                      ": patients the perimetry application took without an identifier, which need no "
                      "correcting. While they are there, the server cannot make a unique index on " +
                      column + ". The programs themselves never register a blank identifier.");
    if (!indexed) {
      notes.push_back(identifiers.empty() ? "Lookups get fast with:" : "Meanwhile lookups get fast with:");
      notes.push_back("  CREATE INDEX " + reader.Table() + "_" + column + " ON " + on + ";");
    }
  }
  report.Step(Status::kWarning, step, indexed ? "present, but not unique" : "none", notes);
}

}  // namespace patlink::check
