// The pieces the conversions to code page 1250 share; for src/cmdline and
// the caller's input rules (src/input) only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace patlink {

// Decodes one UTF-8 sequence at text[i], advancing i; throws EncodingError
// on overlong forms, surrogates, truncated and malformed sequences.
char32_t DecodeUtf8(std::string_view text, std::size_t& i);

// The UTF-8 of one code point.
std::string EncodeUtf8(char32_t code);

// The code point of a code page 1250 byte.
char32_t Win1250Char(unsigned char byte);

// The code page 1250 byte of a code point, if that code page holds it.
std::optional<char> Win1250Byte(char32_t code);

}  // namespace patlink
