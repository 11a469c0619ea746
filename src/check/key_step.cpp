/*
 * Checks that the generator's field has an active unique index on that column alone. Without one,
 * it looks for an inactive index of that kind and for numbers held by several records. With no
 * shared numbers, it proposes creating the index or reactivating the inactive one. With shared
 * numbers, it lists them and asks for renumbering before the index. Every outcome other than an
 * active unique index is reported as a problem.
 */
#include <algorithm>

#include "check/steps.h"

namespace patlink::check {

namespace {

// Active unique indices (a primary key or unique constraint has one) on the
// one column alone.
constexpr char kUniqueIndexSql[] =
    "SELECT I.RDB$INDEX_NAME"
    " FROM RDB$INDICES I"
    " JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME"
    " WHERE I.RDB$RELATION_NAME = ? AND S.RDB$FIELD_NAME = ? AND I.RDB$UNIQUE_FLAG = 1"
    " AND I.RDB$SEGMENT_COUNT = 1 AND (I.RDB$INDEX_INACTIVE IS NULL OR I.RDB$INDEX_INACTIVE = 0)";

// The same, made inactive (by hand, or by a restore that could not make it).
constexpr char kInactiveUniqueIndexSql[] =
    "SELECT I.RDB$INDEX_NAME"
    " FROM RDB$INDICES I"
    " JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME"
    " WHERE I.RDB$RELATION_NAME = ? AND S.RDB$FIELD_NAME = ? AND I.RDB$UNIQUE_FLAG = 1"
    " AND I.RDB$SEGMENT_COUNT = 1 AND I.RDB$INDEX_INACTIVE = 1";

// Numbers are no one's particulars: a few are listed, the rest counted.
constexpr std::size_t kSharedListed = 10;

}  // namespace

void CheckKey(Reader& reader, Report& report, DatabaseClock& clock) {
  const std::string field(reader.store().generator_field);
  const std::string step = "key on " + field;
  std::string unique;
  // When several indices match, the last row's name is kept; any one of them is enough for OK.
  for (const Row& row : reader.Query(kUniqueIndexSql, {Value::Text(reader.Table()), Value::Text(field)}))
    unique = WithoutTrailingBlanks(row[0].text() ? *row[0].text() : "");
  if (!unique.empty()) {
    report.Step(Status::kOk, step, unique + ", unique");
    return;
  }
  std::string inactive;
  // This is consulted only when no active unique index exists; a name found here turns the advice
  // from CREATE UNIQUE INDEX into ALTER INDEX ... ACTIVE.
  for (const Row& row :
       reader.Query(kInactiveUniqueIndexSql, {Value::Text(reader.Table()), Value::Text(field)}))
    inactive = WithoutTrailingBlanks(row[0].text() ? *row[0].text() : "");
  // InterBase 6 SQL: no derived table counts the groups, the rows do.
  const std::string shared_sql = "SELECT " + field + ", COUNT(*) FROM " + reader.Table() + " WHERE " + field +
                                 " IS NOT NULL GROUP BY " + field + " HAVING COUNT(*) > 1";
  const std::vector<Row> shared =
      clock.Slow("the search for " + field + "s held by more than one record", [&] { return reader.Query(shared_sql); });
  // With no shared numbers the index can be made at once, so the problem is reported together with
  // the statement to run.
  if (shared.empty()) {
    report.Step(Status::kProblem, step,
                (inactive.empty() ? "none" : "the unique index " + inactive + " is inactive") +
                    ": nothing stops two records from sharing a number (the programs guard their own "
                    "registrations; an import, a restore or another program may not)",
                {"Run on the server, while no workstation registers patients:",
                 inactive.empty() ? "  CREATE UNIQUE INDEX " + reader.Table() + "_" + field + "_UNIQUE ON " +
                                        reader.Table() + " (" + field + ");"
                                  : "  ALTER INDEX " + inactive + " ACTIVE;"});
    return;
  }
  std::vector<std::string> listed;
  // Only the first kSharedListed (10) groups are named: 14 shared numbers show 10, then "and 4
  // more".
  for (std::size_t i = 0; i < shared.size() && i < kSharedListed; ++i) {
    const auto id = WholeNumber(shared[i][0]);
    // A number that does not read as a whole number shows as "?", and an unreadable count as 0.
    listed.push_back((id ? std::to_string(*id) : "?") + " (" +
                     std::to_string(WholeNumber(shared[i][1]).value_or(0)) + " records)");
  }
  if (shared.size() > listed.size()) listed.push_back("and " + std::to_string(shared.size() - listed.size()) + " more");
  // The headline counts shared numbers, not records: two numbers, each held by three records, give
  // "2 numbers are".
  report.Step(Status::kProblem, step,
              "none, and " + std::to_string(shared.size()) + " " + (shared.size() == 1 ? "number is" : "numbers are") +
                  " held by more than one record: the programs hand none of them off, since each names no "
                  "single patient",
              {field + "s shared: " + Join(listed, ", ") + ".", "They show with:", "  " + shared_sql + ";",
               "Give each of those records a number of its own (the perimetry application's supplier knows "
               "which other tables use it), then run this check again for the unique index" +
                   (inactive.empty() ? std::string(".")
                                     : " (the inactive " + inactive + " can be made active again then).")});
}

}  // namespace patlink::check
