// The rules on what a hand-off names, over generated stored data: tables
// with and without a key on ID, IDs that records share, identifiers with
// several records, identifiers stored in older forms (blanks, tabs and
// control characters around them, a no-break space or tab inside) and sent
// in any form, generators behind the IDs or below one, last names in a
// UTF8 column with letters code page 1250 lacks. Seeded; the seed is
// printed, and PATLINK_SEED=N repeats a run. "An identifier" below is one
// by the identifier rule, whatever its form.
//
// Checked after every run:
// - a number handed off names exactly one record, and its identifier is the
//   caller's;
// - a run adds at most one record, only for an identifier that had none,
//   under a positive number no other record holds;
// - an identifier whose one record holds its number alone is handed off
//   under that number;
// - a trace that says "registered, ID n" names the record stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "support/perimeter.h"
#include "support/test_database.h"

namespace patlink {
namespace {

using testing::PerimeterStandIn;
using testing::ProgramResult;
using testing::RunProgram;
using testing::Schema;
using testing::TestDatabase;
using Lines = std::vector<std::string>;

std::uint64_t Seed() {
  if (const char* given = std::getenv("PATLINK_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

struct Record {
  long id;
  std::string identifier;
};

// The table as ID and identifier, in ID order.
std::vector<Record> Records(TestDatabase& db) {
  std::vector<Record> records;
  for (const auto& row : db.Query("SELECT ID, PATIENT_ID FROM PATIENTS ORDER BY ID"))
    records.push_back({std::stol(row[0].value_or("0")), row[1].value_or("")});
  return records;
}

std::size_t Holding(const std::vector<Record>& records, long id) {
  std::size_t n = 0;
  for (const Record& r : records) n += r.id == id;
  return n;
}

// An identifier by the rule, from its code page 1250 bytes: white space
// (blanks, controls, the no-break space) around it removed, inside it one
// blank each. The forms generated here need no more of the rule.
std::string ByTheRule(std::string_view bytes) {
  const auto white = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\xa0'; };
  std::string id;
  for (const char c : bytes) id += white(c) ? ' ' : c;
  const auto first = id.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return id.substr(first, id.find_last_not_of(' ') - first + 1);
}

std::size_t Of(const std::vector<Record>& records, const std::string& identifier) {
  std::size_t n = 0;
  for (const Record& r : records) n += ByTheRule(r.identifier) == identifier;
  return n;
}

// A statement's literal for bytes, each character the parser might take
// amiss as ASCII_CHAR(n).
std::string Literal(std::string_view bytes) {
  std::string literal = "''";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    literal += byte < ' ' || byte >= 0x80 ? " || ASCII_CHAR(" + std::to_string(byte) + ")"
                                          : " || '" + std::string(1, c) + "'";
  }
  return literal;
}

// Last names as a perimetry application may have stored them: letters of
// code page 1250, letters beyond it (only where the column is UTF8), none.
const std::vector<std::string> kLastNames1250 = {"_UTF8 'Novák'", "_UTF8 'Šťastná'", "'Brown'", "NULL"};
const std::vector<std::string> kLastNamesBeyond = {"_UTF8 'Nguyễn'", "_UTF8 'Ørsted'", "_UTF8 'Þórðarson'"};

TEST(StoredDataTest, AHandedOffNumberNamesOneRecordOfTheCallersIdentifier) {
  const std::uint64_t seed = Seed();
  std::cout << "seed " << seed << " (PATLINK_SEED=" << seed << " repeats it)\n";
  SCOPED_TRACE("PATLINK_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto below = [&](long n) { return std::uniform_int_distribution<long>(0, n - 1)(random); };
  constexpr int kRounds = 8;
  constexpr int kRunsPerRound = 4;
  PerimeterStandIn perimeter;
  perimeter.StartRunning();
  std::size_t seen = 0;
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    const bool keyed = below(3) == 0;
    const bool utf8 = below(2) == 0;
    Schema schema;
    if (!keyed) schema.id_constraint = "";
    if (utf8)
      schema.extra_sql = "ALTER TABLE PATIENTS DROP LAST_NAME;;ALTER TABLE PATIENTS ADD LAST_NAME VARCHAR(30) "
                         "CHARACTER SET UTF8";
    TestDatabase db("localhost:\\V_DATABASE\\VDATA.GDB");
    db.CreatePatients(schema);
    // Stored records: IDs from a small range, so that some repeat where no
    // key stops them; identifiers from a small pool, some with two records.
    std::set<long> used;
    const long stored = 2 + below(5);
    for (long i = 0; i < stored; ++i) {
      long id = 1 + below(8);
      if (keyed && !used.insert(id).second) continue;
      const std::vector<std::string>& names = utf8 && below(2) ? kLastNamesBeyond : kLastNames1250;
      // Half in the form the rule has, half in an older one.
      std::string form = below(2) ? "S-" + std::to_string(below(4)) : "S " + std::to_string(below(2));
      if (below(2)) {
        for (char& c : form)
          if (c == ' ') c = " \xa0\t"[below(3)];
        form = std::vector<std::string>{"", " ", "\t", "  "}[static_cast<std::size_t>(below(4))] + form +
               std::vector<std::string>{"", " ", "\t", "\r\n", "\x01"}[static_cast<std::size_t>(below(5))];
      }
      db.Exec("INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID, DATE_OF_BIRTH) VALUES (" + std::to_string(id) +
              ", " + names[static_cast<std::size_t>(below(static_cast<long>(names.size())))] + ", " +
              Literal(form) + ", '1950-03-05')");
    }
    const long generator = below(12) - 4;  // below one, behind the IDs, or past them
    db.Exec("SET GENERATOR MAIN_GENERATOR TO " + std::to_string(generator));
    const std::string setting = std::string(keyed ? "a key on ID" : "no key on ID") +
                                (utf8 ? ", UTF8 last names" : "") + ", generator at " + std::to_string(generator);

    for (int run = 0; run < kRunsPerRound; ++run) {
      const long kind = below(6);
      const std::string identifier = kind < 3   ? "S-" + std::to_string(below(4))
                                     : kind < 5 ? "S " + std::to_string(below(2))
                                                : "N-" + std::to_string(below(3));
      // Sent in some form of it (UTF-8).
      std::string sent = below(2) ? identifier : std::string(below(2) ? " " : "") + identifier + (below(2) ? "\t" : "");
      if (const auto blank = sent.find("S "); blank != std::string::npos && below(2)) sent.replace(blank + 1, 1, "\u00a0");
      const char* program = below(2) ? "patlink" : "patlink-local";
      const std::vector<Record> before = Records(db);
      SCOPED_TRACE("round " + std::to_string(round) + " (" + setting + "), run " + std::to_string(run) + ": " +
                   program + " for " + ::testing::PrintToString(sent) + "; before: " + [&] {
                     std::string list;
                     for (const Record& r : before) list += std::to_string(r.id) + ":" + ::testing::PrintToString(r.identifier) + " ";
                     return list;
                   }());
      const ProgramResult result = RunProgram(program, {"Novák", "Jan", "05031950", sent});
      EXPECT_EQ(result.exit_code, 0) << result.standard_error;
      const std::vector<Record> after = Records(db);
      const Lines all = perimeter.Messages();
      const Lines messages(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
      seen = all.size();
      const std::string traces = ::testing::PrintToString(result.traces);

      // At most one record added, only for an identifier that had none,
      // under a positive number no other record holds.
      ASSERT_LE(after.size(), before.size() + 1) << traces;
      if (after.size() == before.size() + 1) {
        EXPECT_EQ(Of(before, identifier), 0u) << traces;
        EXPECT_EQ(Of(after, identifier), 1u) << traces;
        for (const Record& r : after) {
          if (ByTheRule(r.identifier) != identifier) continue;
          EXPECT_GE(r.id, 1) << traces;
          EXPECT_EQ(Holding(after, r.id), 1u) << traces;
        }
      }
      // A number handed off names one record, of the caller's identifier.
      ASSERT_LE(messages.size(), 1u) << traces;
      std::optional<long> handed;
      if (!messages.empty()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(messages[0], m, std::regex(R"(1025 1 (-?\d+) reply 1)"))) << messages[0];
        handed = std::stol(m[1]);
        EXPECT_EQ(Holding(after, *handed), 1u) << traces;
        for (const Record& r : after) {
          if (r.id == *handed) {
            EXPECT_EQ(ByTheRule(r.identifier), identifier) << traces;
          }
        }
      }
      // The right patient is not withheld: one record holding its number
      // alone is handed off under it.
      if (Of(before, identifier) == 1) {
        for (const Record& r : before) {
          if (ByTheRule(r.identifier) == identifier && Holding(before, r.id) == 1) {
            EXPECT_EQ(handed, r.id) << traces;
          }
        }
      }
      // The trace agrees with the table.
      static const std::regex registered(R"(patient registered, ID (-?\d+))");
      for (const std::string& line : result.traces) {
        std::smatch m;
        if (!std::regex_search(line, m, registered)) continue;
        EXPECT_EQ(after.size(), before.size() + 1) << traces;
        EXPECT_EQ(Holding(after, std::stol(m[1])), 1u) << traces;
      }
    }
  }
}

}  // namespace
}  // namespace patlink
