// What a program says it is: the version it was built as and its bitness.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace patlink {

// The project's version and the commit built: "1.1.0+g1a2b3c4", with
// "-dirty" when the work tree had changes, "1.1.0+unknown" without git.
std::string_view Version();

// "1.1.0+g1a2b3c4 (64-bit)": the version and this program's bitness.
std::string VersionAndBits();

// "patlink 1.1.0+g1a2b3c4 (64-bit)": the program's name, version and bitness.
std::string VersionLine(std::string_view program);

// Whether a program was asked for its version: "--version" as its only
// parameter. The records software always passes four, so a caller's run
// whose last name is "--version" stays a run.
bool AsksForVersion(const std::vector<std::string>& parameters);

// For patlink and patlink-local: when asked, shows the version line (a box
// on Windows, standard output elsewhere) and returns true, and the program
// ends with exit code 0: nothing else runs, nothing is traced.
bool ShowVersionIfAsked(std::string_view program, int argc, char** argv);

}  // namespace patlink
