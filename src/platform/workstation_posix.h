// The POSIX build stands in for one Windows workstation, for the tests and
// the demonstration: drive C:, the windows, the lock files and the run
// history are folders fixed at build time under the build folder.
#pragma once

#include <string>
#include <string_view>

namespace patlink::platform {

// BUILT, one of those folders, as this process's workstation has it: tests
// that run side by side each name a folder of their own in
// PATLINK_TEST_LANE, which then takes the build folder's place, so that
// each is a workstation of its own. Other paths are kept.
std::string WorkstationFolder(std::string_view built);

}  // namespace patlink::platform
