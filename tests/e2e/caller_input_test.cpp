// The caller's input rules end to end, over generated input, against the
// private server: the programs as a clinic's records software starts them.
// Seeded; the seed is printed, and PATLINK_SEED=N repeats a run.
//
// Kept for every generated case:
// - inputs that denote one identifier give one record, and the same number
//   is handed off for each;
// - different identifiers never share a record;
// - a refused input stores nothing and hands off nothing;
// - the traces hold nothing of the particulars: a twin case with the same
//   lengths but other letters and digits traces the same, IDs aside.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <set>

#include "cmdline/code_page_1250.h"
#include "cmdline/command_line.h"
#include "support/perimeter.h"
#include "support/test_database.h"

namespace patlink {
namespace {

using testing::PerimeterStandIn;
using testing::ProgramResult;
using testing::RunProgram;
using testing::TestDatabase;
using Lines = std::vector<std::string>;


// Names as the clinics' patients bear them: Czech, Slovak, Polish,
// Hungarian, Romanian, Slovene, Croatian, German, Turkish, Vietnamese,
// Spanish, Portuguese, Nordic, Irish.
const std::vector<std::string> kNames = {
    "Dvořák", "Jiří", "Šťastná", "Ľubomír", "Ďurčeková", "Łukasz", "Wójcik", "Żaneta", "Szőke",
    "Ágnes", "Erdős", "Ștefănescu", "Țurcan", "Brâncuși", "Čeh", "Žiga", "Đurđević", "Müller",
    "Jürgen", "Straße", "Yılmaz", "Kılıç", "Aydın", "Öztürk", "Ğ", "Nguyễn", "Trần Thị",
    "Phạm", "Núñez", "Peña", "João", "Gonçalves", "Søren", "Åsa", "Ægir", "Þórður", "Ólafsdóttir",
    "O'Brien", "Ó Súilleabháin", "Mac Giolla Phádraig", "Anna Maria"};

const std::vector<char32_t> kWhiteSpace = {U' ', U'\t', U'\r', U'\n', 0xA0, 0x2003, 0x3000, 0x202F};
const std::vector<char32_t> kInvisible = {0xAD, 0x200B, 0x200D, 0xFEFF, 0x200E, 0x2060};
// Visible characters of identifiers: letters and digits of code page 1250,
// and what records software puts between them.
const std::u32string kIdentifierCharacters = U"ABCKPXZabkpxz0123456789-/.ČŘŠŽčřšžÁÉÍÓÚáéíóúőűŁł";
// Letters a decomposed identifier may carry: the composed letter and its NFD.
const std::vector<std::pair<char32_t, std::string>> kDecomposable = {
    {U'Č', "C\xcc\x8c"}, {U'č', "c\xcc\x8c"}, {U'Ř', "R\xcc\x8c"}, {U'á', "a\xcc\x81"}, {U'ő', "o\xcc\x8b"}};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) { return items[Below(items.size())]; }

  // A visible identifier, as code points.
  std::u32string Identifier(const std::u32string& prefix) {
    std::u32string id = prefix;
    const std::size_t length = 1 + Below(7);
    for (std::size_t i = 0; i < length; ++i) {
      if (i > 0 && OneIn(6)) id += U' ';
      id += kIdentifierCharacters[Below(kIdentifierCharacters.size())];
    }
    return id;
  }
  std::string WhiteSpace(std::size_t most) {
    std::string out;
    for (std::size_t n = Below(most + 1); n > 0; --n) out += EncodeUtf8(Pick(kWhiteSpace));
    return out;
  }
  // The identifier as some caller would send it: padded, its inner blanks
  // any white space, its letters composed or not.
  std::string Variant(const std::u32string& id) {
    const bool decompose = OneIn(2);
    std::string body;
    for (const char32_t c : id) {
      if (c == U' ') {
        body += EncodeUtf8(Pick(kWhiteSpace));
        continue;
      }
      std::string piece = EncodeUtf8(c);
      if (decompose)
        for (const auto& [composed, nfd] : kDecomposable)
          if (composed == c) piece = nfd;
      body += piece;
    }
    return WhiteSpace(2) + body + WhiteSpace(2);
  }
  std::string Name() {
    std::string name = Pick(kNames);
    if (OneIn(4)) name = WhiteSpace(1) + name + WhiteSpace(1);
    if (OneIn(6)) name = (OneIn(2) ? EncodeUtf8(Pick(kInvisible)) : "") + name + EncodeUtf8(Pick(kInvisible));
    return name;
  }

 private:
  std::mt19937_64 random_;
};

// The same text with each ASCII letter and digit replaced by another of its
// kind: same lengths, other particulars. A letter before a combining mark
// (U+0300 to U+036F, lead byte 0xCC or 0xCD) stays: J with a caron is no
// letter of code page 1250.
std::string Twin(const std::string& text) {
  std::string twin = text;
  for (std::size_t i = 0; i < twin.size(); ++i) {
    char& c = twin[i];
    if (i + 1 < twin.size() && (twin[i + 1] == '\xcc' || twin[i + 1] == '\xcd')) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 7) % 26);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 7) % 26);
    else if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 3) % 10);
  }
  return twin;
}

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) out += EncodeUtf8(c);
  return out;
}

// A trace with its numbers hidden: IDs differ between twins.
Lines Masked(const Lines& traces) {
  static const std::regex id(R"(ID -?[0-9]+)");
  Lines masked;
  for (const std::string& line : traces) masked.push_back(std::regex_replace(line, id, "ID #"));
  return masked;
}

