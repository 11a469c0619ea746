#include "cmdline/transliteration.h"

#include <gtest/gtest.h>

#include "cmdline/command_line.h"

namespace patlink {
namespace {

struct Stored {
  const char* utf8;
  const char* win1250;
  bool transliterated;
};

TEST(TransliterateToWin1250Test, StoresWhatCodePage1250HoldsAndBaseLettersForTheRest) {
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
       }) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    const std::optional<StorableName> name = TransliterateToWin1250(c.utf8);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->win1250, c.win1250);
    EXPECT_EQ(name->transliterated, c.transliterated);
  }
}

TEST(TransliterateToWin1250Test, RefusesWhatNoLetterOfCodePage1250CanStandFor) {
  for (const char* text : {
           "S\xc3\xb8ren",              // ø has no decomposition
           "\xc3\x86sir",               // Æ neither
           "\xe7\x8e\x8b",              // a CJK letter
           "Anna \xf0\x9f\x98\x80",     // emoji
           "x\xcc\x83",                 // x + tilde: no precomposed form, the mark is left
           "\xc3\xa9\xcc\x81",          // é + a second acute
           "\xe2\x89\xa0",              // ≠ decomposes to = + slash, but is no letter
           "\xce\xac",                  // Greek ά: its base α is not in code page 1250
           "\xed\x95\x9c",              // a Hangul syllable
           "\xe1\x84\x80\xe1\x85\xa1",  // conjoining jamo
           "\xcc\x83",                  // a mark alone
           "\xc3",                      // truncated
           "\xc0\xaf",                  // overlong
           "\xed\xa0\x80",              // surrogate
           "\xff",
       }) {
    EXPECT_FALSE(TransliterateToWin1250(text).has_value()) << testing::PrintToString(text);
  }
}

// Every character code page 1250 holds is stored as the strict conversion
// stores it, next to any other: composition changes none of them.
TEST(TransliterateToWin1250Test, StoresEveryCharacterOfCodePage1250Unchanged) {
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
    try {
      Utf8ToWin1250(utf8);
      every_character += utf8;
    } catch (const EncodingError&) {
    }
  }
  const std::optional<StorableName> name = TransliterateToWin1250(every_character);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->win1250.size(), 255u);
  EXPECT_EQ(name->win1250, Utf8ToWin1250(every_character));
  EXPECT_FALSE(name->transliterated);
}

}  // namespace
}  // namespace patlink
