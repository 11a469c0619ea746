#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "check/steps.h"
#include "input/particulars.h"
#include "registration/registration.h"

namespace patlink::check {

namespace {

// More groups than this are counted, not listed.
constexpr std::size_t kGroupsListed = 10;

// The bytes that the identifier rule removes or changes inside an
// identifier (controls, the no-break space, the soft hyphen...), asked of
// the rule itself. Stored identifiers holding none of them, and no leading
// blank, are as a run would send them.
std::vector<char> BytesTheRuleChanges() {
  std::vector<char> bytes;
  for (int byte = 1; byte < 256; ++byte) {
    if (byte == ' ') continue;
    const std::string probe = std::string("a") + static_cast<char>(byte) + "a";
    if (NormalizeStoredIdentifier(probe) != probe) bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

// An identifier as the screen can show it: what the rule changes in <..>.
std::string Shown(std::string_view id) {
  std::string shown = "\"";
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    const std::string probe = std::string("a") + c + "a";
    if (c != ' ' && NormalizeStoredIdentifier(probe) != probe) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", byte);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

}  // namespace

void CheckIdentifierForms(Reader& reader, Report& report, DatabaseClock& clock) {
  const std::string column(kIdentifierColumn);
  const std::string step = "identifiers stored in other forms";
  // Only the identifiers that could differ from their rule's form are read;
  // the bytes are bound, never spliced into the statement.
  std::string sql = "SELECT DISTINCT " + column + " FROM " + reader.Table() + " WHERE " + column +
                    " STARTING WITH ' '";
  std::vector<Value> parameters;
  for (const char byte : BytesTheRuleChanges()) {
    sql += " OR " + column + " CONTAINING ?";
    parameters.push_back(Value::Text(std::string(1, byte)));
  }
  const std::vector<Row> candidates =
      clock.Slow("the search for identifiers stored with blanks or invisible characters",
                 [&] { return reader.Query(sql, parameters); });

  // The forms that a run takes for one patient, by the form it looks up first.
  std::map<std::string, std::set<std::string>> forms;
  for (const Row& row : candidates) {
    if (!row[0].text()) continue;
    const std::string stored = WithoutTrailingBlanks(*row[0].text());
    // One a run refuses (empty, invisible characters) is found by no run.
    if (const std::optional<std::string> normalized = NormalizeStoredIdentifier(stored))
      if (*normalized != stored) forms[*normalized].insert(stored);
  }
  std::vector<std::string> groups;
  for (auto& group : forms) {
    const std::string& normalized = group.first;
    std::set<std::string>& stored = group.second;
    const std::string count_sql =
        "SELECT COUNT(*) FROM " + reader.Table() + " WHERE " + column + " = ?";
    const auto same = clock.Slow("the count of an identifier's records",
                                 [&] { return reader.Query(count_sql, {Value::Text(normalized)}); });
    if (!same.empty() && WholeNumber(same[0][0]).value_or(0) > 0) stored.insert(normalized);
    if (stored.size() < 2) continue;
    std::vector<std::string> shown;
    for (const std::string& id : stored) shown.push_back(Shown(id));
    groups.push_back(Join(shown, " and "));
  }
  if (groups.empty()) {
    report.Step(Status::kOk, step, "no two stored identifiers are one patient's");
    return;
  }
  std::vector<std::string> listed(groups.begin(), groups.begin() + std::min(groups.size(), kGroupsListed));
  if (groups.size() > listed.size()) listed.push_back("and " + std::to_string(groups.size() - listed.size()) + " more");
  std::vector<std::string> notes = {
      "The programs remove blanks around an identifier and read a tab or no-break space in it as a",
      "blank, so each of these is one identifier to them (<XX>: the byte in hexadecimal). A run finds",
      "the form so cleaned first, else the form its caller sent: one patient may be found in",
      "different records by different callers:"};
  for (const std::string& group : listed) notes.push_back("  " + group);
  notes.push_back("Merge or correct these records in the perimetry application.");
  report.Step(Status::kWarning, step,
              std::to_string(groups.size()) + " identifier" + (groups.size() == 1 ? " is" : "s are") +
                  " stored in forms that the programs take for one patient",
              notes);
}

}  // namespace patlink::check