std::uint64_t Seed() {
  if (const char* given = std::getenv("PATLINK_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

class CallerInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>("localhost:\\V_DATABASE\\VDATA.GDB");
    db_->CreatePatients({});
    db_->Exec("SET GENERATOR MAIN_GENERATOR TO 500");
    perimeter_.StartRunning();
  }
  Lines NewMessages() {
    Lines all = perimeter_.Messages();
    Lines fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::string Records() { return db_->Scalar("SELECT COUNT(*) FROM PATIENTS"); }

  std::unique_ptr<TestDatabase> db_;
  PerimeterStandIn perimeter_;
  std::size_t seen_ = 0;
};

TEST_F(CallerInputTest, OneIdentifierOnePatientAndRefusedInputChangesNothing) {
  const std::uint64_t seed = Seed();
  std::cout << "seed " << seed << " (PATLINK_SEED=" << seed << " repeats it)\n";
  SCOPED_TRACE("PATLINK_SEED=" + std::to_string(seed));
  Generator gen(seed);
  constexpr int kCases = 60;
  // Identifier (code page 1250) -> the number its record has.
  std::map<std::string, std::string> numbers;
  for (int n = 0; n < kCases && !HasFailure(); ++n) {
    const char* program = gen.OneIn(2) ? "patlink" : "patlink-local";
    // A prefix of its own for each case: no two cases share an identifier.
    const std::u32string id = gen.Identifier(
        U"G" + std::u32string(1, U'a' + n % 26) + std::u32string(1, U'a' + n / 26) + U"-");
    const std::string variants[] = {gen.Variant(id), gen.Variant(id)};
    const std::string names[] = {gen.Name(), gen.Name()};
    const bool refused = gen.OneIn(3);
    std::string refused_id;
    bool moved = false;  // a first name with a blank, not quoted
    std::string rule;    // what the refusal's trace says
    if (refused) {
      const std::string core = gen.Variant(id);
      refused_id = core;
      switch (gen.Below(4)) {
        case 3: moved = true; rule = "more than four parameters"; break;
        case 0: {
          // Between two characters, never inside one: a cut sequence would be
          // refused as no UTF-8 and leave the invisible character untried.
          std::size_t at = std::min<std::size_t>(2, core.size());
          while (at < core.size() && (static_cast<unsigned char>(core[at]) & 0xC0) == 0x80) ++at;
          refused_id = core.substr(0, at) + EncodeUtf8(gen.Pick(kInvisible)) + core.substr(at);
          rule = "the patient identifier holds an invisible character";
          break;
        }
        case 1:
          refused_id = gen.WhiteSpace(3);
          rule = "the patient identifier is empty or blank";
          break;
        default:
          refused_id = core + "\xc4\xb1";  // ı: no stand-ins for an identifier
          rule = "the patient identifier holds a character outside code page 1250";
          break;
      }
    }
    // The case, and its twin with other letters and digits of the same lengths.
    std::vector<Lines> traces[2];
    for (int twin = 0; twin < 2; ++twin) {
      const auto particulars = [&](const std::string& id_text, int i) {
        std::vector<std::string> p = {names[i], names[1 - i], twin ? "17081963" : "05031950", id_text};
        if (twin) {
          p[0] = Twin(p[0]);
          p[1] = Twin(p[1]);
          p[3] = Twin(p[3]);
        }
        if (moved) p.insert(p.begin() + 1, twin ? "Hagu" : "Anna");
        return p;
      };
      SCOPED_TRACE(std::string(program) + " case " + std::to_string(n) + (twin ? " twin" : ""));
      const std::string before = Records();
      if (refused) {
        const ProgramResult result = RunProgram(program, particulars(refused_id, 0));
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(testing::Traced(result, "failure, no hand-off: " + rule))
            << ::testing::PrintToString(result.traces);
        EXPECT_EQ(Records(), before);
        EXPECT_TRUE(NewMessages().empty());
        traces[twin].push_back(Masked(result.traces));
        continue;
      }
      std::set<std::string> handed;
      for (int i = 0; i < 2; ++i) {
        const ProgramResult result = RunProgram(program, particulars(variants[i], i));
        EXPECT_EQ(result.exit_code, 0);
        traces[twin].push_back(Masked(result.traces));
        const Lines messages = NewMessages();
        ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(result.traces);
        handed.insert(messages[0]);
      }
      // Both variants: one record, one number.
      ASSERT_EQ(handed.size(), 1u) << ::testing::PrintToString(handed);
      const std::string expected = Utf8ToWin1250(twin ? Twin(Utf8(id)) : Utf8(id));
      const std::string number = std::regex_replace(*handed.begin(), std::regex(R"(1025 1 (-?\d+) reply 1)"), "$1");
      const auto rows = db_->Query("SELECT PATIENT_ID FROM PATIENTS WHERE ID = " + number);
      ASSERT_EQ(rows.size(), 1u) << number;
      EXPECT_EQ(rows[0][0], expected);
      // Different identifiers never share a record.
      const auto [known, added] = numbers.emplace(expected, number);
      EXPECT_EQ(known->second, number);
      for (const auto& [other_id, other_number] : numbers) {
        if (other_id != expected) {
          EXPECT_NE(other_number, number) << ::testing::PrintToString(other_id);
        }
      }
      EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PATIENTS"), std::to_string(numbers.size()));
    }
    // Nothing of the particulars in the traces: the twins trace the same.
    EXPECT_EQ(traces[0], traces[1]);
  }
}

}  // namespace
}  // namespace patlink
