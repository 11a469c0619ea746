// The command-line rule against a model built another way: a character up to
// the blank separates exactly when an even number of quotes precede it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command_line.h"
#include "fuzz_check.h"

namespace {

using Parameters = std::vector<std::string>;

bool IsBlankOrBelow(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Marks the separating characters first, then takes the maximal runs of the
// others as parameters, quotes dropped. Without quotes in the text this is the
// plain split at runs of characters up to the blank.
Parameters Model(std::string_view text) {
  Parameters parameters;
  bool inside_quotes = false;
  bool in_parameter = false;
  for (char c : text) {
    const bool separates = !inside_quotes && IsBlankOrBelow(c);
    if (c == '"') inside_quotes = !inside_quotes;
    if (separates) {
      in_parameter = false;
      continue;
    }
    if (!in_parameter) parameters.emplace_back();
    in_parameter = true;
    if (c != '"') parameters.back() += c;
  }
  return parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Parameters parameters = patlink::SplitCommandLine(text);

  std::size_t quotes = 0;
  for (char c : text) quotes += c == '"';
  std::size_t total = 0;
  std::size_t empty = 0;
  for (const std::string& parameter : parameters) {
    FUZZ_REQUIRE(parameter.find('"') == std::string::npos);
    // Only a quoted stretch can hold a blank or a control character.
    if (quotes == 0) {
      for (char c : parameter) FUZZ_REQUIRE(!IsBlankOrBelow(c));
    }
    total += parameter.size();
    empty += parameter.empty();
  }
  // Each empty parameter is made of quotes alone, and nothing is added.
  FUZZ_REQUIRE(empty <= quotes);
  FUZZ_REQUIRE(total + quotes <= text.size());

  FUZZ_REQUIRE(parameters == Model(text));

  // Quoting every parameter gives a command line that splits back into them:
  // what the caller's side does to pass the same parameters on.
  std::string requoted;
  for (const std::string& parameter : parameters) requoted += " \"" + parameter + '"';
  FUZZ_REQUIRE(patlink::SplitCommandLine(requoted) == parameters);
  return 0;
}
