// The caller's input rules over generated input: what examples cannot show,
// checked for every text the generators make. The seed is printed at the
// start ("Using configuration: seed=..."); RC_PARAMS="seed=N" repeats a run.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <string>
#include <vector>

#include "cmdline/code_page_1250.h"
#include "cmdline/command_line.h"
#include "input/particulars.h"

namespace patlink {
namespace {


std::string Utf8OfWin1250(std::string_view win1250) {
  std::string out;
  for (const char byte : win1250) out += EncodeUtf8(Win1250Char(static_cast<unsigned char>(byte)));
  return out;
}

// The code page 1250 bytes the rules treat as white space or invisible:
// the controls, DEL, the five unassigned bytes (C1 controls), the no-break
// space and the soft hyphen. Written out here as the test's own account.
bool IsBlankOrHiddenByte(unsigned char byte) {
  return byte <= 0x20 || byte == 0x7F || byte == 0x81 || byte == 0x83 || byte == 0x88 ||
         byte == 0x90 || byte == 0x98 || byte == 0xA0 || byte == 0xAD;
}

std::vector<char> VisibleBytes() {
  std::vector<char> bytes;
  for (int byte = 0x21; byte < 0x100; ++byte)
    if (!IsBlankOrHiddenByte(static_cast<unsigned char>(byte))) bytes.push_back(static_cast<char>(byte));
  return bytes;
}

const std::vector<char32_t> kWhiteSpace = {U' ', U'\t', U'\r', U'\n', 0x0B, 0x0C, 0x85, 0xA0, 0x1680,
                                           0x2002, 0x2003, 0x2009, 0x200A, 0x2028, 0x202F, 0x205F, 0x3000};
const std::vector<char32_t> kInvisible = {0xAD, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2060, 0xFEFF, 0x034F};
// Letters of the clinics' languages and what callers paste beside them.
const std::vector<char32_t> kOthers = {U'Č', U'ř', U'ő', U'ű', U'ł', U'ș', U'ț', U'ă', U'ı', U'İ', U'ğ', U'ø',
                                       U'å', U'æ', U'ñ', U'ã', U'õ', U'ç', U'ơ', U'ư', U'ạ', U'ễ', U'ð', U'þ',
                                       U'’', U'‐', U'Ж', U'λ', U'王', 0x030C, 0x0301, 0x0303, 0x0326, 0x0323};

// Canonical decompositions of a few code page 1250 letters, to send an
// identifier decomposed (NFD) as some keyboards and macOS do.
std::string Decomposed(char32_t code) {
  switch (code) {
    case U'Č': return "C\xcc\x8c";
    case U'č': return "c\xcc\x8c";
    case U'ř': return "r\xcc\x8c";
    case U'ž': return "z\xcc\x8c";
    case U'á': return "a\xcc\x81";
    case U'é': return "e\xcc\x81";
    case U'ő': return "o\xcc\x8b";
    case U'ů': return "u\xcc\x8a";
    case U'ö': return "o\xcc\x88";
    case U'ş': return "s\xcc\xa7";
    default: return EncodeUtf8(code);
  }
}

// A visible identifier in code page 1250: visible bytes with single inner blanks.
rc::Gen<std::string> VisibleIdentifier() {
  return rc::gen::map(rc::gen::nonEmpty(rc::gen::container<std::vector<std::pair<bool, char>>>(
                          rc::gen::pair(rc::gen::weightedElement<bool>({{1, true}, {6, false}}),
                                        rc::gen::elementOf(VisibleBytes())))),
                      [](const std::vector<std::pair<bool, char>>& parts) {
                        std::string id;
                        for (const auto& [blank_before, byte] : parts) {
                          if (blank_before && !id.empty()) id += ' ';
                          id += byte;
                        }
                        return id;
                      });
}

rc::Gen<std::string> WhiteSpaceRun() {
  return rc::gen::map(rc::gen::container<std::vector<char32_t>>(rc::gen::elementOf(kWhiteSpace)),
                      [](const std::vector<char32_t>& codes) {
                        std::string out;
                        for (const char32_t c : codes) out += EncodeUtf8(c);
                        return out;
                      });
}

// Any text: visible code page 1250, white space, invisible characters,
// letters it lacks, marks, and any code point at all.
rc::Gen<std::string> AnyText() {
  return rc::gen::map(
      rc::gen::container<std::vector<char32_t>>(rc::gen::oneOf(
          rc::gen::map(rc::gen::elementOf(VisibleBytes()),
                       [](char byte) { return Win1250Char(static_cast<unsigned char>(byte)); }),
          rc::gen::elementOf(kWhiteSpace), rc::gen::elementOf(kInvisible), rc::gen::elementOf(kOthers),
          rc::gen::suchThat(rc::gen::inRange<char32_t>(1, 0x110000),
                            [](char32_t c) { return c < 0xD800 || c > 0xDFFF; }))),
      [](const std::vector<char32_t>& codes) {
        std::string out;
        for (const char32_t c : codes) out += EncodeUtf8(c);
        return out;
      });
}

std::optional<std::string> Normalized(const std::string& utf8) {
  try {
    return ReadIdentifier(utf8).normalized;
  } catch (const RegistrationRefused&) {
    return std::nullopt;
  }
}

void RequirePlain(const std::string& win1250) {
  RC_ASSERT(!win1250.empty());
  RC_ASSERT(win1250.front() != ' ');
  RC_ASSERT(win1250.back() != ' ');
  for (const char byte : win1250)
    RC_ASSERT(byte == ' ' || !IsBlankOrHiddenByte(static_cast<unsigned char>(byte)));
}

RC_GTEST_PROP(IdentifierRule, IsIdempotentAndGivesVisibleCodePage1250, ()) {
  const std::string text = *AnyText();
  const std::optional<std::string> once = Normalized(text);
  if (!once) return;  // refused: nothing to keep
  RequirePlain(*once);
  const CallerIdentifier again = ReadIdentifier(Utf8OfWin1250(*once));
  RC_ASSERT(again.normalized == *once);
  RC_ASSERT(!again.as_sent.has_value());
  RC_ASSERT(NormalizeStoredIdentifier(*once) == *once);
}

RC_GTEST_PROP(IdentifierRule, EveryVariantOfAnIdentifierIsTheSameIdentifier, ()) {
  const std::string core = *VisibleIdentifier();
  const bool decompose = *rc::gen::arbitrary<bool>();
  std::string body;
  for (const char byte : core) {
    const char32_t code = Win1250Char(static_cast<unsigned char>(byte));
    body += decompose ? Decomposed(code) : EncodeUtf8(code);
  }
  // A blank inside may arrive as any one white-space character.
  std::string inner;
  for (std::size_t i = 0; i < body.size(); ++i)
    inner += body[i] == ' ' ? EncodeUtf8(*rc::gen::elementOf(kWhiteSpace)) : std::string(1, body[i]);
  const std::string variant = *WhiteSpaceRun() + inner + *WhiteSpaceRun();
  RC_ASSERT(Normalized(variant) == std::optional<std::string>(core));
  // And as the caller's command line delivers it, quoted.
  if (variant.find('"') == std::string::npos) {
    const std::vector<std::string> parameters =
        SplitCommandLine("patlink.exe Novak Jan 05031950 \"" + variant + "\"");
    RC_ASSERT(parameters.size() == 5u);
    RC_ASSERT(ReadParticulars({parameters.begin() + 1, parameters.end()}, kPatlinkStore).ParamPatientId == core);
  }
}

RC_GTEST_PROP(IdentifierRule, IdentifiersDifferingInAVisibleCharacterStayApart, ()) {
  const std::string a = *VisibleIdentifier();
  std::string b = a;
  const std::size_t at = *rc::gen::inRange<std::size_t>(0, a.size());
  RC_PRE(a[at] != ' ');
  b[at] = *rc::gen::suchThat(rc::gen::elementOf(VisibleBytes()), [&](char c) { return c != a[at]; });
  RC_ASSERT(Normalized(Utf8OfWin1250(a)) != Normalized(Utf8OfWin1250(b)));
}

RC_GTEST_PROP(IdentifierRule, RefusesAnythingInvisibleAnywhere, ()) {
  const std::string core = Utf8OfWin1250(*VisibleIdentifier());
  const std::size_t at = *rc::gen::inRange<std::size_t>(0, core.size() + 1);
  // Between UTF-8 sequences only.
  RC_PRE(at == core.size() || (static_cast<unsigned char>(core[at]) & 0xC0) != 0x80);
  const std::string text = core.substr(0, at) + EncodeUtf8(*rc::gen::elementOf(kInvisible)) + core.substr(at);
  RC_ASSERT(!Normalized(text).has_value());
}

RC_GTEST_PROP(NameRule, IsIdempotentAndGivesVisibleCodePage1250, ()) {
  const std::optional<StorableName> once = ReadName(*AnyText());
  if (!once || once->win1250.empty()) return;  // refused, or nothing visible
  RequirePlain(once->win1250);
  const std::optional<StorableName> again = ReadName(Utf8OfWin1250(once->win1250));
  RC_ASSERT(again.has_value());
  RC_ASSERT(again->win1250 == once->win1250);
  RC_ASSERT(!again->transliterated);
}

}  // namespace
}  // namespace patlink
