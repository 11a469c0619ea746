// Prints the version resource of a program file as Windows reads it, one
// "name: value" line each, and what Event Viewer makes of an entry's text
// with the program's event message (line ends shown as \r and \n):
//   version-probe FILE
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Event Viewer formats an entry's strings with the message file's message
// of the entry's ID: each message the programs write, until the first the
// file lacks.
void PrintEventMessages(const char* file) {
  const HMODULE module = ::LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  DWORD_PTR inserted[] = {reinterpret_cast<DWORD_PTR>("patlink: one\r\npatlink: two %2")};
  for (DWORD id = 1;; ++id) {
    char* text = nullptr;
    if (!module || !::FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                         FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                     module, id, 0, reinterpret_cast<char*>(&text), 0,
                                     reinterpret_cast<va_list*>(inserted))) {
      std::printf("no event message %lu: %lu\n", id, ::GetLastError());
      break;
    }
    std::string shown;
    for (const char* c = text; *c; ++c)
      shown += *c == '\r' ? std::string("\\r") : *c == '\n' ? std::string("\\n") : std::string(1, *c);
    std::printf("EventMessage%lu: %s\n", id, shown.c_str());
    ::LocalFree(text);
  }
  if (module) ::FreeLibrary(module);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version-probe FILE\n");
    return 2;
  }
  PrintEventMessages(argv[1]);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(argv[1], &ignored);
  std::vector<char> data(size);
  if (size == 0 || !::GetFileVersionInfoA(argv[1], 0, size, data.data())) {
    std::printf("no version resource: %lu\n", ::GetLastError());
    return 1;
  }
  void* value = nullptr;
  UINT length = 0;
  if (::VerQueryValueA(data.data(), "\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    std::printf("FixedFileVersion: %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
    std::printf("FixedFileType: %s\n", fixed->dwFileType == VFT_APP ? "application" : "other");
  }
  // The texts of the first language the resource names.
  if (!::VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4) {
    std::printf("no translation\n");
    return 1;
  }
  const WORD* translation = static_cast<const WORD*>(value);
  char block[64];
  std::snprintf(block, sizeof block, "\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
  for (const char* name : {"CompanyName", "ProductName", "ProductVersion", "FileDescription", "FileVersion",
                           "OriginalFilename"}) {
    const std::string path = block + std::string(name);
    if (::VerQueryValueA(data.data(), path.c_str(), &value, &length) && length > 0)
      std::printf("%s: %s\n", name, static_cast<const char*>(value));
  }
  return 0;
}
