// Console control events end the process through TerminateProcess.
#include <windows.h>

#include "platform/interrupt.h"

namespace patlink::platform {

namespace {

BOOL WINAPI EndAtOnce(DWORD) {
  // ExitProcess, the default, would run the client library's unload code,
  // which may wait for the server that keeps a thread inside it.
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void EndProcessOnInterrupt() { ::SetConsoleCtrlHandler(EndAtOnce, TRUE); }

}  // namespace patlink::platform
