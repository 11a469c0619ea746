// The Unicode side of the caller's input rules: composition, the classes of
// characters the rules treat alike, and what a name stores for a character
// code page 1250 lacks. The tables are written at build time from Debian's
// unicode-data and unicode-cldr-core.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace patlink {

// The code points of a UTF-8 text; nothing when it is not UTF-8.
std::optional<std::u32string> DecodeUtf8Text(std::string_view utf8);

// NFC: so that a letter sent as base letter plus combining marks is the one
// letter. Hangul syllables are left as they come; code page 1250 holds none.
std::u32string ComposeNfc(std::u32string_view text);

// White space: Unicode's White_Space and the controls (tab, CR, LF, NUL...).
bool IsWhiteSpace(char32_t code);
// Invisible: Default_Ignorable_Code_Point and the format characters (soft
// hyphen, zero-width space, joiners, byte-order mark, direction marks...).
bool IsInvisible(char32_t code);

// A combining mark (of a non-zero canonical combining class).
bool IsMark(char32_t code);
// Whether a character has a canonical decomposition: only then can
// composition change it alone.
bool Decomposes(char32_t code);
// A letter (L*) or decimal digit (Nd).
bool IsLetterOrDigit(char32_t code);

// The code page 1250 text that stands for a character that code page
// lacks: the Romanian comma-below letters ș ț Ș Ț as ş ţ Ş Ţ; a letter as
// the first base letter down its canonical decomposition that code page
// holds (ñ as n, ǘ as ü); otherwise CLDR's Latin-ASCII transliteration
// (ı as i, ø as o, æ as ae, ‐ as -). Nothing when none applies (Cyrillic,
// Greek, CJK, ≠).
std::optional<std::string> StandIn(char32_t code);

}  // namespace patlink
