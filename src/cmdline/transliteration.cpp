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
struct CodeRange {
  char32_t first, last;
};
struct AsciiStandIn {
  char32_t code;
  const char* ascii;
};

// Written at build time from Debian's unicode-data and unicode-cldr-core by
// cmake/unicode_tables.py.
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

template <std::size_t N>
bool InRanges(const CodeRange (&ranges)[N], char32_t code) {
  const auto run = std::upper_bound(std::begin(ranges), std::end(ranges), code,
                                    [](char32_t c, const CodeRange& r) { return c < r.first; });
  return run != std::begin(ranges) && code <= std::prev(run)->last;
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

const char* LatinAscii(char32_t code) {
  const auto found =
      std::lower_bound(std::begin(kLatinAscii), std::end(kLatinAscii), code,
                       [](const AsciiStandIn& s, char32_t c) { return s.code < c; });
  return found != std::end(kLatinAscii) && found->code == code ? found->ascii : nullptr;
}

}  // namespace

std::optional<std::u32string> DecodeUtf8Text(std::string_view utf8) {
  std::u32string text;
  try {
    for (std::size_t i = 0; i < utf8.size();) text += DecodeUtf8(utf8, i);
  } catch (const EncodingError&) {
    return std::nullopt;
  }
  return text;
}

std::u32string ComposeNfc(std::u32string_view text) {
  std::u32string composed;
  composed.reserve(text.size());
  for (const Character c : Nfc(std::u32string(text))) composed += c.code;
  return composed;
}

bool IsWhiteSpace(char32_t code) { return InRanges(kWhiteSpace, code); }

bool IsInvisible(char32_t code) { return InRanges(kInvisible, code); }

bool IsMark(char32_t code) { return CombiningClass(code) != 0; }

bool Decomposes(char32_t code) { return FindDecomposition(code) != nullptr; }

bool IsLetterOrDigit(char32_t code) { return InRanges(kLettersAndDigits, code); }

std::optional<std::string> StandIn(char32_t code) {
  if (const char32_t cedilla = CedillaFor(code)) return std::string(1, *Win1250Byte(cedilla));
  // Down the canonical decomposition: at each step a base letter code page
  // 1250 holds, else CLDR's ASCII for that step (ǿ reaches ø, then o).
  const Decomposition* d = FindDecomposition(code);
  const bool letter = d && d->letter;
  for (char32_t step = code;;) {
    if (step != code && letter)
      if (const std::optional<char> byte = Win1250Byte(step)) return std::string(1, *byte);
    if (const char* ascii = LatinAscii(step)) return std::string(ascii);
    const Decomposition* next = FindDecomposition(step);
    // Decompositions are finite, so this ends.
    if (!next) return std::nullopt;
    step = next->first;
  }
}

}  // namespace patlink
