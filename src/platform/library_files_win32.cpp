// The DLL search folders and the PE machine field of a file.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/library_files.h"
#include "platform/platform.h"

namespace patlink::platform {

namespace {

void AddFolder(std::vector<std::string>& folders, std::string folder) {
  folder.erase(std::remove(folder.begin(), folder.end(), '"'), folder.end());
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  if (folder.empty()) return;
  const auto same = [&](const std::string& known) { return ::lstrcmpiA(known.c_str(), folder.c_str()) == 0; };
  if (std::none_of(folders.begin(), folders.end(), same)) folders.push_back(std::move(folder));
}

// The order LoadLibrary follows in safe search mode: the program's folder,
// the system folder, the Windows folder, the current folder, the PATH.
std::vector<std::string> LibrarySearchFolders() {
  std::vector<std::string> folders;
  char path[MAX_PATH * 4];
  DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (length > 0 && length < sizeof path) {
    std::string program(path, length);
    AddFolder(folders, program.substr(0, program.find_last_of("\\/")));
  }
  length = ::GetSystemDirectoryA(path, sizeof path);
  if (length > 0 && length < sizeof path) AddFolder(folders, std::string(path, length));
  length = ::GetWindowsDirectoryA(path, sizeof path);
  if (length > 0 && length < sizeof path) AddFolder(folders, std::string(path, length));
  length = ::GetCurrentDirectoryA(sizeof path, path);
  if (length > 0 && length < sizeof path) AddFolder(folders, std::string(path, length));
  length = ::GetEnvironmentVariableA("PATH", nullptr, 0);
  if (length > 0) {
    std::string list(length, '\0');
    list.resize(::GetEnvironmentVariableA("PATH", list.data(), length));
    std::istringstream entries(list);
    for (std::string folder; std::getline(entries, folder, ';');) AddFolder(folders, folder);
  }
  return folders;
}

}  // namespace

int BinaryBits(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char dos[64] = {};
  if (!file.read(dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return 0;
  std::uint32_t pe_offset = 0;
  std::memcpy(&pe_offset, dos + 0x3C, sizeof pe_offset);  // e_lfanew, little-endian
  char header[6] = {};
  if (!file.seekg(pe_offset) || !file.read(header, sizeof header) ||
      std::memcmp(header, "PE\0\0", 4) != 0)
    return 0;
  std::uint16_t machine = 0;
  std::memcpy(&machine, header + 4, sizeof machine);
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386:
    case IMAGE_FILE_MACHINE_ARMNT:
      return 32;
    case IMAGE_FILE_MACHINE_AMD64:
    case IMAGE_FILE_MACHINE_ARM64:
      return 64;
    default:
      return 0;
  }
}

std::vector<LibraryFile> FindLibraryFiles(const std::string& name) {
  std::vector<LibraryFile> files;
  for (const std::string& folder : LibrarySearchFolders()) {
    const std::string path = folder + (folder.back() == '\\' ? "" : "\\") + name;
    if (IsFile(path)) files.push_back({folder, path, BinaryBits(path)});
  }
  return files;
}

}  // namespace patlink::platform
