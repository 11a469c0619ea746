#include "cmdline/transliteration.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "cmdline/code_page_1250.h"
#include "cmdline/command_line.h"

namespace patlink {

namespace {

struct CombiningClassRun {
  char32_t first, last;
  std::uint8_t combining_class;
};
struct Decomposition {
  char32_t code, first, second;  // second 0: a singleton
  bool letter;
};
struct Composition {
  char32_t first, second, composite;
};

// Written at build time from Debian's unicode-data by cmake/unicode_tables.py.
#include "unicode_tables.inc"

std::uint8_t CombiningClass(char32_t code) {
  const auto run =
      std::upper_bound(std::begin(kCombiningClasses), std::end(kCombiningClasses), code,
                       [](char32_t c, const CombiningClassRun& r) { return c < r.first; });
  if (run == std::begin(kCombiningClasses)) return 0;
  const CombiningClassRun& found = *std::prev(run);
  return code <= found.last ? found.combining_class : 0;
}

const Decomposition* FindDecomposition(char32_t code) {
  const auto found =
      std::lower_bound(std::begin(kDecompositions), std::end(kDecompositions), code,
                       [](const Decomposition& d, char32_t c) { return d.code < c; });
  return found != std::end(kDecompositions) && found->code == code ? found : nullptr;
}

// The primary composite of the pair, 0 when there is none.
char32_t Compose(char32_t first, char32_t second) {
  const auto key = std::tie(first, second);
  const auto found = std::lower_bound(
      std::begin(kCompositions), std::end(kCompositions), key,
      [](const Composition& c, const auto& k) { return std::tie(c.first, c.second) < k; });
  return found != std::end(kCompositions) && std::tie(found->first, found->second) == key
             ? found->composite
             : 0;
}

struct Character {
  char32_t code;
  std::uint8_t combining_class;
};

void Decompose(char32_t code, std::vector<Character>& out) {
  if (const Decomposition* d = FindDecomposition(code)) {
    Decompose(d->first, out);
    if (d->second != 0) Decompose(d->second, out);
  } else {
    out.push_back({code, CombiningClass(code)});
  }
}

// NFC: canonical decomposition, canonical ordering, canonical composition.
// Hangul syllables are left as they come; code page 1250 holds none anyway.
std::vector<Character> Nfc(const std::u32string& text) {
  std::vector<Character> s;
  s.reserve(text.size());
  for (char32_t code : text) Decompose(code, s);

  // Each run of non-starters sorted by class, stable.
  for (auto run = s.begin(); run != s.end();) {
    if (run->combining_class == 0) {
      ++run;
      continue;
    }
    const auto end =
        std::find_if(run, s.end(), [](const Character& c) { return c.combining_class == 0; });
    std::stable_sort(run, end, [](const Character& a, const Character& b) {
      return a.combining_class < b.combining_class;
    });
    run = end;
  }

  // A character joins the last starter unless a character of the same or a
  // higher class, or any starter, stands between them.
  std::size_t kept = 0;
  std::size_t starter = 0;
  bool have_starter = false;
  std::uint8_t last_class = 0;  // of the last character kept; 0: the starter itself
  for (const Character c : s) {
    if (have_starter && (last_class == 0 || last_class < c.combining_class)) {
      if (const char32_t composite = Compose(s[starter].code, c.code)) {
        s[starter].code = composite;  // composites are starters
        continue;
      }
    }
    if (c.combining_class == 0) {
      starter = kept;
      have_starter = true;
    }
    last_class = c.combining_class;
    s[kept++] = c;
  }
  s.resize(kept);
  return s;
}

// The cedilla letters code page 1250 holds for the Romanian comma-below ones.
char32_t CedillaFor(char32_t code) {
  switch (code) {
    case 0x0218: return 0x015E;  // Ș → Ş
    case 0x0219: return 0x015F;  // ș → ş
    case 0x021A: return 0x0162;  // Ț → Ţ
    case 0x021B: return 0x0163;  // ț → ţ
    default: return 0;
  }
}

// For a letter code page 1250 lacks: the byte of the first base letter down
// its canonical decomposition that code page holds.
std::optional<char> BaseLetterByte(char32_t code) {
  const Decomposition* d = FindDecomposition(code);
  if (!d || !d->letter) return std::nullopt;
  // Decompositions are finite, so this ends.
  for (; d; d = FindDecomposition(d->first))
    if (const std::optional<char> byte = Win1250Byte(d->first)) return byte;
  return std::nullopt;
}

}  // namespace

std::optional<StorableName> TransliterateToWin1250(std::string_view utf8) {
  std::u32string text;
  try {
    for (std::size_t i = 0; i < utf8.size();) text += DecodeUtf8(utf8, i);
  } catch (const EncodingError&) {
    return std::nullopt;
  }

  StorableName name;
  name.win1250.reserve(text.size());
  for (const Character c : Nfc(text)) {
    std::optional<char> byte = Win1250Byte(c.code);
    if (!byte) {
      if (const char32_t cedilla = CedillaFor(c.code))
        byte = Win1250Byte(cedilla);
      else
        byte = BaseLetterByte(c.code);
      if (!byte) return std::nullopt;
      name.transliterated = true;
    }
    name.win1250 += *byte;
  }
  return name;
}

}  // namespace patlink
