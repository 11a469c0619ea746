// The conversion of the names a registration stores to code page 1250: a
// letter that code page lacks is stored as its base letter rather than not
// at all (Ñ as N). The identifier, which finds the patient again, keeps the
// strict Utf8ToWin1250.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace patlink {

struct StorableName {
  std::string win1250;          // the code page 1250 bytes to store
  bool transliterated = false;  // some letter stands as its base letter
};

// Composes the UTF-8 text to NFC (so a letter sent as base plus combining
// marks is one letter), then takes each character that code page 1250 holds
// as it is, stores the Romanian comma-below letters ș ț Ș Ț as the cedilla
// letters ş ţ Ş Ţ, and a letter code page 1250 lacks as the base letter its
// canonical decomposition leads to (ñ as n, ǘ as ü). Empty when the text is
// not UTF-8 or holds anything else (ø, a CJK letter, a mark left over, an
// emoji, a symbol such as ≠): such a name cannot be stored, which is no
// failure of the run, so the caller decides what follows. Says nothing about
// the text, and throws only std::bad_alloc.
std::optional<StorableName> TransliterateToWin1250(std::string_view utf8);

}  // namespace patlink
