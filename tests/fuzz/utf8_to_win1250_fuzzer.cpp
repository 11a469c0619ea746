// The conversion to code page 1250 against glibc's iconv: both convert to the
// same bytes, or both refuse. Along with it, the rule for names: it agrees
// with the strict conversion wherever that succeeds on a text without white
// space other than single inner blanks and without invisible characters,
// and what it stores it stores again unchanged.
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmdline/code_page_1250.h"
#include "cmdline/command_line.h"
#include "fuzz_check.h"
#include "input/particulars.h"

namespace {

std::optional<std::string> Converted(std::string_view utf8) {
  try {
    return patlink::Utf8ToWin1250(utf8);
  } catch (const patlink::EncodingError&) {
    return std::nullopt;
  }
}

// UTF-8 of each code page 1250 byte, filled from the strict conversion.
std::string g_byte_utf8[256];

// Code page 1250 text that the name rule leaves as it is: no controls, no
// no-break space or soft hyphen, single blanks between words.
bool PlainWin1250(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F || byte == 0x81 || byte == 0x83 || byte == 0x88 ||
        byte == 0x90 || byte == 0x98 || byte == 0xA0 || byte == 0xAD)
      return false;
    if (byte == ' ' && (i == 0 || i + 1 == text.size() || text[i + 1] == ' ')) return false;
  }
  return true;
}

void CheckStorable(std::string_view utf8, const std::optional<std::string>& strict) {
  const std::optional<patlink::StorableName> name = patlink::ReadName(utf8);
  if (strict && PlainWin1250(*strict)) {
    FUZZ_REQUIRE(name && name->win1250 == *strict && !name->transliterated);
  }
  if (!name) return;
  FUZZ_REQUIRE(PlainWin1250(name->win1250));
  std::string again;
  for (char byte : name->win1250) again += g_byte_utf8[static_cast<unsigned char>(byte)];
  const std::optional<patlink::StorableName> stored = patlink::ReadName(again);
  FUZZ_REQUIRE(stored && stored->win1250 == name->win1250 && !stored->transliterated);
}

std::optional<std::string> IconvConverted(std::string_view utf8) {
  static const iconv_t cd = iconv_open("WINDOWS-1250", "UTF-8");
  FUZZ_REQUIRE(cd != reinterpret_cast<iconv_t>(-1));
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out(utf8.size(), '\0');  // never more than a byte per character
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* out_next = out.data();
  std::size_t out_left = out.size();
  // A truncated sequence at the end (EINVAL) is a refusal too; a non-zero
  // count would mean iconv substituted something.
  if (iconv(cd, &in, &in_left, &out_next, &out_left) != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// Windows gives the five bytes code page 1250 leaves unassigned (0x81, 0x83,
// 0x88, 0x90, 0x98) the C1 controls of the same number, and so does the
// program; glibc leaves them out. So iconv converts the stretches between
// those characters and the byte goes in between. Byte 0xC2 only ever leads a
// sequence, so cutting there never turns a wrong text into a right one.
//
// glibc also drops the language tag characters U+E0000 to U+E007F without a
// word, where code page 1250 has no place for them: a text with one (or with
// the start of one, F3 A0 80 or F3 A0 81, which can only begin a sequence)
// is refused.
std::optional<std::string> Expected(std::string_view utf8) {
  if (utf8.find("\xF3\xA0\x80") != std::string_view::npos ||
      utf8.find("\xF3\xA0\x81") != std::string_view::npos)
    return std::nullopt;
  std::string result;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
    const unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
    if (static_cast<unsigned char>(utf8[i]) != 0xC2) continue;
    if (next != 0x81 && next != 0x83 && next != 0x88 && next != 0x90 && next != 0x98) continue;
    const std::optional<std::string> stretch = IconvConverted(utf8.substr(start, i - start));
    if (!stretch) return std::nullopt;
    result += *stretch;
    result += static_cast<char>(next);
    start = i + 2;
    ++i;
  }
  const std::optional<std::string> rest = IconvConverted(utf8.substr(start));
  if (!rest) return std::nullopt;
  return result + *rest;
}


}  // namespace

// Random bytes seldom spell a given three-byte character, so every character
// of the basic plane is compared once up front; the table is where a wrong
// entry would hide.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (char32_t code = 0; code < 0x10000; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const std::string text = patlink::EncodeUtf8(code);
    const std::optional<std::string> converted = Converted(text);
    if (converted != Expected(text)) {
      std::fprintf(stderr, "U+%04X: code page 1250 conversion differs from iconv\n",
                   static_cast<unsigned>(code));
      std::abort();
    }
    if (converted) g_byte_utf8[static_cast<unsigned char>((*converted)[0])] = text;
  }
  for (char32_t code = 0; code < 0x10000; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const std::string text = patlink::EncodeUtf8(code);
    CheckStorable(text, Converted(text));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> converted = Converted(text);
  FUZZ_REQUIRE(converted == Expected(text));
  CheckStorable(text, converted);
  return 0;
}
