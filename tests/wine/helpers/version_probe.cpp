// Prints the version resource of a program file as Windows reads it, one
// "name: value" line each:
//   version-probe FILE
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version-probe FILE\n");
    return 2;
  }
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
  for (const char* name : {"ProductName", "ProductVersion", "FileDescription", "FileVersion",
                           "OriginalFilename"}) {
    const std::string path = block + std::string(name);
    if (::VerQueryValueA(data.data(), path.c_str(), &value, &length) && length > 0)
      std::printf("%s: %s\n", name, static_cast<const char*>(value));
  }
  return 0;
}
