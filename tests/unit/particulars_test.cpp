#include "input/particulars.h"

#include <gtest/gtest.h>

#include "cmdline/command_line.h"
#include "store/store_definition.h"

namespace patlink {
namespace {

struct Stored {
  const char* utf8;
  const char* win1250;
  bool transliterated;
};

TEST(ReadNameTest, StoresWhatCodePage1250HoldsAndStandInsForTheRest) {
  for (const Stored& c : {
           // Ñandú, with Ñ precomposed and as N + combining tilde.
           Stored{"\xc3\x91" "and\xc3\xba", "Nand\xfa", true},
           Stored{"N\xcc\x83" "and\xc3\xba", "Nand\xfa", true},
           // Dvořák, precomposed and with ř as r + combining caron: nothing lost.
           Stored{"Dvo\xc5\x99\xc3\xa1k", "Dvo\xf8\xe1k", false},
           Stored{"Dvor\xcc\x8c\xc3\xa1k", "Dvo\xf8\xe1k", false},
           // ú is in code page 1250, ñ is not.
           Stored{"Horv\xc3\xa1th N\xc3\xba\xc3\xb1" "ez", "Horv\xe1th N\xfanez", true},
           Stored{"Stra\xc3\x9f" "e", "Stra\xdf" "e", false},      // ß is in code page 1250
           Stored{"\xc3\x85" "sa", "Asa", true},                   // Å
           Stored{"\xc7\x98", "\xfc", true},                       // ǘ: to ü, no further
           // Romanian comma-below letters, precomposed and as s/t + U+0326, as
           // the cedilla letters; those themselves are in code page 1250.
           Stored{"\xc8\x98" "tefan \xc8\x9a" "ar\xc4\x83", "\xaa" "tefan \xde" "ar\xe3", true},
           Stored{"\xc8\x99\xc8\x9b", "\xba\xfe", true},
           Stored{"s\xcc\xa6t\xcc\xa6S\xcc\xa6T\xcc\xa6", "\xba\xfe\xaa\xde", true},
           Stored{"\xc5\x9f\xc5\xa3", "\xba\xfe", false},
           // a + dot below + circumflex in either order is ậ, whose base is a.
           Stored{"a\xcc\xa3\xcc\x82", "a", true},
           Stored{"a\xcc\x82\xcc\xa3", "a", true},
           // Singleton decompositions: Kelvin sign is K; U+0341 is U+0301,
           // which then composes.
           Stored{"\xe2\x84\xaa", "K", false},
           Stored{"e\xcd\x81", "\xe9", false},
           Stored{"", "", false},
           // CLDR's Latin-ASCII for what has no base letter: Yıldız, Søren,
           // Æsir, Œuvre, Þór, and a hyphen U+2010.
           Stored{"Y\xc4\xb1ld\xc4\xb1z", "Yildiz", true},
           Stored{"S\xc3\xb8ren", "Soren", true},
           Stored{"\xc3\x86sir", "AEsir", true},
           Stored{"\xc5\x92uvre", "OEuvre", true},
           Stored{"\xc3\x9e\xc3\xb3r", "TH\xf3r", true},
           Stored{"Nowak\xe2\x80\x90Kowalska", "Nowak-Kowalska", true},
           // ǿ: its base ø is not in code page 1250, but ø's ASCII is.
           Stored{"\xc7\xbf", "o", true},
           // Irish apostrophes: typewriter, and U+2019 which code page 1250 holds.
           Stored{"O'Brien", "O'Brien", false},
           Stored{"O\xe2\x80\x99" "Brien", "O\x92" "Brien", false},
           // Invisible characters dropped: zero-width space, byte-order mark,
           // soft hyphen, a joiner.
           Stored{"Yil\xe2\x80\x8b" "maz", "Yilmaz", false},
           Stored{"\xef\xbb\xbfNovak", "Novak", false},
           Stored{"Nov\xc2\xad" "ak", "Novak", false},
           Stored{"Ana\xe2\x80\x8dMaria", "AnaMaria", false},
           // Between a letter and its accent they would keep the two apart.
           Stored{"Rene\xe2\x80\x8b\xcc\x81", "Ren\xe9", false},
           Stored{"Dvor\xc2\xad\xcc\x8c\xc3\xa1k", "Dvo\xf8\xe1k", false},
           Stored{"Mu\xcd\x8f\xcc\x88ller", "M\xfcller", false},
           // White space: ends removed, each run one blank, whatever its kind.
           Stored{"  Anna\tMaria\r\n", "Anna Maria", false},
           Stored{"Anna\xc2\xa0\xc2\xa0Maria", "Anna Maria", false},
           Stored{"van\xe2\x80\x83" "der \xe3\x80\x80" "Berg", "van der Berg", false},
           Stored{" \t\r\n", "", false},
           // An accent left over after a letter is dropped, as CLDR's
           // Latin-ASCII does: x + tilde, é + a second acute, and Turkish
           // YİĞİT lowercased by default casing (i + dot above).
           Stored{"x\xcc\x83", "x", true},
           Stored{"\xc3\xa9\xcc\x81", "\xe9", true},
           Stored{"Yi\xcc\x87g\xcc\x86i\xcc\x87t", "Yigit", true},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    const std::optional<StorableName> name = ReadName(c.utf8);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->win1250, c.win1250);
    EXPECT_EQ(name->transliterated, c.transliterated);
  }
}

TEST(ReadNameTest, RefusesWhatNothingInCodePage1250CanStandFor) {
  for (const char* text : {
           "\xe7\x8e\x8b",              // a CJK letter
           "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd",  // Cyrillic
           "Anna \xf0\x9f\x98\x80",     // emoji
           "\xe2\x89\xa0",              // ≠ decomposes to = + slash, but is no letter
           "\xce\xac",                  // Greek ά: its base α is not in code page 1250
           "\xed\x95\x9c",              // a Hangul syllable
           "\xe1\x84\x80\xe1\x85\xa1",  // conjoining jamo
           "\xcc\x83",                  // a mark alone
           "- \xcc\x83",                // a mark after no letter
           "\xc3",                      // truncated
           "\xc0\xaf",                  // overlong
           "\xed\xa0\x80",              // surrogate
           "\xff",
       }) {
    EXPECT_FALSE(ReadName(text).has_value()) << testing::PrintToString(text);
  }
}

// Every character code page 1250 holds is stored as the strict conversion
// stores it, next to any other: composition changes none of them.
TEST(ReadNameTest, StoresEveryVisibleCharacterOfCodePage1250Unchanged) {
  std::string every_character;
  for (char32_t code = 1; code < 0x3000; ++code) {
    std::string utf8;
    if (code < 0x80) {
      utf8 = {static_cast<char>(code)};
    } else if (code < 0x800) {
      utf8 = {static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xE0 | code >> 12), static_cast<char>(0x80 | (code >> 6 & 0x3F)),
              static_cast<char>(0x80 | (code & 0x3F))};
    }
    // White space and the soft hyphen are the rule's to change.
    if (code <= 0x20 || (code >= 0x7F && code <= 0xA0) || code == 0xAD) continue;
    try {
      Utf8ToWin1250(utf8);
      every_character += utf8;
    } catch (const EncodingError&) {
    }
  }
  const std::optional<StorableName> name = ReadName(every_character);
  ASSERT_TRUE(name.has_value());
  // Less the controls and the blank, DEL, the five unassigned bytes (C1
  // controls), the no-break space and the soft hyphen.
  EXPECT_EQ(name->win1250.size(), 255u - 32 - 1 - 5 - 2);
  EXPECT_EQ(name->win1250, Utf8ToWin1250(every_character));
  EXPECT_FALSE(name->transliterated);
}

struct IdentifierCase {
  const char* utf8;
  const char* normalized;  // code page 1250
  const char* as_sent;     // nullptr: none
};

TEST(ReadIdentifierTest, OneIdentifierHoweverItIsPaddedOrComposed) {
  for (const IdentifierCase& c : {
           IdentifierCase{"K-1001", "K-1001", nullptr},
           IdentifierCase{" K-1001", "K-1001", " K-1001"},
           IdentifierCase{"K-1001\xc2\xa0", "K-1001", "K-1001\xa0"},
           IdentifierCase{"K-1001\t", "K-1001", "K-1001\t"},
           IdentifierCase{"K-1001\r\n", "K-1001", "K-1001\r\n"},
           IdentifierCase{"\xe2\x80\x83K-1001\xe3\x80\x80", "K-1001", nullptr},  // em and ideographic space
           // Inside: each white-space character one blank, runs kept.
           IdentifierCase{"K\xc2\xa0" "1001", "K 1001", "K\xa0" "1001"},
           IdentifierCase{"K\t\t1001", "K  1001", "K\t\t1001"},
           // Č-5 precomposed and as C + combining caron.
           IdentifierCase{"\xc4\x8c-5", "\xc8-5", nullptr},
           IdentifierCase{"C\xcc\x8c-5", "\xc8-5", nullptr},
           // Case stays significant.
           IdentifierCase{"k-1001", "k-1001", nullptr},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    const CallerIdentifier id = ReadIdentifier(c.utf8);
    EXPECT_EQ(id.normalized, c.normalized);
    EXPECT_EQ(id.as_sent, c.as_sent ? std::optional<std::string>(c.as_sent) : std::nullopt);
  }
}

TEST(ReadIdentifierTest, RefusesWhatCouldOpenTheWrongPatient) {
  for (const auto& [utf8, rule] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", "empty or blank"},
           {" \t\r\n", "empty or blank"},
           {"\xc2\xa0", "empty or blank"},
           {"\xe3\x80\x80", "empty or blank"},
           {"\xc2\xad", "invisible"},
           {"K-1\xc2\xad" "001", "invisible"},
           {"K-1001\xe2\x80\x8b", "invisible"},   // zero-width space
           {"\xef\xbb\xbfK-1001", "invisible"},   // byte-order mark
           {"K-\xe2\x80\x8e" "1001", "invisible"}, // left-to-right mark
           {"K\xe2\x80\x8d" "1", "invisible"},     // zero-width joiner
           {"\xc3\x91-1", "code page 1250"},        // Ñ: no stand-ins for an identifier
           {"Y\xc4\xb1-1", "code page 1250"},       // ı
           {"\xff", "UTF-8"},
       }) {
    SCOPED_TRACE(testing::PrintToString(utf8));
    try {
      ReadIdentifier(utf8);
      ADD_FAILURE() << "accepted";
    } catch (const RegistrationRefused& refused) {
      EXPECT_NE(std::string(refused.what()).find(rule), std::string::npos) << refused.what();
    }
  }
}

TEST(ReadParticularsTest, AMovedCommandLineIsRefusedAndExtraParametersAfterADateIgnored) {
  using Parameters = std::vector<std::string>;
  // A first name with a blank, not quoted: the date moved to fourth place.
  EXPECT_THROW(ReadParticulars(Parameters{"Nowak", "Anna", "Maria", "01011990", "K-5"}, kPatlinkStore),
               RegistrationRefused);
  EXPECT_THROW(ReadParticulars(Parameters{"Nowak", "Anna", "", "01011990", "K-5"}, kPatlinkStore),
               RegistrationRefused);
  // With a date in third place the fifth and later are ignored.
  const PatientParticulars five =
      ReadParticulars(Parameters{"Nowak", "Anna", "01011990", "K-5", "extra"}, kPatlinkStore);
  EXPECT_EQ(five.ParamPatientId, "K-5");
  // Four parameters with no date are no moved command line: a known
  // patient is still handed off.
  const PatientParticulars four = ReadParticulars(Parameters{"Nowak", "Anna", "Maria", "K-5"}, kPatlinkStore);
  EXPECT_EQ(four.ParamPatientId, "K-5");
  // Nor are five with an unknown date and no date further on: as four.
  for (const char* unknown : {"00000000", "", "Ù Ù¡Ù Ù¡Ù¡Ù©Ù©Ù "}) {
    SCOPED_TRACE(unknown);
    const PatientParticulars five_unknown =
        ReadParticulars(Parameters{"Nowak", "Anna", unknown, "K-5", "extra"}, kPatlinkStore);
    EXPECT_EQ(five_unknown.ParamPatientId, "K-5");
  }
}

TEST(ReadParticularsTest, FewerThanFourParametersSayTheIdentifierIsMissing) {
  using Parameters = std::vector<std::string>;
  // A caller set up with too few parameters: not a blank identifier typed.
  for (const Parameters& few : {Parameters{}, Parameters{"Nowak", "Anna", "01011990"}}) {
    try {
      ReadParticulars(few, kPatlinkStore);
      ADD_FAILURE() << few.size() << " parameters were taken";
    } catch (const RegistrationRefused& refused) {
      EXPECT_EQ(std::string(refused.what()), "the patient identifier is missing: " + std::to_string(few.size()) +
                                                 " of the four parameters arrived; nothing looked up");
    }
  }
}

TEST(ReadParticularsTest, TheFormAsSentIsKeptOnlyWhereTheStoreWouldTellItApart) {
  using Parameters = std::vector<std::string>;
  const auto as_sent = [](const char* id, const StoreDefinition& store) {
    return ReadParticulars(Parameters{"N", "A", "01011990", id}, store).patient_id_as_sent;
  };
  EXPECT_EQ(as_sent(" K-1", kPatlinkStore), " K-1");
  EXPECT_EQ(as_sent("K-1\t", kPatlinkStore), "K-1\t");
  // The server ignores trailing blanks; patlink-local any trailing character below 33.
  EXPECT_EQ(as_sent("K-1 ", kPatlinkStore), std::nullopt);
  EXPECT_EQ(as_sent("K-1\t", kPatlinkLocalStore), std::nullopt);
  EXPECT_EQ(as_sent(" K-1\t", kPatlinkLocalStore), " K-1");
}

TEST(NormalizeStoredIdentifierTest, StoredIdentifiersFollowTheCallersRule) {
  EXPECT_EQ(NormalizeStoredIdentifier(" K-1001"), "K-1001");
  EXPECT_EQ(NormalizeStoredIdentifier("K\xa0" "1001\t"), "K 1001");
  EXPECT_EQ(NormalizeStoredIdentifier("K-1\xad" "001"), std::nullopt);
  EXPECT_EQ(NormalizeStoredIdentifier("   "), std::nullopt);
}

}  // namespace
}  // namespace patlink
