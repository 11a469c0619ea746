// Ending a console program at once when it is interrupted. One header, two
// implementations beside platform_win32.cpp and platform_posix.cpp.
#pragma once

namespace patlink::platform {

// From now on SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the
// console closing) end the process at once, as the system's default would
// but with no library's unload or shutdown code: Firebird's client, once
// attached, answers these signals by detaching first, which waits for a
// stopped server for ever. Its handler then calls this one, since it keeps
// a handler it finds, so call this before the client library loads.
void EndProcessOnInterrupt();

}  // namespace patlink::platform
