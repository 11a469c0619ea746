// The configuration file's lines and the connection string built from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/database_location.h"
#include "fuzz_check.h"

namespace {

// The text as the lines should give it back: cut at the first zero byte,
// without a leading byte-order mark.
std::string_view Body(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// The body with every line end (CR LF, CR or LF) as LF and without the one
// line end that may close the last line.
std::string Normalised(std::string_view body) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r') {
      text += body[i];
    } else {
      text += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Any non-empty list gives a connection string: the first line between
// blanks and tabs, then the fixed database path.
void CheckDatabaseName(const patlink::ServerLines& lines) {
  const std::string name = patlink::BuildDatabaseName(lines);
  const std::string_view suffix = patlink::kDatabasePathSuffix;
  FUZZ_REQUIRE(name.ends_with(suffix));
  const std::string_view server = std::string_view(name).substr(0, name.size() - suffix.size());
  if (!server.empty()) FUZZ_REQUIRE(!IsBlank(server.front()) && !IsBlank(server.back()));
  const std::string_view first = lines.front();
  const std::size_t at = server.empty() ? first.size() : first.find(server);
  FUZZ_REQUIRE(at != std::string_view::npos);
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i < at || i >= at + server.size()) FUZZ_REQUIRE(IsBlank(first[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const patlink::ServerLines lines = patlink::SplitLines(text);

  std::string joined;
  for (const std::string& line : lines) {
    FUZZ_REQUIRE(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    if (&line != &lines.front()) joined += '\n';
    joined += line;
  }
  // An empty list and a single empty line join alike; only an empty body
  // gives no line at all.
  FUZZ_REQUIRE(lines.empty() == Body(text).empty());
  FUZZ_REQUIRE(joined == Normalised(Body(text)));

  if (lines.empty()) {
    bool refused = false;
    try {
      patlink::BuildDatabaseName(lines);
    } catch (const patlink::ConfigurationError&) {
      refused = true;
    }
    FUZZ_REQUIRE(refused);
  } else {
    CheckDatabaseName(lines);
  }
  // Whatever the first line holds, even bytes no file line can hold.
  CheckDatabaseName({std::string(text)});
  return 0;
}
