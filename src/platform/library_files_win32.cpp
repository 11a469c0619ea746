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

bool SameFolder(const std::string& a, const std::string& b) { return ::lstrcmpiA(a.c_str(), b.c_str()) == 0; }

std::string Folder(UINT(WINAPI* get)(LPSTR, UINT)) {
  char path[MAX_PATH * 4];
  const UINT length = get(path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

bool WindowsIs64Bit() {
  BOOL wow64 = FALSE;
  return kProgramBits == 64 || (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64);
}

}  // namespace

const char kLibraryPathVariable[] = "PATH";

void HardenLibrarySearch() {
  // Any DLL directory takes the current folder out of the search, "" as
  // well; Wine takes "" for none, though, and the program's own folder would
  // be searched by perimeter.exe, which inherits it. The system folder is
  // searched right after it anyway.
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  ::SetDllDirectoryW(length > 0 && length < MAX_PATH ? system : L"");
}

// The order LoadLibrary follows once HardenLibrarySearch has run: the
// program's folder, the system folder, the Windows folder, the PATH; then
// the places it does not search.
std::vector<SearchFolder> LibraryFolders(const std::vector<std::string>& also) {
  std::vector<SearchFolder> folders;
  // A 32-bit program on 64-bit Windows reads SysWOW64 where it names the
  // system folder, wherever that name comes from (the PATH holds it too).
  const std::vector<SearchFolder> system_folders =
      SystemFolders(kProgramBits, WindowsIs64Bit(), Folder(::GetSystemDirectoryA));
  const SearchFolder& system = system_folders.front();
  const auto add = [&](SearchFolder place) {
    std::string& folder = place.folder;
    folder.erase(std::remove(folder.begin(), folder.end(), '"'), folder.end());
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    if (folder.empty()) return;
    if (place.reason != SearchReason::kOtherSystemFolder && !system.named.empty() &&
        SameFolder(folder, system.named)) {
      place.named = system.named;
      folder = system.folder;
    }
    const auto same = [&](const SearchFolder& known) { return SameFolder(known.folder, folder); };
    if (std::none_of(folders.begin(), folders.end(), same)) folders.push_back(std::move(place));
  };
  char path[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (length > 0 && length < sizeof path) {
    const std::string program(path, length);
    add({program.substr(0, program.find_last_of("\\/")), "", SearchReason::kProgramFolder, true, false, ""});
  }
  add(system);
  add({Folder(::GetWindowsDirectoryA), "", SearchReason::kSystemFolder, true, true, ""});
  const DWORD size = ::GetEnvironmentVariableA(kLibraryPathVariable, nullptr, 0);
  if (size > 0) {
    std::string list(size, '\0');
    list.resize(::GetEnvironmentVariableA(kLibraryPathVariable, list.data(), size));
    std::istringstream entries(list);
    for (std::string folder; std::getline(entries, folder, ';');)
      add({folder, "", SearchReason::kPath, true, true, ""});
  }
  for (std::size_t i = 1; i < system_folders.size(); ++i) add(system_folders[i]);
  for (const std::string& folder : also) add({folder, "", SearchReason::kPerimetryFolder, false, false, ""});
  const DWORD current = ::GetCurrentDirectoryA(sizeof path, path);
  if (current > 0 && current < sizeof path)
    add({std::string(path, current), "", SearchReason::kCurrentFolder, false, false, ""});
  return folders;
}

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

std::vector<LibraryFile> FindLibraryFiles(const std::string& name, const std::vector<SearchFolder>& folders) {
  std::vector<LibraryFile> files;
  for (const SearchFolder& searched : folders) {
    const auto in = [&](const std::string& folder) {
      return folder + (folder.back() == '\\' ? "" : "\\") + name;
    };
    const std::string read = in(searched.read.empty() ? searched.folder : searched.read);
    if (IsFile(read)) files.push_back({name, in(searched.folder), BinaryBits(read), searched});
  }
  return files;
}

}  // namespace patlink::platform
