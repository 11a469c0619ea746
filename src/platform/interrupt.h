// Ending a console program at once when it is interrupted. One header, two
// implementations beside platform_win32.cpp and platform_posix.cpp.
#pragma once

namespace patlink::platform {

// From now on SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the
// console closing) end the process at once, as the system's default would
// but with no library's unload or shutdown code: Firebird's client, once
// attached, answers these signals by detaching first, which waits for a
// stopped server for ever. Call this before the client library loads and
// before any thread starts: on POSIX the signals are then blocked in every
// thread and taken by one of this layer's own.
void EndProcessOnInterrupt();

}  // namespace patlink::platform
