/*
 * Splits a command line into parameters and converts text between UTF-8 and code page 1250.
 * Utf8ToWin1250 decodes each code point with DecodeUtf8, maps it with Win1250Byte and throws
 * EncodingError on malformed UTF-8 or on a character the code page lacks. Win1250ToUtf8 goes the
 * other way through Win1250Char and EncodeUtf8. One table of the upper 128 bytes serves both
 * directions: it is read by index one way and searched the other.
 */
#include "cmdline/command_line.h"

#include <array>

#include "cmdline/code_page_1250.h"

namespace patlink {

std::vector<std::string> SplitCommandLine(std::string_view command_line) {
  std::vector<std::string> parameters;
  std::size_t i = 0;
  const std::size_t n = command_line.size();
  // Every byte up to the blank separates, so tab, CR and LF split parameters too. The cast keeps
  // UTF-8 bytes of 0x80 and above from reading as negative and counting as separators.
  auto is_separator = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (true) {
    while (i < n && is_separator(command_line[i])) ++i;
    if (i == n) break;
    std::string parameter;
    bool quoted = false;
    // A quote flips quoting and is dropped, so a"b c"d becomes the one parameter ab cd; a quote
    // left open runs to the end of the text.
    for (; i < n && (quoted || !is_separator(command_line[i])); ++i) {
      if (command_line[i] == '"')
        quoted = !quoted;
      else
        parameter += command_line[i];
    }
    // Pushed even when empty, so "" gives an empty parameter; trailing separators end the outer
    // loop instead.
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

namespace {

// Code points of bytes 0x80..0xFF in code page 1250. The five unassigned
// bytes map to the C1 controls of the same number, as Windows maps them.
constexpr std::array<char16_t, 128> kWin1250High = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160,
    0x2039, 0x015A, 0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0,
    0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6,
    0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1,
    0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A,
    0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2,
    0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED,
    0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, 0x0159,
    0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9};

}  // namespace

char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // The lead byte's high bits give the length and its low bits start the code: 0xC3 matches
  // 110xxxxx and keeps 0x03. Stray continuation bytes and bytes of 0xF8 and above fall to the
  // throw.
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    throw EncodingError("parameter is not valid UTF-8");
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end throws rather
  // than reads past the text.
  if (i + length > text.size()) throw EncodingError("parameter is not valid UTF-8");
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) throw EncodingError("parameter is not valid UTF-8");
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Because i advances only on
  // success, after a throw it still points at the lead byte.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    throw EncodingError("parameter is not valid UTF-8");
  i += length;
  return code;
}

// The range picks the shortest form: 0xE9 is below 0x800, so it becomes C3 A9.
std::string EncodeUtf8(char32_t code) {
  std::string s;
  if (code < 0x80) {
    s += static_cast<char>(code);
  } else if (code < 0x800) {
    s += static_cast<char>(0xC0 | code >> 6);
    s += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    s += static_cast<char>(0xE0 | code >> 12);
    s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | code >> 18);
    s += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (code & 0x3F));
  }
  return s;
}

char32_t Win1250Char(unsigned char byte) {
  // Bytes below 0x80 are ASCII and stand for themselves; any other byte indexes the table at byte
  // minus 0x80.
  return byte < 0x80 ? byte : kWin1250High[byte - 0x80];
}

std::optional<char> Win1250Byte(char32_t code) {
  if (code < 0x80) return static_cast<char>(code);
  // A slot's offset from 0x80 is the byte, so slot 10 gives 0x8A.
  for (std::size_t slot = 0; slot < kWin1250High.size(); ++slot)
    if (kWin1250High[slot] == code) return static_cast<char>(0x80 + slot);
  return std::nullopt;
}

std::string Utf8ToWin1250(std::string_view utf8) {
  std::string result;
  // Each code point yields one byte and takes at least one, so the result never outgrows the
  // input.
  result.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::optional<char> byte = Win1250Byte(DecodeUtf8(utf8, i));
    if (!byte) throw EncodingError("parameter holds a character outside code page 1250");
    result += *byte;
  }
  return result;
}

std::string Win1250ToUtf8(std::string_view win1250) {
  std::string utf8;
  // Every byte has a code point, so nothing here throws; each byte becomes one to three UTF-8
  // bytes.
  for (const char c : win1250) utf8 += EncodeUtf8(Win1250Char(static_cast<unsigned char>(c)));
  return utf8;
}

}  // namespace patlink
