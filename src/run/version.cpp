/*
 * Builds the version text from the build's version macro and the platform's bitness, and lets a
 * lone "--version" parameter show that line in place of a run.
 */
#include "run/version.h"

#include "patlink_version.h"
#include "platform/library_files.h"
#include "platform/platform.h"

namespace patlink {

std::string_view Version() { return PATLINK_VERSION; }

std::string VersionAndBits() {
  return std::string(Version()) + " (" + std::to_string(platform::kProgramBits) + "-bit)";
}

std::string VersionLine(std::string_view program) { return std::string(program) + " " + VersionAndBits(); }

bool AsksForVersion(const std::vector<std::string>& parameters) {
  return parameters.size() == 1 && parameters[0] == "--version";
}

// Shows nothing and returns false unless the only parameter is "--version"; on true the caller
// ends the program.
bool ShowVersionIfAsked(std::string_view program, int argc, char** argv) {
  if (!AsksForVersion(platform::ProgramParameters(argc, argv))) return false;
  platform::ShowInformation(program, VersionLine(program));
  return true;
}

}  // namespace patlink
