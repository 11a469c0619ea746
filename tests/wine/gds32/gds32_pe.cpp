// The Windows half of the test bridge: exports the client library's entry
// points with the client's own calling convention (ISC_EXPORT: stdcall in
// the 32-bit build; isc_start_transaction cdecl with variable arguments)
// and forwards every call to the Unix half.
#include <windows.h>

#include <cstdarg>

#include "bridge.h"

namespace {

// Wine's ntdll, found at run time: Wine installs no import library for the
// i386 build, and no header for these.
using QueryVirtualMemory = NTSTATUS(NTAPI*)(HANDLE process, LPCVOID address, int information_class,
                                            PVOID buffer, SIZE_T length, SIZE_T* returned);
using UnixCall = NTSTATUS(WINAPI*)(UINT64 handle, unsigned int code, void* args);

constexpr int kMemoryWineUnixFuncs = 1000;
UINT64 unix_handle = 0;
UnixCall unix_call = nullptr;

template <int Code, typename R, typename... A>
R Forward(A... arguments) {
  static_assert(bridge::kPinned<sizeof...(A)>);
  bridge::Args<sizeof...(A)> args{{bridge::Word(arguments)...}, 0};
  unix_call(unix_handle, Code, &args);
  // Wine's dispatcher to the Unix half does not give back every register
  // the Windows convention preserves (r15 and xmm6 to xmm15 were seen
  // changed on x86_64); a client library must. Declared clobbered here,
  // they are saved on entry and restored on return.
#if defined(__x86_64__)
  asm volatile("" ::: "rbx", "rsi", "rdi", "r12", "r13", "r14", "r15", "xmm6", "xmm7", "xmm8",
               "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#elif defined(__i386__)
  asm volatile("" ::: "ebx", "esi", "edi");
#endif
  return bridge::FromWord<R>(args.result);
}

}  // namespace

#define BRIDGE_DEFINE(name, ret, params, args) \
  extern "C" ret ISC_EXPORT name params { return Forward<call_##name, ret> args; }
BRIDGE_CALLS(BRIDGE_DEFINE)

// The client's variable-argument form of isc_start_multiple: COUNT triples of
// database handle, parameter block length and parameter block.
extern "C" ISC_STATUS ISC_EXPORT_VARARG isc_start_transaction(ISC_STATUS* status,
                                                             isc_tr_handle* transaction,
                                                             short count, ...) {
  struct Teb {
    isc_db_handle* database;
    int tpb_length;
    const char* tpb;
  } blocks[16];
  if (count < 1 || count > 16) {
    status[0] = isc_arg_gds;
    status[1] = isc_bad_teb_form;
    status[2] = isc_arg_end;
    return status[1];
  }
  va_list list;
  va_start(list, count);
  for (short i = 0; i < count; ++i) {
    blocks[i].database = va_arg(list, isc_db_handle*);
    blocks[i].tpb_length = va_arg(list, int);
    blocks[i].tpb = va_arg(list, const char*);
  }
  va_end(list);
  return isc_start_multiple(status, transaction, count, blocks);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  // What the tests look for: unload code running as the process ends, which
  // a process ended by TerminateProcess never runs.
  if (reason == DLL_PROCESS_DETACH && reserved) ::OutputDebugStringA("bridge: unloaded at process end\n");
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  // Without the Unix half every call would "succeed" doing nothing: refuse to load.
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  const auto query = reinterpret_cast<QueryVirtualMemory>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryVirtualMemory")));
  const auto dispatcher = reinterpret_cast<UnixCall*>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "__wine_unix_call_dispatcher")));
  if (!query || !dispatcher || !*dispatcher) return FALSE;
  unix_call = *dispatcher;
  return query(::GetCurrentProcess(), module, kMemoryWineUnixFuncs, &unix_handle,
               sizeof unix_handle, nullptr) == 0 &&
         unix_handle != 0;
}
