// The version the programs carry, when they show it instead of running, and
// the time the check's report names.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "check/report.h"
#include "patlink_version.h"
#include "run/version.h"

namespace patlink {
namespace {

const std::string kBits = std::to_string(sizeof(void*) * 8) + "-bit";

TEST(VersionTest, IsTheProjectsVersionPlusTheCommit) {
  const std::string version(Version());
  EXPECT_EQ(version, PATLINK_VERSION);
  EXPECT_TRUE(version.starts_with(PATLINK_PROJECT_VERSION "+")) << version;
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\+(g[0-9a-f]{7,}(-dirty)?|unknown))")))
      << version;
  EXPECT_EQ(VersionLine("patlink-check"), "patlink-check " + version + " (" + kBits + ")");
}

// Only "--version" alone: the records software always passes four
// parameters, and a patient may be called anything.
TEST(VersionTest, OnlyTheWordAloneAsksForTheVersion) {
  struct Case {
    std::vector<std::string> parameters;
    bool asks;
  } cases[] = {
      {{"--version"}, true},
      {{}, false},
      {{"--version", "Jan", "05031950", "X1"}, false},
      {{"--version", "--version"}, false},
      {{"--Version"}, false},
      {{" --version"}, false},
      {{"--version "}, false},
      {{"-version"}, false},
      {{"/version"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AsksForVersion(c.parameters), c.asks) << ::testing::PrintToString(c.parameters);
}

TEST(VersionTest, TheLocalTimeCarriesItsOffsetFromUtc) {
  struct Case {
    int offset_minutes;
    const char* shown;
  } cases[] = {
      {0, "2026-01-02 03:04:05 +00:00"},
      {60, "2026-01-02 03:04:05 +01:00"},
      {-300, "2026-01-02 03:04:05 -05:00"},
      {330, "2026-01-02 03:04:05 +05:30"},   // India
      {345, "2026-01-02 03:04:05 +05:45"},   // Nepal
      {-210, "2026-01-02 03:04:05 -03:30"},  // Newfoundland
      {-30, "2026-01-02 03:04:05 -00:30"},   // less than an hour behind still shows its sign
      {840, "2026-01-02 03:04:05 +14:00"},
  };
  for (const Case& c : cases) {
    const platform::LocalTime time{2026, 1, 2, 3, 4, 5, c.offset_minutes};
    EXPECT_EQ(check::FormatLocalTime(time), c.shown) << c.offset_minutes;
  }
}

}  // namespace
}  // namespace patlink
